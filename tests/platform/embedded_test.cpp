/*
 * Checks lookup of files in a compile-time embedded tree by relative path. Empty and "."
 * components between names are skipped and a trailing slash is allowed, while a leading '/', '.'
 * or "..", a directory name, and any difference in case or suffix find nothing.
 */
#include "platform/embedded.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::embedded {
namespace {

constexpr File FILES[] = {
    {"index.html", "page"},
    {"assets/app.js", "script"},
    {"assets/deep/x.png", "image"},
};
// The count must match the number of entries in FILES.
constexpr Tree TREE{FILES, 3};

TEST(EmbeddedTree, FindsFilesComponentByComponent) {
  struct Row {
    std::string path;
    // A null here means the lookup must fail.
    const char* found;  // the bytes of the file found, or null
  };
  const std::vector<Row> rows = {
      {"index.html", "page"},
      {"assets/app.js", "script"},
      {"assets//app.js", "script"},
      {"assets/./app.js", "script"},
      {"assets/app.js/", "script"},
      {"assets/deep//./x.png", "image"},
      {"/index.html", nullptr},
      {"//index.html", nullptr},
      {"./index.html", nullptr},
      {"assets/../index.html", nullptr},
      {"assets/deep/../app.js", nullptr},
      {"assets", nullptr},
      {"assets/", nullptr},
      {"", nullptr},
      {"Index.html", nullptr},
      {"index.htm", nullptr},
      {"index.html.gz", nullptr},
      {"assets/app", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("\"" + row.path + "\"");
    const File* file = TREE.find(row.path);
    if (row.found == nullptr) {
      EXPECT_EQ(file, nullptr);
    } else {
      EXPECT_NE(file, nullptr);
      // Stops before dereferencing a null result after the failed check.
      if (file == nullptr) continue;
      EXPECT_EQ(file->bytes, row.found);
    }
  }
}

}  // namespace
}  // namespace velmora::embedded

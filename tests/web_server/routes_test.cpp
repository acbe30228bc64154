// Every route and every built-in file through the real curl, over HTTP/1.1 and over h2c.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/captured_stderr.hpp"
#include "support/temp_dir.hpp"
#include "web_server/ui_files.hpp"
#include "web_server_fixture.hpp"

namespace velmora::web_server::testing {
namespace {

namespace fs = std::filesystem;
using parts::cc::cc_global::ConnectionMode;
using velmora::testing::CapturedStderr;
using velmora::testing::log_records;

// Returns the bytes of a built-in file, or an empty string when no such file exists, which is why
// the root test asserts the page is non-empty.
std::string file_bytes(std::string_view path) {
  const auto* file = WEB_UI_FILES.find(path);
  return file == nullptr ? std::string() : std::string(file->bytes);
}

class RoutesTest : public WebServerTest {
 protected:
  void SetUp() override { start_server(); }
};

TEST_F(RoutesTest, StateFollowsTheConnectionModeWhateverTheMethodAndQuery) {
  struct Row {
    ConnectionMode mode;
    std::vector<std::string> request;
    std::string body;
  };
  // Five rows, three paths each and both protocols make thirty requests, each answered from the
  // mode alone: method, request body and query never change the answer.
  const std::vector<Row> rows = {
      {ConnectionMode::Autonomous, {}, R"({"state":"offline"})"},
      {ConnectionMode::Online, {}, R"({"state":"online"})"},
      {ConnectionMode::Online, {"-X", "POST", "--data", "ignored"}, R"({"state":"online"})"},
      {ConnectionMode::Autonomous, {"-X", "PUT", "--data", "x"}, R"({"state":"offline"})"},
      {ConnectionMode::Autonomous, {"-X", "DELETE"}, R"({"state":"offline"})"},
  };
  for (const auto protocol : BOTH_PROTOCOLS) {
    for (const auto& row : rows) {
      for (const std::string path : {"/state", "/state?x=1&y", "/state?"}) {
        SCOPED_TRACE(protocol_name(protocol) + " " + path + " " + row.body);
        // Set before every request because consecutive rows switch the mode.
        set_mode(row.mode);
        const auto answer = get(path, protocol, row.request);
        EXPECT_EQ(answer.exit_code, 0) << answer.error;
        // A curl failure leaves nothing to compare, so the remaining checks are skipped instead of
        // adding noise.
        if (answer.exit_code != 0) continue;
        EXPECT_EQ(answer.http_version, protocol == Protocol::http1 ? "1.1" : "2");
        EXPECT_EQ(answer.status, 200U);
        // The JSON body comes with no Content-Type, which curl reports as an empty third line.
        EXPECT_EQ(answer.content_type, "");
        EXPECT_EQ(answer.body, row.body);
      }
    }
  }
}

TEST_F(RoutesTest, RootGivesThePageWithoutContentTypeAndItsOwnNameWithOne) {
  const std::string page = file_bytes("index.html");
  ASSERT_FALSE(page.empty());
  for (const auto protocol : BOTH_PROTOCOLS) {
    SCOPED_TRACE(protocol_name(protocol));
    const auto root = get("/", protocol);
    EXPECT_EQ(root.status, 200U);
    // The same bytes get no type at "/" but "text/html" under their own name.
    EXPECT_EQ(root.content_type, "");
    EXPECT_EQ(root.body, page);
    const auto named = get("/index.html", protocol);
    EXPECT_EQ(named.status, 200U);
    EXPECT_EQ(named.content_type, "text/html");
    EXPECT_EQ(named.body, page);
    const auto with_query = get("/?page=2", protocol);
    EXPECT_EQ(with_query.status, 200U);
    EXPECT_EQ(with_query.body, page);
  }
}

TEST_F(RoutesTest, EveryBuiltInFileIsServedWithItsType) {
  // Guards against an empty or near-empty table, which would let the loop below pass without
  // checking anything.
  ASSERT_GE(WEB_UI_FILES.files().size(), 10U);
  for (const auto protocol : BOTH_PROTOCOLS) {
    for (const auto& file : WEB_UI_FILES.files()) {
      SCOPED_TRACE(protocol_name(protocol) + " " + std::string(file.path));
      const auto answer = get("/" + std::string(file.path), protocol);
      EXPECT_EQ(answer.status, 200U);
      EXPECT_EQ(answer.content_type, expected_content_type(file.path));
      // Compared with == so that a failure prints only the body's size and not the binary bytes.
      EXPECT_TRUE(answer.body == file.bytes) << "body of " << answer.body.size() << " bytes";
    }
  }
}

TEST_F(RoutesTest, PathsAreComparedComponentByComponent) {
  struct Row {
    std::string path;
    std::optional<std::string> file;  // none: 404
  };
  // As these rows expect, empty and "." components after the first are skipped, and a query or
  // trailing slash on a file is ignored. A leading "//" or "/./", any "..", a bare directory and
  // any change of case give 404.
  const std::vector<Row> rows = {
      {"/assets//index-cd40f900.js", "assets/index-cd40f900.js"},
      {"/assets/./index-cd40f900.js", "assets/index-cd40f900.js"},
      {"/assets/index-cd40f900.js?v=3", "assets/index-cd40f900.js"},
      {"/favicon.ico/", "favicon.ico"},
      {"//index.html", std::nullopt},
      {"/assets/../index.html", std::nullopt},
      {"/./index.html", std::nullopt},
      {"/assets", std::nullopt},
      {"/assets/", std::nullopt},
      {"/Index.html", std::nullopt},
      {"/assets/index-cd40f900.JS", std::nullopt},
      {"/nothing-here.png", std::nullopt},
  };
  for (const auto protocol : BOTH_PROTOCOLS) {
    for (const auto& row : rows) {
      SCOPED_TRACE(protocol_name(protocol) + " " + row.path);
      // Captures the server's log for this request alone: a served file logs nothing, and a miss
      // logs one line.
      CapturedStderr captured;
      // As sent: curl would otherwise fold "." and ".." itself.
      const auto answer = get(row.path, protocol, {"--path-as-is"});
      const auto logged = log_records(captured);
      if (row.file) {
        EXPECT_EQ(answer.status, 200U);
        EXPECT_TRUE(answer.body == file_bytes(*row.file));
        EXPECT_TRUE(logged.empty());
      } else {
        EXPECT_EQ(answer.status, 404U);
        EXPECT_EQ(answer.content_type, "");
        EXPECT_EQ(answer.body, "Not Found");
        // The logged path has the query cut off; with no '?', find gives npos and substr keeps the
        // whole path, e.g. "/nothing-here.png".
        const std::string line = "ERROR: File not found: " + row.path.substr(0, row.path.find('?'));
        EXPECT_EQ(logged, std::vector<std::string>{line});
      }
    }
  }
}

TEST_F(RoutesTest, TheRoutesDifferingInCaseOrByATrailingSlashAreFilesNotFound) {
  for (const auto protocol : BOTH_PROTOCOLS) {
    // Routes match only exactly, so these fall through to the file lookup, fail there and log the
    // full path.
    for (const std::string path : {"/State", "/STATE", "/state/", "/Apps", "/apps/", "/state/x"}) {
      SCOPED_TRACE(protocol_name(protocol) + " " + path);
      CapturedStderr captured;
      const auto answer = get(path, protocol);
      const auto logged = log_records(captured);
      EXPECT_EQ(answer.status, 404U);
      EXPECT_EQ(answer.content_type, "");
      EXPECT_EQ(answer.body, "Not Found");
      EXPECT_EQ(logged, std::vector<std::string>{"ERROR: File not found: " + path});
    }
  }
}

// HTTP/1.1 only: on HTTP/2 a ":path" must be a path, and nghttp2 refuses any other as a protocol error.
TEST_F(RoutesTest, AnAbsoluteFormTargetIsAnsweredByItsPath) {
  // On the wire, the URL's "/" is replaced by an absolute-form target; the expected "offline" is
  // the fixture's starting mode.
  const auto state = get("/", Protocol::http1, {"--request-target", "http://device/state?x"});
  EXPECT_EQ(state.body, R"({"state":"offline"})") << state.status << " " << state.error;
  EXPECT_EQ(get("/", Protocol::http1, {"--request-target", "http://device/index.html"}).content_type, "text/html");
}

TEST_F(RoutesTest, HeadAnswersTheLengthWithoutTheBody) {
  const std::string length = std::to_string(file_bytes("index.html").size());
  for (const auto protocol : BOTH_PROTOCOLS) {
    SCOPED_TRACE(protocol_name(protocol));
    // With --head curl writes the head where the body would go: nothing may follow it.
    const auto answer = get("/index.html", protocol, {"--head"});
    EXPECT_EQ(answer.status, 200U);
    std::string head = answer.body;
    // Lowercased because header names may differ in case between HTTP/1.1 and HTTP/2 answers.
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    // The whole page's length is announced although no body bytes follow.
    EXPECT_NE(head.find("content-length: " + length + "\r\n"), std::string::npos) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  }
}

TEST(WebUiFiles, AreTheFilesOfTheSourceTreeByteForByte) {
  // The ui source folder, found two levels above the test data folder.
  const fs::path root = fs::path(CORVANE_TEST_DATA_DIR).parent_path().parent_path() / "src" / "web_server" / "ui";
  std::vector<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const auto relative = fs::relative(entry.path(), root).generic_string();
    on_disk.push_back(relative);
    SCOPED_TRACE(relative);
    const auto* file = WEB_UI_FILES.find(relative);
    EXPECT_NE(file, nullptr);
    if (file == nullptr) continue;
    EXPECT_TRUE(file->bytes == velmora::testing::read_file(entry.path()));
  }
  // With every disk file found above, equal counts mean the table holds no file that the tree
  // lacks.
  EXPECT_EQ(on_disk.size(), WEB_UI_FILES.files().size());
  // Files the page and its assets refer to, checked by name, so a renamed or dropped file fails
  // here.
  for (const std::string_view needed :
       {"index.html", "assets/index-cd40f900.js", "assets/index-6ecfd363.css", "favicon.ico", "favicon-16x16.png",
        "favicon-32x32.png", "favicon-48x48.png", "android-chrome-192x192.png", "android-chrome-512x512.png",
        "cloud-icon.png", "bg.png", "assets/bg-7a158861.png", "assets/logo-dark-8060cbbc.png", "vite.svg"}) {
    EXPECT_NE(WEB_UI_FILES.find(needed), nullptr) << needed;
  }
}

}  // namespace
}  // namespace velmora::web_server::testing

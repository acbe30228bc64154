// The bounds of a bundle download: whoever serves the address must not hold the deployment for ever, nor fill
// the disk the programs and their log positions live on.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "parts/deploy/bundle_bounds.hpp"
#include "parts/deploy/zip_manager.hpp"
#include "support/blocking_work_pool.hpp"
#include "support/captured_stderr.hpp"
#include "support/endless_stream.hpp"
#include "support/http_double.hpp"
#include "support/run_async.hpp"
#include "support/surroundings_in.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace velmora::parts::deploy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t BOUNDED_MIB = 1024 * 1024;

class BundleDownloadTest : public ::testing::Test {
 protected:
  BundleDownloadTest() : programs_(temp_.path() / "programs") {
    fs::create_directory(programs_);
  }

  // Runs the bundle step for program "p"; whether it staged the bundle, with the log messages in lines_ (a staged
  // bundle goes with the next step's sweep). A step that never ends fails the test binary after `limit`.
  bool run(const std::string& url, BundleDownloadBounds bounds = {}) {
    testing::CapturedStderr captured;
    const bool ok = testing::run_on(pool_, ZipManager{}.download_and_extract_zip(url, "p", bounds), 30s).has_value();
    lines_.clear();
    for (const auto& line : captured.lines()) lines_.push_back(testing::log_message(line));
    return ok;
  }
  std::string last_line() const { return lines_.empty() ? std::string() : lines_.back(); }
  // What the failed step left in the programs directory: the old bundle only, none of its own files.
  std::vector<std::string> programs_entries() const { return testing::entry_names(programs_); }

  testing::TempDir temp_;
  fs::path programs_;
  parts::ScopedSurroundings surroundings_{testing::surroundings_in(temp_)};
  testing::HttpDouble server_;
  testing::BlockingWorkPool pool_{2};
  std::vector<std::string> lines_;
};

TEST_F(BundleDownloadTest, AHostThatTricklesUnderTheStallBoundIsCutOffAtTheTimeLimit) {
  // A byte now and then, for ever: the stall bound never fires.
  testing::EndlessStream trickle(0, 20ms);
  temp_.write("programs/p/keep", "old");
  const std::string url = trickle.base_url() + "/bundle.zip";
  EXPECT_FALSE(run(url, BundleDownloadBounds{.time_limit = 300ms}));
  EXPECT_EQ(last_line(), "Failed to read bytes from HTTP response: request to " + url + " timed out after 300 ms");
  EXPECT_EQ(programs_entries(), std::vector<std::string>{"p"});
  EXPECT_EQ(testing::read_file(programs_ / "p" / "keep"), "old");
}

TEST_F(BundleDownloadTest, ABundleThatWouldLeaveLessThanTheMarginFreeIsCutOff) {
  // Stored, so that the archive is a little larger than what it unpacks to; with blocks of a byte, a download
  // that fits leaves room for the extraction too.
  const std::string zip = testing::make_zip({{"init.py", std::string(8000, 'p'), 0}});
  server_.route("GET", "/bundle.zip", testing::Reply::with(200, zip));
  server_.route("GET", "/declared.zip", testing::Reply::with(200, std::string(2 * BOUNDED_MIB, 'z')));
  server_.route("GET", "/chunked.zip", testing::Reply::with(200, std::string(2 * BOUNDED_MIB, 'z')).chunked_body());
  // Far more than the room, and never an end: only the room stops it.
  testing::EndlessStream endless(8 * BOUNDED_MIB, 10ms);
  const struct {
    const char* name;
    std::string url;
    std::uint64_t available;
    bool fits;
  } cases[] = {
      {"a bundle that fits to the byte", server_.base_url() + "/bundle.zip", FREE_SPACE_MARGIN + zip.size(), true},
      {"the same bundle one byte over", server_.base_url() + "/bundle.zip", FREE_SPACE_MARGIN + zip.size() - 1, false},
      {"less than the margin free", server_.base_url() + "/bundle.zip", FREE_SPACE_MARGIN - 1, false},
      {"a declared length over the room", server_.base_url() + "/declared.zip", FREE_SPACE_MARGIN + BOUNDED_MIB, false},
      {"a chunked body over the room", server_.base_url() + "/chunked.zip", FREE_SPACE_MARGIN + BOUNDED_MIB, false},
      {"a body without end", endless.base_url() + "/bundle.zip", FREE_SPACE_MARGIN + BOUNDED_MIB, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(programs_ / "p");
    temp_.write("programs/p/keep", "old");
    auto measured = testing::surroundings_in(temp_);
    measured.free_space = testing::fixed_free_space(DiskSpace{.available = c.available, .block_size = 1});
    const parts::ScopedSurroundings in_case(std::move(measured));
    const bool ok = run(c.url);
    EXPECT_EQ(ok, c.fits);
    if (c.fits) {
      EXPECT_EQ(last_line(), "File extraction complete for program p");
      continue;
    }
    const std::uint64_t room = c.available > FREE_SPACE_MARGIN ? c.available - FREE_SPACE_MARGIN : 0;
    EXPECT_EQ(last_line(), fmt::format("Failed to read bytes from HTTP response: the bundle from {} takes more than "
                                       "the {} bytes that leave {} bytes free in {}",
                                       c.url, room, FREE_SPACE_MARGIN, programs_.string()));
    EXPECT_EQ(programs_entries(), std::vector<std::string>{"p"});
    EXPECT_EQ(testing::read_file(programs_ / "p" / "keep"), "old");
  }
}

}  // namespace
}  // namespace velmora::parts::deploy

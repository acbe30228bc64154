/*
 * Tests the bundle step. It downloads a program's ZIP from a URL next to the programs directory,
 * checks it against the entry-count and free-space bounds, unpacks it, and installs it in the
 * program's place. It also covers the entry-name guard, the trailing-slash helper and the sweep of
 * leftovers from a killed run. The fixture runs download_and_extract_zip, and only when that
 * yields a staged bundle does it run install_bundle and then discard_bundle on what was replaced.
 * Tests check that any failure leaves the old directory and none of the step's own entries.
 * Results are judged by the captured log messages, the resulting tree and the entries of the
 * programs directory.
 */
#include "parts/deploy/zip_manager.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/thread_pool.hpp>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "parts/constants.hpp"
#include "parts/deploy/bundle_bounds.hpp"
#include "parts/deploy/staging.hpp"
#include "platform/async/blocking.hpp"
#include "support/blocking_work_pool.hpp"
#include "support/captured_stderr.hpp"
#include "support/http_double.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/surroundings_in.hpp"
#include "support/test_ca.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace velmora::parts::deploy {
namespace {

namespace fs = std::filesystem;
using testing::log_message;
using testing::make_zip;
using testing::read_file;
using testing::ZipEntry;

TEST(EnsureTrailingSlash, AddsOneUnlessEmptyOrAlreadyThere) {
  // Appends "/" unless the string is empty or already ends in a slash.
  EXPECT_EQ(ZipManager::ensure_trailing_slash("/opt/corvane/programs"), "/opt/corvane/programs/");
  EXPECT_EQ(ZipManager::ensure_trailing_slash("/opt/corvane/programs/"), "/opt/corvane/programs/");
  EXPECT_EQ(ZipManager::ensure_trailing_slash(""), "");
  // A trailing backslash also counts as an ending, so nothing is added.
  EXPECT_EQ(ZipManager::ensure_trailing_slash("C:\\dir\\"), "C:\\dir\\");
  // Works on any string, not only paths, such as a registry host with a port.
  EXPECT_EQ(ZipManager::ensure_trailing_slash("registry.example:5000"), "registry.example:5000/");
  // Non-ASCII bytes at the end are not mistaken for a separator.
  EXPECT_EQ(ZipManager::ensure_trailing_slash("caf\xc3\xa9"), "caf\xc3\xa9/");
}

TEST(EntryNameGuard, AcceptsOnlyNamesThatStayBelowTheStart) {
  // A name passes when it normalises to a path below the start. ".." may climb back only within
  // the name, and "..x" and "a/..b" are ordinary names.
  for (const char* name : {"a", "a/../b", "./c", "a/b/../../c", "dir/", "a//b", "..x", "a/..b"}) {
    EXPECT_TRUE(is_safe_entry_name(name)) << name;
  }
  // Refused: climbing above the start at any point, an absolute name, and ".." however it is
  // reached.
  for (const char* name : {"../x", "a/../../x", "/etc/x", "..", "./..", "a/./../.."}) {
    EXPECT_FALSE(is_safe_entry_name(name)) << name;
  }
  // The explicit length keeps the embedded NUL in the string; a name holding one is refused.
  EXPECT_FALSE(is_safe_entry_name(std::string("a\0b", 3)));
}

class ZipManagerTest : public ::testing::Test {
 protected:
  // temp_ is declared before programs_, so the directory exists when programs_ is created inside
  // it.
  ZipManagerTest() : programs_(temp_.path() / "programs") {
    fs::create_directory(programs_);
  }

  // Serves `body` at /bundle.zip and runs the step; returns its result and the log messages.
  // `limit` bounds the whole step: a hang fails the test binary.
  bool run(const std::string& id, unsigned status, const std::string& body,
           std::chrono::seconds limit = std::chrono::seconds(60)) {
    // Each call replaces the route, so a test can serve a different bundle per run.
    server_.route("GET", "/bundle.zip", testing::Reply::with(status, body));
    return run_url(id, server_.base_url() + "/bundle.zip", limit);
  }
  bool run_url(const std::string& id, const std::string& url, std::chrono::seconds limit = std::chrono::seconds(60)) {
    testing::CapturedStderr captured;
    // Each step uses a fresh ZipManager, so nothing carries over between the stages except the
    // values passed along.
    auto staged = testing::run_on(pool_, ZipManager{}.download_and_extract_zip(url, id), limit);
    // An unpacked bundle takes the program's place as a deployment puts it there.
    bool ok = false;
    if (staged) {
      // install_bundle hands back what stood at the program's path; discard_bundle removes it
      // afterwards.
      auto replaced = testing::run_on(pool_, ZipManager{}.install_bundle(std::move(*staged)), limit);
      ok = replaced.has_value();
      if (replaced) testing::run_on(pool_, ZipManager{}.discard_bundle(std::move(*replaced)), limit);
    }
    // Cleared on every run, so logged() and lines_ describe only the latest run.
    lines_.clear();
    for (const auto& line : captured.lines()) lines_.push_back(log_message(line));
    return ok;
  }
  // The entries of the programs directory: the step leaves none of its own behind.
  std::vector<std::string> programs_entries() const { return testing::entry_names(programs_); }
  bool logged(const std::string& message) const {
    return std::find(lines_.begin(), lines_.end(), message) != lines_.end();
  }
  std::vector<std::string> tree(const fs::path& root) const {
    std::vector<std::string> out;
    // Paths are relative and sorted, with a "/" added for directories, so that a directory named
    // "c\" shows as "c\/".
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      out.push_back(entry.path().lexically_relative(root).string() + (entry.is_directory() ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // A bundle refused as a whole leaves the old content ("keep") and none of the step's own files.
  void expect_old_directory_kept() const {
    // The directory holds only "keep", with its old content, and the programs directory holds only
    // "p".
    EXPECT_EQ(tree(programs_ / "p"), std::vector<std::string>{"keep"});
    EXPECT_EQ(read_file(programs_ / "p" / "keep"), "old");
    EXPECT_EQ(programs_entries(), std::vector<std::string>{"p"});
  }

  testing::TempDir temp_;
  fs::path programs_;
  parts::ScopedSurroundings surroundings_{testing::surroundings_in(temp_)};
  testing::HttpDouble server_;
  testing::BlockingWorkPool pool_{2};
  std::vector<std::string> lines_;
};

TEST_F(ZipManagerTest, ExtractsEveryMethodByteForByteAndLogsEachStep) {
  std::string binary(200000, '\0');
  // A fixed seed makes the data reproducible; values 0 to 6 give data that compresses but not to
  // nothing.
  std::mt19937 random(7);
  for (auto& c : binary) c = static_cast<char>(random() % 7);  // compressible, but not trivially
  // The third field picks the compression method, which the entry names spell out. "empty/" is a
  // directory entry.
  const std::string zip = make_zip({{"stored.txt", "plain\n", 0},
                                    {"sub/deflated.bin", binary, 8},
                                    {"bz/bzip2.bin", binary, 12},
                                    {"deep/er/zstd.bin", binary, 93},
                                    {"empty/", "", 0}});
  // Old content under p must vanish completely once the new bundle takes the program's place.
  fs::create_directories(programs_ / "p" / "old");
  ASSERT_TRUE(run("p", 200, zip));
  const fs::path dir = programs_ / "p";
  EXPECT_EQ(tree(dir), (std::vector<std::string>{"bz/", "bz/bzip2.bin", "deep/", "deep/er/", "deep/er/zstd.bin",
                                                  "empty/", "stored.txt", "sub/", "sub/deflated.bin"}));
  EXPECT_EQ(read_file(dir / "stored.txt"), "plain\n");
  EXPECT_EQ(read_file(dir / "sub/deflated.bin"), binary);
  EXPECT_EQ(read_file(dir / "bz/bzip2.bin"), binary);
  EXPECT_EQ(read_file(dir / "deep/er/zstd.bin"), binary);
  EXPECT_EQ(programs_entries(), std::vector<std::string>{"p"});
  // The bundle directory has the usual mode, the umask applied, as the program in its container expects.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // For example, a umask of 022 gives 0777 & ~022 = 0755.
  EXPECT_EQ(static_cast<mode_t>(fs::status(dir).permissions()), 0777 & ~mask);
  const std::string d = dir.string();
  // Entries are logged in archive order. Files are reported as "Extracting file" and directory
  // entries as "Creating directory", between the download, preparation and completion lines.
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "About to process bundle file for program p",
                        "Bundle downloaded successfully for program p",
                        "Preparing bundle directory at '" + d + "'",
                        "Starting file extraction to '" + d + "' for program p",
                        "Extracting file: '" + d + "/stored.txt' for program p",
                        "Extracting file: '" + d + "/sub/deflated.bin' for program p",
                        "Extracting file: '" + d + "/bz/bzip2.bin' for program p",
                        "Extracting file: '" + d + "/deep/er/zstd.bin' for program p",
                        "Creating directory: '" + d + "/empty/' for program p",
                        "File extraction complete for program p",
                    }));
}

TEST_F(ZipManagerTest, SkipsUnsafeNamesAndGoesOn) {
  ASSERT_TRUE(run("p", 200,
                  make_zip({{"../x", "1"}, {"a/../b", "2"}, {"a/../../x", "3"}, {"./c", "4"}, {"/etc/x", "5"}})));
  // "a/../b" lands as "b" and leaves an empty "a/" beside it; "./c" lands as "c".
  EXPECT_EQ(tree(programs_ / "p"), (std::vector<std::string>{"a/", "b", "c"}));
  EXPECT_EQ(read_file(programs_ / "p" / "b"), "2");
  EXPECT_EQ(read_file(programs_ / "p" / "c"), "4");
  for (const char* name : {"../x", "a/../../x", "/etc/x"}) {
    EXPECT_TRUE(logged(std::string("Skipping potentially unsafe or invalid path in zip: '") + name + "' for program p"))
        << name;
  }
  // Nothing was written outside the program's directory, neither in programs nor in the temp root.
  EXPECT_FALSE(fs::exists(programs_ / "x"));
  EXPECT_FALSE(fs::exists(temp_.path() / "x"));
}

TEST_F(ZipManagerTest, DirectoryOnlyAndEmptyArchivesSucceed) {
  // An entry ending in a backslash becomes a directory whose name keeps the backslash; the
  // backslash is not treated as a separator.
  ASSERT_TRUE(run("dirs", 200, make_zip({{"a/", ""}, {"a/b/", ""}, {"c\\", ""}})));
  EXPECT_EQ(tree(programs_ / "dirs"), (std::vector<std::string>{"a/", "a/b/", "c\\/"}));
  // An archive without entries still succeeds, with an empty program directory.
  ASSERT_TRUE(run("empty", 200, make_zip({})));
  EXPECT_TRUE(fs::is_empty(programs_ / "empty"));
}

TEST_F(ZipManagerTest, AFailedDownloadLeavesTheOldDirectory) {
  fs::create_directories(programs_ / "p");
  temp_.write("programs/p/keep", "old");
  EXPECT_FALSE(run("p", 404, "nothing here"));
  // An HTTP error status is logged with its reason phrase, and the old content stays.
  EXPECT_TRUE(logged("Failed to download ZIP: " + server_.base_url() + "/bundle.zip returned status 404 Not Found"));
  EXPECT_EQ(read_file(programs_ / "p" / "keep"), "old");

  // A connection failure is logged after the URL, and the old content stays.
  EXPECT_FALSE(run_url("p", "http://127.0.0.1:1/bundle.zip"));
  ASSERT_FALSE(lines_.empty());
  EXPECT_TRUE(lines_.back().starts_with("Failed to download ZIP from http://127.0.0.1:1/bundle.zip: ")) << lines_.back();
  EXPECT_EQ(read_file(programs_ / "p" / "keep"), "old");
}

TEST_F(ZipManagerTest, FollowsUpToFiveRedirectsButNeverFromHttpsToHttp) {
  // Makes the test CA trusted, so that the HTTPS double's certificate is accepted.
  const testing::TrustTestCa trust;
  testing::HttpDouble secure(testing::HttpDoubleOptions{.tls = testing::TestCa::shared().loopback()});
  const std::string base = server_.base_url();
  auto moved = [](unsigned status, std::string location) {
    return testing::Reply::with(status, "", {{"Location", std::move(location)}});
  };
  server_.route("GET", "/bundle.zip", testing::Reply::with(200, make_zip({{"f", "moved"}})));
  server_.route("GET", "/gone.zip", testing::Reply::with(404, "nothing here"));
  for (int hop = 1; hop <= 6; ++hop) {
    // Odd hops answer 302 and even hops 308, each pointing at the hop one below.
    server_.route("GET", "/hop/" + std::to_string(hop), moved(hop % 2 ? 302 : 308, "/hop/" + std::to_string(hop - 1)));
  }
  // The relative "../bundle.zip" resolves against /hop/0 to /bundle.zip. /hop/4 thus takes five
  // redirects (4, 3, 2, 1, 0) and succeeds, while /hop/5 takes six and is refused.
  server_.route("GET", "/hop/0", moved(303, "../bundle.zip"));
  // An absolute redirect to a 404 is reported with the URL that was asked for.
  server_.route("GET", "/to-gone", moved(301, base + "/gone.zip"));
  // A redirect from HTTPS to plain HTTP is refused even though the target would serve a valid
  // bundle.
  secure.route("GET", "/down.zip", moved(302, base + "/bundle.zip"));

  const struct {
    const char* name;
    std::string url;
    std::string last_line;  // empty: the bundle is extracted
  } cases[] = {
      {"five redirects, the last relative", base + "/hop/4", ""},
      {"six redirects", base + "/hop/5",
       "Failed to download ZIP from " + base + "/hop/5: " + base + "/hop/5 redirected more than 5 times"},
      {"redirected to a missing bundle", base + "/to-gone",
       "Failed to download ZIP: " + base + "/to-gone returned status 404 Not Found"},
      {"https to http", secure.base_url() + "/down.zip",
       "Failed to download ZIP from " + secure.base_url() + "/down.zip: redirect from " + secure.base_url() +
           "/down.zip to " + base + "/bundle.zip refused: it would leave HTTPS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an old "keep" file, so a failure can be seen to leave it.
    fs::remove_all(programs_ / "p");
    fs::create_directories(programs_ / "p");
    temp_.write("programs/p/keep", "old");
    const bool ok = run_url("p", c.url);
    EXPECT_FALSE(lines_.empty());
    if (lines_.empty()) continue;
    if (c.last_line.empty()) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(tree(programs_ / "p"), (std::vector<std::string>{"f"}));
      EXPECT_EQ(read_file(programs_ / "p" / "f"), "moved");
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(lines_.back(), c.last_line);
      EXPECT_EQ(read_file(programs_ / "p" / "keep"), "old");
    }
  }
}

// The old container still runs on the old content until it is removed, later in the deployment: a bundle that
// cannot be unpacked must not take it away.
TEST_F(ZipManagerTest, ABodyThatIsNotAZipLeavesTheOldDirectory) {
  temp_.write("programs/p/keep", "old");
  // A body that is not an archive fails when it is opened, before anything is extracted.
  EXPECT_FALSE(run("p", 200, "this is not a zip archive"));
  ASSERT_FALSE(lines_.empty());
  EXPECT_TRUE(lines_.back().starts_with("Failed to open ZIP archive for program p: ")) << lines_.back();
  EXPECT_EQ(tree(programs_ / "p"), std::vector<std::string>{"keep"});
  EXPECT_EQ(read_file(programs_ / "p" / "keep"), "old");
  EXPECT_EQ(programs_entries(), std::vector<std::string>{"p"});
}

TEST_F(ZipManagerTest, AnUnsupportedMethodEndsTheExtraction) {
  // The unsupported method at index 1 ends the run: "first" was extracted and "after" never is.
  EXPECT_FALSE(run("p", 200, make_zip({{"first", "1"}, {"ppmd", "xx", 98}, {"after", "3"}})));
  ASSERT_FALSE(lines_.empty());
  EXPECT_TRUE(lines_.back().starts_with("Failed to get file at index 1 from zip for program p: ")) << lines_.back();
  EXPECT_TRUE(logged("Extracting file: '" + (programs_ / "p" / "first").string() + "' for program p"));
  EXPECT_FALSE(logged("Extracting file: '" + (programs_ / "p" / "after").string() + "' for program p"));
  // Nothing of the half-unpacked bundle stays, and no directory appears where there was none.
  EXPECT_TRUE(programs_entries().empty());

  // The same failure with old content in place keeps that content as it was.
  temp_.write("programs/p/keep", "old");
  EXPECT_FALSE(run("p", 200, make_zip({{"first", "1"}, {"ppmd", "xx", 98}})));
  EXPECT_EQ(tree(programs_ / "p"), std::vector<std::string>{"keep"});
  EXPECT_EQ(programs_entries(), std::vector<std::string>{"p"});
}

// Sets the file-system user of the thread that runs it (each thread has its own); the one it had.
boost::asio::awaitable<uid_t> set_file_user_of_this_thread(uid_t user) {
  // setfsuid returns the previous file-system user, so the first call yields 0 under root and the
  // second call yields NOBODY.
  co_return static_cast<uid_t>(::setfsuid(user));
}

// A failed extraction removes its tree on the blocking-work threads, not on the step's own thread: here the step's
// thread acts as another user, who may write the download but remove nothing of the tree, and still none of the
// tree stays, and the old bundle is as it was.
TEST_F(ZipManagerTest, AFailedExtractionKeepsTheOldBundleAndRemovesItsTreeOffTheStepsThread) {
  // Only root can change one thread's file-system user.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user on one thread";
  constexpr uid_t NOBODY = 65534;
  temp_.write("programs/p/keep", "old");
  // Others get search rights down to programs_ and full rights inside it, so the other user can
  // write the download but cannot remove root-owned tree entries.
  fs::permissions(temp_.path(), fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(programs_, fs::perms::all);
  server_.route("GET", "/bundle.zip",
                testing::Reply::with(200, make_zip({{"first", "1"}, {"dir/second", "2"}, {"ppmd", "xx", 98}})));
  // A thread starts with the file-system user of the thread that made it: the blocking-work threads are made first.
  (void)async::lengthy_blocking_executor();
  (void)async::blocking_executor();
  // A single-thread pool plays the step's own thread, the only one switched to the other user.
  testing::BlockingWorkPool step_thread(1);
  ASSERT_EQ(testing::run_on(step_thread, set_file_user_of_this_thread(NOBODY)), 0U);
  {
    testing::CapturedStderr captured;
    const auto staged = testing::run_on(
        step_thread, ZipManager{}.download_and_extract_zip(server_.base_url() + "/bundle.zip", "p"));
    EXPECT_FALSE(staged);
    const auto lines = captured.lines();
    ASSERT_FALSE(lines.empty());
    // Index 2 fails after "first" and "dir/second" were written, so a tree exists that must go.
    EXPECT_TRUE(log_message(lines.back()).starts_with("Failed to get file at index 2 from zip for program p: "))
        << lines.back();
  }
  // Switching back returns NOBODY, which proves that the step really ran as the other user
  // throughout.
  EXPECT_EQ(testing::run_on(step_thread, set_file_user_of_this_thread(0)), NOBODY);
  // The tree is gone although its own thread could not remove it, so the removal ran on the
  // blocking-work threads.
  expect_old_directory_kept();
}

TEST_F(ZipManagerTest, ASuccessReplacesWhateverStoodAtTheProgramsPath) {
  temp_.write("programs/p/old/deep", "old");
  ASSERT_TRUE(run("p", 200, make_zip({{"new", "1"}})));
  EXPECT_EQ(tree(programs_ / "p"), std::vector<std::string>{"new"});
  // A plain file at the program's path is replaced by the directory just the same.
  temp_.write("programs/q", "a file where the directory goes");
  ASSERT_TRUE(run("q", 200, make_zip({{"new", "2"}})));
  EXPECT_EQ(read_file(programs_ / "q" / "new"), "2");
  EXPECT_EQ(programs_entries(), (std::vector<std::string>{"p", "q"}));
}

TEST_F(ZipManagerTest, ADamagedZstdEntryFailsTheCopy) {
  std::string zip = make_zip({{"z", std::string(1000, 'z'), 93}});
  // The CRC in both headers no longer matches the content.
  for (std::size_t at = zip.find("PK\x03\x04"); at != std::string::npos; at = zip.find("PK", at + 4)) {
    // The CRC sits at offset 14 in a local header and at offset 16 in a central directory header.
    const std::size_t crc_at = zip.compare(at, 4, "PK\x03\x04") == 0 ? at + 14 : at + 16;
    // The end-of-central-directory record ends the scan.
    if (zip.compare(at, 4, "PK\x05\x06") == 0) break;
    zip[crc_at] = static_cast<char>(zip[crc_at] ^ 0x5a);
  }
  EXPECT_FALSE(run("p", 200, zip));
  ASSERT_FALSE(lines_.empty());
  // The mismatch is found while the content is copied, so the failure names the target file.
  EXPECT_EQ(lines_.back(), "Failed to copy content to file '" + (programs_ / "p" / "z").string() + "': CRC error");
}

TEST_F(ZipManagerTest, RefusedIdsAreRefusedBeforeAnyDownload) {
  // Empty, "." and "..", and any id holding a slash, are refused before any download is made.
  for (const std::string id : {"", ".", "..", "a/b", "../programs"}) {
    EXPECT_FALSE(run(id, 200, make_zip({{"f", "1"}}))) << id;
    // Each refusal logs exactly two lines.
    EXPECT_EQ(lines_.size(), 2U) << id;
  }
  // No request reached the server, and nothing was created in programs_.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(fs::is_empty(programs_));
}

constexpr std::uint64_t MiB = 1024 * 1024;

TEST_F(ZipManagerTest, ABundleMustFitTheFreeSpaceWithTheMarginLeft) {
  // 16 MiB of zeros deflate to a few kilobytes: the declared size is honest, the disk too small for it.
  const std::string bomb = make_zip({{"zeros.bin", std::string(16 * MiB, '\0'), 8}});
  const std::string small_files = make_zip({{"a", "1"}, {"dir/", ""}, {"dir/b", "2"}});
  const std::string big_but_skipped = make_zip({{"../zeros.bin", std::string(16 * MiB, '\0'), 8}, {"f", "1"}});
  const struct {
    const char* name;
    const std::string& zip;
    DiskSpace space;
    std::uint64_t needed;  // 0: the bundle fits and is extracted
  } cases[] = {
      {"a bomb one byte too big", bomb, {FREE_SPACE_MARGIN + 16 * MiB - 1, 4096}, 16 * MiB},
      {"the same bomb with just enough room", bomb, {FREE_SPACE_MARGIN + 16 * MiB, 4096}, 0},
      {"every file and directory takes whole blocks", small_files, {FREE_SPACE_MARGIN + 3 * 4096 - 1, 4096},
       3 * 4096},
      // The archive itself must fit while it is downloaded.
      {"skipped entries take nothing", big_but_skipped, {FREE_SPACE_MARGIN + 4096 + big_but_skipped.size(), 4096}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(programs_ / "p");
    temp_.write("programs/p/keep", "old");
    // Each case swaps in its own free-space reading over the fixture's surroundings, for that case
    // only.
    auto measured = testing::surroundings_in(temp_);
    measured.free_space = testing::fixed_free_space(c.space);
    const parts::ScopedSurroundings in_case(std::move(measured));
    const bool ok = run("p", 200, c.zip);
    EXPECT_FALSE(lines_.empty());
    if (lines_.empty()) continue;
    if (c.needed == 0) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(lines_.back(), "File extraction complete for program p");
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(lines_.back(), fmt::format("Failed to open ZIP archive for program p: unpacked, the bundle takes {} "
                                         "bytes, but {} bytes are free and {} of them must stay free",
                                         c.needed, c.space.available, FREE_SPACE_MARGIN));
    // The check runs before extraction starts, so nothing of the new bundle is written.
    EXPECT_FALSE(logged("Starting file extraction to '" + (programs_ / "p").string() + "' for program p"));
    expect_old_directory_kept();
  }
  // The last case extracted "f", one byte long, despite the skipped large entry.
  EXPECT_EQ(fs::file_size(programs_ / "p" / "f"), 1U);
}

// An entry that decompresses to more than its headers declare is stopped one byte past that size, whatever its
// method: the free-space check counted only the declared sizes.
TEST_F(ZipManagerTest, AnEntryThatOutgrowsItsDeclaredSizeFailsTheExtraction) {
  const std::string zeros(4 * MiB, '\0');
  const struct {
    const char* name;
    ZipEntry entry;
  } cases[] = {
      {"stored", {"bomb.bin", zeros, 0, 1000}},
      {"deflate", {"bomb.bin", zeros, 8, 1000}},
      {"bzip2", {"bomb.bin", zeros, 12, 1000}},
      {"zstd", {"bomb.bin", zeros, 93, 1000}},
      {"one byte over nothing", {"bomb.bin", "x", 8, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(programs_ / "p");
    temp_.write("programs/p/keep", "old");
    EXPECT_FALSE(run("p", 200, make_zip({{"first", "1"}, c.entry, {"after", "3"}})));
    EXPECT_FALSE(lines_.empty());
    if (lines_.empty()) continue;
    EXPECT_EQ(lines_.back(), fmt::format("Failed to copy content to file '{}': the entry outgrows its declared size "
                                         "of {} bytes",
                                         (programs_ / "p" / "bomb.bin").string(), *c.entry.declared_size));
    EXPECT_FALSE(logged("Extracting file: '" + (programs_ / "p" / "after").string() + "' for program p"));
    expect_old_directory_kept();
  }
}

TEST_F(ZipManagerTest, TooManyEntriesAreRefusedBeforeAnyIsWritten) {
  std::vector<ZipEntry> entries;
  // One entry more than MAX_BUNDLE_ENTRIES, with zero-padded names, so the message reads 65536
  // against 65535.
  for (std::uint64_t i = 0; i <= MAX_BUNDLE_ENTRIES; ++i) entries.push_back({fmt::format("f{:05}", i), ""});
  temp_.write("programs/p/keep", "old");
  // Tens of thousands of files take a sanitizer build on a loaded machine more than a minute.
  const auto limit = std::chrono::seconds(280);
  EXPECT_FALSE(run("p", 200, make_zip(entries), limit));
  ASSERT_FALSE(lines_.empty());
  EXPECT_EQ(lines_.back(), "Failed to open ZIP archive for program p: the archive holds 65536 entries, more than the "
                           "65535 a bundle may hold");
  EXPECT_FALSE(logged("Extracting file: '" + (programs_ / "p" / "f00000").string() + "' for program p"));
  expect_old_directory_kept();

  // Exactly at the limit the archive is accepted and all 65535 files are written.
  entries.pop_back();
  ASSERT_TRUE(run("p", 200, make_zip(entries), limit));
  EXPECT_EQ(std::distance(fs::directory_iterator(programs_ / "p"), fs::directory_iterator{}), 65535);
}

// What a killed run leaves: an archive half downloaded, a directory half unpacked, the old content of a program
// whose new content is in place.
void leave_staging_entries(const testing::TempDir& temp) {
  // Top-level ".bundle-", ".deploy-" and ".staged-" entries are the step's own leftovers. The
  // ".deploy-" file inside a program, ".kept" and log_positions must survive.
  temp.write("programs/.bundle-Xa81kq", "half an archive");
  temp.write("programs/.deploy-00ff00ff00ff00ff/init.py", "print('half')\n");
  temp.write("programs/.deploy-00ff00ff00ff00ff/lib/deep/x", "x");
  temp.write("programs/.staged-1234abcd1234abcd/program", "other");
  temp.write("programs/.staged-1234abcd1234abcd/old/init.py", "print('old')\n");
  temp.write("programs/other/.deploy-not-at-the-top", "a program's own file");
  temp.write("programs/.kept", "not one of the step's names");
  temp.write("programs/log_positions/other.json", "{}");
}

TEST_F(ZipManagerTest, TheLeftoversOfAKilledRunAreRemovedBeforeTheNextDownload) {
  leave_staging_entries(temp_);
  ASSERT_TRUE(run("p", 200, make_zip({{"new", "1"}})));
  // Only the step's top-level staging entries are gone; everything else stays beside the new "p".
  EXPECT_EQ(programs_entries(), (std::vector<std::string>{".kept", "log_positions", "other", "p"}));
  EXPECT_EQ(tree(programs_ / "other"), std::vector<std::string>{".deploy-not-at-the-top"});
  EXPECT_EQ(read_file(programs_ / "p" / "new"), "1");
}

TEST(StagingLeftovers, OnlyTheBundleStepsOwnEntriesGo) {
  testing::TempDir temp;
  leave_staging_entries(temp);
  // Runs the sweep directly, without a download, on the same leftovers.
  remove_staging_leftovers(temp.path() / "programs");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(temp.path() / "programs")) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".kept", "log_positions", "other"}));
  // A programs directory that is not there yet has nothing to sweep.
  remove_staging_leftovers(temp.path() / "missing");
  // The sweep does not create a programs directory that is missing.
  EXPECT_FALSE(fs::exists(temp.path() / "missing"));
}

}  // namespace
}  // namespace velmora::parts::deploy

/*
 * Exercises the system-information readers against a fixture tree. Every test installs
 * surroundings whose system files, such as the boot directory, cpuinfo, the machine-id files and
 * the kernel type, sit under a temporary directory. Each test then writes the files its case needs
 * and calls a reader. Where a real command computes the same thing, as uname and openssl do, the
 * result is compared with that command's output. The readers reuse earlier results while a file is
 * unchanged, so tests let the file-system clock move on before relying on reuse. The fatal paths
 * run as death tests that expect exit code 1 and a coded error line.
 */
#include "parts/system_info.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include <unistd.h>

#include "build_config.hpp"
#include "parts/api/machine_id.hpp"
#include "platform/log/logger.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/surroundings_in.hpp"
#include "support/temp_dir.hpp"

namespace velmora::parts::system_info {
namespace {

using testing::TempDir;

// Four processor entries over two distinct core ids on one physical id; the identity case for this
// text expects its input to begin with 2, not 4.
const char* const x86_cpuinfo =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nphysical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 1\nvendor_id\t: GenuineIntel\nphysical id\t: 0\ncore id\t\t: 1\n\n"
    "processor\t: 2\nvendor_id\t: GenuineIntel\nphysical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 3\nvendor_id\t: GenuineIntel\nphysical id\t: 0\ncore id\t\t: 1\n\n";

// Four entries with no physical or core ids, followed by board fields; only the implementer code
// changes between cases, and the cases expect it alone to decide the vendor text.
std::string arm_cpuinfo(const char* implementer) {
  std::string text;
  for (int i = 0; i < 4; ++i)
    text += "processor\t: " + std::to_string(i) + "\nBogoMIPS\t: 38.40\nCPU implementer\t: " + implementer +
            "\nCPU architecture: 7\nCPU part\t: 0xd03\n\n";
  return text + "Hardware\t: BCM2835\nRevision\t: a02082\n";
}

class SystemInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style each EXPECT_EXIT re-runs the test binary up to the death statement instead of
    // forking the running process, so the child starts over from SetUp rather than from a copy of
    // a process that already has pool or logger threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    logging::set_up(logging::Level::info);
    auto fixtures = testing::surroundings_in(dir_);
    // The system file paths are redirected into the temporary tree too, and the boot directory is
    // created for the kernel-config cases to write into.
    fixtures.system_files = testing::system_files_in(dir_.path());
    std::filesystem::create_directories(fixtures.system_files.boot_directory);
    // The install lives as long as the fixture, so each test's readers see only its own tree and
    // the previous surroundings come back at teardown.
    surroundings_.emplace(std::move(fixtures));
  }
  void write(const std::string& relative, const std::string& content) { dir_.write(relative, content); }

  // The identity as the openssl command line computes it over the same input.
  static std::string openssl_hmac(const std::string& input) {
    TempDir scratch;
    auto file = scratch.write("input", input);
    // The shell pipes openssl's HMAC-SHA256 of the file, keyed with build_config::machine_id_key,
    // through cut; -r puts the digest first on the line and cut keeps only that field.
    auto done = testing::run_to_end("/bin/sh", {"-c", std::string("openssl dgst -sha256 -hmac ") +
                                                          build_config::machine_id_key + " -r '" + file.string() +
                                                          "' | cut -d' ' -f1"},
                                    {});
    EXPECT_EQ(done.status, 0);
    // Only the first line is kept, which drops the trailing newline.
    return done.out.substr(0, done.out.find('\n'));
  }

  TempDir dir_;
  std::optional<parts::ScopedSurroundings> surroundings_;
};

TEST_F(SystemInfoTest, KernelConfigIsReadForTheTrimmedRelease) {
  write("boot/config-5.10.0-rc1", "CONFIG_A=y\n");
  auto config = get_kernel_config("5.10.0-rc1\n");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(*config, "CONFIG_A=y\n");
  // Leading spaces, a tab and a trailing no-break space U+00A0 are all trimmed, so Unicode
  // whitespace counts as well as ASCII.
  EXPECT_TRUE(get_kernel_config(" \t5.10.0-rc1\u00A0"));

  auto missing = get_kernel_config("6.1.0\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Kernel config not found");
  // A missing file gives this fixed message together with the no_such_file_or_directory code.
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);

  // A 0xff byte is not valid UTF-8; the read fails with a message of its own, so invalid text is
  // kept apart from a missing file.
  write("boot/config-bad", "CONFIG_\xff=y\n");
  auto bad = get_kernel_config("bad");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message, "Kernel config not found");

  std::filesystem::create_directories(dir_.path() / "boot/config-7.0.0");
  auto directory = get_kernel_config("7.0.0\n");
  ASSERT_FALSE(directory);
  // A directory in the file's place yields the system's text followed by its errno in the form
  // "(os error N)".
  EXPECT_EQ(directory.error().message, "Is a directory (os error 21)");
}

TEST_F(SystemInfoTest, UnameTextsAreTheCommandsOutput) {
  auto info = get_uname_info();
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->all, testing::run_to_end("/bin/uname", {"-a"}, {}).out);
  EXPECT_EQ(info->release, testing::run_to_end("/bin/uname", {"-r"}, {}).out);
  // The release keeps uname's trailing newline, which is why get_kernel_config trims what it is
  // given.
  EXPECT_TRUE(info->release.ends_with("\n"));

  // Without uname on the search path the error of starting it is returned.
  const auto without = [&] {
    // PATH points at the temporary directory, which has no uname, only until the lambda returns,
    // so the result is taken inside that scope.
    testing::ScopedSearchPath path(dir_.path().string());
    return get_uname_info();
  }();
  ASSERT_FALSE(without);
  // Failing to start the program reports ENOENT in the same "os error" form.
  EXPECT_EQ(without.error().message, "No such file or directory (os error 2)");
}

// A file only counts as unchanged once the file system's clock has moved on from its last change.
void let_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

TEST_F(SystemInfoTest, UnameRunsAgainOnlyWhenTheProgramFoundChanges) {
  // A stand-in `uname` that counts its runs.
  const auto bin = dir_.path() / "bin";
  const auto runs = dir_.path() / "runs";
  const auto stand_in = [&](const std::string& text) {
    // The script appends one line to the runs file each time it runs and echoes the given text
    // followed by its first argument, so -a and -r give different outputs.
    write("bin/uname", "#!/bin/sh\necho run >> '" + runs.string() + "'\necho '" + text + " '\"$1\"\n");
    // owner_all includes the execute bit, without which the file could not be run as a program.
    std::filesystem::permissions(bin / "uname", std::filesystem::perms::owner_all);
  };
  const auto run_count = [&] {
    const auto text = testing::read_file(runs);
    // Each run appends one line, so the newline count equals the number of runs.
    return std::count(text.begin(), text.end(), '\n');
  };
  stand_in("first");
  struct Runs {
    Result<UnameInfo, IoError> first, again, changed;
  };
  const auto results = [&] {
    // The first entry names a directory that does not exist, so the lookup has to skip it and find
    // uname in bin.
    testing::ScopedSearchPath path((dir_.path() / "no-such-dir").string() + ":" + bin.string());
    // Waiting first makes the script older than the file-system clock's current tick, so the
    // second call can treat it as unchanged.
    let_settle();
    auto first = get_uname_info();
    auto again = get_uname_info();
    // Rewriting the script changes the program found, which forces both texts to be produced
    // again.
    stand_in("second");
    auto changed = get_uname_info();
    return Runs{std::move(first), std::move(again), std::move(changed)};
  }();
  const auto& [first, again, changed] = results;

  ASSERT_TRUE(first && again && changed);
  EXPECT_EQ(first->all, "first -a\n");
  EXPECT_EQ(first->release, "first -r\n");
  EXPECT_EQ(again->all, "first -a\n");
  EXPECT_EQ(changed->all, "second -a\n");
  EXPECT_EQ(changed->release, "second -r\n");
  // The count works out as 2 runs (-a and -r) for the first call, 0 for the second, and 2 again
  // after the rewrite, giving 4.
  EXPECT_EQ(run_count(), 4) << "the second call reuses the texts of the first";

  const auto real = get_uname_info();
  ASSERT_TRUE(real) << real.error().message;
  // Once the search path is restored, the system's uname is found and the cached texts of the
  // temporary one are not used.
  EXPECT_EQ(real->all, testing::run_to_end("/bin/uname", {"-a"}, {}).out) << "another PATH finds another program";
}

TEST_F(SystemInfoTest, KernelConfigIsReadAgainWhenTheFileChanges) {
  const auto read = [] {
    auto config = get_kernel_config("6.1.0");
    return config ? *config : config.error().message;
  };
  write("boot/config-6.1.0", "CONFIG_A=y\n");
  // Lets the clock move on so the second read below may reuse the first.
  let_settle();
  EXPECT_EQ(read(), "CONFIG_A=y\n");
  EXPECT_EQ(read(), "CONFIG_A=y\n");
  write("boot/config-6.1.0", "CONFIG_B=y\n");
  // Both contents have the same length, so a check on size alone would return the old text.
  EXPECT_EQ(read(), "CONFIG_B=y\n") << "the same length, another content";
  std::filesystem::remove(dir_.path() / "boot/config-6.1.0");
  // A removal is noticed as well, and no cached text is returned for it.
  EXPECT_EQ(read(), "Kernel config not found");
}

TEST_F(SystemInfoTest, MachineIdentityInputFollowsTheProcessorAndSystemId) {
  write("etc/machine-id", "0123456789abcdef\n");
  struct Case {
    std::optional<std::string> cpuinfo;
    const char* input;
  };
  // Each expected input is a core count, then the vendor text when one is recognised, then the
  // machine-id contents with their newline; an unrecognised implementer or no vendor line leaves
  // the vendor text out.
  const Case cases[] = {
      {x86_cpuinfo, "2GenuineIntel0123456789abcdef\n"},
      {arm_cpuinfo("0x41"), "4ARM0123456789abcdef\n"},
      {arm_cpuinfo("0x51"), "4Qualcomm0123456789abcdef\n"},
      {arm_cpuinfo("0x99"), "40123456789abcdef\n"},
      {"processor\t: 0\n\nprocessor\t: 1\n", "20123456789abcdef\n"},
      {std::nullopt, "20123456789abcdef\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpuinfo.value_or("(no cpuinfo)"));
    // Removed before each case so that the case without cpuinfo does not find the file left by the
    // one before it.
    std::filesystem::remove(dir_.path() / "proc/cpuinfo");
    if (c.cpuinfo) write("proc/cpuinfo", *c.cpuinfo);
    auto input = api::machine_id_input();
    EXPECT_TRUE(input) << input.error().text();
    // Skips the comparison rather than dereferencing a failed result.
    if (!input) continue;
    EXPECT_EQ(*input, c.input);
  }
  // A directory in its place cannot be read either.
  std::filesystem::create_directories(dir_.path() / "proc/cpuinfo");
  auto input = api::machine_id_input();
  ASSERT_TRUE(input) << input.error().text();
  // A directory in cpuinfo's place gives the same input as a missing file.
  EXPECT_EQ(*input, "20123456789abcdef\n");
}

TEST_F(SystemInfoTest, MachineIdentityIsAStableKeyedHashPreferringTheDbusId) {
  write("proc/cpuinfo", arm_cpuinfo("0x41"));
  write("etc/machine-id", "0123456789abcdef\n");
  const auto first = api::get_machine_id();
  // 64 lowercase hex digits are a 256-bit digest in hex.
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{64}"))) << first;
  EXPECT_EQ(api::get_machine_id(), first);
  // The identity equals openssl's keyed hash of the input in the format the previous test checks,
  // so the command line can reproduce it.
  EXPECT_EQ(first, openssl_hmac("4ARM0123456789abcdef\n"));

  write("etc/machine-id", "0123456789abcdeF\n");
  // Changing only the case of one character changes the identity, so the machine-id text is not
  // case-normalised.
  EXPECT_NE(api::get_machine_id(), first);

  write("var/lib/dbus/machine-id", "fedcba\n");
  // Once the dbus machine-id exists it is used instead of /etc/machine-id, still after the same
  // processor prefix.
  EXPECT_EQ(api::get_machine_id(), openssl_hmac("4ARMfedcba\n"));
}

TEST_F(SystemInfoTest, OperatingSystemNameComesFromTheKernelType) {
  write("proc/sys/kernel/ostype", "Linux\n");
  // The kernel type is lowercased; "Windows" is accepted the same way.
  EXPECT_EQ(api::get_operating_system_name(), "linux");
  write("proc/sys/kernel/ostype", "Windows\n");
  EXPECT_EQ(api::get_operating_system_name(), "windows");
}

// The brackets are escaped because EXPECT_EXIT matches the child's stderr against this as a
// regular expression.
const char* const fatal_line_prefix = "\\[Corvane Agent\\] ERROR: Error: ";

TEST_F(SystemInfoTest, UnusableFactsAreFatal) {
  write("proc/sys/kernel/ostype", "linux\n");
  // The text "linux" already in lowercase is fatal with E10004, and the message echoes the value
  // read, although "Linux" was accepted above.
  EXPECT_EXIT(api::get_operating_system_name(), ::testing::ExitedWithCode(1),
              std::string(fatal_line_prefix) + "QVX-E10004 - .* You had linux\\.");
  std::filesystem::remove(dir_.path() / "proc/sys/kernel/ostype");
  // A missing kernel-type file gives E10005.
  EXPECT_EXIT(api::get_operating_system_name(), ::testing::ExitedWithCode(1),
              std::string(fatal_line_prefix) + "QVX-E10005 - Could not detect the operating system\\.");
  // This test wrote no machine-id file, so neither location exists and E10006 reports
  // FileNotFound.
  EXPECT_EXIT(api::get_machine_id(), ::testing::ExitedWithCode(1),
              std::string(fatal_line_prefix) +
                  "QVX-E10006 - Could not compute the machine fingerprint due to WMI or otherwise\\. "
                  "FileNotFound: Could not find the files containing the System ID");
  std::filesystem::create_directories(dir_.path() / "proc/sys/kernel/ostype");
  // A directory in the kernel-type file's place fails the same way as a missing one.
  EXPECT_EXIT(api::get_operating_system_name(), ::testing::ExitedWithCode(1),
              std::string(fatal_line_prefix) + "QVX-E10005 - Could not detect the operating system\\.");
  std::filesystem::create_directories(dir_.path() / "etc/machine-id");
  // A directory at /etc/machine-id is a read error rather than a missing file.
  EXPECT_EXIT(api::get_machine_id(), ::testing::ExitedWithCode(1),
              std::string(fatal_line_prefix) + "QVX-E10006 - .* FileReadError: Could not read .*machine-id: Is a directory");
  write("var/lib/dbus/machine-id", "abc\n");
  std::filesystem::permissions(dir_.path() / "var/lib/dbus/machine-id", std::filesystem::perms::none);
  // Root bypasses file permissions and could read the file, so the unreadable case is only checked
  // for other users.
  if (geteuid() != 0) {
    EXPECT_EXIT(api::get_machine_id(), ::testing::ExitedWithCode(1), std::string(fatal_line_prefix) + "QVX-E10006 - ");
  }
}

}  // namespace
}  // namespace velmora::parts::system_info

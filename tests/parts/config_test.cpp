/*
 * Tests the agent's YAML configuration: reading the port, identity and device name, with their
 * fallbacks and fatal errors, and set_device_name's rewrite. The rewrite is checked to change only
 * the device_name lines byte for byte, to write any name so that it reads back the same, to keep
 * quoted text as text, and to keep the file's mode and owner. Where no file can be made beside the
 * configuration, WriteSteps forces a rewrite in place, and cuts and disk errors at each step must
 * leave either the old settings or the new. Fatal paths are death tests that match the logged
 * error line and exit code 1.
 */
#include "parts/config.hpp"

#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

#include "platform/file/replace.hpp"
#include "platform/log/logger.hpp"
#include "support/temp_dir.hpp"
#include "support/write_steps.hpp"

namespace velmora::parts::config {
namespace {

using velmora::testing::read_file;
using velmora::testing::TempDir;

class AgentConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style re-executes the test binary for each death test instead of forking the
    // current process as it stands, which matters where threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    logging::set_up(logging::Level::info);
  }
  // Every call overwrites the same file, so each case in a loop starts from its own text.
  std::filesystem::path write(const std::string& yaml) { return dir_.write("config/default.yml", yaml); }
  TempDir dir_;
};

// A regular expression: the brackets are escaped, and it is matched against the dying process's
// standard error.
const char* const fatal_line_prefix = "\\[Corvane Agent\\] ERROR: Error: ";

TEST_F(AgentConfigTest, HttpPortOutsideOneTo65535FallsBackTo8523) {
  // Anything but a plain YAML integer in 1..65535 gives 8523: zero, negatives, 65536, words,
  // sequences and floats, and also quoted or !!str-tagged numbers, which are text.
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"http_port: 0", 8523},     {"http_port: -1", 8523}, {"http_port: 65536", 8523},
      {"http_port: abc", 8523},   {"other: 1", 8523},      {"http_port: 1", 1},
      {"http_port: 65535", 65535}, {"http_port: 8080", 8080}, {"http_port: [1]", 8523},
      {"http_port: 1.5", 8523},   {"http_port: \"8080\"", 8523}, {"http_port: '8080'", 8523},
      {"http_port: !!str 8080", 8523},
  };
  for (const auto& [yaml, port] : cases) {
    EXPECT_EQ(AgentConfig(write(yaml)).get_http_port(), port) << yaml;
  }
}

TEST_F(AgentConfigTest, ReadsTextSettings) {
  AgentConfig config(write("agent_id: abc\nagent_secret: 's3'\ndevice_name: kiosk\n"));
  EXPECT_EQ(config.get_agent_id(), "abc");
  EXPECT_EQ(config.get_agent_secret(), "s3");
  EXPECT_EQ(config.get_device_name(), "kiosk");
  // A plain number still reads as the id's text.
  EXPECT_EQ(AgentConfig(write("agent_id: 42\n")).get_agent_id(), "42");
  EXPECT_EQ(AgentConfig(write("agent_id: 42\n")).get_device_name(), std::nullopt);
  // A sequence is not a name: device_name reads as absent.
  EXPECT_EQ(AgentConfig(write("device_name: [a]\n")).get_device_name(), std::nullopt);
}

TEST_F(AgentConfigTest, MissingOrMalformedFileIsFatal) {
  // The "$" after the line break makes this message the last output of the process.
  const auto message = std::string(fatal_line_prefix) +
                       "QVX-E10007 - The configuration YAML file is malformed or missing\\.\n$";
  EXPECT_EXIT(AgentConfig(dir_.path() / "absent.yml"), ::testing::ExitedWithCode(1), message);
  // An unclosed sequence, an unclosed mapping, a nested key on one line, a bare scalar and a
  // top-level sequence are all fatal: a root that is not a mapping counts as malformed.
  for (const char* text : {"a: [1,\n", "{a: 1\n", "a: b: c\n", "just a line of text\n", "- a\n- b\n"}) {
    EXPECT_EXIT(AgentConfig(write(text)), ::testing::ExitedWithCode(1), message) << text;
  }
}

TEST_F(AgentConfigTest, MissingIdentityIsFatalAtFirstRead) {
  // The constructor accepts a file without a usable id; only the getter dies.
  const AgentConfig empty(write("http_port: 1\nagent_id: [1]\n"));
  EXPECT_EXIT(empty.get_agent_id(), ::testing::ExitedWithCode(1),
              std::string(fatal_line_prefix) + "QVX-E10008 - The configuration YAML file is missing the agent ID key\\.");
  EXPECT_EXIT(empty.get_agent_secret(), ::testing::ExitedWithCode(1),
              std::string(fatal_line_prefix) +
                  "QVX-E10009 - The configuration YAML file is missing the Agent secret key\\.");
  // An empty value counts as missing too.
  EXPECT_EXIT(AgentConfig(write("agent_id:\n")).get_agent_id(), ::testing::ExitedWithCode(1), "QVX-E10008");
}

TEST_F(AgentConfigTest, SetDeviceNameKeepsOtherKeysAndDropsComments) {
  const auto file = write(
      "# installed by hand\n"
      "agent_id: abc   # the id\n"
      "agent_secret: s3\n"
      "http_port: 9000\n"
      "nested:\n  list: [1, 2]\n  key: value\n"
      "device_name: old\n");
  // A colon and quotes in the name would break an unquoted write.
  AgentConfig(file).set_device_name("Front desk: \"A\"");

  const auto text = read_file(file);
  // Comments are dropped: no '#' is left anywhere in the file.
  EXPECT_EQ(text.find('#'), std::string::npos) << text;
  const AgentConfig reread(file);
  EXPECT_EQ(reread.get_device_name(), "Front desk: \"A\"");
  EXPECT_EQ(reread.get_agent_id(), "abc");
  EXPECT_EQ(reread.get_agent_secret(), "s3");
  EXPECT_EQ(reread.get_http_port(), 9000);
  const auto nested = YAML::LoadFile(file.string())["nested"];
  EXPECT_EQ(nested["list"][1].as<int>(), 2);
  EXPECT_EQ(nested["key"].as<std::string>(), "value");
}

// The rewrite changes the one setting: every other line keeps its bytes, whatever a YAML writer would make of it.
TEST_F(AgentConfigTest, SetDeviceNameChangesOnlyItsOwnLineByteForByte) {
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  };
  // Traced cases: a missing key is appended with a line break; a folded or nested value under
  // device_name becomes one double-quoted line; comments are cut, but a '#' inside quotes, in the
  // middle of a plain value, or in a block scalar stays; CRLF files keep CRLF on the changed line;
  // and when the last line could run on into an added one, the key goes first instead.
  const Case cases[] = {
      {"a quoted secret that is not UTF-8", "agent_id: abc\nagent_secret: \"s\xff\xfe" "3\"\ndevice_name: old\n",
       "agent_id: abc\nagent_secret: \"s\xff\xfe" "3\"\ndevice_name: \"kiosk\"\n"},
      {"a plain port followed by a control character", "http_port: 9000\x01\ndevice_name: old\nagent_id: a\n",
       "http_port: 9000\x01\ndevice_name: \"kiosk\"\nagent_id: a\n"},
      {"quoting, flow styles and order", "z: 'single'\ny: \"double\"\nx: {a: 1, b: [2, '3']}\nw: [p, q]\n",
       "z: 'single'\ny: \"double\"\nx: {a: 1, b: [2, '3']}\nw: [p, q]\ndevice_name: \"kiosk\"\n"},
      {"no line break at the end", "agent_id: abc", "agent_id: abc\ndevice_name: \"kiosk\"\n"},
      {"an empty file", "", "device_name: \"kiosk\"\n"},
      {"a name over several lines, and a block scalar kept with its hash", "device_name: >\n  two\n  lines\nnote: |\n  # not a comment\n  text\n",
       "device_name: \"kiosk\"\nnote: |\n  # not a comment\n  text\n"},
      {"a nested value in place of a name", "device_name:\n  a: 1\n\nagent_id: abc\n",
       "device_name: \"kiosk\"\n\nagent_id: abc\n"},
      {"comments and blank lines", "# head\nagent_id: abc   # the id\n\nurl: 'a # b'   # c\npath: x#y\n",
       "agent_id: abc\n\nurl: 'a # b'\npath: x#y\ndevice_name: \"kiosk\"\n"},
      {"Windows line breaks", "agent_id: abc\r\ndevice_name: old\r\nhttp_port: 1\r\n",
       "agent_id: abc\r\ndevice_name: \"kiosk\"\r\nhttp_port: 1\r\n"},
      // The last line is a key without a colon, which would read a line added after it as part of itself.
      {"a last line that reads on into the next", "http_port: 8\v\nagent_id: a\nlast\"\n",
       "device_name: \"kiosk\"\nhttp_port: 8\v\nagent_id: a\nlast\"\n"},
  };
  for (const auto& c : cases) {
    const auto file = write(c.before);
    const AgentConfig loaded(file);
    // The name is set through an object loaded before the write, then read back by a fresh one.
    loaded.set_device_name("kiosk");
    EXPECT_EQ(read_file(file), c.after) << c.what;
    EXPECT_EQ(AgentConfig(file).get_device_name(), "kiosk") << c.what;
  }
}

TEST_F(AgentConfigTest, SetDeviceNameWritesAnyNameAsTextThatReadsBackTheSame) {
  // Names that YAML would read differently unquoted: comments, indicators, null, true and numbers,
  // padding spaces, the empty string, control characters, the NEL, LS and PS line breaks, a
  // byte-order mark, and non-ASCII text.
  const std::string names[] = {
      "Front desk: \"A\"", "back\\slash", "two\nlines", "tab\there", "# not a comment", "'single'", "- item",
      "[flow]", "{flow}", "null", "true", "8080", "  spaced  ", "", "Kiosk \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
      "bell\x07 del\x7F", "next\xC2\x85line sep\xE2\x80\xA8para\xE2\x80\xA9", "\xEF\xBB\xBF" "bom", "&anchor", "*alias",
      "%directive", "@at", "`tick", "!tag", "key: value # c", "carriage\rreturn",
  };
  for (const auto& name : names) {
    const auto file = write("agent_id: abc\ndevice_name: old\nhttp_port: 9000\n");
    AgentConfig(file).set_device_name(name);
    const auto text = read_file(file);
    // 14 bytes: the untouched first line.
    EXPECT_EQ(text.substr(0, 14), "agent_id: abc\n") << name;
    // 17 bytes: the line break that ends the name's line, then the untouched last line, so the
    // name cannot run on into it.
    EXPECT_EQ(text.substr(text.size() - 17), "\nhttp_port: 9000\n") << name;
    const AgentConfig reread(file);
    EXPECT_EQ(reread.get_device_name(), name) << text;
    EXPECT_EQ(reread.get_http_port(), 9000) << text;
  }
}

TEST_F(AgentConfigTest, SetDeviceNameSetsEveryEntryOfARepeatedKeyAndKeepsAFlowMappingReadable) {
  const auto repeated = write("device_name: a\nagent_id: abc\ndevice_name: b\n");
  AgentConfig(repeated).set_device_name("kiosk");
  // Every entry of the repeated key is set, not only the first or the last.
  EXPECT_EQ(read_file(repeated), "device_name: \"kiosk\"\nagent_id: abc\ndevice_name: \"kiosk\"\n");

  // A mapping written in flow style has no lines of its own to keep: it is written anew.
  const auto flow = write("{agent_id: abc, http_port: 9000}\n");
  AgentConfig(flow).set_device_name("kiosk");
  const AgentConfig reread(flow);
  EXPECT_EQ(reread.get_device_name(), "kiosk");
  EXPECT_EQ(reread.get_agent_id(), "abc");
  EXPECT_EQ(reread.get_http_port(), 9000);

  // Written anew, a plain port with a control character stays a number (the emitter would quote it as text),
  // and a quoted one stays text.
  const auto plain_port = write("{agent_id: abc, http_port: 9000\v}\n");
  AgentConfig(plain_port).set_device_name("kiosk");
  EXPECT_EQ(AgentConfig(plain_port).get_http_port(), 9000) << read_file(plain_port);
  EXPECT_EQ(AgentConfig(plain_port).get_device_name(), "kiosk");
  const auto quoted_port = write("{agent_id: abc, http_port: \"9000\\v\"}\n");
  AgentConfig(quoted_port).set_device_name("kiosk");
  // A quoted "9000\v" is text, so the port falls back to 8523.
  EXPECT_EQ(AgentConfig(quoted_port).get_http_port(), 8523) << read_file(quoted_port);
}

TEST_F(AgentConfigTest, SetDeviceNameKeepsQuotedTextText) {
  const auto file = write(
      "agent_id: '42'\n"
      "http_port: \"8080\"\n"
      "plain: 9\n"
      "flags: {on: 'true', list: [\"1\", 2]}\n"
      "tagged: !!str 7\n");
  // "007" must stay text and not become the number 7.
  AgentConfig(file).set_device_name("007");

  const AgentConfig reread(file);
  // The port was quoted in the source and stays text, so it falls back to 8523.
  EXPECT_EQ(reread.get_http_port(), 8523) << read_file(file);
  EXPECT_EQ(reread.get_agent_id(), "42");
  EXPECT_EQ(reread.get_device_name(), "007");
  const auto root = YAML::LoadFile(file.string());
  // In yaml-cpp a quoted scalar carries the tag "!" and a plain one "?"; an explicit tag stays as
  // written.
  const std::pair<YAML::Node, const char*> tags[] = {
      {root["agent_id"], "!"},         {root["http_port"], "!"},        {root["plain"], "?"},
      {root["flags"]["on"], "!"},      {root["flags"]["list"][0], "!"}, {root["flags"]["list"][1], "?"},
      {root["tagged"], "tag:yaml.org,2002:str"}, {root["device_name"], "!"},
  };
  for (const auto& [node, tag] : tags) EXPECT_EQ(node.Tag(), tag) << node.as<std::string>();
  EXPECT_EQ(root["plain"].as<int>(), 9);
}

TEST_F(AgentConfigTest, SetDeviceNameWritesFromTheLoadedContentAndKeepsTheMode) {
  const auto file = write("agent_id: abc\n");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  const AgentConfig loaded(file);
  // The file changes on disk behind the loaded object.
  write("agent_id: changed-meanwhile\n");
  loaded.set_device_name("a");

  // The rewrite works from the content loaded earlier, so the change made meanwhile is
  // overwritten.
  EXPECT_EQ(AgentConfig(file).get_agent_id(), "abc");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  // The rewritten file still belongs to this process's user, as the original did.
  EXPECT_EQ(st.st_uid, ::geteuid());
  // No temporary file is left beside the configuration.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST_F(AgentConfigTest, SetDeviceNameKeepsAForeignOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const auto file = write("agent_id: abc\n");
  // An owner other than the process's; the rewrite has to give the file back to that owner, not to
  // root.
  ASSERT_EQ(::chown(file.c_str(), 1234, 4321), 0);
  AgentConfig(file).set_device_name("b");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234U);
  EXPECT_EQ(st.st_gid, 4321U);
}

// The calling thread alone reaches the file system as another user while this lives (the file-system ids are
// per thread), as an agent that does not run as root would: root's permission and ownership overrides are gone.
class FileSystemUser {
 public:
  // The gid is set first: once the uid is no longer 0, the thread may lack the right to change its
  // gid.
  FileSystemUser(uid_t uid, gid_t gid) {
    ::setfsgid(gid);
    ::setfsuid(uid);
  }
  // The reverse order: the uid goes back to 0 first, which regains the right to set the gid.
  ~FileSystemUser() {
    ::setfsuid(0);
    ::setfsgid(0);
  }
  FileSystemUser(const FileSystemUser&) = delete;
  FileSystemUser& operator=(const FileSystemUser&) = delete;
};

// The usual id of the unprivileged user nobody on Linux.
constexpr uid_t NOBODY = 65534;
constexpr uid_t OTHER_UID = 1234;
constexpr gid_t OTHER_GID = 4321;

struct Owned {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

// A failed stat fails the test instead of quietly returning zeros.
Owned owned(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

TEST_F(AgentConfigTest, SetDeviceNameRewritesInPlaceWhereNoReplacementCanKeepTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the files to other users";
  // The directories on the way stay open to the other user.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // First row: root owns the directory, so nobody cannot create a temporary file, while the 0640
  // file is not writable by nobody as group or other... nobody owns it, so it is written in place.
  // Second row: nobody owns the directory and can create files, but cannot give a new file the
  // owner 1234:4321; the 0666 mode lets nobody write the original in place.
  const struct {
    const char* name;
    uid_t directory_owner;  // the directory is 0755: only its owner can make a file in it
    uid_t file_uid;
    gid_t file_gid;
    mode_t file_mode;
  } rows[] = {
      {"no file can be made beside it", 0, NOBODY, NOBODY, 0640},
      {"its owner cannot be given to a new file", NOBODY, OTHER_UID, OTHER_GID, 0666},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto file = write("agent_id: abc\nagent_secret: s3\nhttp_port: 9000\n");
    const auto directory = file.parent_path();
    // A row whose files could not be handed over goes no further: the agent's writes as nobody could then fail, and
    // end the process, for a reason other than the one tested. Each call's result is kept so that it is made once.
    const int directory_chown = ::chown(directory.c_str(), row.directory_owner, row.directory_owner);
    EXPECT_EQ(directory_chown, 0);
    if (directory_chown != 0) continue;
    const int file_chown = ::chown(file.c_str(), row.file_uid, row.file_gid);
    EXPECT_EQ(file_chown, 0);
    if (file_chown != 0) continue;
    const int file_chmod = ::chmod(file.c_str(), row.file_mode);
    EXPECT_EQ(file_chmod, 0);
    if (file_chmod != 0) continue;
    // Loaded while the thread still has root's file-system ids.
    const AgentConfig loaded(file);
    {
      // The agent's own readers meanwhile see whole files: one that saw a truncated one would end the process.
      std::atomic<bool> done{false};
      std::atomic<int> partial{0};
      // The reader thread keeps root's file-system ids, since they are per thread, so it can read
      // the file whatever its mode.
      std::thread reader([&] {
        while (!done) {
          if (AgentConfig(file).get_http_port() != 9000) ++partial;
        }
      });
      // Only this thread becomes nobody, and only after the reader has started.
      FileSystemUser agent_user(NOBODY, NOBODY);
      // Repeated so the reader has many chances to catch a rewrite midway.
      for (int i = 0; i < 100; ++i) loaded.set_device_name("kiosk");
      done = true;
      reader.join();
      EXPECT_EQ(partial, 0);
    }
    const AgentConfig reread(file);
    EXPECT_EQ(reread.get_device_name(), "kiosk");
    EXPECT_EQ(reread.get_agent_id(), "abc");
    EXPECT_EQ(reread.get_http_port(), 9000);
    const auto after = owned(file);
    EXPECT_EQ(after.uid, row.file_uid);
    EXPECT_EQ(after.gid, row.file_gid);
    EXPECT_EQ(after.mode, row.file_mode);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), {}), 1) << "no temporary file is left";
    // The directory goes back to root so the next row and the temporary directory's cleanup can
    // proceed.
    EXPECT_EQ(::chown(directory.c_str(), 0, 0), 0);
  }
}

TEST_F(AgentConfigTest, SetDeviceNameThatCannotWriteInPlaceEitherIsFatal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the files to other users";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const auto file = write("agent_id: abc\n");
  // Owned by root with 0644 inside a root-owned 0755 directory: nobody can neither write the file
  // nor create one beside it, so both ways of writing fail.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  const AgentConfig loaded(file);
  EXPECT_EXIT(
      {
        FileSystemUser agent_user(NOBODY, NOBODY);
        loaded.set_device_name("kiosk");
      },
      ::testing::ExitedWithCode(1),
      std::string(fatal_line_prefix) + "QVX-E10007 - Failed to write updated config to file\n$");
  // The death happened in a child process; the file is unchanged.
  EXPECT_EQ(read_file(file), "agent_id: abc\n");
}

TEST_F(AgentConfigTest, SetDeviceNameOfAFileWhoseKeyIsNotTextIsFatalAndLeavesTheFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A mapping key, a sequence key and a complex key: the file cannot be read as a map with text
  // keys.
  for (const std::string text : {"{}: a\nagent_id: abc\n", "agent_id: abc\n[1, 2]: b\n", "? {x: 1}\n: c\n"}) {
    const auto file = write(text);
    const AgentConfig loaded(file);
    EXPECT_EXIT(loaded.set_device_name("kiosk"), ::testing::ExitedWithCode(1),
                std::string(fatal_line_prefix) + "QVX-E10007 - Could not deserialize config into map\n$")
        << text;
    EXPECT_EQ(read_file(file), text);
  }
}

TEST_F(AgentConfigTest, ReaderDuringRewritesSeesOnlyWholeFiles) {
  std::string padding;
  // 2000 padding keys make the file large enough that a write done in pieces could be caught
  // midway.
  for (int i = 0; i < 2000; ++i) padding += "key_" + std::to_string(i) + ": value " + std::to_string(i) + "\n";
  const auto file = write("agent_id: abc\n" + padding);
  // agent_id plus the 2000 padding keys; the device_name added by the first rewrite only raises
  // the count, so fewer than 2001 means a torn read.
  const std::size_t whole_keys = 2001;

  std::atomic<bool> done{false};
  std::atomic<int> partial{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      try {
        const auto root = YAML::LoadFile(file.string());
        // Fewer keys, or a file that fails to parse, counts as a partial read.
        if (root.size() < whole_keys) ++partial;
      } catch (const YAML::Exception&) {
        ++partial;
      }
      ++reads;
    }
  });
  for (int i = 0; i < 50; ++i) AgentConfig(file).set_device_name("name " + std::to_string(i));
  while (reads < 5) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(partial, 0);
  EXPECT_EQ(AgentConfig(file).get_device_name(), "name 49");
}

TEST_F(AgentConfigTest, SetDeviceNameOnAFullDiskIsFatalAndLeavesTheFileByteForByte) {
  const std::string text = "# by hand\nagent_id: abc\nagent_secret: s3\ndevice_name: old\n";
  const struct {
    const char* name;
    file::WriteStep step;
    int error;
    bool in_place;  // the directory takes no new file
  } rows[] = {
      {"no room for the new file", file::WriteStep::make_temporary, ENOSPC, false},
      {"quota reached at the new file", file::WriteStep::make_temporary, EDQUOT, false},
      {"no room for its content", file::WriteStep::write_temporary, ENOSPC, false},
      {"content not durable", file::WriteStep::sync_temporary, EIO, false},
      {"no room to lengthen in place", file::WriteStep::lengthen, ENOSPC, true},
      {"quota reached lengthening in place", file::WriteStep::lengthen, EDQUOT, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto file = write(text);
    const AgentConfig loaded(file);
    // Fails the row's step with its errno; in-place rows also refuse make_temporary with EACCES,
    // which forces the rewrite in place.
    const auto refuse = [&](file::WriteStep step) {
      if (step == row.step) return row.error;
      return row.in_place && step == file::WriteStep::make_temporary ? EACCES : 0;
    };
    // WriteSteps lives inside the death child, so the parent's own writes are untouched.
    EXPECT_EXIT(
        {
          testing::WriteSteps refusing(refuse);
          loaded.set_device_name("a much longer name than the old one");
        },
        ::testing::ExitedWithCode(1),
        std::string(fatal_line_prefix) + "QVX-E10007 - Failed to write updated config to file\n$");
    // Even the "# by hand" comment is still there: nothing was written.
    EXPECT_EQ(read_file(file), text);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
  }
}

TEST_F(AgentConfigTest, SetDeviceNameInPlaceCutAtAnyStepLeavesTheOldSettingsOrTheNew) {
  const struct {
    const char* name;
    std::string before;
    std::string device_name;
  } rows[] = {
      {"longer", "agent_id: abc\nagent_secret: s3\nhttp_port: 9000\ndevice_name: a\n", "front desk kiosk"},
      {"shorter", "# by hand\nagent_id: abc\nagent_secret: s3\nhttp_port: 9000\ndevice_name: front desk\n", "b"},
      {"new key", "agent_id: abc\nagent_secret: s3\nhttp_port: 9000", "kiosk"},
      {"one byte longer", "agent_id: abc\nagent_secret: s3\nhttp_port: 9000\ndevice_name: \"ab\"\n", "abc"},
      {"one byte shorter", "agent_id: abc\nagent_secret: s3\nhttp_port: 9000\ndevice_name: \"ab\"\n", "a"},
  };
  const file::WriteStep cuts[] = {file::WriteStep::lengthen,  file::WriteStep::sync_lengthened,
                                  file::WriteStep::overwrite, file::WriteStep::sync_overwritten,
                                  file::WriteStep::shorten,   file::WriteStep::sync_shortened};
  for (const auto& row : rows) {
    // What the rewrite writes where it can replace the file.
    const auto expected_file = dir_.write("expected.yml", row.before);
    const auto old_name = AgentConfig(expected_file).get_device_name();
    AgentConfig(expected_file).set_device_name(row.device_name);
    const auto expected = read_file(expected_file);
    for (const auto cut_at : cuts) {
      SCOPED_TRACE(::testing::Message() << row.name << ", cut before step " << static_cast<int>(cut_at));
      const auto file = write(row.before);
      struct stat before {};
      ASSERT_EQ(::stat(file.c_str(), &before), 0);
      const AgentConfig loaded(file);
      bool cut = false;
      {
        // The directory takes no new file: the file is rewritten where it stands.
        testing::WriteSteps cutting([&](file::WriteStep step) -> int {
          if (step == cut_at) throw testing::PowerCut();
          return step == file::WriteStep::make_temporary ? EACCES : 0;
        });
        try {
          loaded.set_device_name(row.device_name);
        } catch (const testing::PowerCut&) {
          cut = true;
        }
      }
      const auto text = read_file(file);
      YAML::Node settings;
      try {
        settings = YAML::Load(text);
      } catch (const YAML::Exception& e) {
        ADD_FAILURE() << "unreadable: " << e.what() << "\n" << text;
        // An unreadable file has already failed the test; the checks below would only add noise.
        continue;
      }
      EXPECT_EQ(settings["agent_id"].as<std::string>(""), "abc") << text;
      EXPECT_EQ(settings["agent_secret"].as<std::string>(""), "s3") << text;
      EXPECT_EQ(settings["http_port"].as<int>(0), 9000) << text;
      const auto name =
          settings["device_name"] ? std::optional(settings["device_name"].as<std::string>()) : std::nullopt;
      // The old settings or the new, and nothing else beside them.
      const bool old_settings = name == old_name && settings.size() == YAML::Load(row.before).size();
      const bool new_settings = name == row.device_name && settings.size() == YAML::Load(expected).size();
      EXPECT_TRUE(old_settings || new_settings) << text;
      // Without a cut, the in-place result must equal the result of the replacing path byte for
      // byte.
      if (!cut) {
        EXPECT_EQ(text, expected);
      }
      struct stat after {};
      ASSERT_EQ(::stat(file.c_str(), &after), 0);
      // Same inode: the file was rewritten where it stands, not replaced.
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
    }
  }
}

TEST_F(AgentConfigTest, SetDeviceNameWithTheNameTheFileHoldsWritesNothing) {
  const auto file = write("agent_id: abc\ndevice_name: kiosk\n");
  // The first call re-spells the name as "kiosk" in double quotes; from then on the file holds the
  // same text that a rewrite would write.
  AgentConfig(file).set_device_name("kiosk");  // once re-spelt as the rewrite spells it
  const auto text = read_file(file);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::vector<file::WriteStep> taken;
  {
    // Records every write step taken, refusing none.
    testing::WriteSteps watching([&](file::WriteStep step) {
      taken.push_back(step);
      return 0;
    });
    for (int i = 0; i < 3; ++i) AgentConfig(file).set_device_name("kiosk");
  }
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // No step is taken at all, not even the making of a temporary file.
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(after.st_ino, before.st_ino);
  // The modification time is unchanged to the nanosecond, so not even the same bytes were written
  // again.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(read_file(file), text);
  EXPECT_EQ(AgentConfig(file).get_device_name(), "kiosk");
}

}  // namespace
}  // namespace velmora::parts::config

/*
 * Tests the log-position record kept as JSON under programs/log_positions/<id>.json: its exact
 * compact text, loading (which creates a missing file), and the coroutine operations that change
 * it. update_log_position stores a line time as UTC microseconds minus sixty seconds regardless of
 * the freeze flag. advance_log_position does the same only while refresh_tailing is false, and
 * rewind_log_position only moves a position back. A save overwrites in place when the length is
 * unchanged and otherwise replaces the file; it resets the mode and never writes through a link.
 * Writers of one program are serialized, while different programs proceed independently.
 */
#include "parts/cc/program_logs/log_positions.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "parts/constants.hpp"
#include "support/blocking_work_pool.hpp"
#include "support/captured_stderr.hpp"
#include "support/run_async.hpp"
#include "support/surroundings_in.hpp"
#include "support/temp_dir.hpp"

namespace velmora::parts::cc::program_logs {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::read_file;

class LogPositionsTest : public ::testing::Test {
 protected:
  // The umask is fixed at 022 so the expected modes come from the code, not from the runner.
  // programs_ exists from the start but positions_ does not, which the directory-mode test relies
  // on.
  LogPositionsTest() : programs_(temp_.path() / "programs"), positions_(programs_ / "log_positions") {
    saved_umask_ = ::umask(022);
    fs::create_directory(programs_);
  }
  // Puts back the umask that was in effect before the fixture changed it.
  ~LogPositionsTest() override { ::umask(saved_umask_); }

  // Path of a program's record: its id plus .json, inside positions_.
  fs::path file(const std::string& id) const { return positions_ / (id + ".json"); }
  void write(const std::string& id, const std::string& text) const {
    // Creates positions_ first, then writes through TempDir, which takes a path relative to its
    // root. This lets tests plant any text, valid or not, before the code reads it.
    fs::create_directories(positions_);
    temp_.write(file(id).lexically_relative(temp_.path()), text);
  }
  void update(const std::string& id, const std::string& timestamp) {
    testing::run_on(pool_, update_log_position(id, timestamp));
  }
  // Keeps the permission bits, including setuid, setgid and sticky, and masks off the file type.
  static unsigned mode_of(const fs::path& path) {
    struct stat metadata {};
    EXPECT_EQ(::stat(path.c_str(), &metadata), 0) << path;
    return metadata.st_mode & 07777;
  }

  // temp_ is declared first so it is constructed before programs_ and positions_, whose
  // initializers use temp_.path().
  testing::TempDir temp_;
  fs::path programs_;
  fs::path positions_;
  parts::ScopedSurroundings surroundings_{testing::surroundings_in(temp_)};
  // Four threads let the concurrency tests run their writers in parallel.
  testing::BlockingWorkPool pool_{4};
  mode_t saved_umask_ = 0;
};

TEST_F(LogPositionsTest, WritesTheCompactFormatInDeclaredOrder) {
  LogPositions positions;
  // Positions are strings of microseconds. The file name comes from the id passed to save, not
  // from the keys of the map.
  positions.last_position["prog-1"] = {"1714557540123456"};
  ASSERT_TRUE(positions.save("prog-1"));
  // last_position comes before refresh_tailing, with no whitespace anywhere.
  EXPECT_EQ(read_file(file("prog-1")), R"({"last_position":{"prog-1":{"timestamp":"1714557540123456"}},"refresh_tailing":false})");

  positions.refresh_tailing = true;
  // The new id sorts before prog-1, so it is written first, with its quotes and backslash escaped.
  positions.last_position["a \"quoted\"\\ id"] = {"-5"};
  ASSERT_TRUE(positions.save("prog-1"));
  EXPECT_EQ(read_file(file("prog-1")),
            R"({"last_position":{"a \"quoted\"\\ id":{"timestamp":"-5"},"prog-1":{"timestamp":"1714557540123456"}},)"
            R"("refresh_tailing":true})");

  // Round trip: the loaded record equals the saved one, and get_timestamp gives nullopt for an id
  // with no entry.
  auto loaded = LogPositions::load("prog-1");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, positions);
  EXPECT_EQ(loaded->get_timestamp("prog-1"), "1714557540123456");
  EXPECT_EQ(loaded->get_timestamp("other"), std::nullopt);
}

TEST_F(LogPositionsTest, TheTextIsExactlyWhatTheJsonDocumentPrints) {
  // Ids and times with every kind of character the writer escapes or copies.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"plain", "1714557540123456"},
      {"quote\"and\\back", "-5"},
      {std::string("ctl\x01\x1f\b\f\n\r\t", 10), "tab\there"},
      {"\x7f del and \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", ""},
      {"", "+12"},
  };
  // For both flag values, the text after each added entry is compared with nlohmann's dump of the
  // same document. This covers control characters, DEL, multi-byte UTF-8, an empty time and an
  // empty id.
  for (const bool frozen : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "refresh_tailing " << frozen);
    LogPositions positions;
    positions.refresh_tailing = frozen;
    nlohmann::json map = nlohmann::json::object();
    for (const auto& [id, time] : entries) {
      // Traces show the JSON-escaped id so that control characters print readably.
      SCOPED_TRACE("after adding " + nlohmann::json(id).dump());
      positions.last_position[id] = {time};
      map[id] = {{"timestamp", time}};
      const nlohmann::json document = {{"last_position", map}, {"refresh_tailing", frozen}};
      const auto text = positions.to_json();
      EXPECT_TRUE(text) << text.error().message;
      if (!text) continue;
      EXPECT_EQ(*text, document.dump()) << "after adding " << nlohmann::json(id).dump();
    }
  }
}

TEST_F(LogPositionsTest, AFileChangedBehindTheAgentIsReadAsItNowStands) {
  update("prog-1", "2024-05-01T10:00:00Z");
  ASSERT_TRUE(LogPositions::load("prog-1"));
  // The same length as the text the agent wrote, so that only the content tells them apart.
  const std::string by_hand = R"({"last_position":{"prog-1":{"timestamp":"1714557540999999"}},"refresh_tailing":true })";
  // The hand-written text differs from the agent's only by a space before the closing brace and
  // sets the freeze.
  ASSERT_EQ(by_hand.size(), read_file(file("prog-1")).size());
  write("prog-1", by_hand);
  auto loaded = LogPositions::load("prog-1");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE(loaded->refresh_tailing);
  EXPECT_EQ(loaded->get_timestamp("prog-1"), "1714557540999999");

  // A damaged file fails to load. The next update replaces it with a fresh record that drops the
  // hand-set freeze: 10:00:00 minus sixty seconds is 1714557540000000.
  write("prog-1", "{");
  EXPECT_FALSE(LogPositions::load("prog-1"));
  update("prog-1", "2024-05-01T10:00:00Z");
  loaded = LogPositions::load("prog-1");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, (LogPositions{{{"prog-1", {"1714557540000000"}}}, false}));
}

TEST_F(LogPositionsTest, TextThatIsNotUtf8CannotBeWritten) {
  LogPositions positions;
  // \xff is not valid UTF-8. The error names the member's path and byte index 2, right after the
  // 17.
  positions.last_position["prog-1"] = {"17\xff"};
  const auto text = positions.to_json();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message,
            "Cannot write log positions: `last_position.prog-1.timestamp` is not valid UTF-8: invalid utf-8 sequence "
            "of 1 bytes from index 2");
}

TEST_F(LogPositionsTest, EmptyRecordIsWrittenWithAnEmptyMap) {
  // make_new is the empty record: no entries and refresh_tailing false.
  ASSERT_TRUE(LogPositions::make_new().save("p"));
  EXPECT_EQ(read_file(file("p")), R"({"last_position":{},"refresh_tailing":false})");
}

TEST_F(LogPositionsTest, LoadCreatesAMissingFileWithAnEmptyRecord) {
  // Loading an id that has no file returns the empty record and also writes it to disk.
  auto loaded = LogPositions::load("fresh");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, LogPositions::make_new());
  EXPECT_EQ(read_file(file("fresh")), R"({"last_position":{},"refresh_tailing":false})");
}

TEST_F(LogPositionsTest, UpdateStoresTheLineTimeInUtcMicrosecondsMinusSixtySeconds) {
  struct Case {
    const char* line_time;
    const char* stored;
  };
  // A +02:00 offset is converted to UTC first, and digits beyond microseconds are dropped. .5
  // becomes 500000. Thirty seconds after the epoch gives -30000000, because sixty seconds are
  // taken off.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", "1714557540000000"},
      {"2024-05-01T12:00:00+02:00", "1714557540000000"},
      {"2024-05-01T10:00:00.123456789Z", "1714557540123456"},
      {"2024-05-01T10:00:00.5+00:00", "1714557540500000"},
      {"1970-01-01T00:00:30Z", "-30000000"},
  };
  for (const auto& c : cases) {
    // Every case rewrites the same file, so each case sees only its own value.
    update("p", c.line_time);
    EXPECT_EQ(read_file(file("p")),
              std::string(R"({"last_position":{"p":{"timestamp":")") + c.stored + R"("}},"refresh_tailing":false})")
        << c.line_time;
  }
}

TEST_F(LogPositionsTest, UpdateIsNotARunningMaximumAndKeepsTheFlagAndOtherEntries) {
  // The file starts frozen and holds an entry for another id; update ignores the freeze and keeps
  // both.
  write("p", R"({"last_position":{"other":{"timestamp":"7"}},"refresh_tailing":true})");
  update("p", "2024-05-01T10:00:10Z");
  const auto later = read_file(file("p"));
  // Repeating the same time leaves the text byte for byte unchanged.
  update("p", "2024-05-01T10:00:10Z");
  EXPECT_EQ(read_file(file("p")), later);
  // An earlier time replaces a later one: 10:00:00 stores 1714557540000000 although 10:00:10 was
  // stored before.
  update("p", "2024-05-01T10:00:00Z");
  EXPECT_EQ(read_file(file("p")),
            R"({"last_position":{"other":{"timestamp":"7"},"p":{"timestamp":"1714557540000000"}},"refresh_tailing":true})");
}

TEST_F(LogPositionsTest, AdvanceMovesThePositionOnlyWhileNotFrozen) {
  struct Case {
    const char* what;
    std::string before;  // empty: no file
    std::string after;
  };
  // Only the frozen case is left as found. A file that does not parse counts as an empty record
  // and is replaced.
  const std::vector<Case> cases{
      {"no file yet", "", R"({"last_position":{"p":{"timestamp":"1714557540000000"}},"refresh_tailing":false})"},
      {"not frozen", R"({"last_position":{"p":{"timestamp":"7"}},"refresh_tailing":false})",
       R"({"last_position":{"p":{"timestamp":"1714557540000000"}},"refresh_tailing":false})"},
      {"frozen", R"({"last_position":{"p":{"timestamp":"7"}},"refresh_tailing":true})",
       R"({"last_position":{"p":{"timestamp":"7"}},"refresh_tailing":true})"},
      {"unreadable, so an empty record", "{", R"({"last_position":{"p":{"timestamp":"1714557540000000"}},"refresh_tailing":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from no file, or from its before text when that is not empty.
    fs::remove(file("p"));
    if (!c.before.empty()) write("p", c.before);
    testing::run_on(pool_, advance_log_position("p", "2024-05-01T10:00:00Z"));
    EXPECT_EQ(read_file(file("p")), c.after);
  }
}

TEST_F(LogPositionsTest, ASaveOfTheSameLengthOverwritesTheFileWhereItStandsAndAnyOtherReplacesIt) {
  // lstat reports on the link itself rather than its target, so a symlink at the path has an inode
  // of its own.
  const auto inode_of = [](const fs::path& path) {
    struct stat metadata {};
    EXPECT_EQ(::lstat(path.c_str(), &metadata), 0) << path;
    return metadata.st_ino;
  };
  update("p", "2024-05-01T10:00:00Z");
  const auto first = inode_of(file("p"));
  // Both positions have sixteen digits, so the text keeps its length and the file is overwritten
  // in the same inode.
  update("p", "2024-05-01T10:00:01Z");
  EXPECT_EQ(inode_of(file("p")), first) << "same length: overwritten in place";
  EXPECT_EQ(read_file(file("p")), R"({"last_position":{"p":{"timestamp":"1714557541000000"}},"refresh_tailing":false})");
  EXPECT_EQ(mode_of(file("p")), 0640U);

  testing::run_on(pool_, advance_log_position("p", "2024-05-01T10:00:02Z"));
  // This line time gives 631151940000000, fifteen digits, so the length changes and the file is
  // replaced with a new inode.
  update("p", "1990-01-01T00:00:00Z");
  EXPECT_NE(inode_of(file("p")), first) << "another length: replaced";
  EXPECT_EQ(read_file(file("p")), R"({"last_position":{"p":{"timestamp":"631151940000000"}},"refresh_tailing":false})");

  // A link standing where the file belongs is replaced, never written through.
  const auto target = temp_.write("elsewhere.json", read_file(file("p")));
  fs::remove(file("p"));
  // The link's target holds the previous text. After the update it still does, and the path holds
  // a plain file with the new position.
  fs::create_symlink(target, file("p"));
  update("p", "1990-01-01T00:00:01Z");
  EXPECT_FALSE(fs::is_symlink(file("p")));
  EXPECT_EQ(read_file(target), R"({"last_position":{"p":{"timestamp":"631151940000000"}},"refresh_tailing":false})");
  EXPECT_EQ(read_file(file("p")), R"({"last_position":{"p":{"timestamp":"631151941000000"}},"refresh_tailing":false})");

  // Overwritten in place, the file still gets its mode back, and a change made behind the agent that keeps
  // the length still counts: here the freeze, which the advance must honour.
  update("q", "2024-05-01T10:00:00Z");
  const auto q = inode_of(file("q"));
  // The mode is changed to 0600 by hand. The next same-length save keeps the inode but sets 0640
  // again.
  fs::permissions(file("q"), fs::perms(0600));
  update("q", "2024-05-01T10:00:03Z");
  EXPECT_EQ(inode_of(file("q")), q);
  EXPECT_EQ(mode_of(file("q")), 0640U);
  // The trailing space before the closing brace keeps this text the same length as the agent's.
  const std::string frozen = R"({"last_position":{"q":{"timestamp":"1714557543000000"}},"refresh_tailing":true })";
  write("q", frozen);
  // The advance goes by the file as it now stands, so the frozen text stays byte for byte.
  testing::run_on(pool_, advance_log_position("q", "2024-05-01T10:00:04Z"));
  EXPECT_EQ(read_file(file("q")), frozen);
}

TEST_F(LogPositionsTest, UnparsableTimeLeavesTheFileByteForByte) {
  // The extra spaces make this text differ from anything a save would write, so an unchanged file
  // proves that no save happened.
  const std::string before = R"({"last_position":{"p":{"timestamp":"42"}},  "refresh_tailing":true} )";
  write("p", before);
  // Debug level is switched on before capturing so that parse failures are logged, and set back to
  // info once the lines are taken.
  logging::set_up(logging::Level::debug);
  testing::CapturedStderr captured;
  // An empty time and a time without the T and seconds both fail to parse. Each logs one line with
  // the text as given.
  update("p", "");
  update("p", "2024-05-01 10:00");
  const auto lines = captured.lines();
  logging::set_up(logging::Level::info);
  EXPECT_EQ(read_file(file("p")), before);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(testing::log_message(lines[0]), "Failed to parse log timestamp: ");
  EXPECT_EQ(testing::log_message(lines[1]), "Failed to parse log timestamp: 2024-05-01 10:00");
}

TEST_F(LogPositionsTest, UnreadableFilesAreErrorsAndTheNextUpdateReplacesThem) {
  // Each text fails to load: a required member missing, a repeated member, a timestamp that is not
  // a string or is absent, last_position that is not an object, a flag that is not boolean,
  // trailing text or a second document, a truncated literal, and an empty file.
  const char* unreadable[] = {
      R"({"last_position":{}})",
      R"({"refresh_tailing":false})",
      R"({"last_position":{},"refresh_tailing":false,"refresh_tailing":true})",
      R"({"last_position":{"p":{"timestamp":"1","timestamp":"2"}},"refresh_tailing":false})",
      R"({"last_position":{"p":{"timestamp":1}},"refresh_tailing":false})",
      R"({"last_position":{"p":{}},"refresh_tailing":false})",
      R"({"last_position":{"p":"1"},"refresh_tailing":false})",
      R"({"last_position":[],"refresh_tailing":false})",
      R"({"last_position":{},"refresh_tailing":"false"})",
      R"({"last_position":{},"refresh_tailing":false} x)",
      R"({"last_position":{},"refresh_tailing":false}{})",
      R"({"last_position":{},"refresh_tailing":fals)",
      "",
  };
  for (const char* text : unreadable) {
    write("p", text);
    EXPECT_FALSE(LogPositions::load("p")) << text;
    // The update then overwrites the file with a fresh record holding only this position.
    update("p", "2024-05-01T10:00:00Z");
    EXPECT_EQ(read_file(file("p")), R"({"last_position":{"p":{"timestamp":"1714557540000000"}},"refresh_tailing":false})")
        << text;
  }
}

TEST_F(LogPositionsTest, OtherMembersAreIgnoredOnReadAndDroppedAtTheNextSave) {
  // Whitespace around the document and a final newline are accepted. Unknown members may hold
  // anything, repeated keys included, and are skipped. A repeated program id keeps its last entry,
  // while a repeated timestamp inside one entry fails the load, as the previous test shows.
  write("p", R"( {"tool":{"x":{"y":1,"y":2}},"last_position":{"p":{"timestamp":"5","note":[1,{"a":1,"a":2}]},)"
             R"("q":{"timestamp":"1"},"q":{"timestamp":"2"}},"refresh_tailing":true,"more":null} )"
             "\n");
  auto loaded = LogPositions::load("p");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE(loaded->refresh_tailing);
  EXPECT_EQ(loaded->get_timestamp("p"), "5");
  EXPECT_EQ(loaded->get_timestamp("q"), "2");  // a repeated program id keeps its last entry
  // The save writes only the two known members, dropping tool, note and more.
  ASSERT_TRUE(loaded->save("p"));
  EXPECT_EQ(read_file(file("p")),
            R"({"last_position":{"p":{"timestamp":"5"},"q":{"timestamp":"2"}},"refresh_tailing":true})");
}

TEST_F(LogPositionsTest, DirectoryIsCreatedWith0750AndFilesGet0640AtEverySave) {
  ASSERT_FALSE(fs::exists(positions_));
  // The first save creates positions_ with 0750 and the file with 0640.
  ASSERT_TRUE(LogPositions::make_new().save("p"));
  EXPECT_EQ(mode_of(positions_), 0750U);
  EXPECT_EQ(mode_of(file("p")), 0640U);

  // Every save resets the file to 0640, whatever it was changed to in between.
  fs::permissions(file("p"), fs::perms(0666));
  ASSERT_TRUE(LogPositions::make_new().save("p"));
  EXPECT_EQ(mode_of(file("p")), 0640U);

  // An existing directory keeps the mode it has; only a directory that a save creates gets 0750.
  fs::permissions(positions_, fs::perms(0755));
  ASSERT_TRUE(LogPositions::make_new().save("q"));
  EXPECT_EQ(mode_of(positions_), 0755U);
  EXPECT_EQ(mode_of(file("q")), 0640U);
  EXPECT_EQ(mode_of(programs_), 0755U);  // only the directory itself gets 0750, not its parents
}

TEST_F(LogPositionsTest, MissingParentsAreCreatedToo) {
  // With programs_ gone, the save creates both levels, and positions_ still ends up 0750.
  fs::remove(programs_);
  ASSERT_TRUE(LogPositions::make_new().save("p"));
  EXPECT_EQ(mode_of(positions_), 0750U);
  EXPECT_TRUE(fs::exists(file("p")));
}

TEST_F(LogPositionsTest, TemporariesLeftByACutOffSaveGoAtStartUpAndNothingElse) {
  // Called before positions_ exists, it does nothing and does not fail.
  remove_leftover_temporaries();  // no directory yet: nothing to do
  write("p", R"({"lastPosition":{},"refreshTailing":false})");
  // Removed: a leading dot, a non-empty id and .json.tmp; or a non-empty id, .json and the marked
  // temporary suffix.
  const std::vector<std::string> left = {".p.json.tmp", ".gone.json.tmp", "p.json.corvane-tmp-Ab3dE9"};
  // Kept: an empty id in either pattern, a name without the leading dot or without the marker,
  // another extension, and unrelated files.
  const std::vector<std::string> kept = {"p.json",
                                         ".json.tmp",
                                         ".notes",
                                         "q.json.tmp",
                                         ".json.corvane-tmp-Ab3dE9",
                                         "p.json.Ab3dE9",
                                         "p.txt.corvane-tmp-Ab3dE9"};
  for (const auto& name : left) temp_.write((positions_ / name).lexically_relative(temp_.path()), "{\"last");
  for (const auto& name : kept) {
    // p.json already exists from the write above, so it is not overwritten with x.
    if (!fs::exists(positions_ / name)) temp_.write((positions_ / name).lexically_relative(temp_.path()), "x");
  }
  remove_leftover_temporaries();
  for (const auto& name : left) EXPECT_FALSE(fs::exists(positions_ / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(positions_ / name)) << name;
}

TEST_F(LogPositionsTest, RefusedIdsTouchNoFile) {
  // Refused: empty, dot, dot-dot, a slash, a path that climbs out, and an id with an embedded NUL.
  // The length argument of 6 keeps the NUL inside the string.
  for (const std::string& id : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                               std::string("../escape"), std::string("nul\0id", 6)}) {
    EXPECT_FALSE(LogPositions::load(id)) << id;
    EXPECT_FALSE(LogPositions::make_new().save(id)) << id;
    update(id, "2024-05-01T10:00:00Z");
    // modify_log_positions returns no value for a refused id.
    EXPECT_EQ(testing::run_on(pool_, modify_log_positions(id, [](LogPositions&) {})).has_value(), false) << id;
  }
  // Not even positions_ was created, and nothing was written next to the temporary root.
  EXPECT_TRUE(fs::is_empty(programs_));
  EXPECT_FALSE(fs::exists(temp_.path() / "escape.json"));
}

TEST_F(LogPositionsTest, ConcurrentWritersOfOneProgramLoseNoUpdate) {
  constexpr int writers = 64;
  std::vector<std::future<bool>> done;
  for (int i = 0; i < writers; ++i) {
    // Each writer is a coroutine on the pool with its own future. It adds its own key and flips
    // the flag within one modification.
    done.push_back(asio::co_spawn(
        pool_,
        [i]() -> asio::awaitable<bool> {
          auto saved = co_await modify_log_positions("p", [i](LogPositions& positions) {
            positions.last_position["writer-" + std::to_string(i)] = {std::to_string(i)};
            positions.refresh_tailing = !positions.refresh_tailing;
          });
          co_return saved.has_value();
        },
        asio::use_future));
  }
  for (auto& d : done) {
    // A sixty-second limit per writer turns a deadlock into a failure instead of a hang.
    ASSERT_EQ(d.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(d.get());
  }
  const auto loaded = testing::run_on(pool_, read_log_positions("p"));
  ASSERT_TRUE(loaded) << loaded.error().text();
  // 64 distinct keys survive only if no writer saved over another writer's change.
  EXPECT_EQ(loaded->last_position.size(), static_cast<std::size_t>(writers));
  EXPECT_FALSE(loaded->refresh_tailing);  // flipped an even number of times
}

TEST_F(LogPositionsTest, WritersOfDifferentProgramsDoNotWaitForEachOther) {
  // held keeps the lock of a for the rest of the test.
  auto held = testing::run_on(pool_, lock_log_positions("a"));
  update("b", "2024-05-01T10:00:00Z");  // would time out if the lock of "a" blocked "b"
  EXPECT_TRUE(fs::exists(file("b")));
}

TEST_F(LogPositionsTest, RewindOnlyEverMovesThePositionBack) {
  // 10:00:00 stands for the position 1714557540000000 (a minute before it).
  struct Case {
    const char* name;
    const char* before;  // the file as found, or "" for none
    const char* after;   // the file as left
  };
  // The expected text for every case that ends at the rewound position.
  const std::string rewound = R"({"last_position":{"p":{"timestamp":"1714557540000000"}},"refresh_tailing":false})";
  // A later stored position is moved back with the flag untouched. An earlier or equal position,
  // or one that is not a number, is left as it is. A damaged file is replaced with a fresh record.
  const Case cases[] = {
      {"no file", "", rewound.c_str()},
      {"no entry", R"({"last_position":{},"refresh_tailing":false})", rewound.c_str()},
      {"later position", R"({"last_position":{"p":{"timestamp":"1714557600000000"}},"refresh_tailing":true})",
       R"({"last_position":{"p":{"timestamp":"1714557540000000"}},"refresh_tailing":true})"},
      {"earlier position", R"({"last_position":{"p":{"timestamp":"1714557539999999"}},"refresh_tailing":false})",
       R"({"last_position":{"p":{"timestamp":"1714557539999999"}},"refresh_tailing":false})"},
      {"same position", rewound.c_str(), rewound.c_str()},
      {"position that is no number", R"({"last_position":{"p":{"timestamp":"soon"}},"refresh_tailing":false})",
       R"({"last_position":{"p":{"timestamp":"soon"}},"refresh_tailing":false})"},
      {"damaged file", "{", rewound.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file("p"));
    if (*c.before != '\0') write("p", c.before);
    testing::run_on(pool_, rewind_log_position("p", "2024-05-01T10:00:00Z"));
    EXPECT_EQ(read_file(file("p")), c.after);
  }
  // A line time that is not RFC 3339 records nothing.
  fs::remove(file("p"));
  // yesterday is not RFC 3339, so not even the missing file gets created.
  testing::run_on(pool_, rewind_log_position("p", "yesterday"));
  EXPECT_FALSE(fs::exists(file("p")));
}

TEST_F(LogPositionsTest, StoredPositionsReadAsSigned64BitIntegers) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> micros;
  };
  // Accepted: an optional + or - before digits, up to INT64_MAX. One past that overflows and
  // fails, as do an empty text, a lone sign, two signs, a trailing space, a decimal point and
  // letters.
  const Case cases[] = {
      {"1714557540123456", 1714557540123456}, {"-30000000", -30000000}, {"+42", 42}, {"0", 0},
      {"9223372036854775807", INT64_MAX},     {"9223372036854775808", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt},                    {"+-1", std::nullopt}, {"12 ", std::nullopt}, {"1.5", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(position_micros(c.text), c.micros);
  }
}

TEST(LogPosition, ALineCountsAsNewOnlyStrictlyAfterThePosition) {
  struct Case {
    const char* line_time;
    std::int64_t position;
    bool after;
  };
  // Line times keep nanoseconds while positions are microseconds, so .123456001 is after
  // 1714557600123456 and .123455999 is not. 12:00:01+02:00 is 1714557601000000, just after
  // ...999999. Half a second before the epoch is -500000: after -500001, but not after itself.
  const Case cases[] = {
      {"2024-05-01T10:00:00.123456Z", 1714557600123456, false},
      {"2024-05-01T10:00:00.123456001Z", 1714557600123456, true},
      {"2024-05-01T10:00:00.123455999Z", 1714557600123456, false},
      {"2024-05-01T12:00:01+02:00", 1714557600999999, true},
      {"2024-05-01T10:00:00Z", 1714557600000001, false},
      {"1970-01-01T00:00:00Z", 0, false},
      {"1970-01-01T00:00:00.000000001Z", 0, true},
      {"1969-12-31T23:59:59.5Z", -500001, true},
      {"1969-12-31T23:59:59.5Z", -500000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line_time);
    // value() assumes that every line time in the table parses.
    EXPECT_EQ(is_after_position(rfc3339::parse(c.line_time).value(), c.position), c.after) << c.position;
  }
}

// What one line of a followed log costs in positions-file work: a load, then a load and a save. Run on this
// thread alone, so that its processor time is the work's own.
TEST_F(LogPositionsTest, MeasuresThePositionsWorkOfOneLine) {
  // k runs up to 1999, which is 33 minutes 19 seconds, so the last line time is 10:33:19.
  constexpr int lines = 2'000;
  asio::io_context context;
  const auto cpu_now = [] {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  const auto cpu_began = cpu_now();
  const auto began = std::chrono::steady_clock::now();
  auto done = asio::co_spawn(context, []() -> asio::awaitable<void> {
    for (int k = 0; k < lines; ++k) {
      const auto positions = co_await read_log_positions("measured");
      // A failed read still leads to an update, which replaces the file; only a frozen record
      // skips it.
      if (!positions || !positions->refresh_tailing) {
        co_await update_log_position("measured", fmt::format("2024-05-01T10:{:02}:{:02}Z", k / 60, k % 60));
      }
    }
  }(), asio::use_future);
  context.run();
  done.get();
  const auto wall = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count();
  const auto cpu = std::chrono::duration<double, std::micro>(cpu_now() - cpu_began).count();
  // The figures are only printed; no time limit is asserted.
  std::cout << fmt::format("[ measure  ] positions work per line: {:.1f} us, {:.1f} us of it on the processor\n",
                           wall / lines, cpu / lines);
  // The last update: 10:33:19 is 1999 seconds after 1714557600 s, and less sixty that gives
  // 1714559539 seconds.
  EXPECT_EQ(read_file(file("measured")),
            R"({"last_position":{"measured":{"timestamp":"1714559539000000"}},"refresh_tailing":false})");
}

}  // namespace
}  // namespace velmora::parts::cc::program_logs

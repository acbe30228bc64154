// The self-update script as the agent writes it, run by bash against an HTTPS update server on loopback, with
// `service`, `logger` and `dpkg` replaced by recording stand-ins and the installed agent in a temporary directory.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parts/cc/self_update.hpp"
#include "support/script_stubs.hpp"
#include "support/http_double.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace velmora::parts::cc::program_control {
namespace {

namespace fs = std::filesystem;
using testing::ScriptStubs;
using testing::HttpDouble;
using testing::Reply;
using testing::TempDir;

// The script asks this path with currentVersion and architecture in the query.
constexpr const char* CHECK_PATH = "/api/agents/upgrade-agent/check";
// The release lives at this path, and its detached signature at the same path plus ".sig".
constexpr const char* RELEASE_PATH = "/release/agent";
// run() replaces this exact line of the generated script so that the script works on the agent in
// the temporary directory.
constexpr const char* SCRIPT_AGENT_PATH_LINE = "AGENT_PATH=\"/opt/corvane/agent/agent\"\n";
// The PATH the script exports. run() keeps it but puts the stub directory in front, so that
// logger, dpkg and service resolve to the recording stubs.
constexpr const char* SCRIPT_SEARCH_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// Printed by the installed agent for "version". It appears as currentVersion=1.0.20 in the check
// request.
constexpr const char* INSTALLED_VERSION = "1.0.20";
// The version the check announces. A downloaded binary must report exactly this before it is
// installed.
constexpr const char* RELEASE_VERSION = "1.0.22";
constexpr auto SCRIPT_TIME_LIMIT = std::chrono::seconds(60);
// The service calls of a complete update, in order, as the service stub records their arguments.
const std::vector<std::vector<std::string>> STOP_THEN_START{{"corvane", "stop"}, {"corvane", "start"}};

// Holds the key pair whose public half the script must embed. SetUp checks that it does.
const fs::path TEST_KEY_DIR = CORVANE_TEST_UPDATE_KEY_DIR;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Returns a null key when the PEM file cannot be opened or read; SetUp asserts that it is
// non-null.
Key test_signing_key() {
  std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file((TEST_KEY_DIR / "private.pem").c_str(), "r"), BIO_free);
  if (!file) return Key(nullptr, EVP_PKEY_free);
  return Key(PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
}

// Makes a fresh Ed25519 key on each call. A signature made with it must not verify against the
// embedded key.
Key other_signing_key() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free); }

// The detached Ed25519 signature of `data`: 64 raw bytes.
std::string sign(const std::string& data, EVP_PKEY* key) {
  // Ed25519 signs in one shot, so no digest is given. The first EVP_DigestSign call with a null
  // buffer only reports the size, 64 bytes, and the second call writes the signature.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t size = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size, bytes, data.size()) != 1)
    return {};
  std::string signature(size, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, bytes, data.size()) != 1)
    return {};
  return signature;
}

// Requires exactly one occurrence of `from`, so that a change in the script's text fails the test
// instead of leaving the script unpatched. Because ASSERT_* returns from this void function, the
// caller carries on with the text unchanged after a failure.
void replace_once(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  ASSERT_EQ(text.find(from, at + 1), std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// An executable that prints `version` for "version" and notes every run in `runs`.
std::string agent_program(const std::string& version, const fs::path& runs) {
  return "#!/bin/sh\necho \"$*\" >> '" + runs.string() + "'\nif [ \"$1\" = version ]; then echo " + version +
         "; fi\n";
}

// The outcome of one script run, read back from the stubs' recordings.
struct ScriptRun {
  // Stays -1 unless run() stores the process's exit status.
  int status = -1;
  std::vector<std::string> log;  // "info: ...", "warning: ...", "err: ..."
  // One entry per service call, each the list of its arguments.
  std::vector<std::vector<std::string>> service;
  // Taken from the download announcement in the log. It stays empty when the script never
  // announced a download.
  std::optional<fs::path> download;  // the temporary download path it named
};

class UpdateScriptTest : public ::testing::Test {
 protected:
  // Fails early when the build embedded a different public key, since every signature check would
  // then fail for that reason alone. Trailing newlines of the PEM file are trimmed before the
  // search.
  void SetUp() override {
    const auto test_key = testing::read_file(TEST_KEY_DIR / "public.pem");
    ASSERT_NE(std::string(self_update_script_template()).find(test_key.substr(0, test_key.find_last_not_of('\n') + 1)),
              std::string::npos)
        << "the script does not hold the test update key: configure the test build with "
           "-DCORVANE_UPDATE_PUBLIC_KEY="
        << (TEST_KEY_DIR / "public.pem").string();
    ASSERT_TRUE(signing_key_);
    stubs_.add("logger");
    // Reports armhf by default. The architecture test replaces this stub row by row.
    stubs_.add("dpkg", "echo armhf");
    stubs_.add("service");
    // Writes the installed agent at the same relative path as the real install, under the
    // temporary directory, and makes it executable for the owner.
    dir_.write(agent_.lexically_relative(dir_.path()), agent_program(INSTALLED_VERSION, installed_runs_));
    fs::permissions(agent_, fs::perms::owner_all);
  }

  void answer_check(const std::string& body) {
    server_.route("GET", CHECK_PATH, Reply::with(200, body, {{"Content-Type", "application/json"}}));
  }
  std::string release_url() const { return server_.base_url() + RELEASE_PATH; }
  // An update check that names the release, and the release signed with the test key.
  void publish(const std::string& release) {
    answer_check(R"({"downloadUrl":")" + release_url() + R"(","hasLatest":false,"latestVersion":")" +
                 RELEASE_VERSION + R"("})");
    server_.route("GET", RELEASE_PATH, Reply::with(200, release));
    server_.route("GET", std::string(RELEASE_PATH) + ".sig", Reply::with(200, sign(release, signing_key_.get())));
  }
  std::string release(const std::string& version) const { return agent_program(version, release_runs_); }

  // Each call writes a fresh copy of the script, with the agent path, the search path and
  // optionally the mktemp template rewritten. It then runs the copy under bash with a 60 s limit.
  ScriptRun run(const std::string& search_path_after_stubs = SCRIPT_SEARCH_PATH,
                testing::ProcessOptions options = {}) {
    stubs_.clear_calls();
    std::string script = self_update_script(server_.base_url());
    replace_once(script, SCRIPT_AGENT_PATH_LINE, "AGENT_PATH=\"" + agent_.string() + "\"\n");
    replace_once(script, std::string("export PATH=\"") + SCRIPT_SEARCH_PATH + "\"\n",
                 "export PATH=\"" + stubs_.directory().string() + ":" + search_path_after_stubs + "\"\n");
    if (download_dir_) {
      replace_once(script, "mktemp \"/tmp/$1.XXXXXXXXXX\"", "mktemp \"" + download_dir_->string() + "/$1.XXXXXXXXXX\"");
    }
    const auto file = dir_.write("corvane_auto_update.sh", script);
    // Sets the CA bundle only when the caller gave no entry for it, so the null entries of the
    // untrusting options survive.
    if (!options.environment.contains("CURL_CA_BUNDLE"))
      options.environment["CURL_CA_BUNDLE"] = testing::TestCa::shared().trust_file().string();
    const auto finished = testing::run_to_end("/bin/bash", {file.string()}, options, SCRIPT_TIME_LIMIT);

    ScriptRun out;
    out.status = finished.status;
    const std::string prefix = "[Corvane Updater] ";
    // Every logger call must have exactly five arguments: the tag, a user.<level> priority and a
    // prefixed message. For example, "user.info" with "[prefix] Reading current agent version"
    // becomes "info: Reading current agent version". Any other shape fails the test.
    for (const auto& call : stubs_.calls("logger")) {
      if (call.size() == 5 && call[0] == "-t" && call[1] == "corvane-updater" && call[2] == "-p" &&
          call[3].starts_with("user.") && call[4].starts_with(prefix)) {
        out.log.push_back(call[3].substr(std::string_view("user.").size()) + ": " + call[4].substr(prefix.size()));
      } else {
        ADD_FAILURE() << "logger called as " << ::testing::PrintToString(call);
      }
    }
    out.service = stubs_.calls("service");
    const std::string announced = "info: Downloading replacement agent binary to temporary path ";
    // If the download is announced more than once, the last announcement wins.
    for (const auto& entry : out.log)
      if (entry.starts_with(announced)) out.download = entry.substr(announced.size());
    return out;
  }

  std::vector<std::string> requested_paths() const {
    std::vector<std::string> paths;
    for (const auto& request : server_.requests()) paths.push_back(request.path);
    return paths;
  }

  // The run ended with `error` and left the installed agent as it was.
  void expect_refused(const ScriptRun& done, const std::string& error) {
    EXPECT_EQ(done.status, 1);
    ASSERT_FALSE(done.log.empty());
    EXPECT_EQ(done.log.back().substr(0, error.size()), error) << done.log.back();
    EXPECT_TRUE(done.service.empty());
    EXPECT_EQ(testing::read_file(agent_), agent_program(INSTALLED_VERSION, installed_runs_));
    if (done.download) {
      EXPECT_FALSE(fs::exists(*done.download)) << *done.download;
    }
  }

  TempDir dir_;
  // Where the script makes its temporary files, when not in /tmp.
  std::optional<fs::path> download_dir_;
  // Declared after dir_, so that the temporary directory exists when this path is built from it.
  const fs::path agent_ = dir_.path() / "opt/corvane/agent/agent";
  const fs::path installed_runs_ = dir_.path() / "installed-runs";
  const fs::path release_runs_ = dir_.path() / "release-runs";
  // Serves HTTPS with a loopback certificate from the shared test authority, which run() trusts
  // through CURL_CA_BUNDLE.
  HttpDouble server_{testing::HttpDoubleOptions{testing::TestCa::shared().loopback()}};
  ScriptStubs stubs_;
  // Loaded at construction; SetUp asserts that it is non-null.
  Key signing_key_ = test_signing_key();
};

TEST_F(UpdateScriptTest, AnAgentOnTheLatestVersionStaysWithoutADownload) {
  answer_check(R"({"hasLatest":true,"latestVersion":"1.0.20"})");
  const auto done = run();
  EXPECT_EQ(done.status, 0);
  // The architecture query is armv7 because the default dpkg stub reports armhf.
  const std::string check_url = server_.base_url() + CHECK_PATH + "?currentVersion=1.0.20&architecture=armv7";
  EXPECT_EQ(done.log, (std::vector<std::string>{
                          "info: Updater started. Agent path: " + agent_.string(),
                          "info: Detected package architecture: armhf",
                          "info: Mapped package architecture 'armhf' to agent architecture 'armv7'",
                          "info: Reading current agent version",
                          "info: Current agent version: 1.0.20",
                          "info: Checking for update using " + check_url,
                          R"(info: Upgrade check response: {"hasLatest":true,"latestVersion":"1.0.20"})",
                          "info: Parsed upgrade check. hasLatest='true', latestVersion='1.0.20', downloadUrl=''",
                          "info: Agent is already on the latest version. No update required.",
                      }));
  // With hasLatest true, only the check is requested and no download follows.
  ASSERT_EQ(server_.requests().size(), 1U);
  EXPECT_EQ(server_.requests()[0].target, std::string(CHECK_PATH) + "?currentVersion=1.0.20&architecture=armv7");
  EXPECT_TRUE(done.service.empty());
}

TEST_F(UpdateScriptTest, ThePackageArchitectureIsAskedForAsTheAgentsOwn) {
  answer_check(R"({"hasLatest": true})");
  struct Row {
    const char* package;
    const char* agent;
  };
  // Rows of package architecture and agent architecture. A null agent architecture means the
  // script must stop before asking the server; i386 and the empty output are such rows.
  for (const Row row : {Row{"amd64", "amd64"}, Row{"arm64", "arm64"}, Row{"aarch64", "arm64"}, Row{"armhf", "armv7"},
                        Row{"i386", nullptr}, Row{"", nullptr}}) {
    SCOPED_TRACE(row.package);
    stubs_.add("dpkg", std::string("echo '") + row.package + "'");
    // Requests accumulate across rows, so each row compares against the count taken before its
    // run.
    const auto before = server_.requests().size();
    const auto done = run();
    const auto requests = server_.requests();
    if (row.agent) {
      EXPECT_EQ(done.status, 0);
      EXPECT_EQ(requests.size(), before + 1);
      // Skips reading back() when no request was made, since the vector may then be empty.
      if (requests.size() != before + 1) continue;
      EXPECT_EQ(requests.back().target,
                std::string(CHECK_PATH) + "?currentVersion=1.0.20&architecture=" + row.agent);
    } else {
      EXPECT_EQ(done.status, 1);
      EXPECT_EQ(done.log.back(), std::string("err: Unsupported package architecture: ") + row.package);
      EXPECT_EQ(requests.size(), before);
    }
  }
}

TEST_F(UpdateScriptTest, NothingIsAskedWithoutAWorkingInstalledAgentOrATrustedServer) {
  answer_check(R"({"hasLatest":false,"latestVersion":"1.0.22"})");
  // Removes the execute bit, so the first run stops at the agent check.
  fs::permissions(agent_, fs::perms::owner_read | fs::perms::owner_write);
  auto done = run();
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.log.back(), "err: Agent binary is missing or not executable at " + agent_.string());

  // This agent runs but prints nothing on stdout, so no version can be read. Neither of the first
  // two runs may reach the server.
  dir_.write(agent_.lexically_relative(dir_.path()), "#!/bin/sh\necho noise >&2\n");
  fs::permissions(agent_, fs::perms::owner_all);
  done = run();
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.log.back(), "err: Could not determine current agent version");
  EXPECT_TRUE(server_.requests().empty());

  // Without the test authority the server's certificate is refused.
  dir_.write(agent_.lexically_relative(dir_.path()), agent_program(INSTALLED_VERSION, installed_runs_));
  testing::ProcessOptions untrusting;
  // Removes every variable that could point curl or OpenSSL at trusted certificates. curl then
  // refuses the loopback certificate with exit code 60.
  untrusting.environment = {{"CURL_CA_BUNDLE", std::nullopt}, {"SSL_CERT_FILE", std::nullopt},
                            {"SSL_CERT_DIR", std::nullopt}};
  done = run(SCRIPT_SEARCH_PATH, untrusting);
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.log.back().rfind("err: Upgrade check request failed with exit code 60: curl: (60) ", 0), 0U)
      << done.log.back();
  EXPECT_TRUE(done.service.empty());
}

TEST_F(UpdateScriptTest, AnUpdateWithoutADownloadAddressIsRefused) {
  // Each answer demands an update without a download address: hasLatest false, hasLatest missing,
  // a non-boolean hasLatest with an empty URL, or no JSON at all.
  for (const char* answer : {R"({"hasLatest":false,"latestVersion":"1.0.22"})", R"({"latestVersion":"1.0.22"})",
                             R"({"hasLatest":"no","downloadUrl":""})", "Internal Server Error"}) {
    SCOPED_TRACE(answer);
    answer_check(answer);
    expect_refused(run(), "err: Upgrade is required, but Wendmark returned no download URL");
  }
  // No run may request anything beyond the check.
  for (const auto& path : requested_paths()) EXPECT_EQ(path, CHECK_PATH);
}

TEST_F(UpdateScriptTest, ADownloadWithoutAValidSignatureIsRemovedAndNeverRun) {
  const std::string good = release(RELEASE_VERSION);
  const auto other_key = other_signing_key();
  ASSERT_TRUE(other_key);
  // Each row breaks the binary or its signature. A missing Reply keeps what publish() routed.
  struct Row {
    std::string name;
    std::optional<Reply> binary;  // none: as published
    std::optional<Reply> signature;
    std::string error;
  };
  // The empty signature yields 0 bytes and the 63-byte cut gives 63, against the required 64. The
  // last three rows are well formed but do not match the binary or the key.
  const Row rows[] = {
      {"binary not found", Reply::with(404, "no such release"), std::nullopt,
       "err: Agent binary download failed with exit code 22: "},
      {"empty binary", Reply::with(200, ""), std::nullopt, "err: Downloaded agent binary is missing or empty at "},
      {"no signature", std::nullopt, Reply::with(404, "not signed"),
       "err: Agent binary signature download failed with exit code 22: "},
      {"empty signature", std::nullopt, Reply::with(200, ""),
       "err: Agent binary signature is unreadable: expected 64 bytes, got 0"},
      {"cut-off signature", std::nullopt, Reply::with(200, sign(good, signing_key_.get()).substr(0, 63)),
       "err: Agent binary signature is unreadable: expected 64 bytes, got 63"},
      {"signature of other bytes", std::nullopt, Reply::with(200, sign(good + "\n", signing_key_.get())),
       "err: Downloaded agent binary signature verification failed with exit code 1: "},
      {"signature by another key", std::nullopt, Reply::with(200, sign(good, other_key.get())),
       "err: Downloaded agent binary signature verification failed with exit code 1: "},
      {"binary swapped under a good signature", Reply::with(200, release("6.6.6")), std::nullopt,
       "err: Downloaded agent binary signature verification failed with exit code 1: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Re-publishes the good release first, so one row's broken route does not carry into the next.
    publish(good);
    if (row.binary) server_.route("GET", RELEASE_PATH, *row.binary);
    if (row.signature) server_.route("GET", std::string(RELEASE_PATH) + ".sig", *row.signature);
    const auto done = run();
    expect_refused(done, row.error);
    // Every row gets as far as announcing a download. expect_refused then checks that the file is
    // gone.
    EXPECT_TRUE(done.download);
    // The downloaded program never ran, since running it would have created release_runs_.
    EXPECT_FALSE(fs::exists(release_runs_));
  }
}

TEST_F(UpdateScriptTest, WithoutOpensslNothingDownloadedIsTrusted) {
  // Every command of the usual search path but openssl.
  TempDir tools;
  // Links each command of the usual directories into one directory, except openssl. The first
  // directory holding a name wins, because later duplicates are skipped. The error_code overload
  // leaves a missing directory out instead of throwing.
  for (const std::string directory : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) {
      const auto name = entry.path().filename();
      if (name == "openssl" || fs::exists(fs::symlink_status(tools.path() / name))) continue;
      fs::create_symlink(entry.path(), tools.path() / name);
    }
  }
  publish(release(RELEASE_VERSION));
  // Passes the tool directory as the whole search path after the stubs, so the script finds no
  // openssl.
  const auto done = run(tools.path().string());
  expect_refused(done, "err: Cannot verify the downloaded agent binary: openssl is not installed");
  EXPECT_FALSE(fs::exists(release_runs_));
}

TEST_F(UpdateScriptTest, AReleaseReportingAnotherVersionIsNotInstalled) {
  publish(release("1.0.99"));
  auto done = run();
  expect_refused(done, "err: Downloaded agent binary version '1.0.99' does not match expected '1.0.22'");
  // The release ran once, only to print its version, and was not installed.
  EXPECT_EQ(testing::read_file(release_runs_), "version\n");

  // This binary prints no version at all.
  publish("#!/bin/sh\nexit 0\n");
  done = run();
  expect_refused(done, "err: Downloaded agent binary failed version check");
}

TEST_F(UpdateScriptTest, ASignedReleaseReplacesTheAgentBetweenServiceStopAndStart) {
  const std::string fresh = release(RELEASE_VERSION);
  struct Row {
    std::string name;
    std::string answer;
  };
  // The escaped form turns each "/" into "\/", as JSON may write it. After an insertion the slash
  // sits one place further on, so the search resumes two places after the insertion point. For
  // example, "//" becomes "\/\/".
  const std::string url = release_url();
  std::string escaped = url;
  for (auto at = escaped.find('/'); at != std::string::npos; at = escaped.find('/', at + 2)) escaped.insert(at, "\\");
  const Row rows[] = {
      {"download address first", R"({"downloadUrl":")" + url + R"(","hasLatest":false,"latestVersion":"1.0.22"})"},
      {"download address last", R"({"hasLatest":false,"latestVersion":"1.0.22","downloadUrl":")" + url + R"("})"},
      {"escaped slashes", R"({"downloadUrl":")" + escaped + R"(","hasLatest":false,"latestVersion":"1.0.22"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    publish(fresh);
    answer_check(row.answer);
    // Restores the installed agent, which the previous row replaced.
    dir_.write(agent_.lexically_relative(dir_.path()), agent_program(INSTALLED_VERSION, installed_runs_));
    const auto done = run();
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.service, STOP_THEN_START);
    EXPECT_FALSE(done.log.empty());
    if (done.log.empty()) continue;
    EXPECT_EQ(done.log.back(), "info: Update completed successfully. Corvane service restarted.");
    EXPECT_EQ(testing::read_file(agent_), fresh);
    EXPECT_NE(fs::status(agent_).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_TRUE(done.download);
    if (!done.download) continue;
    // Without download_dir_ the script downloads into /tmp, using a name that starts with the
    // prefix given to mktemp.
    EXPECT_EQ(done.download->parent_path(), "/tmp");
    EXPECT_EQ(done.download->filename().string().rfind("corvane_agent_update.", 0), 0U);
    EXPECT_FALSE(fs::exists(*done.download));
    const std::vector<std::string> expected_tail{
        "info: Downloaded agent binary signature verified",
        "info: Downloaded agent binary marked executable",
        "info: Validating downloaded agent binary version",
        "info: Downloaded agent binary reports version: 1.0.22",
        "info: Stopping corvane service",
        "info: Corvane service stopped",
        "info: Replacing agent binary at " + agent_.string(),
        "info: Agent binary replaced successfully",
        "info: Starting corvane service",
        "info: Update completed successfully. Corvane service restarted.",
    };
    EXPECT_GE(done.log.size(), expected_tail.size());
    if (done.log.size() < expected_tail.size()) continue;
    EXPECT_EQ(std::vector<std::string>(done.log.end() - static_cast<std::ptrdiff_t>(expected_tail.size()),
                                       done.log.end()),
              expected_tail);
  }
  // Per run: the check, the release and its signature.
  EXPECT_EQ(requested_paths().size(), 3 * std::size(rows));
}

TEST_F(UpdateScriptTest, AFailedServiceStopIsOnlyAWarningAFailedStartFailsTheUpdate) {
  const std::string fresh = release(RELEASE_VERSION);
  struct Row {
    std::string service;  // the stand-in's body
    int status;
    std::string line;  // logged on the way
  };
  // A stop that exits with 3 is logged as a warning and the update still succeeds. A start that
  // exits with 4 fails the run with status 1, although the binary was already replaced.
  const Row rows[] = {
      {"[ \"$2\" = stop ] && exit 3; exit 0", 0,
       "warning: Stopping corvane service returned exit code 3; continuing with binary replacement"},
      {"[ \"$2\" = start ] && exit 4; exit 0", 1, "err: Failed to start corvane service. service exit code: 4"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.service);
    publish(fresh);
    dir_.write(agent_.lexically_relative(dir_.path()), agent_program(INSTALLED_VERSION, installed_runs_));
    stubs_.add("service", row.service);
    const auto done = run();
    EXPECT_EQ(done.status, row.status);
    EXPECT_NE(std::find(done.log.begin(), done.log.end(), row.line), done.log.end());
    EXPECT_EQ(testing::read_file(agent_), fresh);
    EXPECT_EQ(done.service, STOP_THEN_START);
  }
}

TEST_F(UpdateScriptTest, AFailedReplacementStartsTheOldServiceAgain) {
  // While the service is stopped the agent's directory is moved aside and a plain file takes its place, so the
  // new executable cannot land.
  const fs::path directory = agent_.parent_path();
  const fs::path aside = directory.string() + ".aside";
  // At stop time the stub moves the agent's directory aside and puts a plain file at its path. The
  // move into place then fails, and the service must be started again with the old agent.
  stubs_.add("service", "if [ \"$2\" = stop ]; then mv '" + directory.string() + "' '" + aside.string() +
                            "' && : > '" + directory.string() + "'; fi; exit 0");
  publish(release(RELEASE_VERSION));
  const auto done = run();
  EXPECT_EQ(done.status, 1);
  ASSERT_GE(done.log.size(), 2U);
  EXPECT_EQ(std::vector<std::string>(done.log.end() - 2, done.log.end()),
            (std::vector<std::string>{"err: Failed to replace agent binary. mv exit code: 1",
                                      "warning: Attempting to restart corvane service after replacement failure"}));
  EXPECT_EQ(done.service, STOP_THEN_START);
  // The old agent is still whole in the directory that was moved aside.
  EXPECT_EQ(testing::read_file(aside / agent_.filename()), agent_program(INSTALLED_VERSION, installed_runs_));
  ASSERT_TRUE(done.download);
  EXPECT_FALSE(fs::exists(*done.download));
}

// The commands that put the new executable in place, each of which can be the one a power cut falls in: the
// machine dies there (the script is killed, and nothing of its own cleans up), half of a copy written. The
// download lies in a directory of its own, which the stand-in mv treats as another file system, as /tmp, a RAM
// file system, often is on a device: the move is then a copy over the destination, as mv makes it.
constexpr const char* CUT_COPY = R"sh(if [ "$CUT_IN" = cp ]; then
  head -c "$(( $(stat -c %s "$1") / 2 ))" "$1" > "$2"; kill -KILL "$PPID"; exit 1
fi
exec /bin/cp "$@")sh";
// The last two arguments are the source and the destination. Between different directories, the
// stub imitates a cross-file-system mv: it copies content and mode, then removes the source. A cut
// there leaves half the content at the destination. In the same directory, a cut happens before
// the rename, so nothing changes.
constexpr const char* CUT_MOVE = R"sh(from="${*: -2:1}"; to="${*: -1}"
if [ "$(dirname "$from")" != "$(dirname "$to")" ]; then
  if [ "$CUT_IN" = mv ]; then head -c "$(( $(stat -c %s "$from") / 2 ))" "$from" > "$to"; kill -KILL "$PPID"; exit 1; fi
  cat "$from" > "$to" && chmod --reference="$from" "$to" && rm -f "$from"; exit
fi
if [ "$CUT_IN" = mv ]; then kill -KILL "$PPID"; exit 1; fi
exec /bin/mv "$@")sh";
// A sync whose last argument is a directory counts as the directory step; any other counts as the
// file step.
constexpr const char* CUT_SYNC = R"sh(if [ -d "${*: -1}" ]; then step=sync-directory; else step=sync-file; fi
if [ "$CUT_IN" = "$step" ]; then kill -KILL "$PPID"; exit 1; fi
exec /bin/sync "$@")sh";

TEST_F(UpdateScriptTest, APowerCutWhileTheAgentIsReplacedLeavesTheOldAgentOrTheNewWhole) {
  // Big enough that half of it is no agent at all.
  const std::string fresh = release(RELEASE_VERSION) + "# " + std::string(64 * 1024, 'x') + "\n";
  const std::string installed = agent_program(INSTALLED_VERSION, installed_runs_);
  // Keeps the download in a directory other than the agent's, which makes the mv stub take its
  // cross-directory branch.
  download_dir_ = dir_.path() / "tmp";
  fs::create_directories(*download_dir_);
  stubs_.add("cp", CUT_COPY);
  stubs_.add("mv", CUT_MOVE);
  stubs_.add("sync", CUT_SYNC);
  // Only a cut at the directory sync, after the rename, leaves the new agent. Each earlier cut
  // must leave the old agent intact. An empty cut_in lets the run finish.
  const struct {
    const char* cut_in;
    bool replaced;  // whether the new agent is in place afterwards
  } rows[] = {
      {"cp", false}, {"sync-file", false}, {"mv", false}, {"sync-directory", true}, {"", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cut_in);
    publish(fresh);
    dir_.write(agent_.lexically_relative(dir_.path()), installed);
    fs::permissions(agent_, fs::perms::owner_all);
    testing::ProcessOptions options;
    // The stubs read CUT_IN to decide where to kill the script.
    options.environment["CUT_IN"] = row.cut_in;
    const auto done = run(SCRIPT_SEARCH_PATH, options);
    const bool cut = *row.cut_in != '\0';
    // A script killed by SIGKILL reports 128 + 9 = 137. A run without a cut must end with status
    // 0.
    EXPECT_EQ(done.status, cut ? 128 + SIGKILL : 0);
    const std::vector<std::vector<std::string>> stopped_only{{"corvane", "stop"}};
    // A cut run dies after stopping the service and never starts it again.
    EXPECT_EQ(done.service, cut ? stopped_only : STOP_THEN_START);
    const auto agent = testing::read_file(agent_);
    EXPECT_TRUE(agent == installed || agent == fresh) << agent.size() << " bytes";
    EXPECT_EQ(agent == fresh, row.replaced);
    EXPECT_NE(fs::status(agent_).permissions() & fs::perms::owner_exec, fs::perms::none);
    // Only the agent is left in its directory by a whole run; a cut-off one leaves at most its copy beside it.
    if (!cut) {
      // A complete run leaves exactly one entry, the agent, in its directory.
      EXPECT_EQ(std::distance(fs::directory_iterator(agent_.parent_path()), fs::directory_iterator()), 1);
    }
    // Removes any copy a cut run left beside the agent, so the next row starts from the agent
    // alone.
    for (const auto& entry : fs::directory_iterator(agent_.parent_path())) {
      if (entry.path() != agent_) fs::remove(entry.path());
    }
  }
}

}  // namespace
}  // namespace velmora::parts::cc::program_control

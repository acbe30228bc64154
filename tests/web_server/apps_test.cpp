// The app list: labelled containers on the real Docker Engine, read through the real curl; the container rules
// on their own; the failures of the Engine and of its address.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/captured_stderr.hpp"
#include "support/docker_env.hpp"
#include "web_server/apps.hpp"
#include "web_server_fixture.hpp"

namespace velmora::web_server::testing {
namespace {

using velmora::testing::CapturedStderr;
using velmora::testing::log_records;
using Labels = std::map<std::string, std::string>;

// Whether `line` is exactly one of `lines`; used to find one log record among others.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// ---- app_info_from_container on its own ----

TEST(AppInfoFromContainer, ReadsTheLabelsOrSkipsTheContainerWithItsLine) {
  // One case: the container as the Engine summarises it, the app expected or none, and the single
  // log line expected when the container is skipped.
  struct Row {
    std::string name;
    ContainerSummary container;
    std::optional<AppInfo> app;
    std::string line;  // logged when skipped
  };
  // Visibility is true only for the exact label text "true". A missing name becomes "Unnamed" and
  // a missing icon "none". A container without a label map, or without the address or visibility
  // label, is skipped with a line showing its names or its labels.
  const std::vector<Row> rows = {
      {"all labels",
       {{{"/a"}}, Labels{{"qvx.app.appUrl", "http://a/"}, {"qvx.app.isVisible", "true"},
                         {"qvx.app.appName", "A"}, {"qvx.app.appIcon", "http://a/i.png"}}},
       AppInfo{"http://a/", true, "A", "http://a/i.png"}, ""},
      {"no name, no icon",
       {std::nullopt, Labels{{"qvx.app.appUrl", "u"}, {"qvx.app.isVisible", "true"}}},
       AppInfo{"u", true, "Unnamed", "none"}, ""},
      {"visible only as lower-case true", {{}, Labels{{"qvx.app.appUrl", "u"}, {"qvx.app.isVisible", "True"}}},
       AppInfo{"u", false, "Unnamed", "none"}, ""},
      {"no label map, names", {{{"/a", "/b"}}, std::nullopt}, std::nullopt,
       R"(ERROR: Container skipped (no labels): Some(["/a", "/b"]))"},
      {"no label map, no names", {std::nullopt, std::nullopt}, std::nullopt,
       "ERROR: Container skipped (no labels): None"},
      {"empty label map", {{{"/a"}}, Labels{}}, std::nullopt,
       "ERROR: Container skipped due to missing required labels: {}"},
      {"no visibility", {{}, Labels{{"qvx.app.appUrl", "u"}, {"other", "say \"hi\""}}}, std::nullopt,
       R"(ERROR: Container skipped due to missing required labels: {"other": "say \"hi\"", "qvx.app.appUrl": "u"})"},
      {"no address", {{}, Labels{{"qvx.app.isVisible", "true"}}}, std::nullopt,
       R"(ERROR: Container skipped due to missing required labels: {"qvx.app.isVisible": "true"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Stderr is captured per row, so each row's log is checked on its own; an empty `line` means
    // nothing may be logged.
    CapturedStderr captured;
    const auto app = app_info_from_container(row.container);
    const auto logged = log_records(captured);
    EXPECT_EQ(app, row.app);
    EXPECT_EQ(logged, row.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.line});
  }
}

// ---- the apps route against the real Engine ----

struct TestContainer {
  // The name suffix, the labels, and whether the container is left running.
  std::string suffix;
  Labels labels;
  bool running = true;
};

class AppsTest : public WebServerTest {
 protected:
  // Every test here needs the web server up before it sends requests.
  void SetUp() override { start_server(); }

  // This process's containers carry this in their address, so that the list's other apps can be told apart.
  static std::string address_of(const std::string& suffix) {
    return "http://127.0.0.1:9/" + velmora::testing::test_container_name(suffix);
  }

  void create(const std::vector<TestContainer>& containers) {
    for (const auto& container : containers) containers_.add(container.suffix, container.labels, container.running);
  }

  TestContainers containers_{pool_};
};

// The document's own items for this process's containers, each as its text.
std::vector<std::string> our_items(const nlohmann::json& document, const std::string& marker) {
  std::vector<std::string> out;
  for (const auto& item : document["apps"]["list"]) {
    // Each matching item is dumped back to compact text so it can be compared byte for byte with
    // the expected strings.
    if (item["appUrl"].get<std::string>().find(marker) != std::string::npos) out.push_back(item.dump());
  }
  return out;
}

TEST_F(AppsTest, ListsTheRunningProgramContainersByTheirLabelsByteForByte) {
  // Every test container name begins with this, so it both marks this process's apps and can be
  // stripped to recover a suffix.
  const std::string marker = velmora::testing::test_container_name("");
  // Only "true" makes an app visible, so "TRUE", "1" and "" are listed as hidden. "only-url" and
  // "unlabelled" are skipped with log lines, and "stopped" must not be listed at all.
  create({
      {"full", {{"qvx.app.appUrl", address_of("full")}, {"qvx.app.isVisible", "true"},
                {"qvx.app.appName", "Alpha"}, {"qvx.app.appIcon", "http://127.0.0.1:9/icons/alpha.png"}}},
      {"caps", {{"qvx.app.appUrl", address_of("caps")}, {"qvx.app.isVisible", "TRUE"}, {"qvx.app.appName", "Beta"}}},
      {"digit", {{"qvx.app.appUrl", address_of("digit")}, {"qvx.app.isVisible", "1"}}},
      {"empty", {{"qvx.app.appUrl", address_of("empty")}, {"qvx.app.isVisible", ""},
                 {"qvx.app.appName", "Say \"hi\" \\ Café ☕"}, {"qvx.app.appIcon", "none"}}},
      {"hidden", {{"qvx.app.appUrl", address_of("hidden")}, {"qvx.app.isVisible", "false"},
                  {"qvx.app.appName", "Hidden"}}},
      {"only-url", {{"qvx.app.appUrl", address_of("only-url")}}},
      {"unlabelled", {}},
      {"stopped", {{"qvx.app.appUrl", address_of("stopped")}, {"qvx.app.isVisible", "true"}}, false},
  });
  const std::map<std::string, std::string> expected_item = {
      {"full", R"({"appIcon":"http://127.0.0.1:9/icons/alpha.png","appUrl":")" + address_of("full") +
                   R"(","isVisible":true,"name":"Alpha"})"},
      {"caps", R"({"appIcon":"none","appUrl":")" + address_of("caps") + R"(","isVisible":false,"name":"Beta"})"},
      {"digit", R"({"appIcon":"none","appUrl":")" + address_of("digit") + R"(","isVisible":false,"name":"Unnamed"})"},
      {"empty", R"({"appIcon":"none","appUrl":")" + address_of("empty") +
                    R"(","isVisible":false,"name":"Say \"hi\" \\ Café ☕"})"},
      {"hidden", R"({"appIcon":"none","appUrl":")" + address_of("hidden") +
                     R"(","isVisible":false,"name":"Hidden"})"},
  };
  std::vector<std::string> expected;
  // Expected items follow the order in which the running containers are listed, since the route
  // keeps the Engine's order; suffixes without an expected item are skipped.
  for (const auto& name : containers_.running_in_listed_order()) {
    const auto suffix = name.substr(marker.size());
    if (expected_item.contains(suffix)) expected.push_back(expected_item.at(suffix));
  }
  // Guards against expected containers missing from the list, which would otherwise let the order
  // comparison pass with fewer items.
  ASSERT_EQ(expected.size(), expected_item.size());

  // Once with a device name in the config and once without, where the document falls back to
  // "Corvane".
  for (const auto& device_name : {std::optional<std::string>("Kitchen Display"), std::optional<std::string>()}) {
    write_config(device_name);
    for (const auto protocol : BOTH_PROTOCOLS) {
      SCOPED_TRACE(protocol_name(protocol) + " " + device_name.value_or("(no device name)"));
      CapturedStderr captured;
      const auto answer = get("/apps", protocol);
      const auto logged = log_records(captured);
      EXPECT_EQ(answer.status, 200U) << answer.body;
      // A failed answer is not JSON, so the checks that parse it are skipped rather than throwing.
      if (answer.status != 200U) continue;
      EXPECT_EQ(answer.content_type, "application/json");
      // The whole document is compact with its members in byte order (what nlohmann writes from a parse), ...
      const auto document = nlohmann::json::parse(answer.body);
      EXPECT_EQ(document.dump(), answer.body);
      // deviceName must come before list, and the device name must appear exactly as configured.
      EXPECT_TRUE(answer.body.starts_with(R"({"apps":{"deviceName":")" + device_name.value_or("Corvane") +
                                          R"(","list":[)"))
          << answer.body;
      // ... and this process's apps are exactly these, in the Engine's order.
      EXPECT_EQ(our_items(document, marker), expected);
      // Each item is also looked up in the raw body, so its bytes, escapes included, are exactly
      // those sent.
      for (const auto& item : expected) EXPECT_NE(answer.body.find(item), std::string::npos) << item;
      // The container with an address but no visibility is skipped, and its log line lists the
      // labels it has.
      EXPECT_TRUE(contains(logged, R"(ERROR: Container skipped due to missing required labels: {"qvx.app.appUrl": ")" +
                                       address_of("only-url") + R"("})"));
      // The unlabelled container logs an empty label map.
      EXPECT_TRUE(contains(logged, "ERROR: Container skipped due to missing required labels: {}"));
    }
  }
}

TEST_F(AppsTest, AnyMethodAndQueryGiveTheSameDocument) {
  create({{"one", {{"qvx.app.appUrl", address_of("one")}, {"qvx.app.isVisible", "true"}}}});
  const std::string marker = velmora::testing::test_container_name("");
  const std::string item = R"({"appIcon":"none","appUrl":")" + address_of("one") +
                           R"(","isVisible":true,"name":"Unnamed"})";
  for (const auto protocol : BOTH_PROTOCOLS) {
    // No options means a GET; the others change the method and send a body, and the query string
    // is added to all of them.
    for (const auto& request : std::vector<std::vector<std::string>>{
             {}, {"-X", "POST", "--data", "{}"}, {"-X", "PUT", "--data", "x"}, {"-X", "DELETE"}}) {
      SCOPED_TRACE(protocol_name(protocol) + " " + (request.empty() ? "GET" : request[1]));
      const auto answer = get("/apps?refresh=1", protocol, request);
      EXPECT_EQ(answer.status, 200U) << answer.body;
      if (answer.status != 200U) continue;
      // Exactly this process's one item, whatever the method, body or query.
      EXPECT_EQ(our_items(nlohmann::json::parse(answer.body), marker), std::vector<std::string>{item});
    }
  }
}

TEST_F(AppsTest, AnEngineOutOfReachFailsTheListButNothingElse) {
  struct Row {
    std::string docker_host;
    std::string line_prefix;
  };
  // A socket path that does not exist fails while listing, while a relative path fails while
  // connecting; each row expects its own log prefix.
  const std::vector<Row> rows = {
      {"unix:///nonexistent/docker.sock", "ERROR: Failed to list containers: "},
      {"unix://relative.sock", "ERROR: Failed to connect to Docker: "},
  };
  for (const auto& row : rows) {
    ScopedEnv docker_host("DOCKER_HOST", row.docker_host);
    for (const auto protocol : BOTH_PROTOCOLS) {
      SCOPED_TRACE(protocol_name(protocol) + " " + row.docker_host);
      CapturedStderr captured;
      const auto apps = get("/apps", protocol);
      const auto logged = log_records(captured);
      // The failure is a 500 with a fixed plain body, no content type and exactly one log line.
      EXPECT_EQ(apps.status, 500U);
      EXPECT_EQ(apps.content_type, "");
      EXPECT_EQ(apps.body, "Failed to fetch app info");
      EXPECT_EQ(logged.size(), 1U);
      if (logged.size() != 1U) continue;
      EXPECT_TRUE(logged[0].starts_with(row.line_prefix)) << logged[0];
      // The other routes keep answering under the same DOCKER_HOST, so the failure stays within
      // /apps.
      EXPECT_EQ(get("/state", protocol).status, 200U);
      EXPECT_EQ(get("/index.html", protocol).status, 200U);
    }
  }
}

TEST_F(AppsTest, ADeviceNameThatIsNotTextFailsTheList) {
  // The byte 0xff cannot occur in UTF-8, so this device name cannot be written as JSON text.
  write_config(std::string("Panel \xff"));
  for (const auto protocol : BOTH_PROTOCOLS) {
    SCOPED_TRACE(protocol_name(protocol));
    CapturedStderr captured;
    const auto answer = get("/apps", protocol);
    const auto logged = log_records(captured);
    EXPECT_EQ(answer.status, 500U);
    EXPECT_EQ(answer.body, "Failed to fetch app info");
    EXPECT_FALSE(logged.empty());
    if (logged.empty()) continue;
    // The serialization failure is expected as the last log record.
    EXPECT_TRUE(logged.back().starts_with("ERROR: Failed to serialize app info: ")) << logged.back();
  }
}

TEST_F(AppsTest, AnEngineAddressThatIsNoUnixSocketMeansTheLocalSocket) {
  create({{"tcp", {{"qvx.app.appUrl", address_of("tcp")}, {"qvx.app.isVisible", "true"}}}});
  // Nothing listens there: were it used, the list would fail.
  ScopedEnv docker_host("DOCKER_HOST", std::string("tcp://127.0.0.1:1"));
  // A single protocol is enough to show that the tcp address is ignored.
  const auto answer = get("/apps", Protocol::http1);
  ASSERT_EQ(answer.status, 200U) << answer.body;
  // The one container made above must be listed, which can only come from the local socket.
  EXPECT_EQ(our_items(nlohmann::json::parse(answer.body), velmora::testing::test_container_name("")).size(), 1U);
}

}  // namespace
}  // namespace velmora::web_server::testing

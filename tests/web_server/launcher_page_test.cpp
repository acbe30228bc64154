// The launcher page in a real browser (headless Chromium): loaded from the running server with the apps of real
// labelled containers, read back through the page's DOM, and photographed at the device screen's size.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/docker_env.hpp"
#include "support/http_double.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "web_server/ui_files.hpp"
#include "web_server_fixture.hpp"

namespace velmora::web_server::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parts::cc::cc_global::ConnectionMode;

// Every browser run is a new process with its own temporary profile, and BROWSER_LIMIT is the time
// run_to_end allows each of them.
const std::string CHROMIUM = "/usr/bin/chromium";
constexpr auto BROWSER_LIMIT = 90s;
// Virtual time for the page after load: its first polls of "/apps" and "/state" are answered well within it.
constexpr std::string_view VIRTUAL_TIME_BUDGET = "--virtual-time-budget=2500";

// Screenshots are kept beside the test binary, in the build tree.
fs::path artefacts_dir() {
  // /proc/self/exe links to the running test binary on Linux, so the folder lands next to it;
  // create_directories does nothing when it already exists.
  const auto dir = fs::read_symlink("/proc/self/exe").parent_path() / "artefacts";
  fs::create_directories(dir);
  return dir;
}

// Flags shared by DOM dumps and screenshots. The profile directory belongs to the caller and must
// outlive the browser process; a fresh one per run carries no cache or state from one run to the
// next.
std::vector<std::string> browser_arguments(const velmora::testing::TempDir& profile) {
  return {"--headless",
          "--no-sandbox",
          "--disable-gpu",
          "--disable-quic",
          "--no-first-run",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--hide-scrollbars",
          "--user-data-dir=" + profile.path().string()};
}

// The page's DOM after its first polls.
std::string dump_dom(const std::string& url) {
  velmora::testing::TempDir profile;
  auto arguments = browser_arguments(profile);
  arguments.emplace_back(VIRTUAL_TIME_BUDGET);
  arguments.emplace_back("--dump-dom");
  arguments.push_back(url);
  // A failed run is reported with the browser's standard error, but the output is still returned,
  // so the caller's checks also run on whatever was dumped.
  const auto finished = velmora::testing::run_to_end(CHROMIUM, arguments, {}, BROWSER_LIMIT);
  EXPECT_EQ(finished.status, 0) << finished.err;
  return finished.out;
}

// Saves a screenshot of the page at `width` x `height` as `name` and returns its path.
fs::path screenshot(const std::string& url, const std::string& name, int width, int height) {
  velmora::testing::TempDir profile;
  const auto file = artefacts_dir() / name;
  // Removed first, so the exists check below can only pass on a file written by this run.
  fs::remove(file);
  auto arguments = browser_arguments(profile);
  arguments.emplace_back(VIRTUAL_TIME_BUDGET);
  arguments.push_back("--window-size=" + std::to_string(width) + "," + std::to_string(height));
  arguments.push_back("--screenshot=" + file.string());
  arguments.push_back(url);
  const auto finished = velmora::testing::run_to_end(CHROMIUM, arguments, {}, BROWSER_LIMIT);
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_TRUE(fs::exists(file)) << finished.err;
  if (fs::exists(file)) {
    // Every PNG file begins with the byte 0x89 followed by "PNG".
    EXPECT_TRUE(velmora::testing::read_file(file).starts_with("\x89PNG"));
  }
  return file;
}

// Plain substring search, so the checks below must match the page's serialized markup exactly,
// attribute order and quoting included.
bool has(const std::string& dom, const std::string& text) { return dom.find(text) != std::string::npos; }

std::string tile_of(const std::string& url, const std::string& name) {
  // Builds the opening tag a tile is expected to have. The name goes into both title and data-app
  // unescaped, so names used with it contain no quotes or ampersands.
  return "<a class=\"tile\" href=\"" + url + "\" title=\"" + name + "\" data-app=\"" + name + "\">";
}

class LauncherPageTest : public WebServerTest {
 protected:
  void SetUp() override { start_server(); }
  void run_container(const std::string& suffix, const std::map<std::string, std::string>& labels) {
    containers_.add(suffix, labels);
  }
  // Declared in the derived class, so it is destroyed before WebServerTest's destructor stops
  // pool_, while the pool can still run the removals.
  TestContainers containers_{pool_};
};

TEST_F(LauncherPageTest, ShowsTheVisibleAppsTheDeviceAndTheCloudState) {
  // With an empty suffix this is the container-name prefix of this process; putting it into every
  // URL keeps these apps apart from those of other tests.
  const std::string tag = velmora::testing::test_container_name("");
  const std::string alpha_url = "http://127.0.0.1:9/" + tag + "alpha";
  const std::string beta_url = "http://127.0.0.1:9/" + tag + "beta";
  const std::string unnamed_url = "http://127.0.0.1:9/" + tag + "unnamed";
  // An icon that exists: one of the server's own images.
  const std::string beta_icon = url("/android-chrome-192x192.png");
  // With "none" as its icon, this app is expected to show a monogram tile.
  run_container("alpha", {{"qvx.app.appUrl", alpha_url}, {"qvx.app.isVisible", "true"},
                          {"qvx.app.appName", "Alpha Dashboard"}, {"qvx.app.appIcon", "none"}});
  run_container("beta", {{"qvx.app.appUrl", beta_url}, {"qvx.app.isVisible", "true"},
                         {"qvx.app.appName", "Beta Camera"}, {"qvx.app.appIcon", beta_icon}});
  // No appName: the page is expected to title this tile "Unnamed".
  run_container("unnamed", {{"qvx.app.appUrl", unnamed_url}, {"qvx.app.isVisible", "true"}});
  // Labelled invisible, so its name must never reach the page.
  run_container("hidden", {{"qvx.app.appUrl", "http://127.0.0.1:9/" + tag + "hidden"},
                           {"qvx.app.isVisible", "false"}, {"qvx.app.appName", "Hidden Service"}});
  // Written after start_server, yet the page is expected to show this name, so the server picks it
  // up while running.
  write_config("Lobby Screen");

  set_mode(ConnectionMode::Online);
  // The DOM after the page's first polls of "/apps" and "/state", which fall within the
  // virtual-time budget.
  const auto online = dump_dom(url("/"));
  EXPECT_TRUE(has(online, R"(<h1 id="device-name" class="device-name">Lobby Screen</h1>)")) << online;
  EXPECT_TRUE(has(online, R"(data-state="online")")) << online;
  EXPECT_TRUE(has(online, R"(<span id="cloud-state" class="badge-text">Online</span>)")) << online;
  EXPECT_TRUE(has(online, tile_of(alpha_url, "Alpha Dashboard"))) << online;
  EXPECT_TRUE(has(online, tile_of(beta_url, "Beta Camera"))) << online;
  EXPECT_TRUE(has(online, tile_of(unnamed_url, "Unnamed"))) << online;
  EXPECT_TRUE(has(online, "<img alt=\"\" decoding=\"async\" draggable=\"false\" src=\"" + beta_icon + "\">"))
      << online;
  EXPECT_TRUE(has(online, R"(<span class="monogram" style="--hue: )")) << online;
  EXPECT_FALSE(has(online, "Hidden Service")) << online;
  // While visible apps exist, the empty-state section keeps its hidden attribute.
  EXPECT_TRUE(has(online, R"(<section id="empty" class="empty" hidden="">)")) << online;
  // Each screenshot starts its own browser; the files remain in the artefacts folder after the
  // test.
  screenshot(url("/"), "launcher-800x480-online.png", 800, 480);
  screenshot(url("/"), "launcher-1280x800-online.png", 1280, 800);

  // Autonomous mode shows as "offline" on the page, and the tiles stay.
  set_mode(ConnectionMode::Autonomous);
  const auto offline = dump_dom(url("/"));
  EXPECT_TRUE(has(offline, R"(data-state="offline")")) << offline;
  EXPECT_TRUE(has(offline, R"(<span id="cloud-state" class="badge-text">Offline</span>)")) << offline;
  EXPECT_TRUE(has(offline, tile_of(alpha_url, "Alpha Dashboard"))) << offline;
  screenshot(url("/"), "launcher-800x480-offline.png", 800, 480);
}

// The page's files from a stand-in server, with the app list and state given: for lists that the real Engine
// cannot be made to give while other tests run containers beside this one.
std::unique_ptr<velmora::testing::HttpDouble> page_server(const std::string& apps, const std::string& state) {
  // Serves every built-in file at its path with the type the real server gives it, so the page
  // loads the same code.
  auto server = std::make_unique<velmora::testing::HttpDouble>();
  for (const auto& file : WEB_UI_FILES.files()) {
    server->route("GET", "/" + std::string(file.path),
                  velmora::testing::Reply::with(200, std::string(file.bytes),
                                                {{"Content-Type", expected_content_type(file.path)}}));
  }
  // The root answers with index.html and no Content-Type, as the real server's root does.
  server->route("GET", "/", velmora::testing::Reply::with(200, std::string(WEB_UI_FILES.find("index.html")->bytes)));
  // The same fixed bodies answer every request, so every poll sees the same list and state.
  server->route("GET", "/apps", velmora::testing::Reply::with(200, apps, {{"Content-Type", "application/json"}}));
  server->route("GET", "/state", velmora::testing::Reply::with(200, state));
  return server;
}

TEST(LauncherPageStandInTest, ShowsTheEmptyStateWhenNoAppIsVisible) {
  const auto server = page_server(R"({"apps":{"deviceName":"Workshop Panel","list":[{"appIcon":"none",)"
                                  R"("appUrl":"http://x/","isVisible":false,"name":"Secret"}]}})",
                                  R"({"state":"offline"})");
  const auto dom = dump_dom(server->base_url() + "/");
  // The only app is invisible: the empty section loses its hidden attribute, while the grid gains
  // it and reports loading finished.
  EXPECT_TRUE(has(dom, R"(<section id="empty" class="empty">)")) << dom;
  EXPECT_TRUE(has(dom, R"(<ul id="apps" class="grid" aria-label="Apps" data-loading="false" hidden="">)")) << dom;
  EXPECT_FALSE(has(dom, "Secret")) << dom;
  // The device name comes from the list's deviceName even when no app is shown.
  EXPECT_TRUE(has(dom, "Workshop Panel")) << dom;
  screenshot(server->base_url() + "/", "launcher-800x480-empty.png", 800, 480);
}

TEST(LauncherPageStandInTest, ManyAppsLongNamesAndBrokenIconsStayInTheGrid) {
  nlohmann::json list = nlohmann::json::array();
  const std::vector<std::string> names = {"Line Monitor", "Energy", "Camera 1", "Camera 2",
                                          "Predictive Maintenance Dashboard for Press 4", "HMI", "Logs",
                                          "Quality", "Packaging", "Settings"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Ten apps: index 1 has an icon path that no route serves, index 2 a built-in icon, and the
    // rest "none".
    list.push_back({{"appIcon", i == 1 ? "/no-such-icon.png" : i == 2 ? "/android-chrome-192x192.png" : "none"},
                    {"appUrl", "http://127.0.0.1:9/app" + std::to_string(i)},
                    {"isVisible", true},
                    {"name", names[i]}});
  }
  // The shape the page reads from "/apps": the device name and the list, nested under "apps".
  const nlohmann::json apps = {{"apps", {{"deviceName", "Press Line 4 - Operator Panel"}, {"list", list}}}};
  const auto server = page_server(apps.dump(), R"({"state":"online"})");
  const auto dom = dump_dom(server->base_url() + "/");
  // Every app, the long name included, must have a tile.
  for (const auto& name : names) EXPECT_TRUE(has(dom, "data-app=\"" + name + "\"")) << name;
  // An icon that does not load gives way to the app's initial.
  EXPECT_FALSE(has(dom, "no-such-icon.png")) << dom;
  // The built-in icon at index 2 stays as an img source.
  EXPECT_TRUE(has(dom, "src=\"/android-chrome-192x192.png\"")) << dom;
  screenshot(server->base_url() + "/", "launcher-800x480-many.png", 800, 480);
  screenshot(server->base_url() + "/", "launcher-1280x800-many.png", 1280, 800);
}

}  // namespace
}  // namespace velmora::web_server::testing

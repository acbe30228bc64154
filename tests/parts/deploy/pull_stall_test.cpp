// An image pull whose progress stream stops moving: the pull fails once the stream has shown no progress for the
// stall bound, and the deployment ends there with its failure reports; a stream that keeps moving takes as long
// as it takes.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "deployment_fixture.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "platform/docker/client.hpp"
#include "platform/docker/endpoint.hpp"
#include "support/captured_stderr.hpp"
#include "support/loopback_listener.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace velmora::parts::deploy {
namespace {

using namespace std::chrono_literals;

// Short, so that a test sees the bound act; the events of a moving stream come ten times as often.
constexpr auto TEST_PULL_STALL = 1s;
// How long the stand-in Engine keeps a stream open that the client does not end: a client without a stall bound
// then sees the stream break instead of waiting for ever.
constexpr auto STALLING_ENGINE_HOLD = 20s;

// What the stand-in Engine sends for a pull: these events one by one, `pace` apart, then the last one again and
// again (`repeat_last`), then either the end of the stream (`finish`) or nothing more while the connection lasts.
struct PullScript {
  std::vector<std::string> events;
  std::chrono::milliseconds pace{0};
  bool repeat_last = false;
  bool finish = false;
};

std::string pull_chunk(const std::string& bytes) {
  char size[32];
  std::snprintf(size, sizeof(size), "%zx\r\n", bytes.size());
  return size + bytes + "\r\n";
}

// A stand-in Engine on a Unix socket in the test's directory that answers every request with a pull's stream.
class StallingEngine {
 public:
  explicit StallingEngine(PullScript script)
      : script_(std::move(script)),
        socket_(dir_.path() / "docker.sock"),
        listener_([this](int connection) { serve(connection); }, socket_) {}

  DockerManager manager() const {
    return DockerManager(docker::Client(*docker::parse_endpoint("unix://" + socket_.string()), 10s, TEST_PULL_STALL));
  }

 private:
  void serve(int connection) const {
    if (!listener_.read_head(connection)) return;
    const auto until = std::chrono::steady_clock::now() + STALLING_ENGINE_HOLD;
    bool open = testing::send_all(connection, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                              "Transfer-Encoding: chunked\r\n\r\n");
    for (std::size_t i = 0; open && i < script_.events.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(script_.pace);
      open = testing::send_all(connection, pull_chunk(script_.events[i] + "\r\n"));
    }
    while (open && script_.repeat_last && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(script_.pace);
      open = testing::send_all(connection, pull_chunk(script_.events.back() + "\r\n"));
    }
    if (open && script_.finish) open = testing::send_all(connection, "0\r\n\r\n");
    // Held until the client leaves: it then closes, which ends the wait.
    pollfd watched{connection, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (open && left.count() > 0) ::poll(&watched, 1, static_cast<int>(left.count()));
    ::shutdown(connection, SHUT_RDWR);
  }

  PullScript script_;
  testing::TempDir dir_;
  std::filesystem::path socket_;
  testing::LoopbackListener listener_;  // last: its threads use the members above
};

std::string downloading(int current, int total) {
  return R"({"status":"Downloading","progressDetail":{"current":)" + std::to_string(current) +
         R"(,"total":)" + std::to_string(total) + R"(},"id":"a1b2c3"})";
}

TEST(DockerManagerPullStall, AStreamWithoutProgressEndsThePullAtTheBoundAndAMovingOneDoesNot) {
  const std::string first = R"({"status":"Pulling from team/app","id":"1.0"})";
  std::vector<std::string> moving;
  for (int i = 1; i <= 20; ++i) moving.push_back(downloading(i, 20));
  moving.push_back(R"({"status":"Status: Downloaded newer image for r/app:1"})");
  const std::string stalled = "The image pull showed no progress for 1 s";
  struct Row {
    const char* name;
    PullScript script;
    bool pulled;
    docker::Error::Kind kind;
    std::string error;
  };
  const Row rows[] = {
      {"its head and a first event, then silence", {{first}, 0ms, false, false}, false, docker::Error::Kind::timeout,
       stalled},
      {"the same event again and again", {{first, downloading(3, 20)}, 50ms, true, false}, false,
       docker::Error::Kind::timeout, stalled},
      // An item that never closes is held only up to its limit, however fast its bytes come.
      {"an item without end", {{first, R"({"status":")" + std::string(docker::MAX_PROGRESS_ITEM_BYTES, 'x')}, 0ms, true, false},
       false, docker::Error::Kind::decode, "An item of the progress stream is longer than 65536 bytes"},
      {"progress for twice the bound", {moving, std::chrono::milliseconds(TEST_PULL_STALL) / 10, false, true}, true,
       docker::Error::Kind::timeout, ""},
  };
  boost::asio::thread_pool pool(2);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const StallingEngine engine(row.script);
    testing::CapturedStderr captured;
    const auto pulled = testing::run_on(pool, engine.manager().pull_image("app:1", "r/", "u", "secret-password"));
    std::vector<std::string> lines;
    for (const auto& line : captured.lines()) lines.push_back(testing::log_message(line));
    EXPECT_EQ(pulled.has_value(), row.pulled) << (pulled ? "" : pulled.error().text());
    if (row.pulled) {
      EXPECT_EQ(lines, (std::vector<std::string>{"Attempting to pull image: r/app:1", "Successfully pulled image: r/app:1"}));
      continue;
    }
    if (pulled) continue;
    EXPECT_EQ(pulled.error().kind, row.kind);
    EXPECT_EQ(pulled.error().text(), row.error);
    EXPECT_EQ(lines, (std::vector<std::string>{"Attempting to pull image: r/app:1",
                                               "Unexpected error while pulling image r/app:1: " + pulled.error().debug()}));
    if (row.kind == docker::Error::Kind::timeout) {
      EXPECT_EQ(pulled.error().debug(), "RequestTimeoutError");
    }
  }
}

class StalledPullDeploymentTest : public DeploymentTest {};

TEST_F(StalledPullDeploymentTest, FailsTheBuildWithThePullsLines) {
  answer_programs(R"({"programs":[]})");
  const auto manifest = make_manifest("p1", serve_bundle(testing::make_zip({{"init.py", "print('hi')\n"}})));
  const StallingEngine engine({{R"({"status":"Pulling from team/app","id":"1.0"})"}, 0ms, false, false});
  const auto run = deploy(engine.manager(), manifest);

  EXPECT_EQ(at_level(run, "ERROR"),
            (std::vector<std::string>{
                "Unexpected error while pulling image registry.example:5000/team/app:1.0: RequestTimeoutError"}));
  expect_posts(posts(), {
                            log_post(manifest.build_id, "Received deployment request. Agent version is 1.0.21."),
                            log_post(manifest.build_id, "Pulling down image from Corvane's servers. This may take "
                                                        "some time depending on their size."),
                            log_post(manifest.build_id,
                                     "Deployment failed. Could not perform image pull step successfully.", true),
                            status_post(FAILED_PATH, manifest.build_id),
                        });
}

}  // namespace
}  // namespace velmora::parts::deploy

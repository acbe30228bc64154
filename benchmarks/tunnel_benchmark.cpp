// Forwarding through the tunnel against fetching straight from the service: requests per second with small
// answers, and the time of one 17 MB answer. The broker is the test double, so the figures include its cost.
//
//   build/tunnel_benchmark [requests] [rounds]

#include <nlohmann/json.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "parts/skelmar/tunnel.hpp"
#include "platform/async/task.hpp"
#include "platform/base64.hpp"
#include "platform/http/client.hpp"
#include "platform/log/logger.hpp"
#include "support/broker_double.hpp"
#include "support/http_double.hpp"
#include "support/run_async.hpp"
#include "support/test_ca.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using parts::skelmar::TunnelEnvironment;

constexpr std::size_t LARGE_BODY = 17'000'000;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string request_frame(int n, const std::string& base, const std::string& path) {
  const nlohmann::json request{{"type", "request"}, {"request_id", "b" + std::to_string(n)}, {"guid", "g"},
                               {"forward_url", base}, {"method", "GET"},  {"path", path},
                               {"headers", nlohmann::json::object()}};
  return nlohmann::json{{"payload", base64::encode(request.dump())}, {"messageId", std::to_string(n)}}.dump();
}

struct Bench {
  asio::thread_pool pool{4};
  asio::strand<asio::thread_pool::executor_type> strand = asio::make_strand(pool);
  testing::HttpDouble service;
  testing::BrokerDouble broker;
  int consumer = -1;
  int producer = -1;
  std::size_t answered = 0;
  std::optional<async::TaskHandle> task;

  Bench() {
    service.route("GET", "/small", testing::Reply::with(200, "pong"));
    service.route("GET", "/large", testing::Reply::with(200, std::string(LARGE_BODY, 'x')));
    TunnelEnvironment env = TunnelEnvironment::agent();
    env.consumer_base = broker.base();
    env.producer_base = broker.base();
    env.agent_id = [] { return std::string("bench"); };
    env.login = []() -> asio::awaitable<std::optional<parts::skelmar::TunnelTokens>> {
      co_return parts::skelmar::TunnelTokens{"c", "p"};
    };
    parts::cc::cc_global::SharedConnectionMode mode(pool.get_executor(), parts::cc::cc_global::ConnectionMode::Online);
    task.emplace(strand, parts::skelmar::skelmar_tunnel_task(mode, std::move(env)));
    auto state = broker.wait_for([](const testing::BrokerState& s) {
      return std::count_if(s.begin(), s.end(), [](const auto& c) { return c.open; }) == 2;
    });
    if (!state) {
      std::fprintf(stderr, "the tunnel did not connect\n");
      std::exit(1);
    }
    for (const auto& c : *state) (c.target.rfind("/skelmar-upstream", 0) == 0 ? producer : consumer) = c.id;
  }

  ~Bench() {
    // A cancellation signal is not thread-safe: emit it where the task runs.
    asio::post(strand, [this] { task->cancel(); });
    testing::run_on(pool, task->join());
  }

  // Sends `count` requests for `path` through the tunnel and waits for all their answers.
  double through_tunnel(int count, const std::string& path) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) broker.send_text(consumer, request_frame(i, service.base_url(), path));
    answered += static_cast<std::size_t>(count);
    const auto target = answered;
    auto done = broker.wait_for(
        [&](const testing::BrokerState& s) {
          for (const auto& c : s) {
            if (c.id == producer) return c.frames_of("text").size() >= target;
          }
          return false;
        },
        std::chrono::minutes(5));
    if (!done) {
      std::fprintf(stderr, "answers missing\n");
      std::exit(1);
    }
    return seconds_since(start);
  }

  // The same fetches straight from the service, all at once as the tunnel's handlers make them.
  double direct(int count, const std::string& path) {
    http::Client client;
    const auto start = Clock::now();
    std::vector<std::future<void>> fetches;
    for (int i = 0; i < count; ++i) {
      fetches.push_back(asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
        http::Request request;
        request.url = service.base_url() + path;
        auto response = co_await client.send(std::move(request));
        if (!response) std::exit(1);
      }, asio::use_future));
    }
    for (auto& fetch : fetches) fetch.get();
    return seconds_since(start);
  }
};

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  using namespace velmora;
  const int requests = argc > 1 ? std::atoi(argv[1]) : 500;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  ::setenv("SSL_CERT_FILE", velmora::testing::TestCa::shared().trust_file().c_str(), 1);
  logging::set_up(logging::Level::warn);
  Bench bench;

  double tunnel_small = 1e9, direct_small = 1e9, tunnel_large = 1e9, direct_large = 1e9;
  for (int round = 0; round < rounds; ++round) {
    tunnel_small = std::min(tunnel_small, bench.through_tunnel(requests, "/small"));
    direct_small = std::min(direct_small, bench.direct(requests, "/small"));
    tunnel_large = std::min(tunnel_large, bench.through_tunnel(1, "/large"));
    direct_large = std::min(direct_large, bench.direct(1, "/large"));
  }
  std::printf("small answers, %d requests (best of %d):\n", requests, rounds);
  std::printf("  tunnel %10.1f requests/s\n  direct %10.1f requests/s\n  ratio  %10.2f (direct / tunnel)\n",
              requests / tunnel_small, requests / direct_small, tunnel_small / direct_small);
  std::printf("one %zu-byte answer (best of %d):\n", LARGE_BODY, rounds);
  std::printf("  tunnel %10.3f s\n  direct %10.3f s\n  ratio  %10.2f (tunnel / direct)\n", tunnel_large,
              direct_large, tunnel_large / direct_large);
  return 0;
}

// Forwarding through the tunnel against fetching straight from the service: requests per second with small
// answers, and the time of one 17 MB answer. The tunnel runs as the agent runs it, on one event-loop thread
// ("tunnel", for a profiler); the broker is the sink beside this file, on a thread of its own, so the figures
// are the tunnel's. The direct fetches use a pool of four threads. One round is quick and its figures swing
// with whatever else the machine does: each figure is the median of the rounds. Beside the times stands what a
// device pays: the processor time (user and system) of the tunnel's thread per forwarded megabyte, and of the
// direct fetches' threads for the same bytes.
//
//   build/tunnel_benchmark [requests] [rounds, at least 10]
//
// BENCH_LOG=1 in the environment shows the agent's records down to DEBUG.

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker_sink.hpp"
#include "parts/skelmar/tunnel.hpp"
#include "platform/async/task.hpp"
#include "platform/base64.hpp"
#include "platform/http/client.hpp"
#include "platform/log/logger.hpp"
#include "support/http_double.hpp"
#include "support/test_ca.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using parts::skelmar::TunnelEnvironment;

constexpr std::size_t LARGE_BODY = 17'000'000;
constexpr std::string_view SMALL_BODY = "pong";
constexpr std::chrono::minutes ANSWER_WAIT{5};
constexpr std::chrono::seconds CONNECT_WAIT{10};
// What the tunnel has to reach against the direct fetches.
constexpr double LARGE_TARGET = 1.5;   // at most this many times the direct time
constexpr double SMALL_TARGET = 0.25;  // at least this share of the direct requests per second

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// User and system time a thread has used so far, in seconds.
double thread_cpu_seconds(pthread_t thread) {
  clockid_t clock{};
  timespec used{};
  if (::pthread_getcpuclockid(thread, &clock) != 0 || ::clock_gettime(clock, &used) != 0) return 0;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

std::string request_frame(std::size_t n, const std::string& base, const std::string& path) {
  const nlohmann::json request{{"type", "request"}, {"request_id", "b" + std::to_string(n)}, {"guid", "g"},
                               {"forward_url", base}, {"method", "GET"},  {"path", path},
                               {"headers", nlohmann::json::object()}};
  return nlohmann::json{{"payload", base64::encode(request.dump())}, {"messageId", std::to_string(n)}}.dump();
}

// The body a producer frame carries, after both layers of base64; no value when the frame is not a response.
std::optional<std::string> answered_body(const std::string& frame) {
  const auto outer = nlohmann::json::parse(frame, nullptr, false);
  if (!outer.is_object() || !outer["payload"].is_string()) return std::nullopt;
  const auto message_text = base64::decode(outer["payload"].get<std::string>());
  if (!message_text) return std::nullopt;
  const auto message = nlohmann::json::parse(*message_text, nullptr, false);
  if (!message.is_object() || message["type"] != "response" || message["status"] != 200) return std::nullopt;
  if (!message["body"].is_string()) return std::nullopt;
  auto body = base64::decode(message["body"].get<std::string>());
  if (!body) return std::nullopt;
  return std::move(body).value();
}

constexpr unsigned DIRECT_THREADS = 4;

struct Bench {
  asio::thread_pool pool{DIRECT_THREADS};  // the direct fetches
  std::vector<pthread_t> pool_threads;
  asio::io_context tunnel_io{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep_running = asio::make_work_guard(tunnel_io);
  std::thread tunnel_thread;
  testing::HttpDouble service;
  benchmarks::BrokerSink broker;
  std::size_t sent = 0;
  std::optional<async::TaskHandle> task;

  Bench() {
    service.route("GET", "/small", testing::Reply::with(200, std::string(SMALL_BODY)));
    service.route("GET", "/large", testing::Reply::with(200, std::string(LARGE_BODY, 'x')));
    TunnelEnvironment env = TunnelEnvironment::agent();
    env.consumer_base = broker.base();
    env.producer_base = broker.base();
    env.agent_id = [] { return std::string("bench"); };
    env.login = []() -> asio::awaitable<std::optional<parts::skelmar::TunnelTokens>> {
      co_return parts::skelmar::TunnelTokens{"c", "p"};
    };
    parts::cc::cc_global::SharedConnectionMode mode(tunnel_io.get_executor(),
                                                    parts::cc::cc_global::ConnectionMode::Online);
    task.emplace(tunnel_io.get_executor(), parts::skelmar::skelmar_tunnel_task(mode, std::move(env)));
    tunnel_thread = std::thread([this] { tunnel_io.run(); });
    pthread_setname_np(tunnel_thread.native_handle(), "tunnel");
    // Each of the pool's threads takes one of these, as none returns before all have started.
    std::latch all_started(DIRECT_THREADS);
    std::mutex threads_mutex;
    for (unsigned i = 0; i < DIRECT_THREADS; ++i) {
      asio::post(pool, [&] {
        {
          std::lock_guard lock(threads_mutex);
          pool_threads.push_back(::pthread_self());
        }
        all_started.arrive_and_wait();
      });
    }
    all_started.wait();
    if (!broker.wait_connected(CONNECT_WAIT)) fail("the tunnel did not connect");
  }

  double tunnel_cpu() { return thread_cpu_seconds(tunnel_thread.native_handle()); }
  double direct_cpu() const {
    double sum = 0;
    for (const auto thread : pool_threads) sum += thread_cpu_seconds(thread);
    return sum;
  }

  ~Bench() {
    task->cancel();
    auto joined = asio::co_spawn(tunnel_io, task->join(), asio::use_future);
    joined.get();
    keep_running.reset();
    tunnel_io.stop();
    tunnel_thread.join();
  }

  std::vector<std::string> frames(std::size_t count, const std::string& path) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(request_frame(sent + i, service.base_url(), path));
    return out;
  }

  struct Timing {
    double total = 0;
    double first_byte = 0;  // until the first byte of the last answer reached the broker
  };

  // Sends `count` requests for `path` through the tunnel and waits for all their answers; the request frames
  // are made before the clock starts.
  Timing through_tunnel(std::size_t count, const std::string& path) {
    auto requests = frames(count, path);
    const auto start = Clock::now();
    if (!broker.push(std::move(requests))) fail("the consumer link is gone");
    sent += count;
    if (!broker.wait_answers(sent, ANSWER_WAIT)) fail("answers missing");
    const auto total = seconds_since(start);
    return Timing{total, std::chrono::duration<double>(broker.counts().answer_started - start).count()};
  }

  // One answer through the tunnel, kept whole and checked down to its body (not timed).
  void check_answer(const std::string& path, std::string_view body) {
    broker.keep_next_answer();
    through_tunnel(1, path);
    const auto frame = broker.kept_answer();
    if (!frame) fail("no answer kept");
    if (answered_body(*frame) != body) fail("the answer does not carry the service's body");
  }

  // The same fetches straight from the service, all at once as the tunnel's handlers make them.
  double direct(std::size_t count, const std::string& path) {
    http::Client client;
    const auto start = Clock::now();
    std::vector<std::future<void>> fetches;
    for (std::size_t i = 0; i < count; ++i) {
      fetches.push_back(asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
        http::Request request;
        request.url = service.base_url() + path;
        auto response = co_await client.send(std::move(request));
        if (!response) fail("a direct fetch failed");
      }, asio::use_future));
    }
    for (auto& fetch : fetches) fetch.get();
    return seconds_since(start);
  }
};

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  using namespace velmora;
  const auto requests = static_cast<std::size_t>(argc > 1 ? std::atoi(argv[1]) : 500);
  const int rounds = std::max(10, argc > 2 ? std::atoi(argv[2]) : 11);
  ::setenv("SSL_CERT_FILE", velmora::testing::TestCa::shared().trust_file().c_str(), 1);
  logging::set_up(std::getenv("BENCH_LOG") ? logging::Level::debug : logging::Level::warn);
  Bench bench;
  bench.check_answer("/small", SMALL_BODY);
  bench.check_answer("/large", std::string(LARGE_BODY, 'x'));

  std::vector<double> tunnel_small_times, direct_small_times, tunnel_large_times, first_bytes, direct_large_times;
  std::vector<double> tunnel_large_cpu, direct_large_cpu;
  for (int round = 0; round < rounds; ++round) {
    tunnel_small_times.push_back(bench.through_tunnel(requests, "/small").total);
    direct_small_times.push_back(bench.direct(requests, "/small"));
    const double tunnel_before = bench.tunnel_cpu();
    const auto timing = bench.through_tunnel(1, "/large");
    tunnel_large_cpu.push_back(bench.tunnel_cpu() - tunnel_before);
    tunnel_large_times.push_back(timing.total);
    first_bytes.push_back(timing.first_byte);
    const double direct_before = bench.direct_cpu();
    direct_large_times.push_back(bench.direct(1, "/large"));
    direct_large_cpu.push_back(bench.direct_cpu() - direct_before);
  }
  const double tunnel_small = median(tunnel_small_times);
  const double direct_small = median(direct_small_times);
  const double tunnel_large = median(tunnel_large_times);
  const double direct_large = median(direct_large_times);
  const double megabytes = static_cast<double>(LARGE_BODY) / 1e6;
  const double small_share = direct_small / tunnel_small;
  const double large_ratio = tunnel_large / direct_large;
  std::printf("small answers, %zu requests (median of %d rounds):\n", requests, rounds);
  std::printf("  tunnel %10.1f requests/s\n  direct %10.1f requests/s\n  ratio  %10.2f (direct / tunnel)\n",
              static_cast<double>(requests) / tunnel_small, static_cast<double>(requests) / direct_small,
              tunnel_small / direct_small);
  std::printf("  target: tunnel at least %.0f %% of direct: %.0f %%, %s\n", SMALL_TARGET * 100, small_share * 100,
              verdict(small_share >= SMALL_TARGET));
  std::printf("one %zu-byte answer (median of %d rounds):\n", LARGE_BODY, rounds);
  std::printf("  tunnel %10.3f s (%.3f s until its first byte reached the broker)\n", tunnel_large,
              median(first_bytes));
  std::printf("  direct %10.3f s\n  ratio  %10.2f (tunnel / direct)\n", direct_large, large_ratio);
  std::printf("  target: tunnel at most %.1fx direct: %.2fx, %s\n", LARGE_TARGET, large_ratio,
              verdict(large_ratio <= LARGE_TARGET));
  std::printf("processor time per forwarded megabyte (user + system, median):\n");
  std::printf("  tunnel %10.2f ms/MB (its one thread)\n  direct %10.2f ms/MB (the fetching threads)\n",
              median(tunnel_large_cpu) / megabytes * 1000, median(direct_large_cpu) / megabytes * 1000);
  const auto counts = bench.broker.counts();
  std::printf("the broker took %zu acknowledgements and %zu answers of %llu bytes in all\n", counts.acks,
              counts.answers, static_cast<unsigned long long>(counts.answer_bytes));
  return 0;
}

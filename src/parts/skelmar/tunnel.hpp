#pragma once
// The Skelmar tunnel task: logs in, holds the broker consumer link (requests in) and producer link (responses
// out), acknowledges and forwards each request, and reconnects with a growing delay whenever anything fails.
// It runs until the process ends, or ends at once when no agent id is configured.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "build_config.hpp"
#include "parts/cc/cc_global.hpp"
#include "platform/async/byte_budget.hpp"

namespace velmora::parts::skelmar {

inline constexpr std::chrono::milliseconds INITIAL_BACKOFF = std::chrono::seconds(1);
inline constexpr std::chrono::milliseconds MAX_BACKOFF = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds AUTONOMOUS_WAIT = std::chrono::seconds(5);
inline constexpr std::size_t TUNNEL_MAX_WS_MESSAGE = 64U * 1024U * 1024U;
// The bytes that forwarded responses may hold at once, being read, queued and being written together (a build
// setting). The default fits four frames of the largest size; a setting below one such frame still passes it
// whenever nothing else is held.
inline constexpr std::size_t TUNNEL_MEMORY_BUDGET{build_config::tunnel_memory_budget};
// A frame this small takes its room in the budget as soon as it fits, without waiting behind a large one.
inline constexpr std::size_t TUNNEL_SMALL_FRAME = 64 * 1024;
// The bytes that forwarded requests may hold at once, from the moment their consumer frames are read until the
// services have them: half the responses' budget. A request that finds no room is answered 502 at once; alone,
// a request of any size passes. Requests have a budget of their own because they cannot wait for room (their
// bytes are in memory already): in a budget shared with the responses, every backlog of responses behind a slow
// uplink would turn the next requests, small ones too, into 502 answers.
inline constexpr std::size_t TUNNEL_REQUEST_BUDGET = TUNNEL_MEMORY_BUDGET / 2;

inline constexpr std::string_view PRODUCER_TOPIC = "skelmar-upstream";

// The broker tokens of one login.
struct TunnelTokens {
  std::string consumer_token;
  std::string producer_token;
};

// What the task reaches outside itself; the defaults are the agent's own. Tests replace pieces.
struct TunnelEnvironment {
  std::string consumer_base;  // "wss://host", no path
  std::string producer_base;
  std::function<std::string()> agent_id;                                      // read once at the start
  std::function<boost::asio::awaitable<std::optional<TunnelTokens>>()> login;  // a fresh login each call
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds ping_interval;
  std::chrono::milliseconds forward_timeout;
  // Shared by every handler of every connection: handlers and writers outlive their connection.
  async::ByteBudget memory_budget{TUNNEL_MEMORY_BUDGET, TUNNEL_SMALL_FRAME};  // responses
  async::ByteBudget request_budget{TUNNEL_REQUEST_BUDGET};

  static TunnelEnvironment agent();
};

// The delay after `backoff`: doubled, never beyond MAX_BACKOFF.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds backoff);

boost::asio::awaitable<void> skelmar_tunnel_task(cc::cc_global::SharedConnectionMode mode);
boost::asio::awaitable<void> skelmar_tunnel_task(cc::cc_global::SharedConnectionMode mode, TunnelEnvironment env);

}  // namespace velmora::parts::skelmar

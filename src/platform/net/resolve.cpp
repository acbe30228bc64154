/*
 * Resolves a host to TCP endpoints within a deadline. A numeric address is returned at once, with
 * no lookup and no slot used. Otherwise the call reserves a slot in a counter shared across the
 * process. A detached thread then runs the blocking Lookup and leaves its result in a shared
 * Pending, while the coroutine waits on a Signal for that result or for the deadline. The thread
 * frees its slot only when its lookup returns, so lookups whose waiters gave up still count
 * against MAX_LOOKUPS.
 */
#include "platform/net/resolve.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/async/signal.hpp"

namespace velmora::net {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Shared by every resolve call on any thread. resolve raises it before starting a thread and
// lowers it when it refuses or cannot start one. Otherwise the lookup thread lowers it after
// storing its result.
std::atomic<std::size_t> lookups_under_way{0};

// Gives getaddrinfo's codes Asio's error values, so the messages read as Asio's resolver words
// them. For EAI_SYSTEM, errno is read here, before another call can change it.
boost::system::error_code addrinfo_error(int code) {
  switch (code) {
    case EAI_AGAIN: return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS: return asio::error::invalid_argument;
    case EAI_FAIL: return asio::error::no_recovery;
    case EAI_FAMILY: return asio::error::address_family_not_supported;
    case EAI_MEMORY: return asio::error::no_memory;
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return asio::error::host_not_found;
    case EAI_SERVICE: return asio::error::service_not_found;
    case EAI_SOCKTYPE: return asio::error::socket_type_not_supported;
    case EAI_SYSTEM: return {errno, boost::system::system_category()};
    default: return {code, boost::system::system_category()};
  }
}

// What a lookup's thread and its waiter share. The thread may outlive the waiter, so it holds nothing that
// belongs to a run time: it notifies the waiter's Signal only while the waiter is still there.
struct Pending {
  std::mutex mutex;
  std::optional<Result<Endpoints, std::string>> result;
  const async::Signal* waiter = nullptr;
};

// Takes the waiter out however its frame ends, a destroyed run time included.
struct WaiterGuard {
  std::shared_ptr<Pending> pending;
  ~WaiterGuard() {
    std::lock_guard lock(pending->mutex);
    pending->waiter = nullptr;
  }
};

void run_lookup(const std::shared_ptr<Pending>& pending, const Lookup& lookup, const std::string& host,
                std::uint16_t port) {
  // Both branches below overwrite this text; only exceptions derived from std::exception are
  // caught.
  Result<Endpoints, std::string> result = unexpected(std::string("the lookup failed"));
  try {
    result = lookup(host, port);
  } catch (const std::exception& error) {
    result = unexpected(std::string(error.what()));
  }
  // The result is stored under the mutex before notifying, so a waiter that wakes and takes the
  // lock finds it. WaiterGuard must take the same lock to clear the pointer, so the Signal cannot
  // be destroyed during notify.
  std::lock_guard lock(pending->mutex);
  pending->result.emplace(std::move(result));
  if (pending->waiter) pending->waiter->notify();
}

}  // namespace

Result<Endpoints, std::string> system_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // As Asio's resolver does by default: only address families the machine has an address of.
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const auto service = std::to_string(port);
  const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (code != 0) return unexpected(addrinfo_error(code).message());
  Endpoints endpoints;
  for (auto* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    asio::ip::tcp::endpoint endpoint;
    // Only AF_INET and AF_INET6 entries reach this copy, so the address fits the endpoint's
    // storage as it stands.
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  // Reached when every entry had another family, which is reported as an unknown host.
  if (endpoints.empty()) return unexpected(asio::error::make_error_code(asio::error::host_not_found).message());
  return endpoints;
}

asio::awaitable<Result<Endpoints, Failure>> resolve(std::string host, std::uint16_t port, Clock::time_point deadline,
                                                    Lookup lookup) {
  boost::system::error_code not_numeric;
  const auto address = asio::ip::make_address(host, not_numeric);
  if (!not_numeric) co_return Endpoints{asio::ip::tcp::endpoint(address, port)};

  // fetch_add returns the count before this call. With MAX_LOOKUPS 8, a ninth concurrent call sees
  // 8, undoes its own increment and fails.
  if (lookups_under_way.fetch_add(1) >= MAX_LOOKUPS) {
    --lookups_under_way;
    co_return unexpected(Failure{Failure::Kind::resolve, fmt::format("more than {} name lookups under way", MAX_LOOKUPS)});
  }
  auto pending = std::make_shared<Pending>();
  const async::Signal done(co_await asio::this_coro::executor);
  // Declared after done, so it is destroyed first and clears the pointer before the Signal goes
  // away.
  const WaiterGuard guard{pending};
  {
    std::lock_guard lock(pending->mutex);
    pending->waiter = &done;
  }
  try {
    // The thread holds copies of host and lookup and a share of Pending, so nothing it uses
    // belongs to this frame.
    std::thread([pending, lookup = std::move(lookup), host, port] {
      run_lookup(pending, lookup, host, port);
      --lookups_under_way;
    }).detach();
  } catch (const std::exception& error) {
    --lookups_under_way;
    co_return unexpected(Failure{Failure::Kind::resolve, fmt::format("cannot start a name lookup: {}", error.what())});
  }

  for (;;) {
    // The result is checked before the timeout, so a result that arrived as the deadline passed
    // still wins. A wake-up that finds no result waits again.
    const bool notified = co_await done.wait_until(deadline);
    std::lock_guard lock(pending->mutex);
    if (pending->result) {
      if (!*pending->result) co_return unexpected(Failure{Failure::Kind::resolve, pending->result->error()});
      co_return std::move(**pending->result);
    }
    if (!notified) co_return unexpected(Failure{Failure::Kind::timeout, fmt::format("the lookup of {} took too long", host)});
  }
}

}  // namespace velmora::net

#pragma once
// Name lookups that cannot hold up a deadline or one another.
//
// A getaddrinfo call cannot be cancelled, and Asio's resolver runs every lookup of a run time on one thread of its
// own: one slow lookup holds up every later one, and a waiter that gives up still waits for it. Here each lookup
// runs on a thread of its own (at most MAX_LOOKUPS at once) and hands its result back; the waiter gives up at its
// deadline, and a result that comes later is dropped with its thread. A numeric address needs no lookup at all.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/net/failure.hpp"
#include "platform/result.hpp"

namespace velmora::net {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

// A blocking lookup of a host name; the error is the resolver's text.
using Lookup = std::function<Result<Endpoints, std::string>(const std::string& host, std::uint16_t port)>;

// getaddrinfo, with the texts Asio's resolver gives its errors.
Result<Endpoints, std::string> system_lookup(const std::string& host, std::uint16_t port);

// Lookups under way at once; one more fails at once instead of adding a thread. Lookups that hang (a resolver that
// answers nothing) each keep their thread until the system's resolver gives up.
inline constexpr std::size_t MAX_LOOKUPS = 8;

// The addresses of `host` (a name, or an IPv4 or IPv6 address without brackets), or a Failure of kind resolve, or
// of kind timeout once `deadline` passed first.
boost::asio::awaitable<Result<Endpoints, Failure>> resolve(std::string host, std::uint16_t port,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           Lookup lookup = system_lookup);

}  // namespace velmora::net

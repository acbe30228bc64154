/*
 * Turns a client request that ran out of time into error text, and decides whether a failure
 * counts as a timeout. Both functions check the clock against the overall deadline.
 */
#include <boost/beast/core/error.hpp>
#include <fmt/format.h>

#include "platform/http/client_core.hpp"

namespace velmora::http::detail {

std::string timeout_text(const std::optional<std::chrono::milliseconds>& timeout,
                         const std::optional<Clock::time_point>& deadline, Clock::duration stall_bound,
                         std::string_view url) {
  // The overall timeout is named only when it was set and its deadline has passed. Otherwise the
  // failure is told as a stall, for example a 15 s bound as "15000 ms".
  if (timeout && deadline && Clock::now() >= *deadline) {
    return fmt::format("request to {} timed out after {} ms", url, timeout->count());
  }
  return fmt::format("request to {} stalled: no byte moved for {} ms", url,
                     std::chrono::duration_cast<std::chrono::milliseconds>(stall_bound).count());
}

bool is_timeout(const boost::system::error_code& ec, const std::optional<Clock::time_point>& deadline) {
  // A Beast timeout error counts even without a deadline.
  return ec == boost::beast::error::timeout || (deadline && Clock::now() >= *deadline);
}

}  // namespace velmora::http::detail

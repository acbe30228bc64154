#pragma once
// One HTTP/1.1 request to the Docker Engine on a connection of its own, with its answer read in pieces.
// Internal to the Docker client; it keeps Beast out of the client's header.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/docker/endpoint.hpp"
#include "platform/docker/error.hpp"
#include "platform/result.hpp"

namespace velmora::docker::detail {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and encoded query
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> json_body;
};

class Exchange {
 public:
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Connects, sends the request and reads the answer's head; all of it within `answer_limit`. The socket
  // lives on `executor`.
  static boost::asio::awaitable<Result<std::unique_ptr<Exchange>, Error>> start(
      boost::asio::any_io_executor executor, const Endpoint& endpoint, Request request,
      std::chrono::steady_clock::duration answer_limit);

  unsigned status() const;
  // Bounds the reads that follow: one still waiting at `deadline` fails with Kind::timeout and closes the
  // connection. Call on the socket's executor.
  void expire_at(std::chrono::steady_clock::time_point deadline);
  // The next piece of the body, without a time limit unless one was set; no value at its end.
  boost::asio::awaitable<Result<std::optional<std::string>, Error>> next_piece();
  boost::asio::awaitable<Result<std::string, Error>> read_all();
  // Whether more of the body is at hand, so that the next piece needs no wait: bytes read but not parsed (more
  // than the line end that closes a chunk of a chunked body, which the parser leaves until it reads on), or
  // bytes the socket holds.
  bool more_is_waiting();
  // Takes the connection out of the event loop between two reads, so that bytes arriving meanwhile wake
  // nobody (the loop is told of every arrival on a watched socket, read or not), and puts it back. Call on
  // the socket's executor, with no read under way.
  void stop_watching();
  Result<void, Error> watch_again();
  // Breaks off a read in progress; call on the socket's executor.
  void cancel();

 private:
  struct Impl;
  explicit Exchange(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A failure status answer as an error: the Engine's "message" member, or the body itself.
Error status_error(unsigned status, const std::string& body);

}  // namespace velmora::docker::detail

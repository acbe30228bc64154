#pragma once
// A Docker Engine API client: JSON requests over the Engine's Unix socket (or the TCP address of
// "DOCKER_HOST"), the progress stream of an image pull, container inspection and followed container logs.
//
// Each request opens a connection of its own, so one client may serve several tasks at once. An answer with a
// status from 200 to 299, or 304, is a success; any other is an Error of Kind::status with the Engine's
// message. The answer's head must arrive within the answer limit; a streamed body may take longer.
// Request headers are never logged nor put into an error (registry credentials travel in one).

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/docker/endpoint.hpp"
#include "platform/docker/error.hpp"
#include "platform/result.hpp"

namespace velmora::docker {

inline constexpr std::chrono::seconds DEFAULT_ANSWER_LIMIT{120};
// How long an image pull's progress stream may go without progress (an item that changes a layer's status or
// its progress counts; the same item again, white space or a part of an item does not) before the pull fails
// with Kind::timeout: a registry that keeps the stream open without sending holds no one for ever, while a large
// image over a slow link takes as long as it takes.
inline constexpr std::chrono::minutes PULL_STALL_TIMEOUT{3};
// Largest item of a progress stream; a longer one fails the reading with Kind::decode.
inline constexpr std::size_t MAX_PROGRESS_ITEM_BYTES = 64 * 1024;

// Parameters in the order given; names and values are percent-encoded when the request is built.
using Query = std::vector<std::pair<std::string, std::string>>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// "/path?name=value&..." with every name and value percent-encoded (unreserved characters stay as they are).
std::string request_target(std::string_view path, const Query& query);

// One item of a container's log.
struct LogItem {
  enum class Kind { std_in, std_out, std_err, console };
  Kind kind = Kind::std_out;
  std::string bytes;  // one frame of the multiplexed stream, or one line of a console (TTY) log
  friend bool operator==(const LogItem&, const LogItem&) = default;
};

// What LogStream::next_for met.
struct LogEvent {
  enum class Status { item, ended, timed_out };
  Status status = Status::ended;
  LogItem item;  // for Status::item
};

// A followed container log. A background reader takes the items off the connection, so waiting for the next
// item can be given up (next_for) without losing one or breaking the stream. Destroying the stream closes the
// connection. Use one stream from one task at a time.
class LogStream {
 public:
  struct State;
  explicit LogStream(std::shared_ptr<State> state);
  LogStream(LogStream&&) noexcept;
  LogStream& operator=(LogStream&&) noexcept;
  ~LogStream();

  // The next item; no value once the Engine has closed the log (for example when the container stopped).
  boost::asio::awaitable<Result<std::optional<LogItem>, Error>> next();
  // As next(), but gives up after `wait` with Status::timed_out.
  boost::asio::awaitable<Result<LogEvent, Error>> next_for(std::chrono::steady_clock::duration wait);

 private:
  void release() noexcept;
  std::shared_ptr<State> state_;
};

class Client {
 public:
  explicit Client(Endpoint endpoint, std::chrono::steady_clock::duration answer_limit = DEFAULT_ANSWER_LIMIT,
                  std::chrono::steady_clock::duration pull_stall_limit = PULL_STALL_TIMEOUT);

  // "DOCKER_HOST", otherwise "unix:///var/run/docker.sock"; the 120 s answer limit.
  static Result<Client, Error> from_local_defaults();

  const Endpoint& endpoint() const { return endpoint_; }

  // Sends `body` (JSON text) if given; returns the answer's JSON, or null for an empty body.
  boost::asio::awaitable<Result<nlohmann::json, Error>> request(std::string method, std::string path,
                                                                Query query = {},
                                                                std::optional<std::string> body = std::nullopt,
                                                                Headers headers = {}) const;

  // A reply of JSON objects one after the other (an image pull's progress), read to its end and collected.
  // An item with an "error" member ends the reading as an Error of Kind::stream with that text; a stream without
  // progress for the pull stall limit ends it as an Error of Kind::timeout.
  boost::asio::awaitable<Result<std::vector<nlohmann::json>, Error>> request_progress(std::string method,
                                                                                     std::string path, Query query,
                                                                                     Headers headers = {}) const;

  // GET /containers/{name}/json.
  boost::asio::awaitable<Result<nlohmann::json, Error>> inspect_container(std::string name) const;

  // GET /containers/{name}/logs with `query`. `multiplexed` is false for a container with a TTY, whose log
  // comes as one console stream.
  boost::asio::awaitable<Result<LogStream, Error>> logs(std::string name, Query query, bool multiplexed = true) const;

 private:
  Endpoint endpoint_;
  std::chrono::steady_clock::duration answer_limit_;
  std::chrono::steady_clock::duration pull_stall_limit_;
};

namespace detail {

// Splits a byte stream into the JSON objects written one after the other (white space between them).
class JsonObjectSplitter {
 public:
  // Appends bytes; complete objects are taken with next().
  void feed(std::string_view bytes);
  std::optional<std::string> next();
  // Bytes that are not (yet) a complete object, white space aside.
  bool has_partial() const;
  // How many bytes that partial object has so far.
  std::size_t partial_size() const { return started_ ? pending_.size() - start_ : 0; }

 private:
  std::string pending_;
  std::size_t scanned_ = 0;
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  std::size_t start_ = 0;
  bool started_ = false;
  std::vector<std::string> ready_;
};

// The longest console line: the Engine's own partial-line size, at which it cuts the lines of a log without a
// TTY. A console line that runs longer (a progress bar redrawn with "\r" never ends one) goes out in pieces of at
// most this many bytes.
inline constexpr std::size_t CONSOLE_LINE_LIMIT = 16U * 1024U;

// Decodes the multiplexed log stream: frames of an 8-byte head (stream byte, three zero bytes, big-endian
// length) and the payload; or, for a console log, splits the bytes into lines of at most CONSOLE_LINE_LIMIT bytes.
// A cut never falls inside a UTF-8 sequence nor between the "\r" and "\n" of a line end; the bytes after a cut
// begin the next line.
class LogDecoder {
 public:
  explicit LogDecoder(bool multiplexed) : multiplexed_(multiplexed) {}
  // Fails on a head that names no stream.
  Result<void, Error> feed(std::string_view bytes, std::vector<LogItem>& out);
  // The end of the stream: a console log's last line without a line end becomes an item.
  void finish(std::vector<LogItem>& out);
  // The bytes held for the item they begin (a console log: at most CONSOLE_LINE_LIMIT).
  std::size_t held() const { return pending_.size(); }

 private:
  Result<void, Error> feed_frames(std::string_view bytes, std::vector<LogItem>& out);
  void feed_console(std::string_view bytes, std::vector<LogItem>& out);

  bool multiplexed_;
  // A console log: the start of the line in progress, never a line end.
  std::string pending_;
};

}  // namespace detail

}  // namespace velmora::docker

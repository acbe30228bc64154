#pragma once
// A WebSocket client connection over TCP ("ws://") or TLS ("wss://").
//
// A WebSocket read cannot be cancelled without breaking the stream, so each connection runs one reader of its
// own that delivers everything the peer sends as events, in order: messages, Pings and Pongs (the client
// answers Pings and Close frames itself), and finally exactly one of Close, Error or End. Callers wait for the
// next event with or without a time limit; a timed wait that runs out loses nothing. A Pong that cannot be
// written breaks the connection like any failed write; its Error event says so, for owners to whom a failed
// Pong means something else than a failed read.
//
// Waiting for the next event may be given up (a time-out, a cancellation) without losing an event.
// One task at a time may wait for events; any number may write (writes are queued). Dropping the connection
// (drop() or destruction) closes the socket at once, without a Close frame.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/websocket/failure.hpp"

namespace velmora::async {
class Signal;
}  // namespace velmora::async

namespace velmora::websocket {

enum class EventKind { Text, Binary, Ping, Pong, Close, Error, End };

struct Event {
  EventKind kind = EventKind::End;
  // The message (Text, Binary), the payload (Ping, Pong), the close reason (Close) or the error text (Error).
  std::string data;
  // The status code of a Close frame that carried one.
  std::optional<std::uint16_t> close_code;
  // Error only: the connection broke while the client wrote the Pong that answers a Ping.
  bool pong_failed = false;
};

// How long opening a connection may take, all of it.
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{30};
// How long a write may go without a byte going out.
inline constexpr std::chrono::seconds WRITE_PROGRESS_TIMEOUT{10};
// The largest buffer the reader keeps between messages, so that small messages are read without an allocation
// of their own; a larger message leaves with its buffer, and a link gives back what a great one took at once.
inline constexpr std::size_t KEPT_READ_BUFFER = 64U * 1024U;

struct Options {
  // The largest message accepted; a larger one ends the connection with an Error event. A frame never
  // exceeds its message, so this bounds frames as well.
  std::size_t max_message_size = 16U * 1024U * 1024U;
  // Bounds the whole opening: the name lookup, the TCP connect, the TLS handshake and the WebSocket opening
  // handshake together, as one deadline, after which connect fails as timed_out. It bounds the closing handshake
  // as well.
  std::chrono::milliseconds handshake_timeout{CONNECT_TIMEOUT};
  // A write (a frame or a burst of them) during which no byte could go out for this long fails and breaks the
  // connection: a link that swallows packets is noticed in seconds, not after the kernel's retransmission
  // time-out, while a large message over a slow link takes as long as it takes.
  std::chrono::milliseconds write_timeout{WRITE_PROGRESS_TIMEOUT};
  // The buffer in which an outgoing message is masked, a piece at a time, on its way to the socket; it lives
  // as long as the connection once a message was sent. A link that carries large messages writes them in
  // fewer, larger pieces with a larger one.
  std::size_t write_buffer_bytes = 4096;
};

class Connection {
 public:
  // Opens a connection to `url` ("ws://host[:port]/path?query" or "wss://..."); the path and query are sent
  // as written. TLS trusts the system store ("SSL_CERT_FILE", "SSL_CERT_DIR") and checks the host name.
  static boost::asio::awaitable<Result<Connection, Failure>> connect(std::string_view url, Options options = {});

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The next event, or no value when none came within `timeout`. After the final event (Close, Error, End)
  // every call gives End at once.
  boost::asio::awaitable<std::optional<Event>> next_event(std::chrono::steady_clock::duration timeout);
  boost::asio::awaitable<Event> next_event();
  // Whether next_event would complete at once.
  bool has_event() const;
  // Notifies `wakeup` at each event's arrival until it is unwatched: for a reader of many connections that
  // waits for the first of them.
  void watch_events(std::shared_ptr<async::Signal> wakeup) const;
  void unwatch_events(const std::shared_ptr<async::Signal>& wakeup) const;

  // Each returns once the frame is written and flushed, or the failure (see Options::write_timeout).
  boost::asio::awaitable<Result<void, Failure>> send_text(std::string text);
  // Writes the messages in order as one burst (the socket is held back until the last one is written, then
  // flushed once); stops at the first failure, leaving the rest unwritten.
  boost::asio::awaitable<Result<void, Failure>> send_texts(std::vector<std::string> texts);
  boost::asio::awaitable<Result<void, Failure>> ping(std::string payload = {});
  boost::asio::awaitable<Result<void, Failure>> pong(std::string payload);

  // Closes the socket without a Close frame; later writes fail and waits give End.
  void drop();

  // The bytes the reader keeps for the next message (its buffer's capacity), as of the last message it read.
  std::size_t read_buffer_capacity() const;
  // When a byte last arrived from the peer, also in the middle of a message (a long one over a slow link is still
  // arriving); the clock's epoch once the connection is dropped. Thread-safe.
  std::chrono::steady_clock::time_point last_received() const;

  class Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::websocket

// HTTP/2 connections of the server (cleartext, prior knowledge), through nghttp2's session driven from the socket:
// a reader feeds the received bytes to the session, a writer sends what the session has to say, and every
// complete request is answered by a task of its own on the connection's strand, so streams run side by side.

#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/intrusive/list.hpp>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/async/as_result.hpp"
#include "platform/async/signal.hpp"
#include "platform/async/task.hpp"
#include "platform/http/server_connection.hpp"

namespace velmora::http::server_detail {
namespace {

namespace asio = boost::asio;
using async::as_result;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t HTTP2_READ_CHUNK_BYTES = 16 * 1024;
// Frames gathered into one socket write.
constexpr std::size_t WRITE_BATCH_BYTES = 64 * 1024;

// While its request is still coming, a stream is also linked into its connection's list of those.
using IncompleteLink = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

// Counted in the server's total while it exists.
struct Stream : IncompleteLink {
  Stream(std::atomic<std::size_t>& held, std::int32_t stream_id, Clock::time_point deadline)
      : counted_in(held), id(stream_id), complete_by(deadline) {
    counted_in.fetch_add(1, std::memory_order_relaxed);
  }
  ~Stream() { counted_in.fetch_sub(1, std::memory_order_relaxed); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::atomic<std::size_t>& counted_in;
  std::int32_t id;
  // When its whole request must have arrived.
  Clock::time_point complete_by;
  std::string method;
  std::string path;
  std::size_t head_bytes = 0;
  // Its request is answered, or was refused or cut off: nothing more to do on what the client sends on it.
  bool dispatched = false;
  ServerResponse response;
  std::string_view unsent;  // of response.bytes()
};

// The streams whose requests are still coming, oldest first: their deadlines are in the order they began.
using IncompleteStreams = boost::intrusive::list<Stream, boost::intrusive::constant_time_size<false>>;

class Connection;

// The callbacks and options are the same for every connection; made once.
const nghttp2_session_callbacks* callbacks();
const nghttp2_option* session_options();

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket& socket, Watchdog& watchdog, std::shared_ptr<const Shared> shared)
      : socket_(&socket), watchdog_(&watchdog), shared_(std::move(shared)), wake_(socket.get_executor()),
        strand_(socket.get_executor()) {}
  ~Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::awaitable<void> run(std::string received) {
    auto serving = serve(std::move(received));
    co_await std::move(serving);
    // Requests still being answered find the connection gone and drop their answers.
    open_ = false;
    socket_ = nullptr;
    watchdog_ = nullptr;
  }

  // ---- nghttp2 callbacks ----

  int begin_headers(const nghttp2_frame& frame) {
    if (frame.hd.type != NGHTTP2_HEADERS || frame.headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    // The bound runs from the read that brought the stream's first frame.
    auto& stream = streams_[frame.hd.stream_id];
    stream = std::make_unique<Stream>(*shared_->http2_streams, frame.hd.stream_id,
                                      last_activity_ + shared_->limits.request_read);
    incomplete_.push_back(*stream);
    return 0;
  }

  int header(const nghttp2_frame& frame, std::string_view name, std::string_view value) {
    if (frame.hd.type != NGHTTP2_HEADERS || frame.headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* stream = find(frame.hd.stream_id);
    if (stream == nullptr) return 0;
    const std::size_t bytes = name.size() + value.size();
    stream->head_bytes += bytes;
    if (stream->is_linked()) incomplete_head_bytes_ += bytes;
    // Resets this stream only.
    if (stream->head_bytes > shared_->limits.max_head_bytes ||
        incomplete_head_bytes_ > shared_->limits.max_incomplete_head_bytes) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (name == ":method") stream->method = value;
    if (name == ":path") stream->path = value;
    return 0;
  }

  int frame_received(const nghttp2_frame& frame) {
    const bool request_frame = frame.hd.type == NGHTTP2_HEADERS || frame.hd.type == NGHTTP2_DATA;
    if (!request_frame || (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    Stream* stream = find(frame.hd.stream_id);
    if (stream == nullptr || stream->dispatched) return 0;
    stream->dispatched = true;
    settle(*stream);
    if (answering_ >= shared_->limits.max_concurrent_streams) {
      // Streams that the client reset leave their answers running; the client may not pile up more of them.
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, frame.hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    ++answering_;
    refresh_deadline();
    asio::co_spawn(strand_,
                   respond(shared_from_this(), frame.hd.stream_id, ServerRequest{stream->method, stream->path}),
                   [](const std::exception_ptr& error) {
                     if (error) async::report_escaped_exception("http/2 request", error);
                   });
    return 0;
  }

  int stream_closed(std::int32_t stream_id) {
    if (Stream* stream = find(stream_id)) settle(*stream);
    streams_.erase(stream_id);
    return 0;
  }

 private:
  asio::awaitable<void> serve(std::string received) {
    if (nghttp2_session_server_new2(&session_, callbacks(), this, session_options()) != 0) co_return;
    const std::array<nghttp2_settings_entry, 2> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, shared_->limits.max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(shared_->limits.max_head_bytes)},
    }};
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) co_return;
    touch();
    if (!receive(received)) co_return;
    const auto self = shared_from_this();
    auto reading = read_loop(self);
    auto writing = write_loop(self);
    co_await (std::move(reading) || std::move(writing));
  }

  Stream* find(std::int32_t stream_id) {
    const auto it = streams_.find(stream_id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  bool receive(std::string_view bytes) {
    const auto used = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                               bytes.size());
    return used >= 0;
  }

  // A stream whose request has not arrived whole in time is reset, however busy the rest of its connection: it
  // held what came of its request so far. CANCEL rather than REFUSED_STREAM: the latter invites the client to
  // send the same request again at once, as if nothing of it had been taken.
  void reset_overdue_streams() {
    if (incomplete_.empty()) return;
    const auto now = Clock::now();
    while (!incomplete_.empty() && incomplete_.front().complete_by <= now) {
      Stream& stream = incomplete_.front();
      settle(stream);
      stream.dispatched = true;
      // nghttp2 closes the stream once the frame is out, and its close drops our state of it.
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_CANCEL);
    }
  }

  // The stream's request no longer comes: its head leaves the connection's count of incomplete ones.
  void settle(Stream& stream) {
    if (!stream.is_linked()) return;
    incomplete_head_bytes_ -= stream.head_bytes;
    stream.unlink();
  }

  Clock::time_point next_overdue() const {
    return incomplete_.empty() ? Clock::time_point::max() : incomplete_.front().complete_by;
  }

  void touch() {
    last_activity_ = Clock::now();
    refresh_deadline();
  }

  // A write in progress must end in time; while requests are being answered the client may be silent; otherwise
  // the connection idles.
  void refresh_deadline() {
    if (watchdog_ == nullptr) return;
    if (writing_) {
      watchdog_->expire_at(write_started_ + shared_->limits.write);
    } else if (answering_ > 0) {
      watchdog_->expire_never();
    } else {
      watchdog_->expire_at(last_activity_ + shared_->limits.idle);
    }
  }

  static asio::awaitable<void> respond(std::shared_ptr<Connection> self, std::int32_t stream_id,
                                       ServerRequest request) {
    auto answering = answer(*self->shared_, std::move(request));
    ServerResponse response = co_await std::move(answering);
    --self->answering_;
    if (!self->open_) co_return;
    self->submit(stream_id, std::move(response));
    self->touch();
    self->wake_.notify();
  }

  static ssize_t read_body(nghttp2_session* /*session*/, std::int32_t /*stream_id*/, std::uint8_t* into,
                           std::size_t room, std::uint32_t* flags, nghttp2_data_source* source,
                           void* /*user_data*/) {
    auto* stream = static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(room, stream->unsent.size());
    std::memcpy(into, stream->unsent.data(), n);
    stream->unsent.remove_prefix(n);
    if (stream->unsent.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static nghttp2_nv header_entry(std::string_view name, std::string_view value) {
    // nghttp2 copies names and values when the response is submitted.
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  }

  void submit(std::int32_t stream_id, ServerResponse response) {
    Stream* stream = find(stream_id);
    if (stream == nullptr) return;  // the client reset it meanwhile
    stream->response = std::move(response);
    stream->unsent = stream->response.bytes();
    const std::string status = std::to_string(stream->response.status);
    const std::string length = std::to_string(stream->unsent.size());
    std::vector<nghttp2_nv> headers{header_entry(":status", status), header_entry("date", http_date())};
    if (!stream->response.content_type.empty()) {
      headers.push_back(header_entry("content-type", stream->response.content_type));
    }
    headers.push_back(header_entry("content-length", length));
    nghttp2_data_provider body{};
    body.source.ptr = stream;
    body.read_callback = &Connection::read_body;
    const bool no_body = stream->method == "HEAD" || stream->unsent.empty();
    nghttp2_submit_response(session_, stream_id, headers.data(), headers.size(), no_body ? nullptr : &body);
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self) {
    std::array<char, HTTP2_READ_CHUNK_BYTES> chunk{};
    for (;;) {
      auto [ec, n] = co_await self->socket_->async_read_some(asio::buffer(chunk), as_result);
      if (ec) co_return;
      self->touch();
      if (!self->receive(std::string_view(chunk.data(), n))) co_return;
      self->wake_.notify();
    }
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self) {
    std::string batch;
    for (;;) {
      self->reset_overdue_streams();
      batch.clear();
      while (batch.size() < WRITE_BATCH_BYTES) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(self->session_, &data);
        if (n < 0) co_return;
        if (n == 0) break;
        batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!batch.empty()) {
        self->writing_ = true;
        self->write_started_ = Clock::now();
        self->refresh_deadline();
        auto [ec, n] = co_await asio::async_write(*self->socket_, asio::buffer(batch), as_result);
        self->writing_ = false;
        if (ec) co_return;
        self->touch();
        continue;
      }
      // Both sides have said goodbye (GOAWAY), or the session failed.
      if (nghttp2_session_want_read(self->session_) == 0 && nghttp2_session_want_write(self->session_) == 0) {
        co_return;
      }
      // Wakes for the next stream to become overdue as well: one timer for all the connection's streams.
      auto waiting = self->wake_.wait_until(self->next_overdue());
      co_await std::move(waiting);
    }
  }

  Socket* socket_;
  Watchdog* watchdog_;
  std::shared_ptr<const Shared> shared_;
  async::Signal wake_;  // the writer waits here for the session to have something to send
  asio::any_io_executor strand_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  IncompleteStreams incomplete_;
  // The header bytes of the streams in `incomplete_`.
  std::size_t incomplete_head_bytes_ = 0;
  bool open_ = true;
  bool writing_ = false;
  Clock::time_point write_started_;
  Clock::time_point last_activity_;
  std::size_t answering_ = 0;
};

Connection& of(void* user_data) { return *static_cast<Connection*>(user_data); }

const nghttp2_session_callbacks* callbacks() {
  static const auto made = [] {
    nghttp2_session_callbacks* c = nullptr;
    nghttp2_session_callbacks_new(&c);
    nghttp2_session_callbacks_set_on_begin_headers_callback(
        c, [](nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
          return of(user_data).begin_headers(*frame);
        });
    nghttp2_session_callbacks_set_on_header_callback(
        c, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
              const std::uint8_t* value, std::size_t value_length, std::uint8_t /*flags*/, void* user_data) {
          return of(user_data).header(*frame,
                                      std::string_view(reinterpret_cast<const char*>(name), name_length),
                                      std::string_view(reinterpret_cast<const char*>(value), value_length));
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        c, [](nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
          return of(user_data).frame_received(*frame);
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        c, [](nghttp2_session*, std::int32_t stream_id, std::uint32_t /*error_code*/, void* user_data) {
          return of(user_data).stream_closed(stream_id);
        });
    return c;
  }();
  return made;
}

const nghttp2_option* session_options() {
  static const auto made = [] {
    nghttp2_option* o = nullptr;
    nghttp2_option_new(&o);
    // A closed stream is dropped whole at once, not kept (up to the stream limit) for priorities that might
    // still name it; such a priority falls back to the default.
    nghttp2_option_set_no_closed_streams(o, 1);
    return o;
  }();
  return made;
}

}  // namespace

asio::awaitable<void> serve_http2(Socket& socket, Watchdog& watchdog, std::shared_ptr<const Shared> shared,
                                  std::string received) {
  const auto connection = std::make_shared<Connection>(socket, watchdog, std::move(shared));
  auto running = connection->run(std::move(received));
  co_await std::move(running);
}

}  // namespace velmora::http::server_detail

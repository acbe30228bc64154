/*
 * Runs an nghttp2 client session over a blocking loopback TCP socket, with nghttp2 only turning
 * frames into bytes in memory. get, begin_post, send_data, ping and widen_window queue frames in
 * the session, and nothing reaches the socket until run_until flushes. run_until alternates
 * between writing everything queued and polling the socket, feeding what arrives back into the
 * session. The session's callbacks write into answers_, keyed by stream id, which is how tests
 * read status, body and close state. outgoing_ holds the bodies that send_data hands to nghttp2 by
 * pointer, so each must stay until its frame has been read.
 */
#include "h2_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace velmora::web_server::testing {
namespace {

using Answers = std::map<std::int32_t, H2Client::Answer>;

// user_data is the &answers_ given to nghttp2_session_client_new, so every callback writes into
// this client's own map.
Answers& answers_of(void* user_data) { return *static_cast<Answers*>(user_data); }

// nghttp2_nv takes non-const byte pointers, hence the casts; the viewed strings must outlive the
// submit call that uses the entry.
nghttp2_nv entry(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// authority_ is a member because the :authority entry points into it while get and begin_post
// submit.
H2Client::H2Client(std::uint16_t port)
    : fd_(::socket(AF_INET, SOCK_STREAM, 0)), authority_("127.0.0.1:" + std::to_string(port)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot connect to the server");
  }
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                    const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
        // Only :status is kept; frame->hd.stream_id ties it to the right Answer.
        if (std::string_view(reinterpret_cast<const char*>(name), name_length) == ":status") {
          answers_of(user_data)[frame->hd.stream_id].status = static_cast<unsigned>(
              std::stoul(std::string(reinterpret_cast<const char*>(value), value_length)));
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                    std::size_t length, void* user_data) {
        // A body that comes in several DATA frames is appended in order, so body is whole by the
        // time closed is set.
        answers_of(user_data)[stream_id].body.append(reinterpret_cast<const char*>(data), length);
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      callbacks, [](nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
        // error_code is 0 on a normal end and otherwise the reset's code, e.g. NGHTTP2_CANCEL when
        // the server cuts a stream off.
        auto& answer = answers_of(user_data)[stream_id];
        answer.closed = true;
        answer.reset_code = error_code;
        return 0;
      });
  nghttp2_session_client_new(&session_, callbacks, &answers_);
  // The session keeps its own copy of the callbacks, so the table can be freed at once.
  nghttp2_session_callbacks_del(callbacks);
  // Queued only; it goes out on the first flush inside run_until.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
}

H2Client::~H2Client() {
  nghttp2_session_del(session_);
  if (fd_ >= 0) ::close(fd_);
}

std::int32_t H2Client::get(const std::string& path) {
  const std::array<nghttp2_nv, 4> headers{entry(":method", "GET"), entry(":scheme", "http"),
                                          entry(":authority", authority_), entry(":path", path)};
  const auto stream = nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), nullptr, nullptr);
  if (stream < 0) throw std::runtime_error("cannot submit a request");
  // Makes an empty Answer so answer(stream) works before any frame for the stream has arrived.
  answers_[stream];
  return stream;
}

std::int32_t H2Client::begin_post(const std::string& path) {
  const std::array<nghttp2_nv, 4> headers{entry(":method", "POST"), entry(":scheme", "http"),
                                          entry(":authority", authority_), entry(":path", path)};
  // Stream id -1 asks nghttp2 to open a new stream, and NGHTTP2_FLAG_NONE leaves END_STREAM off so
  // the stream stays open for send_data.
  const auto stream =
      nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, -1, nullptr, headers.data(), headers.size(), nullptr);
  if (stream < 0) throw std::runtime_error("cannot submit a request head");
  answers_[stream];
  return stream;
}

void H2Client::send_data(std::int32_t stream, std::string bytes, bool last) {
  auto& outgoing = outgoing_[stream];
  // Replacing the entry resets sent to 0, which is why the frame before it on this stream must
  // already have been read.
  outgoing = Outgoing{std::move(bytes)};
  nghttp2_data_provider provider{};
  // The provider points into outgoing_; std::map never moves its nodes, so the pointer stays good
  // as other streams are added.
  provider.source.ptr = &outgoing;
  provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* into, std::size_t room,
                              std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
    auto& out = *static_cast<Outgoing*>(source->ptr);
    // Copies at most room bytes per call and resumes from sent on the next call, e.g. "more" is 4
    // bytes, so with 16 KiB of room it goes in one call.
    const std::size_t n = std::min(room, out.bytes.size() - out.sent);
    std::copy_n(out.bytes.data() + out.sent, n, into);
    out.sent += n;
    // EOF ends only this submission; END_STREAM goes out only when last chose
    // NGHTTP2_FLAG_END_STREAM below.
    if (out.sent == out.bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  };
  const auto flags = last ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE;
  if (nghttp2_submit_data(session_, flags, stream, &provider) != 0) throw std::runtime_error("cannot submit data");
}

void H2Client::ping() { nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr); }

// Stream id 0 makes the update apply to the whole connection, not to one stream.
void H2Client::widen_window() { nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, 1); }

bool H2Client::flush() {
  for (;;) {
    const std::uint8_t* data = nullptr;
    // data points into nghttp2's buffer and holds only until the next call, so it is sent in full
    // before looping; 0 means nothing is left.
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    std::string_view bytes(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    while (!bytes.empty()) {
      // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
      // test process.
      const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      // send may take less than asked; the inner loop sends the rest, and 0 or -1 ends the flush
      // with false.
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
}

bool H2Client::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // With period equal to limit, the deadline check comes first, so the no-op tick never runs.
  return run_until(done, limit, limit, [] {});
}

bool H2Client::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                         std::chrono::milliseconds period, const std::function<void()>& tick) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto next_tick = std::chrono::steady_clock::now() + period;
  // recv may return any part of a frame; nghttp2 joins the pieces across calls.
  std::array<std::uint8_t, 16384> chunk{};
  while (!done()) {
    // Sends what the session, done() or tick() queued since the last pass, such as SETTINGS
    // acknowledgements.
    if (!flush()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    if (now >= next_tick) {
      tick();
      // Advanced by period rather than from now, so ticks keep their rhythm: with 100ms they fall
      // at 100, 200 and 300ms even if one is late, and continue flushes each tick's frames before
      // polling.
      next_tick += period;
      continue;
    }
    // ceil keeps a wait under a millisecond from becoming a 0ms poll that spins, e.g. 0.4ms left
    // polls for 1ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline, next_tick) - now);
    pollfd watched{fd_, POLLIN, 0};
    // A timeout or a failed poll loops back to check done(), the deadline and the tick again.
    if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) continue;
    const auto n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    // recv returning 0 means the server closed; the result is then just whether done() already
    // holds from bytes read earlier.
    if (n <= 0) {
      connected_ = false;
      return done();
    }
    // A negative result is an error nghttp2 found in the received bytes; the loop stops without
    // checking done().
    if (nghttp2_session_mem_recv(session_, chunk.data(), static_cast<std::size_t>(n)) < 0) return false;
  }
  return true;
}

}  // namespace velmora::web_server::testing

#pragma once
// A small HTTP/2 client over cleartext (prior knowledge) on nghttp2, for what curl cannot do here: many streams
// at once on one connection (curl 7.88 fails its second transfer on a reused prior-knowledge connection).

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace velmora::web_server::testing {

class H2Client {
 public:
  struct Answer {
    unsigned status = 0;
    std::string body;
    bool closed = false;          // the stream has ended
    std::uint32_t reset_code = 0;  // the RST_STREAM error code, 0 when it ended normally
  };

  explicit H2Client(std::uint16_t port);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Sends a GET for `path`; returns its stream id. The session queues requests over the server's stream limit.
  std::int32_t get(const std::string& path);
  // Sends the head of a POST for `path` and leaves its stream open for a body to follow; returns its stream id.
  std::int32_t begin_post(const std::string& path);
  // Sends `bytes` on an open stream in one DATA frame, the body's last when `last`. The frame before it on this
  // stream must have gone out.
  void send_data(std::int32_t stream, std::string bytes, bool last);
  void ping();
  // Widens the connection's receive window by one byte.
  void widen_window();

  // Exchanges frames until `done()` holds, the connection ends, or `limit` passes; returns whether `done()` held.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // The same, calling `tick()` every `period` meanwhile.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds period,
                 const std::function<void()>& tick);
  // False once the server has ended the connection.
  bool connected() const { return connected_; }

  const std::map<std::int32_t, Answer>& answers() const { return answers_; }
  const Answer& answer(std::int32_t stream) const { return answers_.at(stream); }

 private:
  bool flush();

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::string authority_;
  std::map<std::int32_t, Answer> answers_;
  // What send_data is sending, per stream.
  struct Outgoing {
    std::string bytes;
    std::size_t sent = 0;
  };
  std::map<std::int32_t, Outgoing> outgoing_;
  bool connected_ = true;
};

}  // namespace velmora::web_server::testing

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

  // Exchanges frames until `done()` holds, the connection ends, or `limit` passes; returns whether `done()` held.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

  const std::map<std::int32_t, Answer>& answers() const { return answers_; }
  const Answer& answer(std::int32_t stream) const { return answers_.at(stream); }

 private:
  bool flush();

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::string authority_;
  std::map<std::int32_t, Answer> answers_;
};

}  // namespace velmora::web_server::testing

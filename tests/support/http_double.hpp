#pragma once
// An HTTP or HTTPS server on loopback for tests: it records every request and answers from a route table
// (method and path to handler). Unrouted requests get 404. It runs on its own thread until destroyed.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_ca.hpp"

namespace velmora::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  HeaderList headers;  // in the order sent
  std::string body;
  // The first value of `name`, compared without regard to case.
  std::optional<std::string> header(const std::string& name) const;
};

struct Reply {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  bool chunked = false;  // send the body with chunked transfer coding
  bool close = false;    // close the connection after this answer
  bool never = false;    // read the request and hold the connection without answering
  bool drop = false;     // read the request and close the connection without answering
  bool hang_up = false;  // answer as if the connection stayed open, then close it


  static Reply with(unsigned status, std::string body = {}, HeaderList headers = {}) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers = std::move(headers);
    return reply;
  }
  Reply& chunked_body() { return chunked = true, *this; }
  Reply& then_close() { return close = true, *this; }
  Reply& then_hang_up() { return hang_up = true, *this; }
  static Reply dropped() {
    Reply reply;
    reply.drop = true;
    return reply;
  }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

struct HttpDoubleOptions {
  // Serve HTTPS with this certificate; plain HTTP without.
  std::optional<ServerCertificate> tls;
  // 0: any free port.
  std::uint16_t port = 0;
};

class HttpDouble {
 public:
  explicit HttpDouble(HttpDoubleOptions options = {});
  ~HttpDouble();
  HttpDouble(const HttpDouble&) = delete;
  HttpDouble& operator=(const HttpDouble&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string base_url() const;

  // Answers `method` requests for `path` (query ignored); a later route for the same pair replaces it.
  void route(const std::string& method, const std::string& path, Handler handler);
  void route(const std::string& method, const std::string& path, Reply reply);
  // While set, every request is recorded and never answered.
  void set_never_answer(bool never);

  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests have arrived; false after `timeout`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::size_t connections_accepted() const;
  // Waits until at least `count` connections have ended (either side closed); false after `timeout`.
  bool wait_for_closed_connections(std::size_t count,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  friend struct Impl;
  Reply answer(const RecordedRequest& request);

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<RecordedRequest> requests_;
  std::size_t connections_ = 0;
  std::size_t closed_ = 0;
  bool never_ = false;
};

}  // namespace velmora::testing

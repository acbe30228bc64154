/*
 * Serves a fake Docker Engine over a Unix stream socket. A serving thread polls for connections
 * and starts one handler thread per connection. Each handler parses one HTTP request, records it
 * under the mutex and writes the reply the test's script chooses. The mutex guards both the
 * recorded requests and the list of open connection descriptors. The destructor sets the stop flag
 * and shuts down the listener and every open connection, so blocked reads return and every thread
 * can be joined.
 */
#include "support/docker_double.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace velmora::testing {
namespace {

// Reads until the blank line that ends the head, parses the request line and headers, then reads
// the body up to Content-Length. It returns false if the peer closes or fails before the request
// is complete. Bytes read past the head are kept as the start of the body.
bool read_request(int fd, RecordedRequest& out) {
  std::string data;
  char buffer[4096];
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  const auto second_space = request_line.find(' ', first_space + 1);
  out.method = request_line.substr(0, first_space);
  out.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  // Each header line starts two bytes after the previous CRLF. The last line runs to the end of
  // the head, because the head excludes the closing CRLFCRLF.
  while (line_end != std::string::npos && line_end < head.size()) {
    const auto next = head.find("\r\n", line_end + 2);
    const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Lower-casing the names lets the lookup of "content-length" below match any spelling the
      // client used.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      out.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    line_end = next;
  }
  std::size_t length = 0;
  // Without a Content-Length header the body is just whatever arrived together with the head.
  if (const auto it = out.headers.find("content-length"); it != out.headers.end()) length = std::stoul(it->second);
  out.body = data.substr(head_end + 4);
  while (out.body.size() < length) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    out.body.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // On an error or a zero-byte write, the rest of the data is dropped without notice.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

DockerDouble::DockerDouble(std::function<ScriptedAnswer(const RecordedRequest&)> script)
    : socket_path_((dir_.path() / "docker.sock").string()), script_(std::move(script)) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::runtime_error("cannot listen on " + socket_path_);
  }
  // The serving thread starts only after listen succeeded, so a throw above leaves no thread to
  // join.
  thread_ = std::thread([this] { serve(); });
}

DockerDouble::~DockerDouble() {
  // The flag is set before the shutdowns, so loops woken by them see it and exit instead of
  // waiting again.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_connections_) ::shutdown(fd, SHUT_RDWR);
  }
  thread_.join();
  ::close(listener_);
}

std::vector<RecordedRequest> DockerDouble::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void DockerDouble::serve() {
  std::vector<std::thread> handlers;
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    // The 50 ms poll timeout lets the loop notice the stop flag even when no connection arrives.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    {
      std::lock_guard lock(mutex_);
      open_connections_.push_back(connection);
    }
    handlers.emplace_back([this, connection] { handle(connection); });
  }
  // Handlers are joined here, so the destructor's join of the serving thread also waits for every
  // handler.
  for (auto& handler : handlers) handler.join();
}

void DockerDouble::handle(int connection) {
  RecordedRequest request;
  if (read_request(connection, request)) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const ScriptedAnswer answer = script_(request);
    if (answer.never_answer) {
      char ignored;
      // Blocks until the client closes or the destructor's shutdown makes read return 0.
      while (!stopping_ && ::read(connection, &ignored, 1) > 0) {
      }
    } else {
      // The reply says "Connection: close", and each connection carries exactly one request before
      // the handler closes it.
      write_all(connection, "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\nContent-Type: " +
                                answer.content_type + "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                                "\r\nConnection: close\r\n\r\n" + answer.body);
    }
  }
  // The descriptor is removed from the list under the lock before it is closed, so the destructor
  // never shuts down a number that has already been closed here.
  std::lock_guard lock(mutex_);
  open_connections_.erase(std::remove(open_connections_.begin(), open_connections_.end(), connection),
                          open_connections_.end());
  ::close(connection);
}

}  // namespace velmora::testing

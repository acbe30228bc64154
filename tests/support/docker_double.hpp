#pragma once
// A stand-in Docker Engine on a Unix socket in a temporary directory: real HTTP/1.1 over a real socket, with
// scripted answers. It records every request it gets.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace velmora::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct ScriptedAnswer {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool never_answer = false;  // read the request, then stay silent until the double stops
};

class DockerDouble {
 public:
  explicit DockerDouble(std::function<ScriptedAnswer(const RecordedRequest&)> script);
  ~DockerDouble();
  DockerDouble(const DockerDouble&) = delete;
  DockerDouble& operator=(const DockerDouble&) = delete;

  std::string address() const { return "unix://" + socket_path_; }
  std::vector<RecordedRequest> requests() const;

 private:
  void serve();
  void handle(int connection);

  TempDir dir_;
  std::string socket_path_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::function<ScriptedAnswer(const RecordedRequest&)> script_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_connections_;
  std::thread thread_;
};

}  // namespace velmora::testing

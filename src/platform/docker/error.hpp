#pragma once
// Errors of the Docker Engine client. None of them ever holds a request header: registry credentials travel
// in one, and must not reach a log line.

#include <optional>
#include <string>

namespace velmora::docker {

struct Error {
  enum class Kind {
    connection,  // the endpoint could not be reached, or the connection broke
    timeout,     // no answer head within the answer limit, or a pull's progress stream that stalled
    status,      // the Engine answered with a failure status
    decode,      // the answer was not what the Engine sends (bad JSON, bad stream framing)
    stream,      // an "error" item in a progress stream
    endpoint,    // the endpoint address could not be read
  };
  Kind kind = Kind::connection;
  unsigned status = 0;  // for Kind::status
  std::string message;  // the Engine's message, or what went wrong

  // One line for logs: the message, with the status for Kind::status.
  std::string text() const;
  // A structured form naming the kind, e.g. DockerResponseServerError { status_code: 500, message: "..." }.
  std::string debug() const;
};

}  // namespace velmora::docker

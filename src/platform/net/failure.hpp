#pragma once
// Why a connection could not be opened: the step that failed and the lower layer's text. Each client words its
// own message from it.

#include <boost/system/error_code.hpp>

#include <string>

namespace velmora::net {

struct Failure {
  enum class Kind {
    resolve,    // the name lookup
    connect,    // the TCP connect
    tls_setup,  // the TLS connection could not be prepared (the text is complete)
    tls,        // the TLS handshake, a certificate or host name refused
    handshake,  // the WebSocket opening handshake
    timeout,    // the deadline passed first
  };
  Kind kind;
  std::string detail;
  unsigned status = 0;  // the HTTP status that refused a WebSocket opening handshake, 0 otherwise
  boost::system::error_code error{};  // the lower layer's error, where the step reported one
};

}  // namespace velmora::net

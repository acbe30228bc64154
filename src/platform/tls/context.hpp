#pragma once
// The TLS client set-up shared by every HTTPS request and every secure WebSocket link: the system trust store
// (OpenSSL's default locations, which follow "SSL_CERT_FILE" and "SSL_CERT_DIR"), peer and host-name
// verification, SNI, and OpenSSL's default cipher list less the weak suites.

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace velmora::tls {

// The cipher list: OpenSSL's defaults without anonymous, null, MD5, DES, 3DES, RC4, IDEA, SEED, DSS, SRP and
// PSK suites.
inline constexpr const char* CLIENT_CIPHER_LIST = "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

// A client context that verifies its peers against the trust store read now (the environment included). The
// error text says what could not be set up.
Result<std::shared_ptr<boost::asio::ssl::context>, std::string> make_client_context();

// The client context every connection uses: made once and made again only when the trust store's settings or
// its file change. Reading the system's store costs milliseconds of parsing and about a megabyte, which a login
// every few seconds must not pay each time. Thread-safe.
Result<std::shared_ptr<boost::asio::ssl::context>, std::string> client_context();

// Prepares one connection before its handshake: SNI for a host name (not for an IP address literal), the
// check that the peer's certificate names `host` (a DNS name, or an IPv4/IPv6 address without brackets), and
// the session of the last connection to `host` and `port` made with the client context, to resume. The error
// text names what failed.
Result<void, std::string> prepare_client_connection(SSL* ssl, std::string_view host, std::string_view port);

// The text of an OpenSSL or Asio TLS failure, with the verification result when the handshake failed on it.
std::string describe_failure(SSL* ssl, const std::string& error_text);

}  // namespace velmora::tls

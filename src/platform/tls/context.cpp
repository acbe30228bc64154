#include "platform/tls/context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

namespace velmora::tls {

namespace ssl = boost::asio::ssl;

namespace {
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  ERR_clear_error();
  return buffer;
}
}  // namespace

Result<std::shared_ptr<ssl::context>, std::string> make_client_context() {
  try {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_compression);
    SSL_CTX* native = context->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1)
      return unexpected("cannot set the lowest TLS version: " + openssl_error_text());
    if (SSL_CTX_set_cipher_list(native, CLIENT_CIPHER_LIST) != 1)
      return unexpected("cannot set the cipher list: " + openssl_error_text());
    // Follows SSL_CERT_FILE and SSL_CERT_DIR when they are set, the distribution's locations otherwise.
    context->set_default_verify_paths();
    context->set_verify_mode(ssl::verify_peer);
    return context;
  } catch (const std::exception& error) {
    return unexpected(fmt::format("cannot set up TLS: {}", error.what()));
  }
}

Result<void, std::string> prepare_client_connection(SSL* ssl_handle, std::string_view host) {
  const std::string name(host);
  boost::system::error_code not_address;
  auto address = boost::asio::ip::make_address(name, not_address);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
  if (!not_address) {
    // RFC 6066 leaves addresses out of SNI; the certificate must carry the address itself.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str()) != 1)
      return unexpected(fmt::format("cannot check the certificate for {}: {}", name, openssl_error_text()));
    return {};
  }
  if (SSL_ctrl(ssl_handle, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(name.c_str())) != 1)
    return unexpected(fmt::format("cannot send the server name {}: {}", name, openssl_error_text()));
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl_handle, name.c_str()) != 1)
    return unexpected(fmt::format("cannot check the certificate for {}: {}", name, openssl_error_text()));
  return {};
}

std::string describe_failure(SSL* ssl_handle, const std::string& error_text) {
  if (ssl_handle == nullptr) return error_text;
  long result = SSL_get_verify_result(ssl_handle);
  if (result == X509_V_OK) return error_text;
  return fmt::format("{} ({})", error_text, X509_verify_cert_error_string(result));
}

}  // namespace velmora::tls

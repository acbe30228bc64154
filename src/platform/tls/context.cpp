#include "platform/tls/context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include "platform/environment.hpp"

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
    // An idle connection gives its 34 KiB of record buffers back; the agent holds a dozen links that are quiet
    // nearly all of the time.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    // Follows SSL_CERT_FILE and SSL_CERT_DIR when they are set, the distribution's locations otherwise.
    context->set_default_verify_paths();
    context->set_verify_mode(ssl::verify_peer);
    return context;
  } catch (const std::exception& error) {
    return unexpected(fmt::format("cannot set up TLS: {}", error.what()));
  }
}

namespace {

// What the trust store is read from: the settings and the file as they stand.
struct TrustStoreKey {
  std::optional<std::string> file_setting;
  std::optional<std::string> directory_setting;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  friend bool operator==(const TrustStoreKey&, const TrustStoreKey&) = default;
};

TrustStoreKey trust_store_key() {
  TrustStoreKey key{environment::get(X509_get_default_cert_file_env()),
                    environment::get(X509_get_default_cert_dir_env())};
  const std::string file = key.file_setting.value_or(X509_get_default_cert_file());
  struct stat metadata {};
  if (::stat(file.c_str(), &metadata) == 0) {
    key.device = metadata.st_dev;
    key.inode = metadata.st_ino;
    key.size = metadata.st_size;
    key.modified_ns = static_cast<std::int64_t>(metadata.st_mtim.tv_sec) * 1'000'000'000 + metadata.st_mtim.tv_nsec;
  }
  return key;
}

}  // namespace

Result<std::shared_ptr<ssl::context>, std::string> client_context() {
  static std::mutex mutex;
  static std::shared_ptr<ssl::context> cached;
  static TrustStoreKey cached_key;
  auto key = trust_store_key();
  std::lock_guard lock(mutex);
  if (cached && key == cached_key) return cached;
  auto made = make_client_context();
  if (!made) return made;
  cached = *made;
  cached_key = std::move(key);
  return cached;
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

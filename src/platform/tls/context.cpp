#include "platform/tls/context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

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
// Sessions to resume, the latest one per peer (host and port). A store belongs to the context that verified
// its sessions, so a context made again for a changed trust store resumes nothing of the old one. Resuming
// spares a login every few seconds the certificate chain: its transfer, parsing and verification.
struct SessionStore {
  // Peers beyond these are few (bundle downloads); the store starts afresh rather than grow.
  static constexpr std::size_t MAX_PEERS = 32;
  std::mutex mutex;
  std::unordered_map<std::string, SSL_SESSION*> sessions;

  SessionStore() = default;
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;
  ~SessionStore() { clear(); }
  void clear() {
    for (auto& [peer, session] : sessions) SSL_SESSION_free(session);
    sessions.clear();
  }
};

using StoreReference = std::weak_ptr<SessionStore>;

// The context holds only a weak reference: its sessions keep the context alive, so a store owned through the
// context would never be freed.
void free_store(void*, void* reference, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<StoreReference*>(reference);
}
void free_peer(void*, void* peer, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(peer); }

int store_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_store);
  return index;
}

int peer_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_peer);
  return index;
}

std::shared_ptr<SessionStore> store_of(SSL* ssl_handle) {
  const auto* reference =
      static_cast<const StoreReference*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl_handle), store_index()));
  return reference == nullptr ? nullptr : reference->lock();
}

// A context and its sessions, owned together; the sessions go first, then the context.
struct ContextWithSessions {
  std::shared_ptr<ssl::context> context;
  std::shared_ptr<SessionStore> sessions;
};

// OpenSSL's word that a connection has a session to resume (with TLS 1.3, each ticket the server sends). The
// store keeps a copy: OpenSSL marks the connection's own session spent when the connection ends without a
// closing alert, as most of ours do, and a login must still resume after it.
int remember_session(SSL* ssl_handle, SSL_SESSION* session) {
  const auto store = store_of(ssl_handle);
  const auto* peer = static_cast<const std::string*>(SSL_get_ex_data(ssl_handle, peer_index()));
  if (store == nullptr || peer == nullptr || SSL_SESSION_is_resumable(session) != 1) return 0;
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (copy == nullptr) {
    ERR_clear_error();
    return 0;
  }
  std::lock_guard lock(store->mutex);
  if (store->sessions.size() >= SessionStore::MAX_PEERS && !store->sessions.contains(*peer)) store->clear();
  auto& slot = store->sessions[*peer];
  if (slot != nullptr) SSL_SESSION_free(slot);
  slot = copy;
  return 0;  // OpenSSL keeps its own reference to the original
}

// Offers the peer's stored session, which is then used up: a ticket is best not shown twice, and the
// connection brings a new one.
Result<void, std::string> offer_session(SSL* ssl_handle, std::string peer) {
  const auto store = store_of(ssl_handle);
  if (store == nullptr) return {};
  SSL_SESSION* session = nullptr;
  {
    std::lock_guard lock(store->mutex);
    if (const auto found = store->sessions.find(peer); found != store->sessions.end()) {
      session = found->second;
      store->sessions.erase(found);
    }
  }
  auto* kept = new std::string(std::move(peer));
  if (SSL_set_ex_data(ssl_handle, peer_index(), kept) != 1) {
    delete kept;
    if (session != nullptr) SSL_SESSION_free(session);
    return unexpected("cannot note the peer of the connection: " + openssl_error_text());
  }
  if (session == nullptr) return {};
  const int set = SSL_set_session(ssl_handle, session);
  SSL_SESSION_free(session);
  // A session that cannot be offered only means a full handshake.
  if (set != 1) ERR_clear_error();
  return {};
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
    auto sessions = std::make_shared<SessionStore>();
    auto* reference = new StoreReference(sessions);
    if (SSL_CTX_set_ex_data(native, store_index(), reference) != 1) {
      delete reference;
      return unexpected("cannot keep TLS sessions: " + openssl_error_text());
    }
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(native, remember_session);
    // Follows SSL_CERT_FILE and SSL_CERT_DIR when they are set, the distribution's locations otherwise.
    context->set_default_verify_paths();
    context->set_verify_mode(ssl::verify_peer);
    auto owner = std::make_shared<ContextWithSessions>(ContextWithSessions{std::move(context), std::move(sessions)});
    return std::shared_ptr<ssl::context>(owner, owner->context.get());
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
  // OpenSSL's clean-up at exit drops the callbacks that free a context's data, so it must run after the cached
  // context is gone: set up before it, it is registered first and runs last.
  static const bool openssl_ready = OPENSSL_init_ssl(0, nullptr) == 1;
  if (!openssl_ready) return unexpected("cannot set up TLS: " + openssl_error_text());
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

Result<void, std::string> prepare_client_connection(SSL* ssl_handle, std::string_view host, std::string_view port) {
  const std::string name(host);
  if (auto offered = offer_session(ssl_handle, fmt::format("{}:{}", name, port)); !offered) return offered;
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

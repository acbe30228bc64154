/*
 * Runs a loopback TCP server on its own thread that accepts every connection, performs the TLS
 * handshake when configured (after tls_delay), and then reads and discards data until the client
 * leaves. The constructor gives Impl the shared counters, starts the accept chain and only then
 * starts the thread running the io_context. The destructor stops that context and joins the
 * thread. Each accepted socket becomes a Connection that lives only as long as the shared pointers
 * captured by its pending handlers.
 */
#include "support/silent_peer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <optional>

namespace velmora::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct SilentPeer::Impl {
  explicit Impl(const Options& options) : acceptor(context, {asio::ip::make_address("127.0.0.1"), 0}) {
    tls_delay = options.tls_delay;
    if (options.tls) {
      tls.emplace(ssl::context::tls_server);
      tls->use_certificate_chain_file(options.tls->certificate.string());
      tls->use_private_key_file(options.tls->key.string(), ssl::context::pem);
    }
  }

  // One connection: the optional TLS handshake, then reads until the client goes away.
  struct Connection : std::enable_shared_from_this<Connection> {
    Connection(Impl& owner, tcp::socket accepted) : impl(owner), socket(std::move(accepted)), delay(impl.context) {
      if (impl.tls) secure.emplace(socket, *impl.tls);
    }
    void start() {
      // Without TLS the reads start at once. With TLS a timer first holds the handshake back by
      // tls_delay, and a cancelled timer ends the connection without counting it as closed.
      if (!secure) return read();
      delay.expires_after(impl.tls_delay);
      delay.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec) return;
        self->secure->async_handshake(ssl::stream_base::server, [self](boost::system::error_code handshake_ec) {
          if (handshake_ec) return self->gone();
          self->read();
        });
      });
    }
    void read() {
      auto done = [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
        if (ec) return self->gone();
        self->read();
      };
      if (secure) {
        secure->async_read_some(asio::buffer(buffer), done);
      } else {
        socket.async_read_some(asio::buffer(buffer), done);
      }
    }
    // Counts both a failed handshake and the end of the read loop, such as the client closing its
    // side.
    void gone() { ++*impl.closed; }

    Impl& impl;
    tcp::socket socket;
    // Wraps `socket` by reference, which is why `socket` is declared, and so constructed, before
    // it.
    std::optional<ssl::stream<tcp::socket&>> secure;
    asio::steady_timer delay;
    std::array<char, 16 * 1024> buffer{};
  };

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      ++*accepted;
      std::make_shared<Connection>(*this, std::move(socket))->start();
      accept();
    });
  }

  // Declared before the run time, which destroys the connections still waiting in it.
  std::optional<ssl::context> tls;
  std::chrono::milliseconds tls_delay{0};
  std::shared_ptr<std::atomic<std::size_t>> accepted;
  std::shared_ptr<std::atomic<std::size_t>> closed;
  asio::io_context context;
  tcp::acceptor acceptor;
};

SilentPeer::SilentPeer() : SilentPeer(Options{}) {}

SilentPeer::SilentPeer(Options options)
    : impl_(std::make_unique<Impl>(options)),
      accepted_(std::make_shared<std::atomic<std::size_t>>(0)),
      closed_(std::make_shared<std::atomic<std::size_t>>(0)) {
  impl_->accepted = accepted_;
  impl_->closed = closed_;
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  thread_ = std::thread([impl = impl_.get()] { impl->context.run(); });
}

SilentPeer::~SilentPeer() {
  impl_->context.stop();
  thread_.join();
}

}  // namespace velmora::testing

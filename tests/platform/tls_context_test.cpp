// The shared TLS client context: made once, made again when the trust store changes.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/tls/context.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

// A TLS server on loopback with the test authority's certificate that greets each connection with one byte
// (which also brings the client the session tickets of TLS 1.3) and tells whether its handshake resumed a
// session.
class GreetingServer {
 public:
  GreetingServer() : context_(ssl::context::tls_server), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    context_.use_certificate_chain_file(testing::TestCa::shared().loopback().certificate.string());
    context_.use_private_key_file(testing::TestCa::shared().loopback().key.string(), ssl::context::pem);
    thread_ = std::thread([this] {
      for (;;) {
        ssl::stream<tcp::socket> stream(io_, context_);
        boost::system::error_code error;
        acceptor_.accept(stream.next_layer(), error);
        if (error) return;
        stream.handshake(ssl::stream_base::server, error);
        if (error) continue;
        const char greeting = SSL_session_reused(stream.native_handle()) == 1 ? 'r' : 'f';
        asio::write(stream, asio::buffer(&greeting, 1), error);
        stream.shutdown(error);
      }
    });
  }
  GreetingServer(const GreetingServer&) = delete;
  GreetingServer& operator=(const GreetingServer&) = delete;
  ~GreetingServer() {
    // A blocked accept wakes up (and fails) once the listening socket is shut down; closing it would not wake it.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::io_context io_;
  ssl::context context_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Connects with the shared client context as the HTTP and WebSocket clients do; the server's greeting: 'r' for
// a resumed session, 'f' for a full handshake.
char greeting_from(const std::string& port) {
  auto context = tls::client_context();
  EXPECT_TRUE(context) << context.error();
  asio::io_context io;
  ssl::stream<tcp::socket> stream(io, **context);
  tcp::resolver resolver(io);
  asio::connect(stream.next_layer(), resolver.resolve("127.0.0.1", port));
  const auto prepared = tls::prepare_client_connection(stream.native_handle(), "127.0.0.1", port);
  EXPECT_TRUE(prepared) << prepared.error();
  stream.handshake(ssl::stream_base::client);
  char greeting = 0;
  asio::read(stream, asio::buffer(&greeting, 1));
  return greeting;
}

TEST(TlsClientContext, IsSharedUntilTheTrustStoreSettingOrFileChanges) {
  testing::TempDir dir;
  const fs::path first = dir.path() / "first.pem";
  const fs::path second = dir.path() / "second.pem";
  fs::copy_file(testing::TestCa::shared().trust_file(), first);
  fs::copy_file(testing::TestCa::shared().trust_file(), second);

  const testing::ScopedEnv trust_first("SSL_CERT_FILE", first.string());
  const auto made = tls::client_context();
  ASSERT_TRUE(made) << made.error();
  const auto again = tls::client_context();
  ASSERT_TRUE(again);
  EXPECT_EQ(made->get(), again->get()) << "one context while nothing changed";

  const testing::ScopedEnv trust_second("SSL_CERT_FILE", second.string());
  const auto other_file = tls::client_context();
  ASSERT_TRUE(other_file);
  EXPECT_NE(other_file->get(), made->get()) << "another trust file";

  {
    std::ofstream append(second, std::ios::app);
    append << "\n";
  }
  const auto changed_file = tls::client_context();
  ASSERT_TRUE(changed_file);
  EXPECT_NE(changed_file->get(), other_file->get()) << "the trust file changed";
}

TEST(TlsClientContext, ALaterConnectionToTheSamePeerResumesItsSession) {
  testing::TempDir dir;
  const fs::path trust = dir.path() / "trust.pem";
  fs::copy_file(testing::TestCa::shared().trust_file(), trust);
  const testing::ScopedEnv trusting("SSL_CERT_FILE", trust.string());
  GreetingServer first;
  GreetingServer second;

  EXPECT_EQ(greeting_from(first.port()), 'f');
  EXPECT_EQ(greeting_from(first.port()), 'r') << "the session of the first connection";
  EXPECT_EQ(greeting_from(first.port()), 'r') << "the session the resumed connection brought";
  EXPECT_EQ(greeting_from(second.port()), 'f') << "another peer resumes nothing of the first";

  {
    std::ofstream append(trust, std::ios::app);
    append << "\n";
  }
  EXPECT_EQ(greeting_from(first.port()), 'f') << "a changed trust store verifies the peer afresh";
}

}  // namespace
}  // namespace velmora

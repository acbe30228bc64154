#include "support/reset_peer.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

#include <vector>

namespace velmora::testing {

namespace asio = boost::asio;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;

ResetPeer::ResetPeer() : ResetPeer(Options{}) {}

ResetPeer::ResetPeer(Options options)
    : options_(std::move(options)),
      acceptor_(context_, {asio::ip::make_address("127.0.0.1"), 0}),
      reset_done_(reset_.get_future().share()) {
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] { serve(); });
}

ResetPeer::~ResetPeer() {
  stopping_ = true;
  // Wakes the blocking accept with a connection of our own.
  boost::system::error_code ignored;
  tcp::socket waker(context_);
  waker.connect({asio::ip::make_address("127.0.0.1"), port_}, ignored);
  thread_.join();
}

std::string ResetPeer::base() const { return "ws://127.0.0.1:" + std::to_string(port_); }

bool ResetPeer::wait_reset(std::chrono::milliseconds timeout) {
  return reset_done_.wait_for(timeout) == std::future_status::ready;
}

void ResetPeer::serve() {
  std::vector<std::unique_ptr<ws::stream<tcp::socket>>> held;
  bool first = true;
  while (!stopping_) {
    boost::system::error_code error;
    tcp::socket socket = acceptor_.accept(error);
    if (error || stopping_) break;
    auto stream = std::make_unique<ws::stream<tcp::socket>>(std::move(socket));
    stream->accept(error);
    if (error) continue;
    if (!first) {
      held.push_back(std::move(stream));
      continue;
    }
    first = false;
    // The frames by hand (a server's are not masked), so that they leave in one write.
    const std::string message(10, 'm');
    std::string frames;
    for (int n = 0; n < options_.messages; ++n) {
      frames += options_.binary ? '\x82' : '\x81';
      frames += static_cast<char>(message.size());
      frames += message;
    }
    frames += '\x89';
    frames += static_cast<char>(options_.ping_payload.size());
    frames += options_.ping_payload;
    auto& raw = stream->next_layer();
    asio::write(raw, asio::buffer(frames), error);
    // A zero linger time makes the close a reset: the client's next write fails at once.
    raw.set_option(asio::socket_base::linger(true, 0), error);
    raw.close(error);
    reset_.set_value();
  }
}

}  // namespace velmora::testing

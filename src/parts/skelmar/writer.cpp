#include "parts/skelmar/writer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <utility>

#include "parts/skelmar/link_reader.hpp"
#include "parts/skelmar/log_target.hpp"
#include "platform/async/timer.hpp"
#include "platform/log/logger.hpp"

namespace velmora::parts::skelmar {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

constexpr double MIB = 1024.0 * 1024.0;

// The close frame as the record shows it: its code and reason, or None for a frame without payload.
std::string describe_close(const websocket::Event& event) {
  if (!event.close_code) return "None";
  return fmt::format("Some(CloseFrame {{ code: {}, reason: \"{}\" }})", *event.close_code, event.data);
}

asio::awaitable<void> write_queued(websocket::Connection& producer, ProducerQueueReceiver& queue) {
  for (;;) {
    auto message = co_await queue.receive();
    if (!message) {
      log_target.debug("Skelmar tunnel: all writer senders dropped");
      co_return;
    }
    const std::size_t length = message->text.size();
    if (length > LARGE_MESSAGE_THRESHOLD) {
      log_target.info("Skelmar tunnel: writing large message to producer sink ({} bytes, {:.1f}MB)", length,
                      static_cast<double>(length) / MIB);
    }
    // The frame's share of the budget goes back only when the write is over (with `message`, at the end of
    // this pass): until then the link still holds its bytes.
    auto sent = co_await producer.send_text(std::move(message->text));
    if (!sent) {
      log_target.error("Skelmar tunnel: producer sink write failed: {}", sent.error());
      co_return;
    }
  }
}

// The producer end's share of the link's reading: its messages are the broker's receipts, which are logged, and
// any end of the link, a Pong that cannot be sent among them, ends the writer.
struct ProducerReader {
  asio::awaitable<bool> text(std::string receipt) {
    log_target.debug("Skelmar tunnel: producer ack receipt: {}", cut_at_character(receipt, RECEIPT_LOG_LIMIT));
    co_return true;
  }
  void closed(const websocket::Event& close) {
    log_target.warn("Skelmar tunnel: producer received Close frame: {}", describe_close(close));
  }
  void ended() { log_target.debug("Skelmar tunnel: producer stream ended"); }
  void failed(const websocket::Event& error) {
    log_target.error("Skelmar tunnel: producer read error: {}", error.data);
  }
  bool pong_failed() {
    log_target.error("Skelmar tunnel: Pong send failed");
    return false;
  }
};

asio::awaitable<void> read_producer(websocket::Connection& producer, UnansweredPings& pings) {
  ProducerReader reader;
  co_await read_link(producer, pings, reader);
}

}  // namespace

asio::awaitable<void> ping_link(websocket::Connection& link, std::string_view name, std::string_view then,
                                std::chrono::milliseconds interval, UnansweredPings& pings) {
  for (;;) {
    co_await async::pause(interval);
    if (pings.unanswered()) {
      if (link.last_received() < pings.first_unanswered()) {
        log_target.warn("Skelmar tunnel: {} link silent for two pings, {}", name, then);
        co_return;
      }
      pings.heard();
    }
    // Counted before it goes out: an answer that comes back at once finds it counted.
    pings.sent(UnansweredPings::Clock::now());
    std::string empty;
    const auto sent = co_await link.ping(std::move(empty));
    if (!sent) {
      log_target.error("Skelmar tunnel: {} ping send failed", name);
      co_return;
    }
  }
}

std::string_view cut_at_character(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  // Step back over continuation bytes (10xxxxxx) to the start of the character the limit falls in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) --cut;
  return text.substr(0, cut);
}

asio::awaitable<void> run_producer_writer(std::shared_ptr<websocket::Connection> producer,
                                          ProducerQueueReceiver queue, async::WatchSender<bool> exit_signal,
                                          std::chrono::milliseconds ping_interval) {
  // Each source has a loop of its own, so no event is taken from one and then lost to another; the first
  // loop to end ends the others.
  UnansweredPings pings;
  co_await (ping_link(*producer, "producer", "dropping it", ping_interval, pings) || write_queued(*producer, queue) ||
            read_producer(*producer, pings));
  log_target.debug("Skelmar tunnel: writer task exiting");
  if (exit_signal.receiver_count() > 0) exit_signal.send(true);
  producer->drop();
}

}  // namespace velmora::parts::skelmar

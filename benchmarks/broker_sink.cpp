/*
 * Runs a WebSocket server over TLS on loopback, with every connection served by coroutines on one
 * io_context that the sink's own thread runs. Each accepted socket gets a TLS handshake, then its
 * HTTP upgrade request is read by hand so the target can pick its role: the producer prefix leads
 * to a raw frame reader, any other target becomes the consumer link. State read by caller threads
 * (counts, wanted_answers, keep_next, kept) is guarded by `mutex`, and changes wake waiters
 * through `changed`. `consumer` and the Link fields are touched only on the sink's thread, so
 * push() posts its work there and blocks until it has run.
 */
#include "broker_sink.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "support/test_ca.hpp"
#include "websocket_frames.hpp"

namespace velmora::benchmarks {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using namespace frames;

// Matched with starts_with, so any target beginning with this prefix is a producer link.
constexpr std::string_view PRODUCER_PATH = "/skelmar-upstream";
// The end of a producer frame kept to find its context: the tunnel's request ids are short.
constexpr std::size_t KEPT_TAIL = 512;
constexpr std::string_view CONTEXT_MEMBER = ",\"context\":\"";
constexpr std::string_view FRAME_END = "\"}";

using Stream = ws::stream<TlsStream>;

// One accepted link; used on the sink's thread only.
struct Link {
  // outbox holds frames waiting for drain(); writing is true while a drain() coroutine runs, so
  // push() never starts a second writer; open is cleared when the read loop ends, which stops
  // drain() before its next write.
  explicit Link(Stream s) : stream(std::move(s)) {}
  Stream stream;
  std::deque<std::string> outbox;
  bool writing = false;
  bool open = true;
};

// The context of a producer frame from its last bytes ({"payload":"...","context":"..."}), as written there.
std::optional<std::string_view> context_of(std::string_view tail) {
  // Example: for a tail ending `..."context":"b7"}`, `at` is the position of the 12-byte member,
  // `start` is at + 12, and the length is tail.size() - 2 - start, giving "b7". No unescaping is
  // done.
  if (!tail.ends_with(FRAME_END)) return std::nullopt;
  const auto at = tail.rfind(CONTEXT_MEMBER);
  if (at == std::string_view::npos) return std::nullopt;
  const auto start = at + CONTEXT_MEMBER.size();
  return tail.substr(start, tail.size() - FRAME_END.size() - start);
}

}  // namespace

struct BrokerSink::Impl {
  asio::io_context io{1};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable changed;
  SinkCounts counts;
  // Starts at 0, so until wait_answers() sets it, every answer wakes the waiters.
  std::size_t wanted_answers = 0;  // a waiter wakes only once this many have come
  bool keep_next = false;
  std::optional<std::string> kept;

  std::shared_ptr<Link> consumer;  // the sink's thread only

  // The change is made under the lock and the notify after it is released; acks pass wake=false
  // because no wait predicate reads them.
  void update(const std::function<void(SinkCounts&)>& change, bool wake) {
    {
      std::lock_guard lock(mutex);
      change(counts);
    }
    if (wake) changed.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(as_result);
      // An accept error ends the loop for good: no further links are accepted after it.
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      // Each link runs as its own coroutine on the same single-threaded io_context.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    Stream stream(TlsStream(beast::tcp_stream(std::move(socket)), tls));
    auto [handshake_ec] = co_await stream.next_layer().async_handshake(asio::ssl::stream_base::server, as_result);
    if (handshake_ec) co_return;
    beast::flat_buffer buffer;
    ws::request_type request;
    auto [read_ec, read] = co_await bhttp::async_read(stream.next_layer(), buffer, request, as_result);
    (void)read;
    if (read_ec) co_return;
    stream.read_message_max(0);  // no limit: the tunnel's own limit is what counts
    // Each pushed frame then goes out as a single WebSocket frame.
    stream.auto_fragment(false);
    auto [accept_ec] = co_await stream.async_accept(request, as_result);
    if (accept_ec) co_return;
    // Shared because drain() coroutines keep the consumer link alive beyond run_consumer().
    auto link = std::make_shared<Link>(std::move(stream));
    if (std::string_view(request.target()).starts_with(PRODUCER_PATH)) {
      co_await run_producer(*link);
    } else {
      co_await run_consumer(link);
    }
  }

  // Acknowledgements come in here; request frames go out through push().
  asio::awaitable<void> run_consumer(std::shared_ptr<Link> link) {
    // A newer consumer link replaces the older; the check below keeps an ending older link from
    // clearing the newer one.
    consumer = link;
    update([](SinkCounts& c) { c.consumer_open = true; }, true);
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, size] = co_await link->stream.async_read(buffer, as_result);
      (void)size;
      if (ec) break;
      if (link->stream.got_text()) update([](SinkCounts& c) { ++c.acks; }, false);
      buffer.consume(buffer.size());
    }
    link->open = false;
    if (consumer == link) {
      consumer.reset();
      update([](SinkCounts& c) { c.consumer_open = false; }, true);
    }
  }

  asio::awaitable<void> drain(std::shared_ptr<Link> link) {
    link->writing = true;
    // On a write error the unsent frames stay in the outbox; writing drops back to false so the
    // next push() spawns a fresh drain.
    while (!link->outbox.empty() && link->open) {
      std::string frame = std::move(link->outbox.front());
      link->outbox.pop_front();
      link->stream.text(true);
      auto [ec, written] = co_await link->stream.async_write(asio::buffer(frame), as_result);
      (void)written;
      if (ec) break;
    }
    link->writing = false;
  }

  // Reads the producer link's frames straight from the TLS stream, below Beast's WebSocket layer, which would
  // unmask every byte and check the text for UTF-8: the sink only counts the bytes and unmasks the few at the
  // end that hold the context for the receipt. A Ping gets its Pong; a Close, or anything unreadable, ends it.
  asio::awaitable<void> run_producer(Link& link) {
    update([](SinkCounts& c) { c.producer_open = true; }, true);
    auto& tls_stream = link.stream.next_layer();
    FrameReader reader(tls_stream);
    std::string tail;
    std::string whole;
    std::uint64_t message_bytes = 0;
    bool keeping = false;
    std::uint64_t receipts = 0;
    std::chrono::steady_clock::time_point started;
    for (;;) {
      auto header = co_await reader.header();
      if (!header) break;
      // Opcodes from Close upward are WebSocket control frames.
      if (header->opcode >= CLOSE_OPCODE) {
        // Control frames are short and whole.
        std::string payload;
        if (!co_await reader.payload(*header, [&](std::string_view piece, std::uint64_t offset) {
              payload += unmasked(piece, offset, header->key);
            })) {
          break;
        }
        if (header->opcode == CLOSE_OPCODE) break;
        // The Pong carries the Ping's payload back.
        if (header->opcode == PING_OPCODE && !co_await write_frame(tls_stream, PONG_OPCODE, payload)) break;
        continue;
      }
      // message_bytes of 0 marks the first frame of a message: the start time is taken here, and
      // keep_next is consumed here, so a keep request made mid-message applies to the next one.
      if (message_bytes == 0) {
        started = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex);
        keeping = std::exchange(keep_next, false);
      }
      // Example: a 17,000,000-byte frame keeps bytes from 16,999,488 on; a 300-byte frame keeps
      // them all.
      const std::uint64_t tail_from = header->length > KEPT_TAIL ? header->length - KEPT_TAIL : 0;
      const bool read = co_await reader.payload(*header, [&](std::string_view piece, std::uint64_t offset) {
        if (keeping) whole += unmasked(piece, offset, header->key);
        const std::uint64_t end = offset + piece.size();
        if (end <= tail_from) return;
        const std::uint64_t from = std::max(offset, tail_from);
        // Unmasked with `from` as the offset so the mask key lines up with the bytes skipped at
        // the start of the piece.
        tail += unmasked(piece.substr(static_cast<std::size_t>(from - offset)), from, header->key);
      });
      if (!read) break;
      // The tail runs across continuation frames, so it is trimmed to the last KEPT_TAIL bytes
      // after each one.
      if (tail.size() > KEPT_TAIL) tail.erase(0, tail.size() - KEPT_TAIL);
      message_bytes += header->length;
      if (!header->fin) continue;

      // messageId counts the messages of this producer link, starting at 1.
      std::string receipt = R"({"result":"ok","messageId":")" + std::to_string(++receipts) + '"';
      if (const auto context = context_of(tail)) {
        receipt += R"(,"context":")";
        receipt += *context;
        receipt += '"';
      }
      receipt += '}';
      bool wake = false;
      {
        std::lock_guard lock(mutex);
        ++counts.answers;
        counts.answer_bytes += message_bytes;
        counts.answer_started = started;
        counts.answer_ended = std::chrono::steady_clock::now();
        if (keeping) kept = std::exchange(whole, std::string());
        // Also wakes when a kept frame has been stored, so it is there when the waiter looks.
        wake = keeping || counts.answers >= wanted_answers;
      }
      if (wake) changed.notify_all();
      message_bytes = 0;
      tail.clear();
      if (!co_await write_frame(tls_stream, TEXT_OPCODE, receipt)) break;
    }
    update([](SinkCounts& c) { c.producer_open = false; }, true);
  }
};

BrokerSink::BrokerSink() : impl_(std::make_unique<Impl>()) {
  const auto& certificate = testing::TestCa::shared().loopback();
  impl_->tls.use_certificate_chain_file(certificate.certificate.string());
  impl_->tls.use_private_key_file(certificate.key.string(), asio::ssl::context::pem);
  // Port 0 lets the system pick a free port; base() reads it back from the acceptor.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The thread starts only after the acceptor and the accept loop are in place.
  impl_->thread = std::thread([this] { impl_->io.run(); });
  // Apart from the tunnel's thread in a profile.
  pthread_setname_np(impl_->thread.native_handle(), "broker sink");
}

BrokerSink::~BrokerSink() {
  // stop() abandons the pending coroutines; join() waits for run() to return.
  impl_->io.stop();
  impl_->thread.join();
}

std::string BrokerSink::base() const {
  return "wss://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

bool BrokerSink::push(std::vector<std::string> frames) {
  std::promise<bool> queued;
  auto result = queued.get_future();
  // The handler refers to the promise on this stack frame, which stays alive because get() below
  // waits for set_value.
  asio::post(impl_->io, [this, &queued, frames = std::move(frames)]() mutable {
    auto link = impl_->consumer;
    if (!link) {
      queued.set_value(false);
      return;
    }
    for (auto& frame : frames) link->outbox.push_back(std::move(frame));
    // If a drain is already running, its loop picks up the appended frames.
    if (!link->writing) asio::co_spawn(impl_->io, impl_->drain(link), asio::detached);
    queued.set_value(true);
  });
  return result.get();
}

void BrokerSink::keep_next_answer() {
  std::lock_guard lock(impl_->mutex);
  impl_->keep_next = true;
  // Dropped so that a frame kept earlier is not taken for the next one.
  impl_->kept.reset();
}

std::optional<std::string> BrokerSink::kept_answer() {
  std::lock_guard lock(impl_->mutex);
  // Hands the frame over once; a second call returns no value.
  return std::exchange(impl_->kept, std::nullopt);
}

SinkCounts BrokerSink::counts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->counts;
}

bool BrokerSink::wait_connected(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout,
                                 [&] { return impl_->counts.consumer_open && impl_->counts.producer_open; });
}

bool BrokerSink::wait_answers(std::size_t answers, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // Set under the lock before waiting so the producer loop wakes only at this count; it stays set
  // after the wait returns.
  impl_->wanted_answers = answers;
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->counts.answers >= answers; });
}

}  // namespace velmora::benchmarks

#include "platform/http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "platform/async/as_result.hpp"
#include "platform/async/contained.hpp"
#include "platform/async/signal.hpp"
#include "platform/async/task.hpp"
#include "platform/async/timer.hpp"
#include "platform/http/server_connection.hpp"

namespace velmora::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using async::as_result;
// Named one by one: a using-directive would bring the protocol sources' own helpers into this namespace too,
// where a batched build meets them beside the client's.
using server_detail::serve_http1;
using server_detail::serve_http2;
using server_detail::Shared;
using server_detail::Socket;
using server_detail::Watchdog;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Wait after accepting failed for want of resources (file descriptors, memory) before the next accept.
constexpr std::chrono::seconds ACCEPT_RETRY_PAUSE{1};
constexpr std::string_view ACCEPT_TASK = "http server accept";
constexpr std::size_t SNIFF_READ_CHUNK_BYTES = 4096;

// Connections open at once; the accept loop waits on `freed` while they are at the limit.
struct Slots {
  explicit Slots(const asio::any_io_executor& executor) : freed(executor) {}
  std::atomic<std::size_t> open{0};
  async::Signal freed;
};

// One taken slot, given back when the connection's task ends (or is dropped before it ran).
class SlotHold {
 public:
  explicit SlotHold(std::shared_ptr<Slots> slots) : slots_(std::move(slots)) { ++slots_->open; }
  SlotHold(SlotHold&&) noexcept = default;
  SlotHold& operator=(SlotHold&&) = delete;
  ~SlotHold() {
    if (!slots_) return;
    --slots_->open;
    slots_->freed.notify();
  }

 private:
  std::shared_ptr<Slots> slots_;
};

// Failures of accept() that concern one client, or last only a moment: the listener itself is fine.
enum class AcceptFailure { client, resources, fatal };

AcceptFailure classify(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return AcceptFailure::fatal;
  switch (ec.value()) {
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
      return AcceptFailure::client;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::resources;
    default:
      return AcceptFailure::fatal;
  }
}

// Reads until the bytes either are the HTTP/2 preface or cannot become it.
asio::awaitable<void> serve_protocol(Socket& socket, Watchdog& watchdog, std::shared_ptr<const Shared> shared) {
  std::string received;
  std::array<char, SNIFF_READ_CHUNK_BYTES> chunk{};
  while (received.size() < HTTP2_PREFACE.size() && HTTP2_PREFACE.starts_with(received)) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), as_result);
    if (ec) co_return;
    received.append(chunk.data(), n);
  }
  // g++ 12 coroutine rule: see src/platform/README.md (here and below).
  if (received.starts_with(HTTP2_PREFACE)) {
    auto serving = serve_http2(socket, watchdog, std::move(shared), std::move(received));
    co_await std::move(serving);
  } else {
    auto serving = serve_http1(socket, watchdog, *shared, std::move(received));
    co_await std::move(serving);
  }
}

asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Shared> shared, SlotHold /*slot*/) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  Watchdog watchdog(socket);
  watchdog.expire_after(shared->limits.request_read);
  auto serving = serve_protocol(socket, watchdog, shared);
  co_await (std::move(serving) || watchdog.run());
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

namespace server_detail {

asio::awaitable<void> Watchdog::run() {
  for (;;) {
    // Ends early when the deadline moves earlier (operation_aborted) or when the connection ends (cancellation).
    co_await timer_.async_wait(as_result);
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (deadline_ <= Clock::now()) {
      boost::system::error_code ignored;
      socket_.close(ignored);
      co_return;
    }
    if (timer_.expiry() != deadline_) timer_.expires_at(deadline_);
  }
}

asio::awaitable<ServerResponse> answer(const Shared& shared, ServerRequest request) {
  try {
    auto pending = shared.handler(std::move(request));
    co_return co_await std::move(pending);
  } catch (...) {
    ServerResponse failed;
    failed.status = 500;
    co_return failed;
  }
}

std::string_view http_date() {
  thread_local std::time_t made_for = -1;
  thread_local std::array<char, 64> text{};
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != made_for) {
    std::tm parts{};
    gmtime_r(&now, &parts);
    length = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    made_for = now;
  }
  return {text.data(), length};
}

}  // namespace server_detail

struct Server::Impl {
  Impl(const asio::any_io_executor& executor, ServerLimits l)
      : acceptor(executor), limits(l), slots(std::make_shared<Slots>(executor)),
        http2_streams(std::make_shared<std::atomic<std::size_t>>(0)) {}
  tcp::acceptor acceptor;
  ServerLimits limits;
  std::shared_ptr<Slots> slots;
  std::shared_ptr<std::atomic<std::size_t>> http2_streams;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

asio::awaitable<Result<Server, std::string>> Server::bind(std::string address, std::uint16_t port,
                                                          ServerLimits limits) {
  const auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) co_return unexpected(ec.message());
  auto impl = std::make_unique<Impl>(executor, limits);
  const tcp::endpoint endpoint(ip, port);
  auto& acceptor = impl->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted agent bind while connections of the previous one linger in TIME_WAIT; a port that
  // another process listens on still cannot be bound.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return unexpected(ec.message());
  co_return Server(std::move(impl));
}

std::uint16_t Server::port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

std::size_t Server::http2_streams_held() const { return impl_->http2_streams->load(std::memory_order_relaxed); }

asio::awaitable<std::string> Server::serve(ServerHandler handler) {
  const auto shared = std::make_shared<const Shared>(Shared{std::move(handler), impl_->limits, impl_->http2_streams});
  const auto executor = co_await asio::this_coro::executor;
  const auto slots = impl_->slots;
  // One accepted connection handed to its own task; the accept error that ends the server, if any.
  auto accept_one = [&]() -> asio::awaitable<std::optional<std::string>> {
    while (slots->open.load() >= impl_->limits.max_connections) co_await slots->freed.wait();
    Socket socket(asio::make_strand(executor));
    auto [ec] = co_await impl_->acceptor.async_accept(socket, as_result);
    if (ec) {
      switch (classify(ec)) {
        case AcceptFailure::client:
          co_return std::nullopt;
        case AcceptFailure::resources:
          co_await async::pause(ACCEPT_RETRY_PAUSE);
          co_return std::nullopt;
        case AcceptFailure::fatal:
          co_return ec.message();
      }
    }
    const auto strand = socket.get_executor();
    asio::co_spawn(strand, serve_connection(std::move(socket), shared, SlotHold(slots)),
                   [](const std::exception_ptr& error) {
                     if (error) async::report_escaped_exception("http server connection", error);
                   });
    co_return std::nullopt;
  };
  for (;;) {
    const auto accepted = co_await async::contained(ACCEPT_TASK, accept_one());
    if (!accepted) {
      // Whatever failed (memory, most likely) is given the time to pass that a lack of descriptors is given.
      co_await async::pause(ACCEPT_RETRY_PAUSE);
    } else if (*accepted) {
      co_return std::move(**accepted);
    }
  }
}

}  // namespace velmora::http

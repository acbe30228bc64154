#include "platform/docker/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "platform/async/queue.hpp"
#include "platform/async/run_on.hpp"
#include "platform/async/task.hpp"
#include "platform/async/timer.hpp"
#include "platform/docker/exchange.hpp"
#include "platform/json/nesting.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/logger.hpp"
#include "platform/log/targets.hpp"

namespace velmora::docker {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr logging::Target log_target{logging::DOCKER_CLIENT_TARGET};
// Items the log reader may hold before it stops reading, so that the Engine holds the rest.
constexpr std::size_t log_channel_capacity = 256;
// A followed log that has handed over all it read waits for the next of these ticks before it reads again. The
// Engine sends each line on its own, so every line of every busy log would otherwise be a wake-up of its own;
// the ticks are the same for every log, so the lines of all of them that came meanwhile are read at one. A line
// waits at most one tick, a fifth of the second that log streaming holds a batch for.
constexpr std::chrono::milliseconds log_read_tick{200};
constexpr std::size_t frame_head_size = 8;

bool is_success(unsigned status) { return (status >= 200 && status <= 299) || status == 304; }

std::string encode(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

Error decode_error(std::string message) { return {Error::Kind::decode, 0, std::move(message)}; }

Result<json, Error> parse_json(const std::string& text) {
  if (!velmora::json::nesting_within(text)) {
    return unexpected(decode_error(fmt::format("Cannot read the Docker Engine's answer as JSON: nested deeper than {} levels",
                                               velmora::json::MAX_NESTING)));
  }
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return unexpected(decode_error(fmt::format("Cannot read the Docker Engine's answer as JSON: {}", e.what())));
  }
}

std::string path_segment(std::string_view name) { return encode(name); }

// The "error" member of an item of a progress stream, as text.
std::string stream_error_text(const json& error) {
  if (error.is_string()) return error.get<std::string>();
  auto text = velmora::json::to_text(error);
  return text ? std::move(*text) : std::move(text).error();
}

}  // namespace

std::string Error::text() const {
  switch (kind) {
    case Kind::status:
      return fmt::format("Docker responded with status code {}: {}", status, message);
    default:
      return message;
  }
}

std::string Error::debug() const {
  switch (kind) {
    case Kind::connection: return fmt::format("DockerConnectionError {{ message: {:?} }}", message);
    case Kind::timeout: return "RequestTimeoutError";
    case Kind::status:
      return fmt::format("DockerResponseServerError {{ status_code: {}, message: {:?} }}", status, message);
    case Kind::decode: return fmt::format("JsonDataError {{ message: {:?} }}", message);
    case Kind::stream: return fmt::format("DockerStreamError {{ error: {:?} }}", message);
    case Kind::endpoint: return fmt::format("UnsupportedURISchemeError {{ message: {:?} }}", message);
  }
  return message;
}

std::string request_target(std::string_view path, const Query& query) {
  std::string target(path);
  char separator = '?';
  for (const auto& [name, value] : query) {
    target += separator;
    target += encode(name);
    target += '=';
    target += encode(value);
    separator = '&';
  }
  return target;
}

Client::Client(Endpoint endpoint, std::chrono::steady_clock::duration answer_limit)
    : endpoint_(std::move(endpoint)), answer_limit_(answer_limit) {}

Result<Client, Error> Client::from_local_defaults() {
  auto endpoint = endpoint_from_environment();
  if (!endpoint) return unexpected(Error{Error::Kind::endpoint, 0, std::move(endpoint).error()});
  return Client(std::move(*endpoint));
}

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// The exchange's stream runs its time limit on its executor; every operation on it is started from the same
// strand, so that the limit's close never races a read or write on another worker thread.
asio::awaitable<Result<json, Error>> request_on(Strand strand, Endpoint endpoint, detail::Request request,
                                                std::chrono::steady_clock::duration answer_limit) {
  auto exchange = co_await detail::Exchange::start(strand, endpoint, std::move(request), answer_limit);
  if (!exchange) co_return unexpected(std::move(exchange).error());
  auto text = co_await (*exchange)->read_all();
  if (!text) co_return unexpected(std::move(text).error());
  const unsigned status = (*exchange)->status();
  log_target.debug("answer {} with {} bytes", status, text->size());
  if (!is_success(status)) co_return unexpected(detail::status_error(status, *text));
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) co_return json();
  co_return parse_json(*text);
}

asio::awaitable<Result<std::vector<json>, Error>> request_progress_on(Strand strand, Endpoint endpoint,
                                                                      detail::Request request,
                                                                      std::chrono::steady_clock::duration answer_limit) {
  auto exchange = co_await detail::Exchange::start(strand, endpoint, std::move(request), answer_limit);
  if (!exchange) co_return unexpected(std::move(exchange).error());
  auto& answer = **exchange;
  if (!is_success(answer.status())) {
    auto text = co_await answer.read_all();
    if (!text) co_return unexpected(std::move(text).error());
    co_return unexpected(detail::status_error(answer.status(), *text));
  }
  std::vector<json> items;
  detail::JsonObjectSplitter splitter;
  for (;;) {
    auto piece = co_await answer.next_piece();
    if (!piece) co_return unexpected(std::move(piece).error());
    if (!*piece) break;
    splitter.feed(**piece);
    while (auto object = splitter.next()) {
      auto item = parse_json(*object);
      if (!item) co_return unexpected(std::move(item).error());
      if (item->is_object() && item->contains("error")) {
        const auto& error = (*item)["error"];
        co_return unexpected(Error{Error::Kind::stream, 0, stream_error_text(error)});
      }
      items.push_back(std::move(*item));
    }
  }
  if (splitter.has_partial()) co_return unexpected(decode_error("The progress stream ended inside an item"));
  co_return items;
}

}  // namespace

asio::awaitable<Result<json, Error>> Client::request(std::string method, std::string path, Query query,
                                                     std::optional<std::string> body, Headers headers) const {
  // g++ 12 coroutine rule: see src/platform/README.md
  detail::Request request{std::move(method), request_target(path, query), std::move(headers), std::move(body)};
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto work = request_on(strand, endpoint_, std::move(request), answer_limit_);
  co_return co_await async::run_on(strand, std::move(work));
}

asio::awaitable<Result<std::vector<json>, Error>> Client::request_progress(std::string method, std::string path,
                                                                           Query query, Headers headers) const {
  detail::Request request{std::move(method), request_target(path, query), std::move(headers), std::nullopt};
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto work = request_progress_on(strand, endpoint_, std::move(request), answer_limit_);
  co_return co_await async::run_on(strand, std::move(work));
}

asio::awaitable<Result<json, Error>> Client::inspect_container(std::string name) const {
  co_return co_await request("GET", fmt::format("/containers/{}/json", path_segment(name)));
}

// ---- followed logs ----

// What the reader hands over: an item, an error, or (neither) the end.
struct Delivery {
  std::optional<LogItem> item;
  std::optional<Error> error;
};

struct LogStream::State {
  State(const asio::any_io_executor& strand_executor, std::unique_ptr<detail::Exchange> e)
      : strand(strand_executor), exchange(std::move(e)), queue(log_channel_capacity) {}
  asio::any_io_executor strand;  // the connection's executor: the reader, and the close
  std::unique_ptr<detail::Exchange> exchange;
  async::BoundedQueue<Delivery> queue;
  bool ended = false;     // touched by the consumer only
  bool released = false;  // touched on the strand only
};

namespace {

// Hands one delivery to the consumer; false when it has gone. A named parameter for the g++ 12 coroutine rule:
// see src/platform/README.md.
asio::awaitable<bool> hand_over(LogStream::State& state, Delivery delivery) {
  co_return co_await state.queue.send(std::move(delivery));
}

asio::awaitable<bool> hand_over_items(LogStream::State& state, std::vector<LogItem>& items) {
  for (auto& item : items) {
    Delivery delivery;
    delivery.item = std::move(item);
    if (!co_await hand_over(state, std::move(delivery))) co_return false;
  }
  items.clear();
  co_return true;
}

std::chrono::steady_clock::time_point next_read_tick() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>((now / log_read_tick + 1) * log_read_tick));
}

asio::awaitable<void> read_log(std::shared_ptr<LogStream::State> state, bool multiplexed) {
  detail::LogDecoder decoder(multiplexed);
  std::vector<LogItem> items;
  for (;;) {
    auto piece = co_await state->exchange->next_piece();
    Delivery last;  // an error, or the end
    if (!piece) {
      last.error = piece.error();
    } else if (!*piece) {
      decoder.finish(items);
    } else if (auto fed = decoder.feed(**piece, items); !fed) {
      last.error = fed.error();
    } else {
      if (!co_await hand_over_items(*state, items)) co_return;
      if (state->exchange->more_is_waiting()) continue;
      // Out of the event loop until the tick: the lines the program writes meanwhile wake nobody.
      state->exchange->stop_watching();
      co_await async::pause_until(next_read_tick());
      // Released meanwhile: no read was under way to break off.
      if (state->released) co_return;
      auto watched = state->exchange->watch_again();
      if (watched) continue;
      last.error = watched.error();
    }
    if (co_await hand_over_items(*state, items)) co_await hand_over(*state, std::move(last));
    co_return;
  }
}

}  // namespace

LogStream::LogStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
LogStream::LogStream(LogStream&&) noexcept = default;
LogStream& LogStream::operator=(LogStream&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

LogStream::~LogStream() { release(); }

void LogStream::release() noexcept {
  if (!state_) return;
  state_->queue.close();
  // The connection belongs to the reader's strand; breaking off its read there ends the reader.
  asio::post(state_->strand, [state = state_] {
    state->released = true;
    state->exchange->cancel();
  });
  state_.reset();
}

asio::awaitable<Result<std::optional<LogItem>, Error>> LogStream::next() {
  for (;;) {
    auto event = co_await next_for(std::chrono::hours(1));
    if (!event) co_return unexpected(std::move(event).error());
    if (event->status == LogEvent::Status::item) co_return std::optional<LogItem>(std::move(event->item));
    if (event->status == LogEvent::Status::ended) co_return std::optional<LogItem>{};
  }
}

asio::awaitable<Result<LogEvent, Error>> LogStream::next_for(std::chrono::steady_clock::duration wait) {
  if (state_->ended) co_return LogEvent{LogEvent::Status::ended, {}};
  auto received = co_await state_->queue.receive_for(wait);
  using Status = async::Received<Delivery>::Status;
  if (received.status == Status::timed_out) co_return LogEvent{LogEvent::Status::timed_out, {}};
  if (received.status == Status::ended) {
    state_->ended = true;
    co_return LogEvent{LogEvent::Status::ended, {}};
  }
  auto& delivery = *received.item;
  if (delivery.error) {
    state_->ended = true;
    co_return unexpected(std::move(*delivery.error));
  }
  if (!delivery.item) {
    state_->ended = true;
    co_return LogEvent{LogEvent::Status::ended, {}};
  }
  co_return LogEvent{LogEvent::Status::item, std::move(*delivery.item)};
}

namespace {

asio::awaitable<Result<LogStream, Error>> logs_on(Strand strand, Endpoint endpoint, detail::Request request,
                                                  std::chrono::steady_clock::duration answer_limit, bool multiplexed) {
  auto exchange = co_await detail::Exchange::start(strand, endpoint, std::move(request), answer_limit);
  if (!exchange) co_return unexpected(std::move(exchange).error());
  if (!is_success((*exchange)->status())) {
    auto text = co_await (*exchange)->read_all();
    if (!text) co_return unexpected(std::move(text).error());
    co_return unexpected(detail::status_error((*exchange)->status(), *text));
  }
  auto state = std::make_shared<LogStream::State>(strand, std::move(*exchange));
  asio::co_spawn(strand, read_log(state, multiplexed), [state](const std::exception_ptr& error) {
    if (!error) return;
    async::report_escaped_exception("docker log reader", error);
    // Whoever waits for the next item learns that none will come.
    Delivery failure;
    failure.error = Error{Error::Kind::stream, 0, async::describe(error)};
    state->queue.close_with(std::move(failure));
  });
  co_return LogStream(std::move(state));
}

}  // namespace

asio::awaitable<Result<LogStream, Error>> Client::logs(std::string name, Query query, bool multiplexed) const {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  detail::Request request{"GET", request_target(fmt::format("/containers/{}/logs", path_segment(name)), query), {}, {}};
  auto work = logs_on(strand, endpoint_, std::move(request), answer_limit_, multiplexed);
  co_return co_await async::run_on(strand, std::move(work));
}

// ---- stream decoding ----

namespace detail {

void JsonObjectSplitter::feed(std::string_view bytes) {
  pending_.append(bytes);
  for (; scanned_ < pending_.size(); ++scanned_) {
    const char c = pending_[scanned_];
    if (!started_) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      started_ = true;
      start_ = scanned_;
      depth_ = 0;
    }
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      --depth_;
    }
    if (depth_ <= 0 && (c == '}' || c == ']')) {
      ready_.push_back(pending_.substr(start_, scanned_ + 1 - start_));
      started_ = false;
    }
  }
  // Drop what has been handed over, keeping a partial object.
  const std::size_t keep_from = started_ ? start_ : pending_.size();
  pending_.erase(0, keep_from);
  scanned_ -= keep_from;
  start_ = 0;
}

std::optional<std::string> JsonObjectSplitter::next() {
  if (ready_.empty()) return std::nullopt;
  std::string out = std::move(ready_.front());
  ready_.erase(ready_.begin());
  return out;
}

bool JsonObjectSplitter::has_partial() const { return started_; }

Result<void, Error> LogDecoder::feed(std::string_view bytes, std::vector<LogItem>& out) {
  pending_.append(bytes);
  if (!multiplexed_) {
    std::size_t line_start = 0;
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n', line_start)) {
      out.push_back({LogItem::Kind::console, pending_.substr(line_start, end + 1 - line_start)});
      line_start = end + 1;
    }
    pending_.erase(0, line_start);
    return {};
  }
  std::size_t at = 0;
  while (pending_.size() - at >= frame_head_size) {
    const auto* head = reinterpret_cast<const unsigned char*>(pending_.data() + at);
    LogItem::Kind kind;
    switch (head[0]) {
      case 0: kind = LogItem::Kind::std_in; break;
      case 1: kind = LogItem::Kind::std_out; break;
      case 2: kind = LogItem::Kind::std_err; break;
      default:
        return unexpected(decode_error(fmt::format("Unknown stream {} in the container log", head[0])));
    }
    const std::size_t length = (std::size_t{head[4]} << 24) | (std::size_t{head[5]} << 16) |
                               (std::size_t{head[6]} << 8) | std::size_t{head[7]};
    if (pending_.size() - at - frame_head_size < length) break;
    out.push_back({kind, pending_.substr(at + frame_head_size, length)});
    at += frame_head_size + length;
  }
  pending_.erase(0, at);
  return {};
}

void LogDecoder::finish(std::vector<LogItem>& out) {
  if (!multiplexed_ && !pending_.empty()) out.push_back({LogItem::Kind::console, std::move(pending_)});
  pending_.clear();
}

}  // namespace detail

}  // namespace velmora::docker

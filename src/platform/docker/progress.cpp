// An image pull's progress: the JSON objects of the answer, read to its end and collected, an "error" item
// ending the reading, and so does a stream that stops showing progress.
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <string>

#include "platform/async/run_on.hpp"
#include "platform/docker/answer.hpp"
#include "platform/docker/client.hpp"
#include "platform/docker/exchange.hpp"
#include "platform/json/writer.hpp"

namespace velmora::docker {

namespace asio = boost::asio;
using detail::decode_error;
using detail::is_success;
using detail::parse_json;
using nlohmann::json;

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// The "error" member of an item of a progress stream, as text.
std::string stream_error_text(const json& error) {
  if (error.is_string()) return error.get<std::string>();
  auto text = velmora::json::to_text(error);
  return text ? std::move(*text) : std::move(text).error();
}

// Tells progress from a stream that only seems to move: an item counts when it changes its layer's status or
// progress from what that layer showed last (items without a layer count as one more layer).
class ProgressTracker {
 public:
  bool moved(const json& item) {
    if (!item.is_object()) return false;
    const auto id = item.find("id");
    std::string layer = id != item.end() && id->is_string() ? id->get<std::string>() : std::string();
    std::string shown;
    for (const char* member : {"status", "progressDetail"}) {
      const auto found = item.find(member);
      if (found == item.end()) continue;
      auto text = velmora::json::to_text(*found);
      shown += text ? *text : std::string();
      shown += '\n';
    }
    const auto last = shown_.find(layer);
    if (last != shown_.end()) {
      if (last->second == shown) return false;
      last->second = std::move(shown);
      return true;
    }
    // An image has a bounded number of layers; a stream that names more is moving on, unremembered.
    if (shown_.size() < MAX_LAYERS) shown_.emplace(std::move(layer), std::move(shown));
    return true;
  }

 private:
  static constexpr std::size_t MAX_LAYERS = 1024;
  std::map<std::string, std::string> shown_;
};

asio::awaitable<Result<std::vector<json>, Error>> request_progress_on(Strand strand, Endpoint endpoint,
                                                                      detail::Request request,
                                                                      std::chrono::steady_clock::duration answer_limit,
                                                                      std::chrono::steady_clock::duration stall_limit) {
  auto exchange = co_await detail::Exchange::start(strand, endpoint, std::move(request), answer_limit);
  if (!exchange) co_return unexpected(std::move(exchange).error());
  auto& answer = **exchange;
  // From the head on, the answer has to keep moving: a failure's text as well as the progress.
  answer.expire_at(std::chrono::steady_clock::now() + stall_limit);
  if (!is_success(answer.status())) {
    auto text = co_await answer.read_all();
    if (!text) co_return unexpected(std::move(text).error());
    co_return unexpected(detail::status_error(answer.status(), *text));
  }
  std::vector<json> items;
  detail::JsonObjectSplitter splitter;
  ProgressTracker progress;
  for (;;) {
    auto piece = co_await answer.next_piece();
    if (!piece) {
      if (piece.error().kind != Error::Kind::timeout) co_return unexpected(std::move(piece).error());
      co_return unexpected(Error{Error::Kind::timeout, 0,
                                 fmt::format("The image pull showed no progress for {} s",
                                             std::chrono::duration_cast<std::chrono::seconds>(stall_limit).count())});
    }
    if (!*piece) break;
    splitter.feed(**piece);
    if (splitter.partial_size() > MAX_PROGRESS_ITEM_BYTES) {
      co_return unexpected(decode_error(fmt::format("An item of the progress stream is longer than {} bytes",
                                                    MAX_PROGRESS_ITEM_BYTES)));
    }
    bool moved = false;
    while (auto object = splitter.next()) {
      auto item = parse_json(*object);
      if (!item) co_return unexpected(std::move(item).error());
      if (item->is_object() && item->contains("error")) {
        const auto& error = (*item)["error"];
        co_return unexpected(Error{Error::Kind::stream, 0, stream_error_text(error)});
      }
      moved = progress.moved(*item) || moved;
      items.push_back(std::move(*item));
    }
    if (moved) answer.expire_at(std::chrono::steady_clock::now() + stall_limit);
  }
  if (splitter.has_partial()) co_return unexpected(decode_error("The progress stream ended inside an item"));
  co_return items;
}

}  // namespace

asio::awaitable<Result<std::vector<json>, Error>> Client::request_progress(std::string method, std::string path,
                                                                           Query query, Headers headers) const {
  detail::Request request{std::move(method), request_target(path, query), std::move(headers), std::nullopt};
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto work = request_progress_on(strand, endpoint_, std::move(request), answer_limit_, pull_stall_limit_);
  co_return co_await async::run_on(strand, std::move(work));
}

}  // namespace velmora::docker

// An image pull's progress: the JSON objects of the answer, read to its end and collected, an "error" item
// ending the reading.
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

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

asio::awaitable<Result<std::vector<json>, Error>> Client::request_progress(std::string method, std::string path,
                                                                           Query query, Headers headers) const {
  detail::Request request{std::move(method), request_target(path, query), std::move(headers), std::nullopt};
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto work = request_progress_on(strand, endpoint_, std::move(request), answer_limit_);
  co_return co_await async::run_on(strand, std::move(work));
}

}  // namespace velmora::docker

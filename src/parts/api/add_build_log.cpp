/*
 * Posts a deployment's build log lines and its status changes to the cloud as JSON. Every public
 * call makes a fresh AgentApi, writes its request body and hands it to post. post turns a body or
 * transport failure into a BuildLogError, and turns any answered request into the status plus, for
 * a refusal, the reply text. An accepted error line is followed by the failed status post. Status
 * posts go through post_status, which takes their path and log lines from a StatusPost.
 */
#include "parts/api/add_build_log.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

#include "platform/json/writer.hpp"
#include "platform/log/logger.hpp"

namespace velmora::parts::api::add_build_log {

namespace {

constexpr logging::Target log_target{"velmora::parts::api::add_build_log"};

AgentApi make(const AgentApiFactory& make_api) { return make_agent_api(make_api); }

// The status, and for a refusal the reply body (empty when it could not be received).
struct Answer {
  unsigned status = 0;
  std::string refusal;
};

// A body that could not be written ends here, before any request is made. A refusal status is
// still a value, not an error; its body is read only then, and a failed read leaves the refusal
// empty.
boost::asio::awaitable<Result<Answer, BuildLogError>> post(AgentApi& api, std::string_view path,
                                                          Result<std::string, std::string> body) {
  if (!body) co_return unexpected(BuildLogError{BuildLogErrorKind::body, std::move(body).error()});
  auto request = api.request("POST", path, std::move(body).value());
  auto exchange = co_await api.client().open(std::move(request));
  if (!exchange) co_return unexpected(BuildLogError{BuildLogErrorKind::send, exchange.error().text()});
  Answer answer{exchange->status(), {}};
  if (!AgentApi::succeeded(answer.status)) {
    auto text = co_await exchange->read_body();
    if (text) answer.refusal = std::move(text).value();
  }
  co_return answer;
}

// One status post: its path, its INFO line, and its ERROR line with the status and the reply body.
struct StatusPost {
  std::string_view path;
  std::string_view informed;
  std::string_view refused;
};
// The refusal lines pad the status to three digits, so 404 stays 404 and 5 prints as 005. They are
// applied through fmt::runtime because they are stored as plain string views.
constexpr StatusPost FAILED_POST{SET_FAILED_PATH, "Informed cloud of build deployment failure.",
                                 "Could not inform cloud of build deployment failure; {:03}, {}."};
constexpr StatusPost COMPLETED_POST{SET_COMPLETED_PATH, "Informed cloud of build deployment completion.",
                                    "Could not inform cloud of build deployment completion; {:03}, {}."};

boost::asio::awaitable<void> post_status(std::string build_id, const StatusPost& report,
                                         const AgentApiFactory& make_api) {
  AgentApi api = make(make_api);
  // g++ 12 coroutine rule: see src/platform/README.md
  const BuildStatusChangeRequest status{std::move(build_id)};
  auto body = status.to_json();
  auto answer = co_await post(api, report.path, std::move(body));
  // The error from post is discarded, so the caller cannot tell a dropped post from a logged one.
  if (!answer) co_return;
  if (AgentApi::succeeded(answer->status)) {
    log_target.info(fmt::runtime(report.informed));
  } else {
    log_target.error(fmt::runtime(report.refused), answer->status, answer->refusal);
  }
}

}  // namespace

Result<std::string, std::string> BuildLogRequest::to_json() const {
  return json::to_text(
      nlohmann::ordered_json{{"buildId", build_id}, {"buildLogType", build_log_type}, {"message", message}});
}

Result<std::string, std::string> BuildStatusChangeRequest::to_json() const {
  return json::to_text(nlohmann::ordered_json{{"buildId", build_id}});
}

boost::asio::awaitable<Result<void, BuildLogError>> add_log_to_build_deployment(std::string build_id, std::string text,
                                                                                 bool is_error,
                                                                                 AgentApiFactory make_api) {
  {
    // This report's client closes before a failed post opens its own.
    AgentApi api = make(make_api);
    // The id is copied, not moved, because the failed status post below still needs it.
    const BuildLogRequest line{build_id, std::string(is_error ? LOG_TYPE_ERROR : LOG_TYPE_INFO),
                               std::string(MESSAGE_PREFIX) + text};
    auto body = line.to_json();
    auto answer = co_await post(api, ADD_LOG_PATH, std::move(body));
    if (!answer) co_return unexpected(std::move(answer).error());
    if (!AgentApi::succeeded(answer->status)) {
      // The cloud learns of a failure only through an accepted error line: no status post here.
      log_target.error("Could not inform cloud of build log message; {:03}, {}: {}", answer->status, answer->refusal,
                       text);
      // A refused line neither fails the call nor marks the build failed, even when it is an error
      // line.
      co_return Result<void, BuildLogError>{};
    }
  }
  log_target.info("Informed cloud of build log message: {}", text);
  // Runs after the line's client is gone; whatever the failed post does, the call still succeeds.
  if (is_error) co_await mark_build_deployment_as_failed(std::move(build_id), std::move(make_api));
  co_return Result<void, BuildLogError>{};
}

boost::asio::awaitable<void> mark_build_deployment_as_failed(std::string build_id, AgentApiFactory make_api) {
  co_await post_status(std::move(build_id), FAILED_POST, make_api);
}

boost::asio::awaitable<void> mark_build_deployment_as_completed(std::string build_id, AgentApiFactory make_api) {
  co_await post_status(std::move(build_id), COMPLETED_POST, make_api);
}

}  // namespace velmora::parts::api::add_build_log

#pragma once
// The build reports of a running deployment: its progress and error lines, and the build's outcome. Each
// report goes out on an AgentApi of its own (configuration read afresh, a new HTTP client), without a
// time-out and without retries.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "parts/api/agent_api.hpp"
#include "platform/result.hpp"

namespace velmora::parts::api::add_build_log {

inline constexpr std::string_view ADD_LOG_PATH = "/agent/authenticated/builds/add-log";
inline constexpr std::string_view SET_FAILED_PATH = "/agent/authenticated/builds/set-status/failed";
inline constexpr std::string_view SET_COMPLETED_PATH = "/agent/authenticated/builds/set-status/completed";
// Tells the agent's lines apart from the other lines of the build in the cloud.
inline constexpr std::string_view MESSAGE_PREFIX = "[Agent] ";
inline constexpr std::string_view LOG_TYPE_ERROR = "error";
inline constexpr std::string_view LOG_TYPE_INFO = "info";

struct BuildLogRequest {
  std::string build_id;
  std::string build_log_type;  // LOG_TYPE_ERROR or LOG_TYPE_INFO
  std::string message;         // MESSAGE_PREFIX and the caller's text
  // Compact, members in declared order; an error when a text is not valid UTF-8.
  Result<std::string, std::string> to_json() const;
};

struct BuildStatusChangeRequest {
  std::string build_id;
  Result<std::string, std::string> to_json() const;
};

enum class BuildLogErrorKind {
  body,  // the request body could not be written
  send,  // the request could not be sent or its answer did not arrive
};

struct BuildLogError {
  BuildLogErrorKind kind;
  std::string message;
  const std::string& text() const { return message; }
};

// Each call makes its AgentApi through `make_api`; empty: the agent's own (see api::make_agent_api).

// Reports one line of the build; for an error line the cloud accepted, then marks the build as failed and
// waits for that. A refusal is logged here and still counts as success: the error value is only for a body
// that could not be written or a request that could not be sent, and then nothing is logged or posted.
boost::asio::awaitable<Result<void, BuildLogError>> add_log_to_build_deployment(std::string build_id, std::string text,
                                                                                 bool is_error,
                                                                                 AgentApiFactory make_api = {});

// The build's outcome. Each logs its own answer; a post that cannot be sent is dropped without a word.
boost::asio::awaitable<void> mark_build_deployment_as_failed(std::string build_id, AgentApiFactory make_api = {});
boost::asio::awaitable<void> mark_build_deployment_as_completed(std::string build_id,
                                                                AgentApiFactory make_api = {});

}  // namespace velmora::parts::api::add_build_log

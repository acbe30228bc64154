/*
 * Wraps a Docker Engine client with the agent's operations on program containers. Remove, stop and
 * start first check, through one read of the Engine's full container list, that a container with
 * the program's name exists, so a missing container ends them as success with no further request.
 * Each of those three clears the shared program-logs flag before it touches the container, and
 * start also stores the time before the start as the program's log position. Pull sends the
 * registry credentials in a base64 JSON header built by registry_auth_header.
 */
#include "parts/deploy/docker_manager.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/deploy/log_target.hpp"
#include "platform/async/timer.hpp"
#include "platform/base64.hpp"
#include "platform/log/logger.hpp"

namespace velmora::parts::deploy {
namespace {

namespace asio = boost::asio;
// Not `json`: that names our own reader and writer in every source of a unity build that follows this one.
using Json = nlohmann::json;

// The wait in remove_container between clearing the log flag and the forced delete; its log line
// spells out the same 8 seconds, so both must change together.
constexpr std::chrono::seconds REMOVAL_PAUSE{8};

// Serializes the text as a quoted JSON string literal with escapes, e.g. a"b becomes "a\"b"; with
// ensure_ascii off, non-ASCII stays UTF-8, and invalid UTF-8 is replaced with U+FFFD instead of
// throwing.
std::string json_string(const std::string& text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The Engine's list of every container, or why it could not be had. An answer that is not a list fails like an
// answer that is not JSON: read as an empty list, it would report every program as not deployed.
asio::awaitable<Result<Json, docker::Error>> list_all(const docker::Client& client) {
  // g++ 12 coroutine rule: see src/platform/README.md
  docker::Query query{{"all", "true"}, {"size", "false"}, {"filters", "{}"}};
  auto listed = co_await client.request("GET", "/containers/json", std::move(query));
  // A failed request passes through unchanged below; only a successful answer of the wrong type
  // becomes a decode error, with a status of 0.
  if (listed && !listed->is_array()) {
    co_return unexpected(docker::Error{docker::Error::Kind::decode, 0,
                                       fmt::format("The Docker Engine's container list is not an array but {}",
                                                   listed->type_name())});
  }
  co_return std::move(listed);
}

// The "Names" array of one entry of that list; nothing for an entry that is not an object with such an array,
// which the readings of the list pass over.
const Json* names_of(const Json& container) {
  if (!container.is_object()) return nullptr;
  const auto names = container.find("Names");
  return names != container.end() && names->is_array() ? &*names : nullptr;
}

asio::awaitable<void> clear(const cc::cc_global::SharedProgramLogsCurrent& flag) { co_await flag.set(false); }

std::string now_in_micros() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

}  // namespace

std::string registry_auth_header(const std::string& username, const std::string& password,
                                 const std::string& server_address) {
  const std::string credentials =
      fmt::format(R"({{"username":{},"password":{},"auth":null,"email":null,"serveraddress":{},)"
                  R"("identitytoken":null,"registrytoken":null}})",
                  json_string(username), json_string(password), json_string(server_address));
  return base64::encode(credentials);
}

Result<DockerManager, docker::Error> DockerManager::from_local_defaults() {
  auto client = docker::Client::from_local_defaults();
  if (!client) return unexpected(std::move(client).error());
  return DockerManager(std::move(*client));
}

asio::awaitable<Result<std::map<std::string, ProgramStatus>, docker::Error>> DockerManager::list_containers() const {
  auto listed = co_await list_all(client_);
  if (!listed) co_return unexpected(std::move(listed).error());
  std::map<std::string, ProgramStatus> programs;
  for (const auto& container : *listed) {
    const auto* names = names_of(container);
    // Entries without a string first name or a string State are skipped instead of failing the
    // whole list.
    if (names == nullptr || names->empty() || !(*names)[0].is_string()) continue;
    const auto state = container.find("State");
    if (state == container.end() || !state->is_string()) continue;
    std::string name = (*names)[0].get<std::string>();
    // Strips every leading '/': "/p1" becomes "p1", and a name made only of slashes, where
    // find_first_not_of gives npos, becomes empty.
    name.erase(0, name.find_first_not_of('/') == std::string::npos ? name.size() : name.find_first_not_of('/'));
    // The map's key is the stripped name, so among duplicates the first entry in list order is
    // kept.
    if (programs.contains(name)) continue;
    std::optional<std::int64_t> created;
    // Created stays empty unless the Engine gives it as an integer, so a missing or fractional
    // value does not drop the container.
    if (const auto c = container.find("Created"); c != container.end() && c->is_number_integer()) {
      created = c->get<std::int64_t>();
    }
    programs.emplace(name, ProgramStatus{name, state->get<std::string>(), created});
  }
  co_return programs;
}

asio::awaitable<Result<bool, docker::Error>> DockerManager::container_exists(const std::string& program_id) const {
  auto listed = co_await list_all(client_);
  if (!listed) co_return unexpected(std::move(listed).error());
  // Matches any of an entry's names exactly against the Engine's slash-prefixed form, whereas
  // list_containers reads only the first name.
  const std::string wanted = "/" + program_id;
  for (const auto& container : *listed) {
    const auto* names = names_of(container);
    if (names == nullptr) continue;
    for (const auto& name : *names) {
      if (name.is_string() && name.get_ref<const std::string&>() == wanted) co_return true;
    }
  }
  co_return false;
}

asio::awaitable<Result<void, docker::Error>> DockerManager::remove_container(
    std::string program_id, cc::cc_global::SharedProgramLogsCurrent program_logs_current) const {
  log_target.info("Attempting to remove container {}.", program_id);
  auto exists = co_await container_exists(program_id);
  if (!exists) co_return unexpected(std::move(exists).error());
  // Nothing to remove: success, and neither the log flag nor the pause is touched.
  if (!*exists) {
    log_target.info("No container with name {} found.", program_id);
    co_return Result<void, docker::Error>{};
  }
  log_target.info("Container with name {} exists, starting removal.", program_id);
  co_await clear(program_logs_current);
  log_target.info("Mandatory sleep of 8 seconds");
  co_await async::pause(REMOVAL_PAUSE);
  // force removes a running container without a separate stop; v false keeps its anonymous
  // volumes.
  docker::Query query{{"v", "false"}, {"force", "true"}, {"link", "false"}};
  auto removed = co_await client_.request("DELETE", fmt::format("/containers/{}", program_id), std::move(query));
  if (removed) {
    log_target.info("Successfully removed container {}.", program_id);
  } else {
    log_target.error("Failed to remove container {}.", program_id);
  }
  // Success even when the delete was refused, as the declaration states; only the list failure
  // above is returned.
  co_return Result<void, docker::Error>{};
}

asio::awaitable<Result<void, docker::Error>> DockerManager::stop_container(
    std::string program_id, cc::cc_global::SharedProgramLogsCurrent program_logs_current) const {
  auto exists = co_await container_exists(program_id);
  if (!exists) co_return unexpected(std::move(exists).error());
  if (!*exists) co_return Result<void, docker::Error>{};
  co_await clear(program_logs_current);
  log_target.info("Container with name {} exists, stopping.", program_id);
  auto stopped = co_await client_.request("POST", fmt::format("/containers/{}/stop", program_id));
  // A refused stop is only logged; the call still reports success.
  if (!stopped) log_target.error("Failed to stop container {}: {}", program_id, stopped.error().text());
  co_return Result<void, docker::Error>{};
}

asio::awaitable<Result<void, docker::Error>> DockerManager::start_container(
    std::string program_id, cc::cc_global::SharedProgramLogsCurrent program_logs_current) const {
  auto exists = co_await container_exists(program_id);
  if (!exists) co_return unexpected(std::move(exists).error());
  if (!*exists) co_return Result<void, docker::Error>{};
  co_await clear(program_logs_current);
  log_target.info("Container with name {} exists, starting.", program_id);
  // The time before the start: the new run's first lines come before the start's answer, and log streaming takes
  // the log up with the lines after the stored position.
  const std::string now = now_in_micros();
  auto started = co_await client_.request("POST", fmt::format("/containers/{}/start", program_id));
  // A refused start is returned, and the stored log position is then left as it was.
  if (!started) co_return unexpected(std::move(started).error());
  // Stores the timestamp under the program's own id in the shared log positions; a failed save is
  // only logged at debug level and the start still counts as done.
  auto saved = co_await cc::program_logs::modify_log_positions(
      program_id, [&](cc::program_logs::LogPositions& positions) {
        positions.last_position[program_id] = cc::program_logs::LogPositionData{now};
      });
  if (!saved) {
    log_target.debug("Error saving log positions for program {}: {}", program_id, saved.error().text());
  }
  co_return Result<void, docker::Error>{};
}

asio::awaitable<Result<void, docker::Error>> DockerManager::pull_image(std::string image_name,
                                                                       std::string registry_host,
                                                                       std::string username,
                                                                       std::string password) const {
  // registry_host is concatenated as given, so it must already end with '/': "host/" and "app:1"
  // give "host/app:1".
  const std::string reference = fmt::format("{}{}", registry_host, image_name);
  log_target.info("Attempting to pull image: {}", reference);
  docker::Query query{{"fromImage", reference}, {"fromSrc", ""}, {"repo", ""},
                      {"tag", ""},             {"platform", ""}, {"changes", ""}};
  // The same registry_host, slash included, goes into the credentials as serveraddress.
  docker::Headers headers{{"X-Registry-Auth", registry_auth_header(username, password, registry_host)}};
  auto pulled = co_await client_.request_progress("POST", "/images/create", std::move(query), std::move(headers));
  if (pulled) {
    log_target.info("Successfully pulled image: {}", reference);
    co_return Result<void, docker::Error>{};
  }
  const auto& error = pulled.error();
  // A status error carries the Engine's code and message; any other kind is logged with its debug
  // text. Either way the error is returned.
  if (error.kind == docker::Error::Kind::status) {
    log_target.error("Failed to pull image: {}. Server responded with status code {}: {}", reference, error.status,
                     error.message);
  } else {
    log_target.error("Unexpected error while pulling image {}: {}", reference, error.debug());
  }
  co_return unexpected(std::move(pulled).error());
}

}  // namespace velmora::parts::deploy

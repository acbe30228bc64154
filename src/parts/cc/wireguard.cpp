/*
 * Reports the local route state to the cloud, fetches the WireGuard configuration from it, and
 * drives the local interface with ip, wg-quick and sysctl. SecretFilter must be given a
 * configuration through add_configuration before redact can hide anything; it collects that
 * configuration's PrivateKey and PresharedKey values so that wg-quick's error output never logs
 * them. Requests that get no answer are logged in coded form with the client's error text, and
 * refusals with their three-digit status. The interface functions run their processes blocking and
 * return success as a bool.
 */
#include "parts/cc/wireguard.hpp"

#include <fmt/format.h>

#include <utility>

#include "parts/api/get_local_state.hpp"
#include "parts/errors.hpp"
#include "platform/async/blocking.hpp"
#include "platform/log/logger.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace velmora::parts::cc::wireguard {
namespace {

constexpr logging::Target log_target{"velmora::parts::cc::wireguard"};
// Keys are compared with these case-insensitively, so "privatekey" also counts.
constexpr std::string_view SECRET_KEYS[] = {"PrivateKey", "PresharedKey"};
constexpr const char* FORWARDING_SETTING = "net.ipv4.ip_forward=1";

// The reader's text with every quoted string in it blanked: a reply of the wrong shape may hold the whole
// configuration as a string, and the reader quotes what it found.
std::string without_quoted_strings(std::string_view text) {
  std::string out;
  // Outside quotes each character is copied. A quoted string becomes a pair of quotes around the
  // filter's replacement text: `bad "PrivateKey = abc" x` becomes `bad "<replacement>" x`.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') {
      out += text[i];
      continue;
    }
    out += '"';
    out += SecretFilter::REPLACEMENT;
    out += '"';
    // A backslash skips the following character, so an escaped quote does not end the string. An
    // unterminated string drops everything after its opening quote.
    for (++i; i < text.size() && text[i] != '"'; ++i)
      if (text[i] == '\\') ++i;
  }
  return out;
}

// Only the exit status of these commands is used, so their output is thrown away.
process::RunOptions output_discarded() {
  process::RunOptions options;
  options.out = process::Stream::discard;
  options.err = process::Stream::discard;
  return options;
}

// `sudo wg-quick {action} {interface}`: true on exit status 0, otherwise the coded ERROR line.
bool wg_quick(std::string_view action, std::string_view interface_name, errors::ErrorCode failure,
              const SecretFilter& secrets) {
  auto ran = process::run_process_blocking("sudo", {"wg-quick", std::string(action), std::string(interface_name)});
  // When the process cannot be run at all, the error text comes from the process layer and is not
  // redacted. A non-zero exit logs wg-quick's stderr after redaction.
  if (!ran) {
    log_target.error("{}", errors::coded(failure, ran.error().text()));
    return false;
  }
  if (ran->status.success()) return true;
  log_target.error("{}", errors::coded(failure, secrets.redact(utf8::lossy(ran->err))));
  return false;
}

void log_unanswered(errors::ErrorCode code, const http::Error& error) {
  log_target.error("{}", errors::coded(code, "Error: " + error.text()));
}

void log_refused(errors::ErrorCode code, unsigned status) {
  // The status is padded to three digits, so 404 gives "Status code of 404." and 5 gives "Status
  // code of 005.".
  log_target.error("{}", errors::coded(code, fmt::format("Status code of {:03}.", status)));
}

}  // namespace

void SecretFilter::add_configuration(std::string_view configuration) {
  while (!configuration.empty()) {
    const auto end = configuration.find('\n');
    auto line = configuration.substr(0, end);
    // A last line with no newline takes the whole rest, and the loop then ends.
    configuration = end == std::string_view::npos ? std::string_view() : configuration.substr(end + 1);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const auto key = text::trim(line.substr(0, equals), " \t\r");
    auto value = line.substr(equals + 1);
    // Text after '#' is cut as a comment before trimming: "PrivateKey = abc # note" yields "abc".
    value = text::trim(value.substr(0, value.find('#')), " \t\r");
    // An empty value is skipped, since an empty secret would be found at every position.
    if (value.empty()) continue;
    for (const auto secret_key : SECRET_KEYS)
      if (text::iequals(key, secret_key)) secrets_.emplace_back(value);
  }
}

std::string SecretFilter::redact(std::string text) const {
  for (const auto& secret : secrets_) {
    // The search resumes after the inserted replacement, so each occurrence is replaced once.
    // Duplicate secrets are harmless, as the later pass finds nothing.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + REPLACEMENT.size()))
      text.replace(at, secret.size(), REPLACEMENT);
  }
  return text;
}

boost::asio::awaitable<void> api_req_push_local_state_to_cloud(api::AgentApiFactory make_api) {
  auto api = api::make_agent_api(make_api);
  // The route table is read through async::run_blocking, and its error text is logged as it is.
  const auto state = co_await async::run_blocking([] { return api::get_local_state::get_local_state(); });
  if (!state) {
    log_target.error("Could not read the local route table: {}", state.error());
    co_return;
  }
  auto body = state->to_json();
  if (!body) {
    log_target.error("Could not write the local route table: {}", body.error());
    co_return;
  }
  auto request = api.request("POST", LOCAL_STATE_PATH, std::move(body).value());
  auto exchange = co_await api.client().open(std::move(request));
  if (!exchange) {
    log_unanswered(errors::ErrorCode::LocalStateNotice, exchange.error());
  } else if (api::AgentApi::succeeded(exchange->status())) {
    log_target.info("Informed cloud of local system state.");
  } else {
    log_refused(errors::ErrorCode::LocalStateNotice, exchange->status());
  }
}

boost::asio::awaitable<std::optional<CloudLinkGetWireguardConfigResponse>> api_req_get_wireguard_config(
    api::AgentApiFactory make_api) {
  auto api = api::make_agent_api(make_api);
  auto request = api.request("GET", CLOUD_LINK_CONFIG_PATH, {});
  // The request helper is given an empty body; resetting it sends the GET with no body at all.
  request.body.reset();
  auto exchange = co_await api.client().open(std::move(request));
  if (!exchange) {
    log_unanswered(errors::ErrorCode::WireguardConfigRequest, exchange.error());
    co_return std::nullopt;
  }
  if (!api::AgentApi::succeeded(exchange->status())) {
    log_refused(errors::ErrorCode::WireguardConfigRequest, exchange->status());
    co_return std::nullopt;
  }
  auto body = co_await exchange->read_body();
  if (!body) {
    log_target.error("Could not read the Wireguard configuration reply: {}", body.error().text());
    co_return std::nullopt;
  }
  auto reply = json::from_text<CloudLinkGetWireguardConfigResponse>(*body);
  if (!reply) {
    // The parse error can quote the reply, so its quoted strings are blanked before logging.
    log_target.error("The Wireguard configuration reply is unreadable: {}", without_quoted_strings(reply.error().text()));
    co_return std::nullopt;
  }
  co_return std::move(reply).value();
}

bool bring_down_wireguard_interface(std::string_view interface_name, const SecretFilter& secrets) {
  // The interface is looked up first, and a missing interface is reported at info level as false,
  // without running wg-quick.
  const auto checked =
      process::run_process_blocking("ip", {"link", "show", std::string(interface_name)}, output_discarded());
  if (!checked) {
    log_target.error("{}", errors::coded(errors::ErrorCode::WireguardInterfaceCheck,
                                         fmt::format("Checked for interface {}", interface_name)));
    return false;
  }
  if (!checked->status.success()) {
    log_target.info("Could not find interface {} to bring down.", interface_name);
    return false;
  }
  return wg_quick("down", interface_name, errors::ErrorCode::WireguardDown, secrets);
}

bool bring_up_wireguard_interface(std::string_view interface_name, const SecretFilter& secrets) {
  return wg_quick("up", interface_name, errors::ErrorCode::WireguardUp, secrets);
}

void enable_packet_forwarding() {
  // Only the outcome is logged; callers get no result back.
  const auto ran = process::run_process_blocking("sudo", {"sysctl", FORWARDING_SETTING}, output_discarded());
  if (ran && ran->status.success()) {
    log_target.info("Kernel packet forwarding enabled");
  } else {
    log_target.error("Could not enable kernel packet forwarding (second layer)");
  }
}

}  // namespace velmora::parts::cc::wireguard

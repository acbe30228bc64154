/*
 * Maps each ErrorCode to a fixed description and to a code string made of "QVX-E100" and the
 * enum's number. It joins the two into log-ready messages, and ends the process on a fatal error.
 * coded calls code_text and description, so each message carries the same code and text.
 * fatal_error writes one ERROR record through this module's log target before exiting.
 */
#include "parts/errors.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/log/logger.hpp"

namespace velmora::parts::errors {
namespace {
constexpr logging::Target log_target{"velmora::parts::errors"};
}

// Each named enumerator has its own case. The final return of an empty string is reached only by a
// value with no name, such as static_cast<ErrorCode>(1).
std::string_view description(ErrorCode code) {
  switch (code) {
    case ErrorCode::WrongCredentials: return "The provided agent ID and secret are not correct.";
    case ErrorCode::UnknownAuthentication: return "Unhandled/unknown authentication error.";
    case ErrorCode::IncompatibleArchitecture:
      return "The architecture is compatible to run the binary but not compatible to proceed with Corvane.";
    case ErrorCode::IncompatibleOperatingSystem:
      return "The operating system is compatible to run the binary but not compatible to proceed with Corvane.";
    case ErrorCode::UndetectedOperatingSystem: return "Could not detect the operating system.";
    case ErrorCode::MachineFingerprint: return "Could not compute the machine fingerprint due to WMI or otherwise.";
    case ErrorCode::ConfigMalformedOrMissing: return "The configuration YAML file is malformed or missing.";
    case ErrorCode::ConfigMissingAgentId: return "The configuration YAML file is missing the agent ID key.";
    case ErrorCode::ConfigMissingAgentSecret: return "The configuration YAML file is missing the Agent secret key.";
    case ErrorCode::RelayChangesNotice:
      return "Cannot notify the server that changes have been made locally related to the implementation of relay "
             "configurations";
    case ErrorCode::LocalStateNotice: return "Cannot notify the server of the local system state.";
    case ErrorCode::WireguardDown: return "Could not bring down the Wireguard interface.";
    case ErrorCode::WireguardUp: return "Could not bring up the Wireguard interface.";
    case ErrorCode::WireguardInterfaceCheck: return "Could not check if the interface in question existed.";
    case ErrorCode::WireguardConfigRequest:
      return "Could not make successful API request to get latest Wireguard config.";
    case ErrorCode::InvalidJson: return "Could not decode response as valid JSON.";
  }
  return "";
}

// The enum class is cast to int so fmt can format it, and {:02} pads it to two digits: 7 gives
// "QVX-E10007", 16 gives "QVX-E10016".
std::string code_text(ErrorCode code) { return fmt::format("QVX-E100{:02}", static_cast<int>(code)); }

std::string coded(ErrorCode code) { return fmt::format("{} - {}", code_text(code), description(code)); }

std::string coded(ErrorCode code, std::string_view detail) {
  // The detail follows after one space, e.g. InvalidJson with "at byte 3" gives "QVX-E10016 -
  // Could not decode response as valid JSON. at byte 3".
  return fmt::format("{} - {} {}", code_text(code), description(code), detail);
}

void fatal_error(std::string_view message) {
  // std::_Exit runs no atexit handlers and no static destructors, so the log record must be
  // written before this call.
  log_target.error("Error: {}", message);
  // No destructors: other threads are still running and must not see their state torn down.
  std::_Exit(1);
}

}  // namespace velmora::parts::errors

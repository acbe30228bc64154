#pragma once
// Numbered error descriptions and the one way any part of the agent ends the process.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::parts::errors {

// The numbers appear in the log and are fixed, including those nothing reports at present.
enum class ErrorCode : std::uint8_t {
  WrongCredentials = 0,
  UnknownAuthentication = 2,
  IncompatibleArchitecture = 3,
  IncompatibleOperatingSystem = 4,
  UndetectedOperatingSystem = 5,
  MachineFingerprint = 6,
  ConfigMalformedOrMissing = 7,
  ConfigMissingAgentId = 8,
  ConfigMissingAgentSecret = 9,
  RelayChangesNotice = 10,
  LocalStateNotice = 11,
  WireguardDown = 12,
  WireguardUp = 13,
  WireguardInterfaceCheck = 14,
  WireguardConfigRequest = 15,
  InvalidJson = 16,
};

// The display text: the description alone, without the code.
std::string_view description(ErrorCode code);

// "QVX-E100" and the two-digit number, e.g. "QVX-E10007".
std::string code_text(ErrorCode code);

// "{code} - {description}".
std::string coded(ErrorCode code);

// "{code} - {description} {detail}": one blank between the description's full stop and the detail.
std::string coded(ErrorCode code, std::string_view detail);

// Logs ERROR "Error: {message}" and ends the process at once with status 1, from any thread.
// Other tasks are cut off where they stand.
[[noreturn]] void fatal_error(std::string_view message);

}  // namespace velmora::parts::errors

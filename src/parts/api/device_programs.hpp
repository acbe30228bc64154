/*
 * Declares the path of the device-programs query and the JSON shapes of its answer, each read
 * through the json::record description next to its type.
 */
#pragma once
// The programs that the cloud has assigned to this device, as its programs query lists them.

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/reader.hpp"

namespace velmora::parts::api {

// Appended to the API base address by AgentApi::request, which also adds the identity headers.
inline constexpr std::string_view DEVICE_PROGRAMS_PATH = "/agent/authenticated/programs";

struct DeviceProgram {
  std::string id;
  std::string name;
  bool hard_realtime = false;
};
constexpr auto json_record(json::Tag<DeviceProgram>) {
  return json::record<DeviceProgram>("struct DeviceProgram", json::field("id", &DeviceProgram::id),
                                     json::field("name", &DeviceProgram::name),
                                     json::field("hardRealtime", &DeviceProgram::hard_realtime));
}

struct GetDeviceProgramsResponse {
  std::vector<DeviceProgram> programs;
};
constexpr auto json_record(json::Tag<GetDeviceProgramsResponse>) {
  return json::record<GetDeviceProgramsResponse>("struct GetDeviceProgramsResponse",
                                                 json::field("programs", &GetDeviceProgramsResponse::programs));
}

}  // namespace velmora::parts::api

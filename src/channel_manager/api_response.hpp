#pragma once
// The cloud's channel grants: which program-log channels the device may open, and where.

#include <string>

#include "platform/json/reader.hpp"

namespace velmora::channel_manager {

// The only kind of channel the manager opens.
inline constexpr std::string_view PROGRAM_LOG_CHANNEL_TYPE = "program-log-channel";

struct ChannelType {
  std::string type;        // the kind of channel
  std::string program_id;  // the program whose log goes over it
  friend bool operator==(const ChannelType&, const ChannelType&) = default;
};
constexpr auto json_record(json::Tag<ChannelType>) {
  return json::record<ChannelType>("struct ChannelType", json::field("type", &ChannelType::type),
                                   json::field("programId", &ChannelType::program_id));
}

struct ChannelGrant {
  std::string url;           // the broker endpoint, "ws://" or "wss://", opened as it stands
  std::string channel_name;  // the key of the open channel
  ChannelType channel_type;
  friend bool operator==(const ChannelGrant&, const ChannelGrant&) = default;
};
constexpr auto json_record(json::Tag<ChannelGrant>) {
  return json::record<ChannelGrant>("struct ChannelGrant", json::field("url", &ChannelGrant::url),
                                    json::field("channelName", &ChannelGrant::channel_name),
                                    json::field("channelType", &ChannelGrant::channel_type));
}

}  // namespace velmora::channel_manager

// The "data" of the commands that name one program, read from the payload's text.
#include "parts/cc/program_control.hpp"

#include <nlohmann/json.hpp>

namespace velmora::parts::cc::program_control {
namespace {

// The payload with the one member these commands read; its other members are ignored.
template <typename Message>
struct ProgramCommand {
  Message data;
};

template <typename Message>
constexpr auto json_record(json::Tag<ProgramCommand<Message>>) {
  return json::record<ProgramCommand<Message>>("struct ProgramCommand",
                                               json::field("data", &ProgramCommand<Message>::data));
}

template <typename Message>
Result<Message, json::Error> read_from_payload(const CommandData& data) {
  auto command = json::from_text<ProgramCommand<Message>>(data.payload);
  if (!command) return unexpected(std::move(command).error());
  return std::move(command->data);
}

}  // namespace

Result<StopProgramMessage, json::Error> StopProgramMessage::deserialize(const CommandData& data) {
  return read_from_payload<StopProgramMessage>(data);
}

Result<StartProgramMessage, json::Error> StartProgramMessage::deserialize(const CommandData& data) {
  return read_from_payload<StartProgramMessage>(data);
}

}  // namespace velmora::parts::cc::program_control

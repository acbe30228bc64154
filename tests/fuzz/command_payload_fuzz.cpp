// A command payload as the dispatch sees it ("type" and "data") and as the handlers read their data: the program
// commands from the payload's text, the deployment advisory's manifest from the parsed "data".
#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "parts/cc/program_control.hpp"
#include "parts/manifest.hpp"
#include "parts/program_id.hpp"
#include "platform/json/nesting.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  using namespace velmora::parts::cc;
  CommandData command;
  command.payload = std::string(fuzz::text_of(data, size));
  auto message = json::parse_bounded(command.payload);
  if (!message.is_discarded() && message.is_object()) {
    const auto found = message.find("data");
    if (found != message.end()) command.value = *found;
  }
  if (const auto stop = program_control::StopProgramMessage::deserialize(command)) {
    (void)parts::is_deployable_program_id(stop->program_id);
  } else {
    (void)stop.error().text();
  }
  if (const auto start = program_control::StartProgramMessage::deserialize(command); !start) {
    (void)start.error().text();
  }
  if (const auto manifest = parts::manifest::DeploymentManifest::deserialize(command.value)) {
    (void)parts::is_deployable_program_id(manifest->program.id);
  } else {
    (void)manifest.error().text();
  }
  return 0;
}

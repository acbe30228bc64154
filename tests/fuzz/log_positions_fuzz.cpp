// A program's log-positions file: its text read directly and through a load from the positions directory, and
// the stored and line times that log streaming reads.
#include "fuzz_support.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/surroundings.hpp"

namespace {
using namespace velmora;
using parts::cc::program_logs::LogPositions;
constexpr std::string_view PROGRAM_ID = "fuzzed-program";
}  // namespace

void velmora::fuzz::set_up() {
  auto scratch = parts::built_in_surroundings();
  scratch.programs_dir = fuzz::scratch_dir();
  parts::install(std::move(scratch));
  std::filesystem::create_directories(parts::surroundings()->log_positions_dir());
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace logs = parts::cc::program_logs;
  const auto text = fuzz::text_of(data, size);
  if (const auto record = LogPositions::from_json(text)) {
    // A record read from a file is written out as one that reads back the same.
    if (const auto written = record->to_json()) {
      const auto again = LogPositions::from_json(*written);
      CORVANE_FUZZ_CHECK(again.has_value() && *again == *record);
    }
    for (const auto& [id, position] : record->last_position) {
      (void)logs::position_micros(position.timestamp);
      (void)record->get_timestamp(id);
    }
  }
  (void)logs::position_micros(text);
  if (const auto position = logs::position_for_line_time(text)) {
    CORVANE_FUZZ_CHECK(logs::position_micros(*position).has_value());
  }

  // Through the file, as the agent loads it: a file that does not read is kept as it is, not replaced.
  fuzz::write_file(parts::surroundings()->log_positions_dir() / (std::string(PROGRAM_ID) + ".json"), text);
  (void)LogPositions::load(PROGRAM_ID);
  return 0;
}

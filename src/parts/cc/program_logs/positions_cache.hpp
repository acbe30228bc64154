#pragma once
// The record each program's positions file held when last read or written, with the file's text. A streamed
// line loads the text its predecessor saved, and comparing it is much cheaper than parsing it again; any other
// text (the file changed by hand, removed, damaged) is parsed as before. Process-wide and thread-safe.

#include <string_view>

#include "parts/cc/program_logs/log_positions.hpp"

namespace velmora::parts::cc::program_logs::positions_cache {

// The record of `text`, the content of the id's file: the kept one when the text is the kept text, parsed (and
// kept) otherwise.
Result<LogPositions, LogPositionsError> record_from_text(std::string_view program_id, std::string_view text);

// Remembers that the id's file now holds `text`, the JSON of `record`.
void keep(std::string_view program_id, std::string_view text, const LogPositions& record);

}  // namespace velmora::parts::cc::program_logs::positions_cache

#pragma once
// JSON from outside is refused when it nests deeper than the agent ever needs: a parsed value is copied,
// destroyed and written out recursively, and a megabyte of brackets would otherwise take the stack with it.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string_view>

namespace velmora::json {

// The deepest nesting of arrays and objects read from outside, the record reader's included.
inline constexpr std::size_t MAX_NESTING = 128;

// Whether no array or object of `text` lies deeper than `limit` levels. Brackets inside strings do not count;
// the text need not be valid JSON.
bool nesting_within(std::string_view text, std::size_t limit = MAX_NESTING);

// The value of `text`, or a discarded value (is_discarded()) when it is not JSON or nests too deep.
nlohmann::json parse_bounded(std::string_view text);

}  // namespace velmora::json

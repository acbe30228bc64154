#include "parts/cc/program_logs/log_positions.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

#include "platform/base64.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/utf8.hpp"

namespace velmora::parts::cc::program_logs {

constexpr auto json_record(json::Tag<LogPositionData>) {
  return json::record<LogPositionData>("struct LogPositionData", json::field("timestamp", &LogPositionData::timestamp));
}

constexpr auto json_record(json::Tag<LogPositions>) {
  return json::record<LogPositions>("struct LogPositions", json::field("last_position", &LogPositions::last_position),
                                    json::field("refresh_tailing", &LogPositions::refresh_tailing));
}

namespace {

// The file's text written directly, as nlohmann would write it: a line queued every few milliseconds rewrites the
// file, and building a document to print it was a good part of that work. No value when a text is not UTF-8:
// the document then says which one.
std::optional<std::string> direct_json(const LogPositions& positions) {
  std::string out = R"({"last_position":{)";
  bool first = true;
  // The map's order is the order of nlohmann's objects, sorted by key.
  for (const auto& [id, data] : positions.last_position) {
    if (!utf8::is_valid(id) || !utf8::is_valid(data.timestamp)) return std::nullopt;
    if (!first) out += ',';
    first = false;
    json::append_quoted(out, id);
    out += R"(:{"timestamp":)";
    json::append_quoted(out, data.timestamp);
    out += '}';
  }
  out += positions.refresh_tailing ? R"(},"refresh_tailing":true})" : R"(},"refresh_tailing":false})";
  return out;
}

}  // namespace

Result<std::string, LogPositionsError> LogPositions::to_json() const {
  if (auto direct = direct_json(*this)) return std::move(*direct);
  nlohmann::json positions = nlohmann::json::object();
  for (const auto& [id, data] : last_position) positions[id] = {{"timestamp", data.timestamp}};
  const nlohmann::json document = {{"last_position", std::move(positions)}, {"refresh_tailing", refresh_tailing}};
  auto text = json::to_text(document);
  if (!text) return unexpected(LogPositionsError{fmt::format("Cannot write log positions: {}", text.error())});
  return std::move(text).value();
}

Result<LogPositions, LogPositionsError> LogPositions::from_json(std::string_view text) {
  auto record = json::from_text<LogPositions>(text);
  if (!record) return unexpected(LogPositionsError{fmt::format("Malformed log positions: {}", record.error().text())});
  return std::move(record).value();
}

std::optional<std::string> LogPositions::get_timestamp(std::string_view program_id) const {
  const auto entry = last_position.find(std::string(program_id));
  if (entry == last_position.end()) return std::nullopt;
  return entry->second.timestamp;
}

}  // namespace velmora::parts::cc::program_logs

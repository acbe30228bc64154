/*
 * Spares reparsing a program's positions file: record_from_text returns a copy of the record last
 * parsed or kept for that id when the text is byte for byte the same, and otherwise parses and
 * remembers it. keep lets a writer store the text it saved with its record. One mutex guards the
 * shared map.
 */
#include "parts/cc/program_logs/positions_cache.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::parts::cc::program_logs::positions_cache {
namespace {

class RecordCache {
 public:
  std::optional<LogPositions> find(std::string_view program_id, std::string_view text) {
    std::lock_guard lock(mutex_);
    const auto entry = entries_.find(program_id);
    // Any change to the text, even white space, misses and forces a fresh parse.
    if (entry == entries_.end() || entry->second.text != text) return std::nullopt;
    return entry->second.record;
  }

  void keep(std::string_view program_id, std::string_view text, const LogPositions& record) {
    std::lock_guard lock(mutex_);
    auto entry = entries_.find(program_id);
    if (entry == entries_.end()) {
      // A new id arriving while 64 are held empties the whole map.
      if (entries_.size() >= MAX_ENTRIES) entries_.clear();
      entry = entries_.emplace(std::string(program_id), Entry{}).first;
    }
    entry->second.text.assign(text);
    entry->second.record = record;
  }

 private:
  // Far more than the programs a device runs; past it the cache starts afresh rather than grow.
  static constexpr std::size_t MAX_ENTRIES = 64;
  struct Entry {
    std::string text;
    LogPositions record;
  };
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

RecordCache& record_cache() {
  static RecordCache cache;
  return cache;
}

}  // namespace

Result<LogPositions, LogPositionsError> record_from_text(std::string_view program_id, std::string_view text) {
  if (auto known = record_cache().find(program_id, text)) return std::move(*known);
  auto record = LogPositions::from_json(text);
  // Failed parses are not kept, so a broken file reports its error on every read.
  if (record) record_cache().keep(program_id, text, *record);
  return record;
}

void keep(std::string_view program_id, std::string_view text, const LogPositions& record) {
  record_cache().keep(program_id, text, record);
}

}  // namespace velmora::parts::cc::program_logs::positions_cache

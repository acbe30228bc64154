// The record reader on a record with a member of every kind it reads, from text and from a parsed value. Where
// both readings succeed they give the same record.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/json/nesting.hpp"
#include "platform/json/reader.hpp"

namespace {

using namespace velmora;

// name must be present for a record to read; count may be absent. The defaulted equality lets the
// two readings below be compared member by member.
struct Inner {
  std::string name;
  std::optional<std::int32_t> count;
  friend bool operator==(const Inner&, const Inner&) = default;
};
// Found through the Tag overload. It names the type for error texts and ties each JSON key to a
// member.
constexpr auto json_record(json::Tag<Inner>) {
  return json::record<Inner>("struct Inner", json::field("name", &Inner::name), json::field("count", &Inner::count));
}

// Every member is optional. Together they cover text, bool, floating point, integers of several
// widths and both signs, a list of records, ordered and hashed maps, a nested record and a raw
// JSON value.
struct Everything {
  std::optional<std::string> text;
  std::optional<bool> flag;
  std::optional<double> real;
  std::optional<std::int64_t> signed_number;
  std::optional<std::uint64_t> unsigned_number;
  std::optional<std::uint16_t> small;
  std::optional<std::int8_t> tiny;
  std::optional<std::vector<Inner>> list;
  std::optional<std::map<std::string, std::string>> sorted;
  std::optional<std::unordered_map<std::string, std::uint32_t>> hashed;
  std::optional<Inner> inner;
  std::optional<nlohmann::json> any;
  friend bool operator==(const Everything&, const Everything&) = default;
};
constexpr auto json_record(json::Tag<Everything>) {
  using E = Everything;
  // The keys "signed" and "unsigned" differ from the member names they fill.
  return json::record<E>("struct Everything", json::field("text", &E::text), json::field("flag", &E::flag),
                         json::field("real", &E::real), json::field("signed", &E::signed_number),
                         json::field("unsigned", &E::unsigned_number), json::field("small", &E::small),
                         json::field("tiny", &E::tiny), json::field("list", &E::list),
                         json::field("sorted", &E::sorted), json::field("hashed", &E::hashed),
                         json::field("inner", &E::inner), json::field("any", &E::any));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  // Each failing reading still builds its error text, so the code that formats messages runs on
  // the fuzzed input too.
  const auto from_text = json::from_text<Everything>(text);
  if (!from_text) (void)from_text.error().text();
  (void)json::from_text<std::vector<Inner>>(text);
  (void)json::from_text<nlohmann::json>(text);

  // A discarded value means the text did not parse, and there is nothing to read from a value.
  const auto value = json::parse_bounded(text);
  if (value.is_discarded()) return 0;
  const auto from_value = json::from_value<Everything>(value);
  if (!from_value) (void)from_value.error().text();
  // Either reading may fail on its own. Only when both succeed must they give the same record.
  if (from_text && from_value) CORVANE_FUZZ_CHECK(*from_text == *from_value);
  return 0;
}

/*
 * Template helpers that turn a parsed node into a declared record or a map, plus the name of an
 * integer type. A record is read from an object by matching member keys against the spec's field
 * keys, or from an array by position. Each field's value goes through read<> for its declared
 * type, and the first error ends the read. Object reads gather values into optional slots first
 * and assign them to a default-constructed T only once every required field is known to be
 * present, so a failed read never hands back a partly filled record.
 */
#pragma once
// How the record reader's templates do their work; reader.hpp is the interface.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/json/node.hpp"
#include "platform/json/record.hpp"

namespace velmora::json::detail {

// Marks std::optional members, which read_object allows to be absent.
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// Reads the record's members from an object, then checks the required ones in declared order.
template <typename T, typename... Fields, std::size_t... I>
Result<T, Error> read_object(const Node& node, const RecordSpec<T, Fields...>& spec, std::index_sequence<I...>) {
  // One empty slot per field; a value waits here until the missing-field check has passed.
  std::tuple<std::optional<typename Fields::type>...> slots;
  // seen[K] is set on the first member with field K's key, so a repeated key is caught as a
  // duplicate.
  bool seen[sizeof...(Fields)] = {};
  for (const Member& member : node.members()) {
    std::optional<Error> failure;
    // True when the member is one of the record's; undeclared members are skipped.
    auto take = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
      if (member.key != std::get<K>(spec.fields).key) return false;
      if (seen[K]) {
        failure = member.duplicate_field();
        return true;
      }
      seen[K] = true;
      auto value = read<std::tuple_element_t<K, std::tuple<typename Fields::type...>>>(member.value());
      if (value) {
        std::get<K>(slots).emplace(std::move(value).value());
      } else {
        failure = std::move(value).error();
      }
      return true;
    };
    (void)(take(std::integral_constant<std::size_t, I>{}) || ...);
    // The first duplicate or unreadable value ends the read before later members are looked at.
    if (failure) return unexpected(std::move(*failure));
  }
  // Declared order decides which missing member is named.
  std::optional<Error> missing;
  auto check = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    using M = std::tuple_element_t<K, std::tuple<typename Fields::type...>>;
    // An absent optional member is not an error; it keeps whatever T{} gave it.
    if (seen[K] || is_optional<M>::value) return false;
    missing = node.missing_field(std::get<K>(spec.fields).key);
    return true;
  };
  (void)(check(std::integral_constant<std::size_t, I>{}) || ...);
  if (missing) return unexpected(std::move(*missing));
  T out{};
  ((std::get<I>(slots) ? void(out.*(std::get<I>(spec.fields).member) = std::move(*std::get<I>(slots))) : void()), ...);
  return out;
}

// Element K goes to field K; the array must have exactly as many elements as the record has
// fields.
template <typename T, typename... Fields, std::size_t... I>
Result<T, Error> read_array(const Node& node, const RecordSpec<T, Fields...>& spec, std::index_sequence<I...>) {
  constexpr std::size_t count = sizeof...(Fields);
  T out{};
  std::optional<Error> failure;
  auto take = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    // Too few elements: a two-element array read into a three-field record reports size 2 against
    // "<expected> with 3 elements", with "element" for a single field.
    if (K >= node.size()) {
      failure = node.invalid_length(node.size(),
                                    fmt::format("{} with {} element{}", spec.expected, count, count == 1 ? "" : "s"));
      return false;
    }
    auto value = read<std::tuple_element_t<K, std::tuple<typename Fields::type...>>>(node.element(K));
    if (!value) {
      failure = std::move(value).error();
      return false;
    }
    out.*(std::get<K>(spec.fields).member) = std::move(value).value();
    return true;
  };
  (void)(take(std::integral_constant<std::size_t, I>{}) && ...);
  if (failure) return unexpected(std::move(*failure));
  // Extra elements are checked only after every declared one has been read, so a bad element is
  // reported in preference to too many.
  if (node.size() > count) return unexpected(node.too_many_elements(count));
  return out;
}

Result<std::int64_t, Error> read_signed(const Node& node, std::int64_t min, std::int64_t max, std::string_view name);
Result<std::uint64_t, Error> read_unsigned(const Node& node, std::uint64_t max, std::string_view name);

// Any width other than 1, 2 or 4 bytes gets the 64-bit name.
template <typename I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<I>) {
    switch (sizeof(I)) {
      case 1: return "i8";
      case 2: return "i16";
      case 4: return "i32";
      default: return "i64";
    }
  } else {
    switch (sizeof(I)) {
      case 1: return "u8";
      case 2: return "u16";
      case 4: return "u32";
      default: return "u64";
    }
  }
}

// A later value under the same key replaces an earlier one.
template <typename Map>
Result<Map, Error> read_map(const Node& node) {
  // Only an object can be a map; its member names become the map's keys as std::string.
  if (node.kind() != Kind::object) return unexpected(node.invalid_type("a map"));
  Map out;
  for (const Member& member : node.members()) {
    auto value = json::read<typename Map::mapped_type>(member.value());
    // The first member whose value fails ends the read with that error.
    if (!value) return unexpected(std::move(value).error());
    out.insert_or_assign(std::string(member.key), std::move(value).value());
  }
  return out;
}

}  // namespace velmora::json::detail

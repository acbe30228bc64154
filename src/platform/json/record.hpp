#pragma once
// Declaring a record: its members, each a key and a pointer to the member (see reader.hpp).

#include <cstddef>
#include <string_view>
#include <tuple>

namespace velmora::json {

template <typename T>
struct Tag {};

template <typename Owner, typename M>
struct Field {
  std::string_view key;
  M Owner::*member;
  using type = M;
};

template <typename Owner, typename M>
constexpr Field<Owner, M> field(std::string_view key, M Owner::*member) {
  return {key, member};
}

template <typename T, typename... Fields>
struct RecordSpec {
  std::string_view expected;  // e.g. "struct AuthorizeResponse"
  std::tuple<Fields...> fields;
};

// `expected` is what an "invalid type" error names, e.g. "struct AuthorizeResponse".
template <typename T, typename... Fields>
constexpr RecordSpec<T, Fields...> record(std::string_view expected, Fields... fields) {
  return {expected, std::tuple<Fields...>(fields...)};
}

template <typename T>
concept DeclaredRecord = requires {
  json_record(Tag<T>{});
};

}  // namespace velmora::json

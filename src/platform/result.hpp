/*
 * Result keeps either a T or an E in a variant. A plain value takes the value side, and only an
 * Unexpected takes the error side, so T and E may be the same type, as in Result<std::string,
 * std::string>. value(), * and -> throw std::logic_error when an error is held. error() does no
 * check of its own; on a value, std::get throws std::bad_variant_access.
 */
#pragma once
// A value or an error, as C++23's std::expected: failures travel as values across task boundaries.

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora {

template <typename E>
struct Unexpected {
  E error;
};

template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  // The argument is decayed, so unexpected("x") yields Unexpected<const char*>; the constructor
  // below turns that into E, such as std::string.
  return {std::forward<E>(error)};
}

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Only types that can build a T take this path. The Unexpected constructor below takes errors,
  // even when U could also build E.
  template <typename U = T, typename = std::enable_if_t<std::is_constructible_v<T, U&&>>>
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <typename G>
  Result(Unexpected<G> error) : state_(std::in_place_index<1>, std::move(error.error)) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return check(), std::get<0>(state_); }
  const T& value() const& { return check(), std::get<0>(state_); }
  T&& value() && { return check(), std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  void check() const {
    if (!has_value()) throw std::logic_error("Result holds an error, not a value");
  }
  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <typename G>
  Result(Unexpected<G> error) : error_(std::move(error.error)) {}

  // Success is simply the absence of a stored error, so a default-constructed Result<void, E>
  // holds a value.
  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  E& error() & { return *error_; }
  const E& error() const& { return *error_; }

 private:
  std::optional<E> error_;
};

}  // namespace velmora

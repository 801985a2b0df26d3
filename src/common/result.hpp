/*
 * Carries either a value or an error text back to the caller, who tests it before reading either
 * side. The void form has no value to hold, so it keeps a flag beside the text.
 */
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace korvane {

// One human-readable error text; the wrapper keeps Result<std::string> unambiguous.
struct Error {
  std::string text;
};

// A value or one error text (GCC 12 has no std::expected).
template <class T>
class [[nodiscard]] Result {
 public:
  // Chosen by index because both alternatives have the same type when T is std::string.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error.text)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Call only after ok(): std::get throws std::bad_variant_access on the other alternative.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const std::string& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, std::string> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.text)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  bool ok_ = true;
};

}  // namespace korvane

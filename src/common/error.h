// Error: one line of failure text; Result<T>: a value or an Error, shaped like std::expected.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ovx {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // "op path: reason", the reason being the system's lower-case text for errnum.
  static Error system(std::string_view op, std::string_view path, int errnum);

  const std::string& text() const { return text_; }
  // The caller's context in front: e.wrap("error copying " + src + ": ").
  Error wrap(std::string_view prefix) const;

 private:
  std::string text_;
};

// The system's description of errnum, lower-cased ("no such file or directory").
std::string errnoText(int errnum);

// errnoText(ENOMEM), for the lines that must be printed without memory to build them.
inline constexpr std::string_view kOutOfMemoryText = "cannot allocate memory";

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit like expected
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)), failed_(true) {}  // NOLINT: implicit like expected

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return !failed_; }
  const Error& error() const { return err_; }

 private:
  Error err_{std::string()};
  bool failed_ = false;
};

}  // namespace ovx

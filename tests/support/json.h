// Test support: a small JSON value, enough to read a container engine's seccomp profile
// and to write an OCI runtime configuration.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovx::test {

class Json {
 public:
  enum class Kind { null, boolean, number, string, array, object };

  // Implicit from scalars, so that configurations read like the JSON they produce.
  Json() = default;
  Json(bool b) : kind_(Kind::boolean), text_(b ? "true" : "false") {}
  Json(int n) : Json(static_cast<long long>(n)) {}
  Json(long n) : Json(static_cast<long long>(n)) {}
  Json(long long n) : kind_(Kind::number), text_(std::to_string(n)) {}
  Json(unsigned n) : Json(static_cast<unsigned long long>(n)) {}
  Json(unsigned long n) : Json(static_cast<unsigned long long>(n)) {}
  Json(unsigned long long n) : kind_(Kind::number), text_(std::to_string(n)) {}
  Json(const char* s) : kind_(Kind::string), text_(s) {}
  Json(std::string s) : kind_(Kind::string), text_(std::move(s)) {}

  static Json array(std::vector<Json> items = {});
  static Json object();
  // Throws std::runtime_error naming the offset of the first fault.
  static Json parse(std::string_view text);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::null; }
  // A string's value, or a number's text exactly as written (64-bit values survive).
  const std::string& text() const { return text_; }
  bool boolean() const { return kind_ == Kind::boolean && text_ == "true"; }
  std::uint64_t unsignedValue() const;

  // Objects keep their keys in insertion order. operator[] adds a null member when absent;
  // a reference it gave stays valid while members are added.
  Json& operator[](const std::string& key);
  const Json* find(const std::string& key) const;
  const std::deque<std::pair<std::string, Json>>& members() const { return members_; }

  Json& push(Json v);
  const std::vector<Json>& items() const { return items_; }

  std::string dump() const;

 private:
  Kind kind_ = Kind::null;
  std::string text_;
  std::vector<Json> items_;
  std::deque<std::pair<std::string, Json>> members_;
};

}  // namespace ovx::test

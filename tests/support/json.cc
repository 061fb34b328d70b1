/*
 * Turns JSON text into a tree of Json values and back, holding scalars as text so that 64-bit
 * integers keep their digits. Json::parse runs one recursive-descent pass: the parse functions
 * take their parts of the input, move a shared position on, and throw at the first fault. Objects
 * and arrays grow through the same operator[] and push that callers use to build a document by
 * hand. dump walks the finished tree in stored order, so members come out in the order they were
 * first added.
 */
#include "support/json.h"

#include <cstdio>
#include <stdexcept>

namespace ovx::test {
namespace {

// Holds a view, not a copy, so the text must outlive the parser; Json::parse uses it within one
// call.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Json document() {
    Json v = value();
    skipSpace();
    if (pos_ != s_.size()) fault("text after the value");
    return v;
  }

 private:
  [[noreturn]] void fault(const std::string& what) const {
    throw std::runtime_error("JSON: " + what + " at offset " + std::to_string(pos_));
  }

  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // Skips whitespace even when c does not follow, which suits places between tokens but not the
  // inside of a string.
  bool take(char c) {
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  void expect(char c) {
    if (!take(c)) fault(std::string("expected '") + c + "'");
  }

  // Skips no whitespace itself, and substr shortens the piece near the end, so a cut-off word
  // simply fails to match.
  bool takeWord(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  Json value() {
    skipSpace();
    if (pos_ >= s_.size()) fault("unexpected end");
    const char c = s_[pos_];
    if (c == '{') return object();
    if (c == '[') return array();
    if (c == '"') return Json(string());
    if (takeWord("true")) return Json(true);
    if (takeWord("false")) return Json(false);
    if (takeWord("null")) return Json();
    return number();
  }

  Json object() {
    Json o = Json::object();
    expect('{');
    // The empty object is settled here because the loop wants a key each time round; for the same
    // reason a comma before the brace faults.
    if (take('}')) return o;
    do {
      skipSpace();
      std::string key = string();
      expect(':');
      // A repeated key overwrites the earlier value but keeps its first position.
      o[key] = value();
    } while (take(','));
    expect('}');
    return o;
  }

  Json array() {
    Json a = Json::array();
    expect('[');
    if (take(']')) return a;
    do {
      // After a comma a value must follow: in "[1,]" the bracket reaches number(), which faults.
      a.push(value());
    } while (take(','));
    expect(']');
    return a;
  }

  Json number() {
    const size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    while (pos_ < s_.size() && std::string_view("0123456789.eE+-").find(s_[pos_]) != std::string_view::npos) ++pos_;
    const std::string text(s_.substr(start, pos_ - start));
    if (text.empty() || text == "-") fault("unexpected character");
    // Kept as written: the profile's 64-bit argument values must not pass through a double.
    if (text.find_first_of(".eE") != std::string::npos) fault("fractions are not supported");
    // The sign picks the range: negatives must fit a signed 64-bit integer, the rest may run up to
    // 18446744073709551615.
    return text[0] == '-' ? Json(std::stoll(text)) : Json(std::stoull(text));
  }

  unsigned hex4() {
    if (pos_ + 4 > s_.size()) fault("short \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else fault("bad \\u escape");
    }
    return v;
  }

  // Each byte after the first carries six bits: 0xe9 splits into 3 and 0x29, giving 0xc3 0xa9.
  static void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }

  std::string string() {
    if (pos_ >= s_.size() || s_[pos_] != '"') fault("expected a string");
    ++pos_;
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) fault("unterminated string");
      const char c = s_[pos_++];
      // An escaped quote does not get here, as the escape branch below takes the backslash and the
      // character after it together.
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) fault("unterminated escape");
      switch (const char e = s_[pos_++]) {
        case '"': case '\\': case '/': out.push_back(e); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xd800 && cp < 0xdc00 && takeWord("\\u")) {
            const unsigned low = hex4();
            // Joins a surrogate pair: d83d and de00 give 0x10000 + 0xf400 + 0x200 = 0x1f600.
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          }
          appendUtf8(out, cp);
          break;
        }
        default: fault("bad escape");
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

void dumpString(const std::string& s, std::string& out) {
  out.push_back('"');
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // char may be signed, so without the cast UTF-8 bytes from 0x80 up would count as negative
        // and be escaped.
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void dumpTo(const Json& v, std::string& out) {
  switch (v.kind()) {
    case Json::Kind::null: out += "null"; break;
    case Json::Kind::boolean:
    case Json::Kind::number: out += v.text(); break;
    case Json::Kind::string: dumpString(v.text(), out); break;
    case Json::Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        dumpTo(item, out);
      }
      out.push_back(']');
      break;
    }
    case Json::Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.members()) {
        if (!first) out.push_back(',');
        first = false;
        dumpString(key, out);
        out.push_back(':');
        dumpTo(item, out);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

Json Json::array(std::vector<Json> items) {
  Json a;
  a.kind_ = Kind::array;
  a.items_ = std::move(items);
  return a;
}

// Sets the kind at once, so that an object left without members dumps as {} and not as null.
Json Json::object() {
  Json o;
  o.kind_ = Kind::object;
  return o;
}

Json Json::parse(std::string_view text) { return Parser(text).document(); }

std::uint64_t Json::unsignedValue() const {
  // stoull accepts a minus sign and wraps the value round, so negatives are turned away first.
  if (kind_ != Kind::number || text_.empty() || text_[0] == '-') {
    throw std::runtime_error("JSON: not an unsigned number: " + text_);
  }
  return std::stoull(text_);
}

Json& Json::operator[](const std::string& key) {
  // A null value turns into an object on first use, which lets c["root"]["path"] build both
  // levels.
  if (kind_ == Kind::null) kind_ = Kind::object;
  if (kind_ != Kind::object) throw std::runtime_error("JSON: member " + key + " of a non-object");
  for (auto& [k, v] : members_) {
    if (k == key) return v;
  }
  members_.emplace_back(key, Json());
  return members_.back().second;
}

// Unlike operator[] it adds nothing; a value that is no object has no members and gives a null
// pointer.
const Json* Json::find(const std::string& key) const {
  for (const auto& [k, v] : members_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// The returned reference holds only until the next push, which may move the vector's elements.
Json& Json::push(Json v) {
  if (kind_ == Kind::null) kind_ = Kind::array;
  if (kind_ != Kind::array) throw std::runtime_error("JSON: push onto a non-array");
  items_.push_back(std::move(v));
  return items_.back();
}

std::string Json::dump() const {
  std::string out;
  dumpTo(*this, out);
  return out;
}

}  // namespace ovx::test

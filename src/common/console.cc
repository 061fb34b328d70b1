#include "common/console.h"

#include <unistd.h>

#include "common/fs.h"

namespace ovx {

std::string escapeControlBytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7f) {
      out.push_back(c);
    } else if (b == '\n') {
      out.append("\\n");
    } else if (b == '\r') {
      out.append("\\r");
    } else if (b == '\t') {
      out.append("\\t");
    } else {
      out.append("\\x").push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
    }
  }
  return out;
}

Result<void> printLine(std::string_view text) {
  std::string line = escapeControlBytes(text);
  line.push_back('\n');
  return writeAll(STDOUT_FILENO, line, "/dev/stdout");
}

}  // namespace ovx

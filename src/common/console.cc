/*
 * Writes text to standard output as single lines, with one escaping routine behind both ways of
 * printing. printLine builds the whole line on the heap and then writes it. If memory runs out, it
 * turns to printLineParts, which needs only a stack buffer.
 */
#include "common/console.h"

#include <unistd.h>

#include <cstring>
#include <new>

#include "common/fs.h"

namespace ovx {

namespace {

// Calls put(p, n) with the escaped form of text, a byte or an escape at a time.
template <typename Put>
void forEachEscaped(std::string_view text, Put&& put) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7f) {
      put(&c, 1);
    } else if (b == '\n') {
      put("\\n", 2);
    } else if (b == '\r') {
      put("\\r", 2);
    } else if (b == '\t') {
      put("\\t", 2);
    } else {
      const char esc[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xf]};
      put(esc, 4);
    }
  }
}

}  // namespace

std::string escapeControlBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachEscaped(text, [&](const char* p, size_t n) { out.append(p, n); });
  return out;
}

bool printLineParts(std::initializer_list<std::string_view> parts) noexcept {
  char buf[512];
  size_t used = 0;
  bool ok = true;
  auto put = [&](const char* p, size_t n) {
    // A piece is at most 4 bytes, so it fits after a flush: with 510 bytes used, a 4-byte escape
    // sends those 510 and starts again at 0.
    if (used + n > sizeof buf) {
      ok = ok && writeFully(STDOUT_FILENO, std::string_view(buf, used)) == 0;
      used = 0;
    }
    std::memcpy(buf + used, p, n);
    used += n;
  };
  for (const std::string_view part : parts) forEachEscaped(part, put);
  put("\n", 1);
  // The last write is tried even after an earlier one failed; ok carries that failure into the
  // result.
  return writeFully(STDOUT_FILENO, std::string_view(buf, used)) == 0 && ok;
}

Result<void> printLine(std::string_view text) {
  std::string line;
  try {
    line = escapeControlBytes(text);
    line.push_back('\n');
  } catch (const std::bad_alloc&) {
    if (printLineParts({text})) return {};
    return Error(std::string());  // not even the reason can be built: the status tells
  }
  return writeAll(STDOUT_FILENO, line, "/dev/stdout");
}

}  // namespace ovx

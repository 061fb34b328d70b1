// Console: every line the program prints goes to standard output through here.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ovx {

// The text as one printable line: C0 control bytes and DEL become \n, \r, \t or \xHH;
// every other byte stays as it is. Names and environment values reach the log through
// this, so none of them can split a line, forge one, or drive a terminal.
std::string escapeControlBytes(std::string_view text);

// Writes the escaped text and a line feed to fd 1 at once (no buffering), so each line
// reaches the log as it is printed; a line that cannot be written is an error. Without
// memory for the line, it is written as printLineParts writes it.
Result<void> printLine(std::string_view text);

// The parts, escaped, as one line, through a small buffer on the stack: for a failure
// that is memory running out, where building the line could fail too. A long line may
// reach fd 1 in more than one write. Returns whether all of it was written.
bool printLineParts(std::initializer_list<std::string_view> parts) noexcept;

}  // namespace ovx

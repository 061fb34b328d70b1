// Console: every line the program prints goes to standard output through here.
#pragma once

#include <string_view>

#include "common/error.h"

namespace ovx {

// Writes text and a line feed to fd 1 at once (no buffering), so each line reaches
// the log as it is printed; a line that cannot be written is an error.
Result<void> printLine(std::string_view text);

}  // namespace ovx

#include "common/console.h"

#include <errno.h>
#include <unistd.h>

#include <string>

namespace ovx {

Result<void> printLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::system("write", "/dev/stdout", errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace ovx

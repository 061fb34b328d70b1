#include "volume/maker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/fs.h"
#include "common/unique_fd.h"

namespace ovx {

Maker readMaker() {
  Maker m{::geteuid(), ::getegid(), 022};
  // The creation mask, read without changing it where the kernel's own /proc tells it
  // (a file planted in a bare image's /proc must not choose the volume's modes).
  UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid() && isProcfs(fd.get())) {
    std::string status(4096, '\0');  // on the heap: a stack may be as small as 16 KiB
    const ssize_t n = ::read(fd.get(), status.data(), status.size() - 1);
    if (n > 0) {
      status.resize(static_cast<size_t>(n));
      if (const size_t at = status.find("\nUmask:\t"); at != std::string::npos) {
        const char* digits = status.c_str() + at + 8;
        char* end = nullptr;
        const unsigned long v = std::strtoul(digits, &end, 8);
        if (end != digits && v <= 0777) {
          m.umask = static_cast<mode_t>(v);
          return m;
        }
      }
    }
  }
  // No /proc (a bare image). This runs before any thread starts and before anything is
  // made, so reading the mask by setting it back at once is seen by nobody.
  m.umask = ::umask(0);
  (void)::umask(m.umask);
  return m;
}

bool alreadyHas(const Maker& m, bool createdPlain, mode_t createMode, Attr a, const struct stat& want) {
  if (!createdPlain) return false;
  if (a == Attr::owner) return want.st_uid == m.euid && want.st_gid == m.egid;
  return (want.st_mode & kModeBits) == (createMode & ~m.umask);
}

}  // namespace ovx

#include "nss/atomic_write.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "common/fs.h"
#include "common/paths.h"
#include "common/unique_fd.h"

namespace ovx {
namespace {

// A random decimal from the kernel's generator; no device file is needed.
std::string randomDecimal() {
  uint32_t v = 0;
  size_t got = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  while (got < sizeof v) {
    ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      // No kernel generator (very old kernel or a filter): fall back to the clock.
      timespec ts{};
      ::clock_gettime(CLOCK_MONOTONIC, &ts);
      v ^= static_cast<uint32_t>(ts.tv_nsec) * 2654435761u ^ static_cast<uint32_t>(::getpid());
      break;
    }
  }
  return std::to_string(v);
}

}  // namespace

Result<void> writeFileAtomicAt(int dirFd, const std::string& dirPath, const std::string& name,
                               std::string_view content, mode_t mode) {
  std::string tmpName, tmpPath;
  UniqueFd fd;
  for (int attempt = 0;; ++attempt) {
    tmpName = name + ".tmp-" + randomDecimal();
    tmpPath = joinPath({dirPath, tmpName});
    fd.reset(::openat(dirFd, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid()) break;
    // Name the file that could not be made; the pattern only once every draw was taken.
    if (errno != EEXIST) return Error::system("open", tmpPath, errno);
    if (attempt >= 10000) return Error::system("open", joinPath({dirPath, name + ".tmp-*"}), errno);
  }
  Result<void> r = writeAll(fd.get(), content, tmpPath);
  // The exact mode on the open file, before it has a name anyone else looks at.
  if (r && ::fchmod(fd.get(), mode) != 0) r = Error::system("chmod", tmpPath, errno);
  if (r) {
    if (fd.close() != 0) r = Error::system("close", tmpPath, errno);
  } else {
    fd.reset();
  }
  if (r && ::renameat(dirFd, tmpName.c_str(), dirFd, name.c_str()) != 0) {
    r = Error::system("rename", joinPath({dirPath, name}), errno);
  }
  if (!r) ::unlinkat(dirFd, tmpName.c_str(), 0);  // best effort; the failure is what counts
  return r;
}

Result<void> writeFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  const std::string dir = parentDir(path);
  UniqueFd dirFd = openRoot(dir);
  if (!dirFd.valid()) return Error::system("open", joinPath({dir, baseName(path) + ".tmp-*"}), errno);
  return writeFileAtomicAt(dirFd.get(), dir, baseName(path), content, mode);
}

}  // namespace ovx

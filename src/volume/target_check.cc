#include "volume/target_check.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/unique_fd.h"

namespace ovx {

std::pair<bool, std::optional<Error>> isDirEmpty(const std::string& path) {
  // No O_DIRECTORY: a non-directory opens and fails at the listing, as the check reports it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {false, Error::system("open", path, errno)};
  alignas(dirent64) char buf[1024];
  for (;;) {
    ssize_t n = ::getdents64(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {false, Error::system("readdirent", path, errno)};
    }
    if (n == 0) return {true, std::nullopt};
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buf + off);
      off += d->d_reclen;
      if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) return {false, std::nullopt};
    }
  }
}

Result<void> validateTargetDir(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return Error("cannot find the copy target " + path);
  }
  auto [empty, err] = isDirEmpty(path);
  if (err) return err->wrap("error checking if target directory is empty: ");
  if (!empty) return Error("target directory " + path + " is not empty");
  return {};
}

}  // namespace ovx

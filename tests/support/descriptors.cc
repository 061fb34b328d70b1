/*
 * Lists the process's open descriptors from /proc and uses that list to work out a soft limit with
 * an exact number of free slots below it.
 */
#include "support/descriptors.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ovx::test {

std::vector<int> openDescriptors() {
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d)) fds.push_back(std::atoi(e->d_name));
    }
    ::closedir(d);
  }
  return fds;
}

DescriptorLimit leaveDescriptorsFree(rlim_t free) {
  const std::vector<int> open = openDescriptors();
  const auto openBelow = [&](rlim_t l) {
    return static_cast<rlim_t>(
        std::count_if(open.begin(), open.end(), [&](int fd) { return static_cast<rlim_t>(fd) < l; }));
  };
  // The least limit with free descriptors free below it.
  rlim_t limit = free;
  while (limit < openBelow(limit) + free) limit = openBelow(limit) + free;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return {.error = "getrlimit failed"};
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < limit) {
    return {.error = "the hard RLIMIT_NOFILE is below " + std::to_string(limit)};
  }
  rl.rlim_cur = limit;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return {.error = "setrlimit failed: " + std::string(std::strerror(errno))};
  return {.limit = limit};
}

}  // namespace ovx::test

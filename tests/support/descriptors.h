// Test support: the descriptors this process holds, and a descriptor limit that leaves
// an exact number of them free.
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

namespace ovx::test {

// The descriptors open in the calling process, as /proc lists them (the listing's own
// left out).
std::vector<int> openDescriptors();

// Sets the soft RLIMIT_NOFILE so that exactly free descriptors are free below it: new
// descriptors take the lowest free numbers below the limit, so whatever is open above
// it (and stays open) changes nothing. The limit set, or why it could not be.
struct DescriptorLimit {
  std::string error;  // "" when set
  rlim_t limit = 0;
};
DescriptorLimit leaveDescriptorsFree(rlim_t free);

}  // namespace ovx::test

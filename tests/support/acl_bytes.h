// Test support: POSIX ACLs in the kernel's on-disk form (system.posix_acl_access and
// _default: version 2, little-endian entries of tag, permissions and id).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovx::test {

inline constexpr unsigned kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08,
                          kAclMask = 0x10, kAclOther = 0x20;

struct AclEntry {
  unsigned tag, perm;
  uint32_t id = 0xffffffffu;  // a named entry's uid or gid
};

inline std::string aclBytes(const std::vector<AclEntry>& entries, unsigned version = 2) {
  std::string a{static_cast<char>(version), static_cast<char>(version >> 8), 0, 0};
  for (const AclEntry& e : entries) {
    const char raw[8] = {static_cast<char>(e.tag), 0, static_cast<char>(e.perm), 0, static_cast<char>(e.id),
                         static_cast<char>(e.id >> 8), static_cast<char>(e.id >> 16), static_cast<char>(e.id >> 24)};
    a.append(raw, 8);
  }
  return a;
}

}  // namespace ovx::test

// Test support: the program run as an OCI container under runc, the way a container
// engine starts an init container, with the engines' default seccomp profile.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/json.h"

namespace ovx::test {

// The default profile container engines apply, as Debian's containers-common ships it.
inline constexpr const char* kEnginesSeccompProfile = "/usr/share/containers/seccomp.json";

// The engines' profile in the OCI linux.seccomp form for a container whose bounding set
// is caps, on this machine's architecture and kernel: a rule is kept or dropped by its
// includes and excludes (caps, arches, minKernel) as the engines decide it. Throws on a
// condition it does not know rather than guess.
Json ociSeccomp(const Json& enginesProfile, const std::vector<std::string>& caps);

struct IdMapping {
  std::uint32_t containerId;
  std::uint32_t hostId;
  std::uint32_t size;
};

struct ContainerOptions {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> additionalGids;
  std::vector<std::string> caps;  // "CAP_CHOWN", ...: bounding, effective and permitted
  bool readOnlyRoot = true;
  bool noNewPrivileges = true;
  bool seccomp = true;  // the engines' default profile, converted for caps
  mode_t umask = 022;
  std::map<std::string, std::string> env;
  std::vector<IdMapping> idMappings;  // uids and gids alike; non-empty: a new user namespace
  std::string volume;                 // host directory bound at /mnt/init; "" binds none
  int timeoutSeconds = 120;
};

struct ContainerRun {
  bool started = false;   // runc created and started the container
  std::string runcError;  // runc's own words when it could not, or a step of ours that failed
  int exitStatus = -1;    // the program's, or -1 when a signal ended it
  int termSignal = 0;
  bool timedOut = false;
  std::string out;  // the program's standard output and standard error
  std::string err;
  // Read from /proc while the program itself runs (held at its first line of output):
  std::string status;  // /proc/<pid>/status
  std::string limits;  // /proc/<pid>/limits
  std::vector<std::string> cgroups;     // /proc/<pid>/cgroup lines
  std::vector<std::string> ownCgroups;  // the test process's own, for comparison
  std::string cgroupsPath;              // the relative cgroupsPath the container was given
  std::string uidMap;                   // /proc/<pid>/uid_map
  // What was still there after runc delete --force: containers runc lists, mounts of
  // the bundle, cgroup directories, the process. Empty when all is gone.
  std::vector<std::string> leftovers;
};

// A bundle in a fresh directory: config.json and a root holding only the static program
// as /ovx-session-init and what the test puts under components(). Removed on destruction.
class Bundle {
 public:
  Bundle();
  ~Bundle();
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  const std::string& dir() const { return dir_; }
  std::string rootfs() const { return dir_ + "/rootfs"; }
  std::string components() const { return dir_ + "/rootfs/opt/session-components"; }

  // The OCI configuration for these options, in the cgroup cgroupsPath below runc's own.
  Json config(const ContainerOptions& o, const std::string& cgroupsPath) const;

  // Creates the container (runc create), checks it from /proc, starts it, collects its
  // output and exit status, and deletes it (runc delete --force) on every way out.
  ContainerRun run(const ContainerOptions& o);

 private:
  std::string dir_;
  int runs_ = 0;
};

// "CAP_CHOWN" → its bit in the /proc status masks; throws for a name it does not know.
std::uint64_t capabilityBit(const std::string& name);

// The value of one "Key:\tvalue" line of a /proc/<pid>/status text ("" when absent).
std::string statusField(const std::string& status, const std::string& key);

}  // namespace ovx::test

// Test support: temporary trees and runs of the real binary in a private mount namespace.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/tree.h"

namespace ovx::test {

// Root is needed for the sandbox's mount namespace and for runs as other users.
bool isRoot();
// strace injects the faults of the cases that need it; without it they skip.
bool haveStrace();

// The built program under test (set by the build; OVX_TEST_BINARY overrides it).
std::string programPath();

// A fresh directory under /tmp with mode 0755; removed on destruction, read-only
// parts included.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// How /mnt/init looks inside the sandbox when the program starts.
enum class TargetLayout {
  bindDir,       // the host directory RunOptions::target, bound onto /mnt/init
  absent,        // no /mnt/init
  regularFile,   // /mnt/init is an empty regular file
  linkToDir,     // /mnt/init is a symbolic link to RunOptions::target (bound at /mnt/real-init)
  danglingLink,  // /mnt/init is a symbolic link to a missing path
  tmpfs,         // a tmpfs mounted with RunOptions::tmpfsOptions (e.g. "size=64k,nr_inodes=20")
  namedPipe,     // /mnt/init is a named pipe that no one writes to
  linkToPipe,    // /mnt/init is a symbolic link to such a pipe (/mnt/pipe)
};

struct RunOptions {
  std::string source;  // host directory bound onto /opt/session-components ("" leaves it empty)
  std::string target;  // host directory for bindDir and linkToDir
  TargetLayout layout = TargetLayout::bindDir;
  std::string tmpfsOptions;
  bool targetReadOnly = false;          // remount the target read-only
  std::map<std::string, std::string> env;  // the program's whole environment
  std::vector<std::string> args;        // extra command-line arguments
  std::vector<std::string> wrapper;     // run as wrapper... binary args (e.g. strace -f -e inject=...)
  // Drop to this uid/gid (no supplementary groups). Such a run execs a copy of the
  // program in a temporary directory that user can reach, wherever the build is.
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  std::optional<mode_t> umask;          // default 022
  std::optional<rlim_t> nofile;         // RLIMIT_NOFILE for the program
  std::optional<rlim_t> nproc;          // RLIMIT_NPROC for the program
  std::string binary;                   // default programPath()
  std::string stdoutPath;               // open this file as the program's stdout instead of a pipe
  bool stdoutAppend = false;            // ... with O_APPEND
  int stdoutFd = -1;                    // or this descriptor of the caller's (a pipe it reads itself)
  std::vector<std::pair<int, rlim_t>> limits;  // further resource limits: (RLIMIT_..., soft and hard)
  bool closeStdoutPipe = false;         // the read end is closed before the program starts
  std::string afterRun;                 // /bin/sh -c script run in the sandbox, as root, after the program
  // Describe /mnt/init in the sandbox after the program (and afterRun) into
  // RunResult::target: for targets the host cannot see, such as a tmpfs.
  std::optional<DescribeOptions> describeTarget;
  std::function<void()> beforeExec;     // runs in the sandbox as root after the mounts
  // Runs the program chrooted into a fresh tmpfs holding only a copy of the binary (as
  // /ovx-session-init), /opt/session-components and /mnt: no /etc, /proc, /dev or
  // shared libraries. Not with a wrapper.
  bool emptyRoot = false;
  int timeoutSeconds = 300;
};

struct RunResult {
  int exitStatus = -1;  // the program's exit status, or -1 if it did not exit normally
  int termSignal = 0;   // the signal that ended it, if any
  bool timedOut = false;
  std::string out;       // the program's standard output
  std::string err;       // its standard error (wrapper output lands here too)
  std::string afterOut;  // what afterRun printed
  std::vector<std::string> target;  // describeTree of /mnt/init when describeTarget asked for it
};

// Forks, enters a private mount namespace (tmpfs over /opt and /mnt there), lays out
// the fixed paths and runs the program. The host's /opt and /mnt are never touched.
RunResult runInSandbox(const RunOptions& opts);

// The environment of a plain run of a session type.
std::map<std::string, std::string> sessionEnv(const std::string& type);

// Runs fn in a forked child as uid/gid (no supplementary groups); returns the child's
// exit status (fn's failures should _exit non-zero). For unprivileged in-process tests.
int runAs(uid_t uid, gid_t gid, const std::function<int()>& fn);

inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNogroup = 65534;

}  // namespace ovx::test

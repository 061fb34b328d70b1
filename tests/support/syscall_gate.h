// Test support: holding the program at a chosen system call, deterministically.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ovx::test {

// One more condition on a held call's argument: (low 32 bits & mask) == value.
struct ArgMatch {
  int index;
  uint32_t value;
  uint32_t mask = 0xffffffffu;
};

// A held call as the gate's callback sees it, while the caller waits for the answer.
class HeldCall {
 public:
  HeldCall(int listener, std::uint64_t id, pid_t pid, long syscall, const std::uint64_t (&args)[6]);
  long syscall() const { return syscall_; }
  pid_t pid() const { return pid_; }  // the calling thread's id
  std::uint64_t arg(int index) const { return args_[index]; }
  // The NUL-terminated string (a path) that argument index points to, read from the
  // caller's memory. None when it cannot be read, or when the call stopped waiting
  // during the read: the thread may be gone and its id another's, so what was read
  // need not be the call's.
  std::optional<std::string> stringArg(int index) const;

 private:
  int listener_;
  std::uint64_t id_;
  pid_t pid_;
  long syscall_;
  std::uint64_t args_[6];
};

// A seccomp filter, installed in the sandbox just before the program starts (or in a
// child the test forks, which then makes the calls itself), that sends the matching
// calls to this process. The holdAt-th matching call (the first unless told) waits
// while onFirst runs here (a swap, a look at the volume; the HeldCall form also sees
// the call), then goes on as it was made, or fails with refuseErrno without
// running when that is set; every other one goes on at once, except that while onFirst
// runs they wait for it to end unless othersGoOn is set. The program cannot tell it was
// held, except by the time. Optionally the filter also answers fchmodat2 with ENOSYS, as a kernel that
// predates it or a runtime's filter would. The order of matching calls is the
// program's only when one thread makes them all.
struct GateRule {
  std::vector<long> syscalls;          // numbers to hold
  std::optional<int> argIndex;         // with an argument that must equal argValue (low 32 bits)
  uint32_t argValue = 0;
  std::vector<ArgMatch> args;          // and these conditions too
  int holdAt = 1;
  // And a path: only calls whose argument pathIndex names exactly this are counted
  // (read from the caller's memory; see HeldCall::stringArg); the rest go on at once.
  std::optional<std::string> path;
  int pathIndex = 1;
  int refuseErrno = 0;
  // Other matching calls are answered while the held one waits (onFirst runs on a
  // thread of its own), so that other threads of the program go on meanwhile.
  bool othersGoOn = false;
  // Every matching call from the holdAt-th on is held while onFirst runs (and refused
  // when refuseErrno is set), not only the holdAt-th: a look at each. Not with othersGoOn.
  bool holdEach = false;
  bool refuseFchmodat2 = false;
  // Calls answered at once with an errno, without running, as a filesystem or a filter
  // that refuses them would: (number, errno).
  std::vector<std::pair<long, int>> answered;
  // A call answered with 0 without running, as a kernel may answer a write: the number,
  // and the argument (index, low 32 bits) that picks it.
  long zeroSyscall = -1;
  int zeroArgIndex = 0;
  uint32_t zeroArgValue = 0;
};

class SyscallGate {
 public:
  SyscallGate(GateRule rule, std::function<void()> onFirst);
  SyscallGate(GateRule rule, std::function<void(const HeldCall&)> onHeld);
  ~SyscallGate();
  SyscallGate(const SyscallGate&) = delete;
  SyscallGate& operator=(const SyscallGate&) = delete;

  // For RunOptions::beforeExec (runs in the sandbox as root). Starts serving here.
  std::function<void()> installer();
  // Call after the run: stops serving. Returns whether a matching call was held.
  bool finish();
  // What went wrong in the gate itself, if anything ("" when nothing).
  const std::string& problem() const { return problem_; }

 private:
  void serve();

  GateRule rule_;
  std::function<void(const HeldCall&)> onHeld_;
  int sock_[2] = {-1, -1};
  std::thread server_;
  std::thread held_;  // with othersGoOn: runs onFirst, then answers the held call
  std::atomic<bool> stop_{false};
  bool fired_ = false;
  int seen_ = 0;  // matching calls so far
  std::string problem_;
};

}  // namespace ovx::test

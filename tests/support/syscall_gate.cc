/*
 * Installs a seccomp filter in a child process and answers, from a thread of this process, the
 * calls the filter hands over. installer() starts serve() here and returns a closure for the
 * child, which installs the filter and sends its listener descriptor back over a socket pair.
 * serve() takes one notification at a time, counts the matching ones, runs the callback for a held
 * one and replies. The counters and the problem text are plain members written by that thread, so
 * read them after finish() has joined it.
 */
#include "support/syscall_gate.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

namespace ovx::test {
namespace {

constexpr long kFchmodat2 = 452;  // the same number on every architecture

// The architecture of the calls the filter judges: the one these tests are built for.
// A call made under another (a 32-bit call on x86-64) passes unjudged.
#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "syscall_gate: name this architecture's AUDIT_ARCH_ value"
#endif

// The jump offsets count the instructions to skip. The accumulator holds the call number between
// rules, so a block that loads an argument has to reload it. Earlier blocks win: a number in both
// answered and syscalls gets its errno and is not held.
int installFilter(const GateRule& rule) {
  std::vector<sock_filter> f;
  auto stmt = [&](uint16_t code, uint32_t k) { f.push_back(BPF_STMT(code, k)); };
  auto jump = [&](uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) { f.push_back(BPF_JUMP(code, k, jt, jf)); };
  stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  jump(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0);
  stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  if (rule.refuseFchmodat2) {
    jump(BPF_JMP | BPF_JEQ | BPF_K, kFchmodat2, 0, 1);
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS);
  }
  for (const auto& [nr, err] : rule.answered) {
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1);
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(err));
  }
  if (rule.zeroSyscall >= 0) {
    // Another number skips the four instructions below. The right number with another argument
    // skips just the return, so both paths reach the next rule with nr loaded.
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(rule.zeroSyscall), 0, 4);
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 8 * static_cast<uint32_t>(rule.zeroArgIndex));
    jump(BPF_JMP | BPF_JEQ | BPF_K, rule.zeroArgValue, 0, 1);
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0);  // the call returns 0
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  }
  std::vector<ArgMatch> conds = rule.args;
  if (rule.argIndex) conds.insert(conds.begin(), ArgMatch{*rule.argIndex, rule.argValue});
  auto condSize = [](const ArgMatch& c) { return c.mask == 0xffffffffu ? 2 : 3; };
  // For one unmasked and one masked condition the block is 1 + 2 + 3 + 1 = 7. A mismatch in the
  // first then skips 4 instructions and in the second 1, both landing on the reload.
  size_t blockSize = 1;  // the return
  for (const ArgMatch& c : conds) blockSize += static_cast<size_t>(condSize(c));
  if (!conds.empty()) ++blockSize;  // nr reloaded for the next rule
  for (long nr : rule.syscalls) {
    // nr matches: each argument is loaded, masked and compared; any mismatch goes to
    // the reload of nr, which the next rule compares.
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, static_cast<uint8_t>(blockSize));
    size_t left = blockSize - 1;
    for (const ArgMatch& c : conds) {
      stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 8 * static_cast<uint32_t>(c.index));
      if (c.mask != 0xffffffffu) stmt(BPF_ALU | BPF_AND | BPF_K, c.mask);
      left -= static_cast<size_t>(condSize(c));
      // Past the remaining conditions and the return, to the reload.
      jump(BPF_JMP | BPF_JEQ | BPF_K, c.value, 0, static_cast<uint8_t>(left));
    }
    stmt(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
    if (!conds.empty()) stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  }
  stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
  // With the listener flag a successful call returns the listener's descriptor, without it 0.
  const unsigned flags = rule.syscalls.empty() ? 0 : SECCOMP_FILTER_FLAG_NEW_LISTENER;
  return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog));
}

// One byte carrying one descriptor, in either direction.
struct FdMessage {
  char byte = 'g';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  FdMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
  }
  // msg and iov point into this object; a copy would point into the original.
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

void sendFd(int sock, int fd) {
  FdMessage m;
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  (void)::sendmsg(sock, &m.msg, MSG_NOSIGNAL);
}

int receiveFd(int sock, const std::atomic<bool>& stop) {
  pollfd p{sock, POLLIN, 0};
  // This process holds both ends of the pair, so a child that dies without sending causes no
  // hangup. The wait goes in 50 ms steps to notice stop, and gives up after about two minutes.
  for (int waited = 0; ::poll(&p, 1, 50) != 1; waited += 50) {
    if (stop.load() || waited > 120000) return -1;
  }
  FdMessage m;
  if (::recvmsg(sock, &m.msg, MSG_CMSG_CLOEXEC) <= 0) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

}  // namespace

HeldCall::HeldCall(int listener, std::uint64_t id, pid_t pid, long syscall, const std::uint64_t (&args)[6])
    : listener_(listener), id_(id), pid_(pid), syscall_(syscall) {
  // Copied, since a held call may live on in another thread after serve() has moved to the next
  // one.
  std::memcpy(args_, args, sizeof args_);
}

std::optional<std::string> HeldCall::stringArg(int index) const {
  constexpr size_t kMax = 4096;  // PATH_MAX, its NUL included
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  std::string out;
  std::uint64_t at = args_[index];
  // A page at a time: the string may end just before a page that is not mapped.
  while (out.size() < kMax) {
    char buf[kMax];
    // Up to the end of the current page: with 4096-byte pages, an address ending in 0xff0 gives
    // 4096 - 4080 = 16 bytes.
    const size_t want =
        std::min<size_t>(kMax - out.size(), static_cast<size_t>(pageSize) - at % static_cast<size_t>(pageSize));
    iovec local{buf, want};
    iovec remote{reinterpret_cast<void*>(at), want};
    const ssize_t n = ::process_vm_readv(pid_, &local, 1, &remote, 1, 0);
    if (n <= 0) return std::nullopt;
    const void* nul = std::memchr(buf, '\0', static_cast<size_t>(n));
    if (nul) {
      out.append(buf, static_cast<size_t>(static_cast<const char*>(nul) - buf));
      break;
    }
    out.append(buf, static_cast<size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  if (out.size() >= kMax) return std::nullopt;
  // Read before this check, the memory was the waiting caller's.
  std::uint64_t id = id_;
  if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) return std::nullopt;
  return out;
}

SyscallGate::SyscallGate(GateRule rule, std::function<void()> onFirst)
    : SyscallGate(std::move(rule), [f = std::move(onFirst)](const HeldCall&) { f(); }) {}

SyscallGate::SyscallGate(GateRule rule, std::function<void(const HeldCall&)> onHeld)
    : rule_(std::move(rule)), onHeld_(std::move(onHeld)) {
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sock_) != 0) problem_ = "socketpair failed";
}

SyscallGate::~SyscallGate() {
  (void)finish();
  for (int fd : sock_) {
    if (fd >= 0) ::close(fd);
  }
}

std::function<void()> SyscallGate::installer() {
  // A second call starts no second thread. The closure keeps a pointer to the gate, which must
  // outlive its use.
  if (!rule_.syscalls.empty() && !server_.joinable()) server_ = std::thread([this] { serve(); });
  return [this] {
    // In the sandbox process, as root: the filter covers the program it forks next.
    const int listener = installFilter(rule_);
    if (listener < 0) {
      const char msg[] = "gate: seccomp filter refused\n";
      (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
      _exit(125);
    }
    if (!rule_.syscalls.empty()) {
      // The filter already covers this process, so this sendmsg must not match the rule: nothing
      // could answer it before the listener arrives.
      sendFd(sock_[1], listener);
      ::close(listener);
    }
  };
}

void SyscallGate::serve() {
  const int listener = receiveFd(sock_[0], stop_);
  if (listener < 0) {
    problem_ = "no listener from the sandbox";
    return;
  }
  while (!stop_.load()) {
    pollfd p{listener, POLLIN, 0};
    const int n = ::poll(&p, 1, 50);
    if (n <= 0) continue;
    if (p.revents & (POLLHUP | POLLERR)) break;  // every process under the filter has ended
    seccomp_notif req{};
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      break;
    }
    seccomp_notif_resp resp{};
    resp.id = req.id;
    // Unless refused below, the call runs as it was made. The flag requires a zero error, so a
    // refusal clears it first.
    resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    std::uint64_t args[6];
    std::memcpy(args, req.data.args, sizeof args);
    const HeldCall call(listener, req.id, static_cast<pid_t>(req.pid), req.data.nr, args);
    // An unreadable string yields no value, which differs from the path that is set, so that call
    // is not counted.
    const bool counted = !rule_.path || call.stringArg(rule_.pathIndex) == rule_.path;
    if (counted && (!fired_ || rule_.holdEach)) ++seen_;
    // With holdAt 3, two counted calls pass and the third fires. Without holdEach seen_ then stays
    // at 3 and fired_ keeps later calls from firing again; with holdEach the fourth and later ones
    // are held too.
    if (counted && (rule_.holdEach ? seen_ >= rule_.holdAt : !fired_ && seen_ == rule_.holdAt)) {
      fired_ = true;
      if (rule_.refuseErrno != 0) {
        resp.flags = 0;
        resp.error = -rule_.refuseErrno;
      }
      if (rule_.othersGoOn && !rule_.holdEach) {
        // Reached once at most, since fired_ is now set and holdEach is off; assigning to a
        // joinable std::thread would terminate the process. The thread sends the reply itself,
        // hence the continue.
        held_ = std::thread([this, call, resp, listener]() mutable {
          onHeld_(call);
          (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
        });
        continue;
      }
      onHeld_(call);
    }
    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);  // ENOENT: the caller is gone
  }
  if (held_.joinable()) held_.join();  // it answers through the listener
  ::close(listener);
}

bool SyscallGate::finish() {
  // Stopping closes the listener, after which the kernel fails matching calls with ENOSYS, so the
  // program should have ended. A second call finds no thread to join, which lets the destructor
  // call this again.
  stop_.store(true);
  if (server_.joinable()) server_.join();
  return fired_;
}

}  // namespace ovx::test

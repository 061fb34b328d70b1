/*
 * Runs a program in a forked sandbox process and returns what it wrote and how it ended.
 * runInSandbox forks sandboxMain, which mounts the fixed paths in its own mount namespace, forks
 * again to exec the program, then may run a script and describe the target. Output, errors, script
 * output and description come back over four pipes, which the parent drains until they close or
 * the time runs out. The sandbox's exit status carries the outcome: 125 means failed set-up, above
 * 128 a signal.
 */
#include "support/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "support/tree.h"

#ifndef OVX_BINARY
#define OVX_BINARY "ovx-session-init"
#endif
#ifndef OVX_SOURCE_DIR
#define OVX_SOURCE_DIR "."
#endif

namespace ovx::test {
namespace {

// errno must still hold the cause when this is called. Status 125 is reserved for it: sandboxMain
// passes on a 125 from the program's process, and runInSandbox turns it into an exception. _exit
// skips the exit handlers and destructors inherited from the test process.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "sandbox: %s: %s\n", what, std::strerror(errno));
  std::fflush(stderr);
  _exit(125);
}

void check(int rc, const char* what) {
  if (rc != 0) die(what);
}

void mountTmpfs(const char* where, const char* opts) { check(::mount("none", where, "tmpfs", 0, opts), where); }

// MS_REC brings along whatever is mounted below from. layOutEmptyRoot depends on this: without it,
// the bound /mnt would show the bare /mnt/init directory instead of the target mounted on it.
void bindMount(const std::string& from, const char* to) {
  check(::mount(from.c_str(), to, nullptr, MS_BIND | MS_REC, nullptr), to);
}

void layOut(const RunOptions& o) {
  check(::unshare(CLONE_NEWNS), "unshare");
  // Must come before the first mount: where / is shared, the tmpfs mounts below would otherwise
  // propagate out of the new namespace and cover the host's /opt and /mnt.
  check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "make / private");
  mountTmpfs("/opt", "mode=0755");
  mountTmpfs("/mnt", "mode=0755");
  check(::mkdir("/opt/session-components", 0755), "mkdir /opt/session-components");
  // The host's /opt and /mnt are already hidden by the tmpfs mounts, so source and target must lie
  // outside both. A path below them would now be looked up in the new tmpfs.
  if (!o.source.empty()) bindMount(o.source, "/opt/session-components");
  switch (o.layout) {
    case TargetLayout::bindDir:
      check(::mkdir("/mnt/init", 0755), "mkdir /mnt/init");
      bindMount(o.target, "/mnt/init");
      break;
    case TargetLayout::absent:
      break;
    case TargetLayout::regularFile: {
      int fd = ::open("/mnt/init", O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) die("create /mnt/init");
      ::close(fd);
      break;
    }
    case TargetLayout::linkToDir:
      check(::mkdir("/mnt/real-init", 0755), "mkdir /mnt/real-init");
      bindMount(o.target, "/mnt/real-init");
      check(::symlink("real-init", "/mnt/init"), "symlink /mnt/init");
      break;
    case TargetLayout::danglingLink:
      check(::symlink("no-such-dir", "/mnt/init"), "symlink /mnt/init");
      break;
    case TargetLayout::namedPipe:
      check(::mkfifo("/mnt/init", 0644), "mkfifo /mnt/init");
      break;
    case TargetLayout::linkToPipe:
      check(::mkfifo("/mnt/pipe", 0644), "mkfifo /mnt/pipe");
      check(::symlink("pipe", "/mnt/init"), "symlink /mnt/init");
      break;
    case TargetLayout::tmpfs:
      check(::mkdir("/mnt/init", 0755), "mkdir /mnt/init");
      mountTmpfs("/mnt/init", o.tmpfsOptions.empty() ? "mode=0755" : o.tmpfsOptions.c_str());
      break;
  }
  if (o.targetReadOnly) {
    const char* where = o.layout == TargetLayout::linkToDir ? "/mnt/real-init" : "/mnt/init";
    // MS_BIND limits the remount to this one mount, so the host directory behind it stays writable
    // elsewhere. It needs a mount point at where, so a layout that mounts nothing there, such as
    // absent or namedPipe, ends in die.
    check(::mount(nullptr, where, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), "remount read-only");
  }
}

constexpr const char* kEmptyRoot = "/opt/.empty-root";
constexpr const char* kEmptyRootBinary = "/ovx-session-init";
// The write descriptor has to be closed before the program is started, since Linux refuses to exec
// a file that is open for writing (ETXTBSY).
void copyProgram(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) die("open binary");
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (out < 0) die("create binary copy");
  char buf[65536];
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) != 0;) {
    // A short write counts as a failure too, so a truncated program is never started.
    if (n < 0 || ::write(out, buf, static_cast<size_t>(n)) != n) die("copy binary");
  }
  ::close(in);
  // The mode given to open is reduced by the umask; setting it again makes the copy executable for
  // other users whatever the umask is.
  check(::fchmod(out, 0755), "chmod binary copy");
  ::close(out);
}

std::string programOf(const RunOptions& o) { return o.binary.empty() ? programPath() : o.binary; }

// A root holding nothing but the program and the two fixed directories (with whatever
// the layout put there).
void layOutEmptyRoot(const RunOptions& o) {
  if (!o.wrapper.empty()) {
    // No system call has failed here, so errno is set by hand to give die a fitting message.
    errno = EINVAL;
    die("emptyRoot with a wrapper");
  }
  check(::mkdir(kEmptyRoot, 0755), "mkdir empty root");
  mountTmpfs(kEmptyRoot, "mode=0755");
  const std::string root = kEmptyRoot;
  check(::mkdir((root + "/opt").c_str(), 0755), "mkdir empty root /opt");
  check(::mkdir((root + "/opt/session-components").c_str(), 0755), "mkdir empty root /opt/session-components");
  bindMount("/opt/session-components", (root + "/opt/session-components").c_str());
  check(::mkdir((root + "/mnt").c_str(), 0755), "mkdir empty root /mnt");
  bindMount("/mnt", (root + "/mnt").c_str());
  copyProgram(programOf(o), root + kEmptyRootBinary);
}

std::vector<std::string> envStrings(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// In the sandbox: becomes the program (or its wrapper).
[[noreturn]] void execProgram(const RunOptions& o, int outFd, int errFd) {
  // stdoutPath wins over stdoutFd, and the pipe is used when neither is set. The path is opened
  // before the chroot and the change of user, so it is resolved in the sandbox's full tree and
  // with root's rights.
  if (!o.stdoutPath.empty()) {
    int fd = ::open(o.stdoutPath.c_str(), O_WRONLY | (o.stdoutAppend ? O_APPEND : 0));
    if (fd < 0) die("open stdout path");
    ::dup2(fd, STDOUT_FILENO);
  } else if (o.stdoutFd >= 0) {
    ::dup2(o.stdoutFd, STDOUT_FILENO);
  } else {
    ::dup2(outFd, STDOUT_FILENO);
  }
  ::dup2(errFd, STDERR_FILENO);
  int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
  ::umask(o.umask.value_or(022));
  // Limits are set while still root, because raising a hard limit needs privilege that setuid
  // gives up.
  if (o.nofile) {
    rlimit rl{*o.nofile, *o.nofile};
    check(::setrlimit(RLIMIT_NOFILE, &rl), "setrlimit nofile");
  }
  if (o.nproc) {
    rlimit rl{*o.nproc, *o.nproc};
    check(::setrlimit(RLIMIT_NPROC, &rl), "setrlimit nproc");
  }
  for (const auto& [resource, value] : o.limits) {
    rlimit rl{value, value};
    check(::setrlimit(resource, &rl), "setrlimit");
  }
  // Must follow the opens above, as the empty root has no /dev, and precede setuid, as chroot
  // needs privilege. Without the chdir the working directory would remain outside the new root.
  if (o.emptyRoot) {
    check(::chroot(kEmptyRoot), "chroot");
    check(::chdir("/"), "chdir /");
  }
  if (o.uid || o.gid) {
    // The order matters: once setuid has dropped root, clearing the supplementary groups and
    // changing the gid would be refused.
    check(::setgroups(0, nullptr), "setgroups");
    if (o.gid) check(::setgid(*o.gid), "setgid");
    if (o.uid) check(::setuid(*o.uid), "setuid");
  }
  // Close everything else the test process had open.
  for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  const std::string bin = o.emptyRoot ? kEmptyRootBinary : programOf(o);
  std::vector<std::string> argv = o.wrapper;
  argv.push_back(bin);
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  // The pointers refer into argv's strings, so argv must be complete before they are taken and
  // must not change afterwards. The same holds for envs and ev.
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  std::vector<std::string> envs = envStrings(o.env);
  std::vector<char*> ev;
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);
  // Without a wrapper the program path is used as it stands. A wrapper may be a bare name such as
  // strace, which execvpe looks up in this process's PATH, not in the one from o.env.
  if (o.wrapper.empty()) {
    ::execve(av[0], av.data(), ev.data());
  } else {
    ::execvpe(av[0], av.data(), ev.data());
  }
  die("exec");
}

void writeAll(int fd, const std::string& s) {
  // A pipe may take only part of the text at a time, so the loop goes on from done; an interrupted
  // write is simply tried again.
  for (size_t done = 0; done < s.size();) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("write");
    done += static_cast<size_t>(n);
  }
}

// The sandbox process: lays out the mounts, runs the program, then afterRun, then
// describes the target. Description lines go out NUL-terminated: names may hold a newline.
[[noreturn]] void sandboxMain(const RunOptions& o, int outW, int errW, int afterW, int targetW) {
  layOut(o);
  if (o.beforeExec) o.beforeExec();
  // Comes after beforeExec because the recursive binds copy the mounts as they are now. With
  // private propagation, a mount made later under /mnt would not appear in the empty root.
  if (o.emptyRoot) layOutEmptyRoot(o);
  pid_t prog = ::fork();
  if (prog < 0) die("fork");
  if (prog == 0) execProgram(o, outW, errW);
  ::close(outW);
  int status = 0;
  while (::waitpid(prog, &status, 0) < 0 && errno == EINTR) {
  }
  // The program has ended and its status is saved, so the script sees the final state of the
  // target. The script's own status is dropped and does not affect the result.
  if (!o.afterRun.empty()) {
    pid_t sh = ::fork();
    if (sh == 0) {
      ::dup2(afterW, STDOUT_FILENO);
      ::dup2(errW, STDERR_FILENO);
      ::execl("/bin/sh", "sh", "-c", o.afterRun.c_str(), static_cast<char*>(nullptr));
      die("exec sh");
    }
    int ignored = 0;
    while (::waitpid(sh, &ignored, 0) < 0 && errno == EINTR) {
    }
  }
  if (o.describeTarget) {
    std::string text;
    for (const auto& line : describeTree("/mnt/init", *o.describeTarget)) text += line + '\0';
    writeAll(targetW, text);
  }
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  // A signal is folded into the exit status the way shells do it: SIGKILL, 9, leaves as 137, and
  // runInSandbox subtracts 128 again.
  _exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 126);
}

}  // namespace

bool isRoot() { return ::geteuid() == 0; }

bool haveStrace() { return std::system("command -v strace >/dev/null 2>&1") == 0; }

std::string programPath() {
  // An override that is set but empty counts as not set.
  if (const char* p = std::getenv("OVX_TEST_BINARY"); p && *p) return p;
  return OVX_BINARY;
}

TempDir::TempDir() {
  // mkdtemp writes the chosen name into this array, so it cannot be a string literal. The
  // directory is created with mode 0700, hence the chmod to let other users in.
  char tmpl[] = "/tmp/ovx-test-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() { removeTree(path_); }

std::map<std::string, std::string> sessionEnv(const std::string& type) {
  return {{"OVX_SESSION_TYPE", type}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
}

// A copy of the program that any user can reach and execute: the build tree may sit
// below a directory only root can search (a checkout in root's 0700 home). One per
// program and test process, in a TempDir removed when that process exits (a forked
// child that exits leaves it alone).
struct ReachableCopy {
  pid_t owner = ::getpid();
  std::unique_ptr<TempDir> dir;
  ReachableCopy() = default;
  ReachableCopy(const ReachableCopy&) = delete;
  ReachableCopy& operator=(const ReachableCopy&) = delete;
  ~ReachableCopy() {
    // Giving up the pointer skips TempDir's destructor, so the parent's files stay in place.
    if (::getpid() != owner) (void)dir.release();
  }
};

std::string reachableCopy(const std::string& program) {
  static std::mutex mutex;  // guards copies
  static std::map<std::string, ReachableCopy> copies;
  const std::lock_guard lock(mutex);
  ReachableCopy& copy = copies[program];
  if (!copy.dir) {
    auto fresh = std::make_unique<TempDir>();
    const std::string to = *fresh / "ovx-session-init";
    std::ifstream in(program, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    out.close();
    if (!in || !out || ::chmod(to.c_str(), 0755) != 0) throw std::runtime_error("cannot copy " + program + " to " + to);
    // Stored only after the copy has succeeded. On a failure fresh removes the partial directory,
    // dir stays null, and the next call tries again.
    copy.dir = std::move(fresh);
  }
  return *copy.dir / "ovx-session-init";
}

RunResult runInSandbox(const RunOptions& given) {
  // A run as another user (outside an empty root, which holds a copy of its own) execs
  // the reachable copy.
  RunOptions opts = given;
  // Done before the fork so that the copy is remembered in the test process and later runs reuse
  // it.
  if ((opts.uid || opts.gid) && !opts.emptyRoot) opts.binary = reachableCopy(programOf(opts));
  int out[2], err[2], after[2], target[2];
  if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC) || ::pipe2(after, O_CLOEXEC) || ::pipe2(target, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // Child and parent both call setpgid, so the group exists whichever of them runs first. The kill
  // at the deadline relies on it to reach the program and the script as well as the sandbox
  // process.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::close(out[0]);
    ::close(err[0]);
    ::close(after[0]);
    ::close(target[0]);
    // The dup2'd copies lose O_CLOEXEC; the originals must not leak into the program.
    int o = ::fcntl(out[1], F_DUPFD_CLOEXEC, 1024);
    int e = ::fcntl(err[1], F_DUPFD_CLOEXEC, 1024);
    int a = ::fcntl(after[1], F_DUPFD_CLOEXEC, 1024);
    int t = ::fcntl(target[1], F_DUPFD_CLOEXEC, 1024);
    if (opts.closeStdoutPipe) {
      ::close(o);
      o = ::open("/dev/null", O_WRONLY | O_CLOEXEC);  // replaced below by a pipe whose reader is gone
      int p[2];
      if (::pipe(p) == 0) {
        ::close(p[0]);
        ::dup2(p[1], o);
        ::close(p[1]);
      }
    }
    sandboxMain(opts, o, e, a, t);
  }
  ::setpgid(pid, pid);
  ::close(out[1]);
  ::close(err[1]);
  ::close(after[1]);
  ::close(target[1]);

  RunResult r;
  std::string targetText;
  std::string* sinks[4] = {&r.out, &r.err, &r.afterOut, &targetText};
  pollfd fds[4] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {after[0], POLLIN, 0}, {target[0], POLLIN, 0}};
  int open = 4;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeoutSeconds);
  char buf[65536];
  // All four pipes are read in one loop: draining them in turn could leave the sandbox blocked on
  // a full pipe while the parent waits on another. End-of-file arrives only once every write end
  // is closed, including the parent's own copies above.
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    int n = ::poll(fds, 4, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 4; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe is no longer watched, and the
        // clean-up below does not close it twice.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // After a timeout the output gathered so far is kept, while exitStatus stays -1, termSignal 0
  // and target empty; the kill is not reported as the program's own signal.
  if (r.timedOut) return r;
  // Each NUL ends one line: "a\0b\0" gives "a" and "b". Text after the last NUL would be an
  // unfinished line and is dropped.
  for (size_t at = 0, end; (end = targetText.find('\0', at)) != std::string::npos; at = end + 1) {
    r.target.push_back(targetText.substr(at, end - at));
  }
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 125) throw std::runtime_error("sandbox set-up failed: " + r.err);
    if (code > 128) {
      r.termSignal = code - 128;
    } else {
      r.exitStatus = code;
    }
  } else if (WIFSIGNALED(status)) {
    // Here the signal hit the sandbox process itself, not the program it was waiting for.
    r.termSignal = WTERMSIG(status);
  }
  return r;
}

// The child has its own memory, so fn can report to the caller only through its return value, of
// which the low 8 bits arrive. Other results are -1 for a failed fork, 126 when the user could not
// be changed, and 128 plus the signal number when the child was killed.
int runAs(uid_t uid, gid_t gid, const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(126);
    _exit(fn());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace ovx::test

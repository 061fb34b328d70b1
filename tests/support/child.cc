/*
 * Forks children for tests and turns the way each ended into a value the parent can check.
 * runInChild drains a pipe until the child's end closes or the deadline passes, then reaps the
 * child, and failureOf words the resulting ChildEnd. mountPrivateTmpfs moves the calling process
 * itself into a new namespace, so it belongs inside the body handed to a child.
 */
#include "support/child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace ovx::test {

int inChild(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  // _exit skips the exit handlers and the stdio flush, so output the parent had buffered before
  // the fork is not written twice.
  if (pid == 0) ::_exit(fn());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

ChildEnd runInChild(const std::function<std::string()>& body) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {.status = -1, .said = "pipe failed"};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return {.status = -1, .said = "fork failed"};
  }
  if (pid == 0) {
    ::close(p[0]);
    const std::string said = body();
    for (size_t done = 0; done < said.size();) {
      const ssize_t n = ::write(p[1], said.data() + done, said.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(said.empty() ? 0 : 1);
  }
  ::close(p[1]);
  ChildEnd end;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kChildDeadlineSeconds);
  // The pipe ends when the child does: every one of its threads goes with it.
  for (;;) {
    // Taken anew on each turn, so that neither a child that keeps writing nor an interrupted poll
    // extends the deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      end.hung = true;
      break;
    }
    pollfd pfd{p[0], POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left));
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0) break;
    char buf[4096];
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n > 0) {
      end.said.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(p[0]);
  // The kill must precede waitpid, which has no deadline and would block on a child that hangs.
  if (end.hung) ::kill(pid, SIGKILL);
  end.reaped = ::waitpid(pid, &end.status, 0) == pid;
  return end;
}

std::string failureOf(const ChildEnd& e) {
  // Tested first: a hung child was killed, so its status would otherwise read as an ordinary death
  // by signal.
  if (e.hung) {
    return "hung: the copy had not ended after " + std::to_string(kChildDeadlineSeconds) + " s, and was killed";
  }
  if (!e.reaped) return "no child to wait for: " + e.said;
  if (WIFSIGNALED(e.status)) return "ended by signal " + std::string(::strsignal(WTERMSIG(e.status))) + " " + e.said;
  if (!WIFEXITED(e.status)) return "ended with status " + std::to_string(e.status);
  if (WEXITSTATUS(e.status) == 0) return "";
  // 66: ThreadSanitizer's exit status, its report on standard error.
  return "exited with status " + std::to_string(WEXITSTATUS(e.status)) + ": " + e.said;
}

std::string mountPrivateTmpfs(const std::string& dir, const char* options) {
  if (::unshare(CLONE_NEWNS) != 0) return "unshare: " + std::string(std::strerror(errno));
  // A new namespace inherits the propagation of the mounts it copies: under a shared /, the tmpfs
  // below would show up on the host too.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "make / private failed";
  if (::mount("none", dir.c_str(), "tmpfs", 0, options) != 0) return "mount: " + std::string(std::strerror(errno));
  return "";
}

}  // namespace ovx::test

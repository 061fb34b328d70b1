// Test support: work in a forked child with a deadline, so that a copy that hangs fails
// its case, saying so; and a tmpfs mounted for that child alone.
#pragma once

#include <functional>
#include <string>

namespace ovx::test {

// Far beyond any copy the suites run in a child (a few seconds at most; more with
// ThreadSanitizer), far below ctest's 900 s.
inline constexpr int kChildDeadlineSeconds = 60;

struct ChildEnd {
  bool hung = false;
  bool reaped = false;
  int status = 0;    // as waitpid gives it
  std::string said;  // what the child wrote back: "" when all was well
};

// Runs body in a forked child: body's text is the verdict ("" for success), written back
// through a pipe; the child _exits with status 0 for "" and 1 otherwise. A child still
// running at the deadline is killed. Fork from a process that has started no thread of
// its own (ThreadSanitizer's condition for a fork it can follow): the child's copy
// starts the threads.
ChildEnd runInChild(const std::function<std::string()>& body);

// Runs fn in a forked child and returns the status it exited with (fn's value); -1 if
// it did not exit. No deadline: for a child that does one quick thing.
int inChild(const std::function<int()>& fn);

// "" for a child that exited with status 0; else how it ended, and what it said.
std::string failureOf(const ChildEnd& e);

// In a child only: enters a mount namespace of its own, private from the host's, and
// mounts a tmpfs with options over dir there. "" on success, else what failed.
std::string mountPrivateTmpfs(const std::string& dir, const char* options);

}  // namespace ovx::test

// Test support: building fixture trees and describing trees to compare them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace ovx::test {

void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
// size bytes of seeded pseudo-random content: every byte matters when files are compared.
std::string patternContent(size_t size, unsigned seed);
std::string readFile(const std::string& path);
void makeDir(const std::string& path, mode_t mode = 0755);  // parents too; then the exact mode
void makeLink(const std::string& target, const std::string& path);
void makeFifo(const std::string& path, mode_t mode = 0644);
void makeSocket(const std::string& path);  // a bound unix socket, its listener gone
// Sets atime and mtime exactly (nanoseconds, may be negative), not following links.
void setTimes(const std::string& path, long long atimeSec, long atimeNsec, long long mtimeSec, long mtimeNsec);
void chownTree(const std::string& path, uid_t uid, gid_t gid);  // lchown, recursively
void removeTree(const std::string& path);                      // read-only parts included
struct stat lstatOf(const std::string& path);                  // fails the test when absent
bool exists(const std::string& path);                          // lstat succeeds

// One line per entry below root, sorted by path:
// "<rel> <type> <mode octal> <uid>:<gid> <size> m=<mtime ns> <content hash or link text>".
// withOwner/withMtime/withAtime choose what goes in; directories' sizes are left out.
struct DescribeOptions {
  bool owner = true;
  bool mtime = true;
  bool atime = false;
};
std::vector<std::string> describeTree(const std::string& root, DescribeOptions o = {});

// The sample component tree (every catalogue path) written by scripts/make-sample-tree.sh.
void makeSampleTree(const std::string& dir);

}  // namespace ovx::test

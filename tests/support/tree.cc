/*
 * Builds fixture files with exact modes and times, removes trees, and turns a tree into lines of
 * text that can be compared. The builders throw through fail() with the text of errno, removal
 * passes over what it cannot remove, and lstatOf marks the running test as failed. Removal and
 * description open each directory from its parent's descriptor, so path length does not limit them
 * below the root; chownTree walks by path.
 */
#include "support/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>

#ifndef OVX_SOURCE_DIR
#define OVX_SOURCE_DIR "."
#endif

namespace ovx::test {
namespace {

// errno must still be the failed call's, which is why makeSocket puts it back after its close.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The names in the directory open at dirFd (which stays open), sorted.
std::vector<std::string> listNamesAt(int dirFd) {
  std::vector<std::string> names;
  // A new open rather than a dup: closedir closes this descriptor and leaves dirFd alone, and
  // reading starts at the first entry whatever was read through dirFd before.
  const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) {
    if (fd >= 0) ::close(fd);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Out of line, as is linkText: their buffers stay off the frames of a deep walk.
[[gnu::noinline]] std::string hashOf(int dirFd, const std::string& name) {
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "unreadable";
  uint64_t h = 1469598103934665603ull;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    // The order of the bytes counts, and the product wraps at 64 bits. The unsigned cast keeps a
    // byte such as 0xff from being sign-extended. An empty file gives the start value.
    for (ssize_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
  }
  ::close(fd);
  char out[32];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

[[gnu::noinline]] std::string linkText(int dirFd, const std::string& name) {
  char target[4096];
  ssize_t n = ::readlinkat(dirFd, name.c_str(), target, sizeof target);
  // readlinkat writes no NUL, so the length comes from n; a failed read gives an empty text.
  return std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
}

constexpr int kOpenDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Below dirFd, directory by directory: trees deeper than PATH_MAX are removed too.
void removeBelow(int dirFd) {
  // The names are listed in full and the listing closed before anything is removed, so removal
  // cannot disturb it and the recursion holds one descriptor a level.
  for (const auto& n : listNamesAt(dirFd)) {
    struct stat st {};
    // Links are not followed: a link to a directory is unlinked and its target left alone.
    if (::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ::fchmodat(dirFd, n.c_str(), 0700, 0);
      const int fd = ::openat(dirFd, n.c_str(), kOpenDir);
      if (fd >= 0) {
        removeBelow(fd);
        ::close(fd);
      }
      ::unlinkat(dirFd, n.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dirFd, n.c_str(), 0);
    }
  }
}

}  // namespace

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  // A new file starts as 0600 so that it can be written even when mode is read-only; the chmod at
  // the end sets the exact mode, free of the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (fd < 0) fail("create " + path);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) fail("write " + path);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::chmod(path.c_str(), mode) != 0) fail("chmod " + path);
}

std::string patternContent(size_t size, unsigned seed) {
  std::string s(size, '\0');
  // The odd multiplier gives different seeds different starts. A byte is the top of the next
  // state: seed 0 starts at 1, the next state is 1103527590, and its top byte is 65.
  unsigned x = seed * 2654435761u + 1;
  for (char& ch : s) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  return s;
}

std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) fail("open " + path);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

void makeDir(const std::string& path, mode_t mode) {
  for (size_t i = 1; i <= path.size(); ++i) {
    // For /a/b this makes /a at i = 2 and /a/b at i = 4. Starting at 1 skips the empty prefix
    // before a leading slash. New parents get 0755 less the umask; the chmod below concerns the
    // last directory alone.
    if (i == path.size() || path[i] == '/') {
      std::string p = path.substr(0, i);
      if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + p);
    }
  }
  if (::chmod(path.c_str(), mode) != 0) fail("chmod " + path);
}

void makeLink(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) fail("symlink " + path);
}

void makeFifo(const std::string& path, mode_t mode) {
  if (::mkfifo(path.c_str(), mode) != 0) fail("mkfifo " + path);
  if (::chmod(path.c_str(), mode) != 0) fail("chmod " + path);
}

void makeSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is too long as well, since the NUL needs the last byte.
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket " + path);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const int bindErrno = errno;
  ::close(fd);
  errno = bindErrno;
  if (!bound) fail("bind " + path);
}

void setTimes(const std::string& path, long long atimeSec, long atimeNsec, long long mtimeSec, long mtimeNsec) {
  // Before the epoch the seconds are negative and the nanoseconds still count up: -1.5 s is -2 and
  // 500000000.
  timespec ts[2] = {{static_cast<time_t>(atimeSec), atimeNsec}, {static_cast<time_t>(mtimeSec), mtimeNsec}};
  if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) fail("utimensat " + path);
}

void chownTree(const std::string& path, uid_t uid, gid_t gid) {
  // lchown changes a link itself. Linux clears the set-user-ID bit of an executable when its owner
  // is set, so such modes must be applied afterwards.
  if (::lchown(path.c_str(), uid, gid) != 0) fail("lchown " + path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    for (const auto& n : listNames(path)) chownTree(path + "/" + n, uid, gid);
  }
}

void removeTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    const int fd = ::open(path.c_str(), kOpenDir);
    if (fd >= 0) {
      removeBelow(fd);
      ::close(fd);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

struct stat lstatOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Marks the test failed but lets it go on, so the caller gets a zeroed struct.
    ADD_FAILURE() << "lstat " << path << ": " << std::strerror(errno);
  }
  return st;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Directory by directory, each open below the one before: trees deeper than PATH_MAX
// are described too.
std::vector<std::string> describeTree(const std::string& root, DescribeOptions o) {
  std::vector<std::string> lines;
  std::function<void(int, const std::string&)> walk = [&](int dirFd, const std::string& rel) {
    // A directory's contents follow its own line: a, a/x, a-b, although a plain sort of the paths
    // would put a-b before a/x.
    for (const auto& n : listNamesAt(dirFd)) {
      const std::string r = rel.empty() ? n : rel + "/" + n;
      struct stat st {};
      if (::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      char type = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : S_ISFIFO(st.st_mode) ? 'p'
                  : S_ISREG(st.st_mode) ? 'f' : S_ISSOCK(st.st_mode) ? 's' : 'c';
      char line[256];
      std::snprintf(line, sizeof line, " %c %04o", type, static_cast<unsigned>(st.st_mode & 07777));
      std::string s = r + line;
      if (o.owner) s += " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
      // A directory's size depends on the filesystem and on past entries, so it could differ
      // between equal trees.
      if (type != 'd') s += " " + std::to_string(st.st_size);
      if (o.mtime && type != 'l') {
        // The nanoseconds are not padded: m=1.5 is 5 ns after second 1, not half a second.
        s += " m=" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
      }
      if (o.atime && type != 'l') {
        s += " a=" + std::to_string(st.st_atim.tv_sec) + "." + std::to_string(st.st_atim.tv_nsec);
      }
      if (type == 'f') s += " " + hashOf(dirFd, n);
      if (type == 'l') s += " -> " + linkText(dirFd, n);
      lines.push_back(s);
      if (type == 'd') {
        const int fd = ::openat(dirFd, n.c_str(), kOpenDir);
        if (fd >= 0) {
          walk(fd, r);
          ::close(fd);
        }
      }
    }
  };
  const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A root that cannot be opened gives no lines, just as an empty one does. The root may be a link
  // to a directory, while links below it are described and not followed.
  if (rootFd < 0) return lines;
  walk(rootFd, "");
  ::close(rootFd);
  return lines;
}

void makeSampleTree(const std::string& dir) {
  const std::string cmd = std::string("'") + OVX_SOURCE_DIR + "/scripts/make-sample-tree.sh' '" + dir + "' '" +
                          OVX_CATALOGUE_PATHS + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make-sample-tree.sh failed");
}

}  // namespace ovx::test

#include "volume/copy.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/console.h"
#include "common/duration_text.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/unique_fd.h"
#include "volume/copy_threads.h"

namespace ovx {
namespace {

constexpr int kSrcDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kDstDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kModeBits = 07777;

std::string child(const std::string& dir, const char* name) {
  std::string p;
  p.reserve(dir.size() + 1 + std::strlen(name));
  p.append(dir).append("/").append(name);
  return p;
}

// A link's own times go through utimes(2) precision: rounded up to a whole microsecond.
timespec roundUpToMicro(timespec t) {
  long rem = t.tv_nsec % 1000;
  if (rem != 0) t.tv_nsec += 1000 - rem;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_nsec -= 1000000000L;
    t.tv_sec += 1;
  }
  return t;
}

// One source directory being copied. The walker holds one reference while it lists
// and walks it; every entry started for it holds one more. The last release sets the
// target directory's times, owner and mode, then releases the parent.
struct DirNode {
  DirNode* parent = nullptr;
  UniqueFd src, dst;
  std::string srcPath, dstPath;
  struct stat st {};  // the source directory as first seen
  std::atomic<int> pending{1};
  std::atomic<bool> failed{false};
  bool detached = false;  // the walker left it with entries still in flight
  bool plainNewFiles = false;  // a file created in dst gets our ids and mode & ~umask
  bool plainNewDirs = false;   // so does a directory, and no set-group-ID bit
  bool madePlain = false;      // made by us in such a parent: our ids, 0755 & ~umask
  // The listing: for each entry a d_type byte, the name, a NUL.
  std::string names;
};

// A run of consecutive non-directory entries of one directory, copied one after another.
// Runs keep the threads mostly in different directories, so they seldom queue on the
// same directory lock to create files; short enough that a directory of a few large
// files is still shared between threads.
constexpr size_t kRunLength = 8;

struct Job {
  DirNode* dir;
  size_t off, end;  // of the first entry's type byte in dir->names, and past the last entry
};

class TreeCopier {
 public:
  explicit TreeCopier(const CopySettings& settings);
  ~TreeCopier();
  TreeCopier(const TreeCopier&) = delete;
  TreeCopier& operator=(const TreeCopier&) = delete;

  // Copies rel below srcRootFd to rel below dstRootFd; paths are for messages.
  Result<void> copy(int srcRootFd, const std::string& srcRootPath, std::string_view srcRel, int dstRootFd,
                    const std::string& dstRootPath, std::string_view dstRel);

 private:
  Result<void> copyTop(int srcRootFd, const std::string& srcPath, std::string_view srcRel, int dstRootFd,
                       const std::string& dstRootPath, const std::string& dstPath, std::string_view dstRel);
  // Below a directory the two names are the same; only a top-level entry may differ.
  Result<void> copyRegular(int srcDir, const char* srcName, int dstDir, const char* dstName,
                           const std::string& srcPath, const std::string& dstPath, const struct stat* seen,
                           bool plainNewFiles = false);
  void probeDstDir(DirNode* n) const;
  Result<void> copyLink(int srcDir, const char* srcName, int dstDir, const char* dstName,
                        const std::string& srcPath, const std::string& dstPath);
  Result<void> copyFifo(int srcDir, const char* srcName, int dstDir, const char* dstName,
                        const std::string& srcPath, const std::string& dstPath);
  Result<void> copyData(int in, int out, off_t size, const std::string& srcPath, const std::string& dstPath);
  Result<void> copyEntry(int srcDir, int dstDir, const char* name, unsigned char type, const std::string& srcPath,
                         const std::string& dstPath, bool plainNewFiles);

  // Directory machinery.
  std::unique_ptr<DirNode> openChildDir(DirNode* parent, const char* name, const struct stat& st);
  Result<void> listDir(DirNode* n);
  void walk(DirNode* n);
  void leave(DirNode* n);
  void release(DirNode* n);
  void finalize(DirNode* n);
  void fail(DirNode* n, const Error& e);
  void submit(Job j);
  void run(Job j);
  void waitUntil(const std::function<bool()>& done);
  void startWorkers();
  void workerLoop();

  CopySettings settings_;
  int workersWanted_ = 0;
  size_t queueCap_ = 1;
  int detachLimit_ = 1;

  std::vector<std::thread> workers_;
  bool workersStarted_ = false;
  std::mutex mu_;
  std::condition_variable workCv_;  // workers: a job or the end
  std::condition_variable doneCv_;  // walker: a directory finished
  std::deque<Job> queue_;
  bool stopping_ = false;
  int detached_ = 0;
  bool rootDone_ = false;
  std::optional<Error> firstError_;
  std::atomic<bool> failed_{false};
  std::atomic<bool> cfrRefused_{false};
  std::atomic<bool> sendfileRefused_{false};
  uid_t euid_ = ::geteuid();
  gid_t egid_ = ::getegid();
  int umask_ = -1;  // unknown
};

TreeCopier::TreeCopier(const CopySettings& settings) : settings_(settings) {
  // The walker is one of the copying threads.
  workersWanted_ = copyThreadsForThisProcess(settings_.maxConcurrentFiles) - 1;
  queueCap_ = 2 * static_cast<size_t>(workersWanted_) + 2;
  // The creation mask, read without changing it.
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[128];
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "Umask:", 6) == 0) {
        char* end = nullptr;
        const unsigned long m = std::strtoul(line + 6, &end, 8);
        if (end != line + 6 && m <= 0777) umask_ = static_cast<int>(m);
        break;
      }
    }
    (void)std::fclose(f);  // read-only: nothing to lose
  }
  detachLimit_ = 8;
}

TreeCopier::~TreeCopier() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  workCv_.notify_all();
  for (auto& t : workers_) t.join();
}

void TreeCopier::startWorkers() {
  if (workersStarted_) return;
  workersStarted_ = true;
  for (int i = 0; i < workersWanted_; ++i) {
    try {
      workers_.emplace_back([this] { workerLoop(); });
    } catch (const std::system_error&) {
      break;  // fewer threads than wanted: the walker does the rest itself
    }
  }
}

void TreeCopier::workerLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    workCv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Job j = queue_.front();
    queue_.pop_front();
    lk.unlock();
    run(j);
    lk.lock();
  }
}

void TreeCopier::submit(Job j) {
  if (workers_.empty()) {
    run(j);
    return;
  }
  std::unique_lock lk(mu_);
  // Never race ahead of the workers: when the queue is full the walker copies too.
  while (queue_.size() >= queueCap_) {
    Job h = queue_.front();
    queue_.pop_front();
    lk.unlock();
    run(h);
    lk.lock();
  }
  queue_.push_back(j);
  lk.unlock();
  workCv_.notify_one();
}

// Helps with queued jobs until done() holds; done() is read under mu_.
void TreeCopier::waitUntil(const std::function<bool()>& done) {
  std::unique_lock lk(mu_);
  while (!done()) {
    if (!queue_.empty()) {
      Job h = queue_.front();
      queue_.pop_front();
      lk.unlock();
      run(h);
      lk.lock();
    } else {
      doneCv_.wait(lk);
    }
  }
}

void TreeCopier::fail(DirNode* n, const Error& e) {
  {
    std::lock_guard lk(mu_);
    if (!firstError_) firstError_ = e;
  }
  failed_.store(true, std::memory_order_relaxed);
  if (n) n->failed.store(true, std::memory_order_relaxed);
}

void TreeCopier::run(Job j) {
  DirNode* d = j.dir;
  // Once anything has failed the call fails: waiting entries are abandoned.
  for (size_t off = j.off; off < j.end && !failed_.load(std::memory_order_relaxed);) {
    const char* entry = d->names.data() + off;
    auto type = static_cast<unsigned char>(entry[0]);
    const char* name = entry + 1;
    off += 2 + std::strlen(name);
    if (auto r = copyEntry(d->src.get(), d->dst.get(), name, type, d->srcPath, d->dstPath, d->plainNewFiles); !r) {
      fail(d, r.error());
    }
  }
  release(d);
}

void TreeCopier::release(DirNode* n) {
  while (n && n->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    DirNode* parent = n->parent;
    finalize(n);
    if (n->failed.load(std::memory_order_relaxed) && parent) parent->failed.store(true, std::memory_order_relaxed);
    const bool wasDetached = n->detached;
    delete n;
    if (wasDetached || !parent) {
      {
        std::lock_guard lk(mu_);
        if (wasDetached) --detached_;
        if (!parent) rootDone_ = true;
      }
      doneCv_.notify_all();
    }
    n = parent;
  }
}

void TreeCopier::finalize(DirNode* n) {
  const int fd = n->dst.get();
  const bool ok = !n->failed.load(std::memory_order_relaxed);
  if (ok && settings_.preserveTimes) {
    const timespec ts[2] = {n->st.st_atim, n->st.st_mtim};
    if (::futimens(fd, ts) != 0) fail(n, Error::system("utimes", n->dstPath, errno));
  }
  // A directory we made in a plain parent already has our ids and 0755 less the creation
  // mask; the chown and chmod that would set the same again are skipped.
  if (!n->failed.load(std::memory_order_relaxed) && settings_.preserveOwner &&
      !(n->madePlain && n->st.st_uid == euid_ && n->st.st_gid == egid_)) {
    if (::fchown(fd, n->st.st_uid, n->st.st_gid) != 0) fail(n, Error::system("chown", n->dstPath, errno));
  }
  // Mode last, on every way out: a read-only directory is filled before it becomes read-only.
  if (n->madePlain && (n->st.st_mode & kModeBits) == (0755 & ~static_cast<mode_t>(umask_))) return;
  if (::fchmod(fd, n->st.st_mode & kModeBits) != 0 && !n->failed.load(std::memory_order_relaxed)) {
    fail(n, Error::system("chmod", n->dstPath, errno));
  }
}

Result<void> TreeCopier::listDir(DirNode* n) {
  return forEachDirEntry<32768>(n->src.get(), n->srcPath, [n](const char* name, unsigned char type) {
    n->names.push_back(static_cast<char>(type));
    n->names.append(name).push_back('\0');
    return true;
  });
}

std::unique_ptr<DirNode> TreeCopier::openChildDir(DirNode* parent, const char* name, const struct stat& st) {
  auto n = std::make_unique<DirNode>();
  n->parent = parent;
  n->st = st;
  n->srcPath = child(parent->srcPath, name);
  n->dstPath = child(parent->dstPath, name);
  const bool made = ::mkdirat(parent->dst.get(), name, 0755) == 0;
  if (!made && errno != EEXIST) {
    fail(parent, Error::system("mkdir", n->dstPath, errno));
    return nullptr;
  }
  int fd = ::openat(parent->dst.get(), name, kDstDirFlags);
  if (fd < 0) {
    // Something other than a directory already has the name.
    int err = errno == ELOOP ? ENOTDIR : errno;
    // Made but not opened (out of descriptors): it still ends with its source mode.
    if (made && err != ENOTDIR) (void)::fchmodat(parent->dst.get(), name, st.st_mode & kModeBits, 0);
    fail(parent, Error::system(err == ENOTDIR ? "mkdir" : "open", n->dstPath, err));
    return nullptr;
  }
  n->dst.reset(fd);
  n->madePlain = made && parent->plainNewDirs;
  if (n->madePlain) {
    n->plainNewFiles = n->plainNewDirs = true;  // nothing to ask: we know what we made
  } else {
    probeDstDir(n.get());
  }
  fd = ::openat(parent->src.get(), name, kSrcDirFlags);
  if (fd >= 0) {
    n->src.reset(fd);
  } else if (errno != ENOENT) {  // gone by now: the directory stays as created
    fail(n.get(), Error::system("open", n->srcPath, errno));
  }
  return n;
}

void TreeCopier::walk(DirNode* n) {
  if (n->src.valid()) {
    if (auto r = listDir(n); !r) {
      fail(n, r.error());
      return;
    }
  }
  const std::string& names = n->names;
  size_t runStart = 0, runLen = 0;  // the run of non-directory entries not yet submitted
  auto flush = [&](size_t end) {
    if (runLen == 0) return;
    n->pending.fetch_add(1, std::memory_order_relaxed);
    submit(Job{n, runStart, end});
    runLen = 0;
  };
  for (size_t off = 0; off < names.size();) {
    const size_t entryOff = off;
    auto type = static_cast<unsigned char>(names[off]);
    const char* name = names.data() + off + 1;
    off += 2 + std::strlen(name);
    if (failed_.load(std::memory_order_relaxed)) return;
    struct stat st {};
    if (type == DT_DIR || type == DT_UNKNOWN) {
      if (::fstatat(n->src.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since the listing; skipped if a run spans it
        fail(n, Error::system("lstat", child(n->srcPath, name), errno));
        return;
      }
      type = IFTODT(st.st_mode);
      n->names[entryOff] = static_cast<char>(type);
    }
    if (type != DT_DIR) {
      // Devices and sockets ride along in a run and are skipped when it is copied.
      if (runLen++ == 0) runStart = entryOff;
      if (runLen == kRunLength) flush(off);
      continue;
    }
    flush(entryOff);  // the run so far goes to the threads before the walker goes down
    std::unique_ptr<DirNode> c = openChildDir(n, name, st);
    if (!c) return;
    n->pending.fetch_add(1, std::memory_order_relaxed);
    DirNode* raw = c.release();
    walk(raw);
    leave(raw);
  }
  flush(names.size());
}

// The walker is done with n; entries may still be in flight. Bounds how many such
// directories (two descriptors each) stay open behind the walker.
void TreeCopier::leave(DirNode* n) {
  if (workers_.empty()) {
    release(n);
    return;
  }
  {
    std::lock_guard lk(mu_);
    ++detached_;
  }
  n->detached = true;
  release(n);
  waitUntil([this] { return detached_ < detachLimit_; });
}

// Whether a file created in this directory gets exactly our ids and its requested mode
// less the creation mask: no default ACL, and the directory's group is ours (so neither
// a set-group-ID directory nor a grpid mount gives it another group). A directory made
// here does too, unless this one is set-group-ID (its children inherit the bit).
void TreeCopier::probeDstDir(DirNode* n) const {
  n->plainNewFiles = n->plainNewDirs = false;
  if (umask_ < 0) return;
  struct stat st {};
  if (::fstat(n->dst.get(), &st) != 0 || st.st_gid != egid_) return;
  if (::fgetxattr(n->dst.get(), "system.posix_acl_default", nullptr, 0) >= 0 || (errno != ENODATA && errno != EOPNOTSUPP)) {
    return;
  }
  n->plainNewFiles = true;
  n->plainNewDirs = (st.st_mode & S_ISGID) == 0;
}

Result<void> TreeCopier::copyEntry(int srcDir, int dstDir, const char* name, unsigned char type,
                                   const std::string& srcPath, const std::string& dstPath, bool plainNewFiles) {
  const std::string s = child(srcPath, name), d = child(dstPath, name);
  switch (type) {
    case DT_REG:
      return copyRegular(srcDir, name, dstDir, name, s, d, nullptr, plainNewFiles);
    case DT_LNK:
      return copyLink(srcDir, name, dstDir, name, s, d);
    case DT_FIFO:
      return copyFifo(srcDir, name, dstDir, name, s, d);
    default:
      return {};
  }
}

Result<void> TreeCopier::copyRegular(int srcDir, const char* srcName, int dstDir, const char* dstName,
                                     const std::string& srcPath, const std::string& dstPath,
                                     const struct stat* seen, bool plainNewFiles) {
  // O_NOFOLLOW|O_NONBLOCK: a link or pipe swapped in can neither redirect nor stall us.
  UniqueFd in(::openat(srcDir, srcName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) {
    if (errno == ENOENT) return {};  // gone since it was seen
    return Error::system("open", srcPath, errno);
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Error::system("stat", srcPath, errno);
  if (!S_ISREG(st.st_mode) || (seen && (st.st_ino != seen->st_ino || st.st_dev != seen->st_dev))) {
    return Error("open " + srcPath + ": file changed during the copy");
  }
  // A file we create ourselves in a plain directory already has our ids and 0666 less
  // the creation mask: the chown and chmod that would set the same again are skipped.
  bool created = true;
  UniqueFd out(::openat(dstDir, dstName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid() && errno == EEXIST) {
    created = false;
    out.reset(::openat(dstDir, dstName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  }
  if (!out.valid()) return Error::system("open", dstPath, errno);
  const bool plain = created && plainNewFiles;
  if (auto r = copyData(in.get(), out.get(), st.st_size, srcPath, dstPath); !r) return r;
  // Owner, times, then the exact mode: chown and unprivileged writes clear set-id bits.
  if (settings_.preserveOwner && !(plain && st.st_uid == euid_ && st.st_gid == egid_) &&
      ::fchown(out.get(), st.st_uid, st.st_gid) != 0) {
    return Error::system("chown", dstPath, errno);
  }
  if (settings_.preserveTimes) {
    const timespec ts[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), ts) != 0) return Error::system("utimes", dstPath, errno);
  }
  if (!(plain && (st.st_mode & kModeBits) == (0666 & ~static_cast<mode_t>(umask_))) &&
      ::fchmod(out.get(), st.st_mode & kModeBits) != 0) {
    return Error::system("chmod", dstPath, errno);
  }
  if (out.close() != 0) return Error::system("close", dstPath, errno);
  return {};
}

Result<void> TreeCopier::copyData(int in, int out, off_t size, const std::string& srcPath,
                                  const std::string& dstPath) {
  off_t left = size;
  if (left > 0 && !cfrRefused_.load(std::memory_order_relaxed)) {
    while (left > 0) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
      if (n > 0) {
        left -= n;
        continue;
      }
      if (n == 0) {
        if (left == size) break;  // nothing for a non-empty file: not supported here
        return {};                // the file shrank
      }
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP) {
        cfrRefused_.store(true, std::memory_order_relaxed);  // the same for every file of this run
        break;
      }
      if (errno == EINVAL || errno == EPERM || errno == ETXTBSY) break;
      return Error::system("write", dstPath, errno);
    }
  }
  if (left > 0 && !sendfileRefused_.load(std::memory_order_relaxed)) {
    const off_t before = left;
    while (left > 0) {
      ssize_t n = ::sendfile(out, in, nullptr, static_cast<size_t>(std::min<off_t>(left, off_t{1} << 30)));
      if (n > 0) {
        left -= n;
        continue;
      }
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if ((errno == EINVAL || errno == ENOSYS) && left == before) {
        sendfileRefused_.store(true, std::memory_order_relaxed);
        break;
      }
      return Error::system("write", dstPath, errno);
    }
  }
  if (left > 0) {
    std::unique_ptr<char[]> buf(new char[1 << 17]);
    while (left > 0) {
      ssize_t n = ::read(in, buf.get(), static_cast<size_t>(std::min<off_t>(left, 1 << 17)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::system("read", srcPath, errno);
      }
      if (n == 0) return {};
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(out, buf.get() + done, static_cast<size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return Error::system("write", dstPath, errno);
        }
        done += w;
      }
      left -= n;
    }
  }
  return {};
}

Result<void> TreeCopier::copyLink(int srcDir, const char* srcName, int dstDir, const char* dstName,
                                  const std::string& srcPath, const std::string& dstPath) {
  struct stat st {};
  if (::fstatat(srcDir, srcName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Error::system("lstat", srcPath, errno);
  }
  std::string target(static_cast<size_t>(std::max<off_t>(st.st_size, 64)) + 1, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(srcDir, srcName, target.data(), target.size());
    if (n < 0) {
      if (errno == ENOENT) return {};
      return Error::system("readlink", srcPath, errno);
    }
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 2);  // grew since the status read
  }
  if (::symlinkat(target.c_str(), dstDir, dstName) != 0) return Error::system("symlink", dstPath, errno);
  if (settings_.preserveTimes) {
    const timespec ts[2] = {roundUpToMicro(st.st_atim), roundUpToMicro(st.st_mtim)};
    if (::utimensat(dstDir, dstName, ts, AT_SYMLINK_NOFOLLOW) != 0) return Error::system("utimes", dstPath, errno);
  }
  return {};
}

Result<void> TreeCopier::copyFifo(int srcDir, const char* srcName, int dstDir, const char* dstName,
                                  const std::string& srcPath, const std::string& dstPath) {
  struct stat st {};
  if (::fstatat(srcDir, srcName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Error::system("lstat", srcPath, errno);
  }
  if (::mknodat(dstDir, dstName, S_IFIFO | (st.st_mode & 0777), 0) != 0) return Error::system("mkfifo", dstPath, errno);
  return {};
}

Result<void> TreeCopier::copyTop(int srcRootFd, const std::string& srcPath, std::string_view srcRel, int dstRootFd,
                                 const std::string& dstRootPath, const std::string& dstPath, std::string_view dstRel) {
  const std::string name = baseName(srcRel);
  const std::string dstParentRel = parentDir(dstRel);
  const std::string dstName = baseName(dstRel);
  auto srcParent = openDirsNoFollow(srcRootFd, parentDir(srcRel), srcPath);
  if (!srcParent) return srcParent.error();
  struct stat st {};
  if (::fstatat(srcParent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::system("lstat", srcPath, errno);
  }
  const int sp = srcParent->get();
  if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) {
    auto dstParent = makeDirs(dstRootFd, dstRootPath, dstParentRel, 0777);
    if (!dstParent) return dstParent.error();
    if (S_ISFIFO(st.st_mode)) {
      return copyFifo(sp, name.c_str(), dstParent->get(), dstName.c_str(), srcPath, dstPath);
    }
    return copyRegular(sp, name.c_str(), dstParent->get(), dstName.c_str(), srcPath, dstPath, &st);
  }
  if (S_ISLNK(st.st_mode)) {
    // Links do not create their parents.
    auto dstParent = openDirsNoFollow(dstRootFd, dstParentRel, dstPath, "symlink");
    if (!dstParent) return dstParent.error();
    return copyLink(sp, name.c_str(), dstParent->get(), dstName.c_str(), srcPath, dstPath);
  }
  if (!S_ISDIR(st.st_mode)) return {};  // devices and sockets are not copied

  auto dst = makeDirs(dstRootFd, dstRootPath, dstRel, 0755);
  if (!dst) return dst.error();
  auto root = std::make_unique<DirNode>();
  root->st = st;
  root->srcPath = srcPath;
  root->dstPath = dstPath;
  root->dst = std::move(*dst);
  probeDstDir(root.get());
  int fd = ::openat(sp, name.c_str(), kSrcDirFlags);
  if (fd >= 0) {
    root->src.reset(fd);
  } else if (errno != ENOENT) {
    fail(root.get(), Error::system("open", srcPath, errno));
  }
  startWorkers();
  DirNode* raw = root.release();
  walk(raw);
  release(raw);
  waitUntil([this] { return rootDone_; });
  return {};
}

Result<void> TreeCopier::copy(int srcRootFd, const std::string& srcRootPath, std::string_view srcRel, int dstRootFd,
                              const std::string& dstRootPath, std::string_view dstRel) {
  failed_.store(false);
  firstError_.reset();
  rootDone_ = false;
  const std::string srcPath = joinPath({srcRootPath, srcRel});
  const std::string dstPath = joinPath({dstRootPath, dstRel});
  auto r = copyTop(srcRootFd, srcPath, srcRel, dstRootFd, dstRootPath, dstPath, dstRel);
  if (!r) return r;
  std::lock_guard lk(mu_);
  if (firstError_) return *firstError_;
  return {};
}

// Splits an absolute or relative path into the directory to start from and the rest.
std::pair<std::string, std::string> splitRoot(const std::string& path) {
  std::string clean = cleanPath(path);
  if (clean[0] == '/') return {"/", clean.substr(1)};
  return {".", clean};
}

}  // namespace

CopySettings createCopyOptions() {
  CopySettings s;
  s.permissionPolicy = PermissionPolicy::preserve;
  s.preserveTimes = true;
  s.preserveOwner = ::geteuid() == 0;
  s.maxConcurrentFiles = 20;
  return s;
}

Result<void> copyTree(const std::string& src, const std::string& dst, CopySettings settings) {
  auto [srcStart, srcRel] = splitRoot(src);
  auto [dstStart, dstRel] = splitRoot(dst);
  UniqueFd srcRoot(::open(srcStart.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!srcRoot.valid()) return Error::system("lstat", src, errno);
  UniqueFd dstRoot(::open(dstStart.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dstRoot.valid()) return Error::system("open", dstStart, errno);
  TreeCopier copier(settings);
  return copier.copy(srcRoot.get(), srcStart == "." ? "" : srcStart, srcRel, dstRoot.get(),
                     dstStart == "." ? "" : dstStart, dstRel);
}

Result<void> copyFiles(const std::string& srcRoot, const std::string& dstRoot, const ComponentList& list,
                       const CopySettings& settings) {
  if (auto r = printLine("Copying files from " + srcRoot + " to " + dstRoot); !r) return r;
  const auto start = std::chrono::steady_clock::now();
  // The roots are opened once, following links (the target may be a link to the volume);
  // nothing below them is followed.
  UniqueFd srcFd(::open(srcRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const int srcErr = errno;
  UniqueFd dstFd(::open(dstRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const int dstErr = errno;
  TreeCopier copier(settings);
  for (const std::string& entry : list) {
    const std::string src = joinPath({srcRoot, entry});
    Result<void> r;
    if (!srcFd.valid()) {
      r = Error::system("lstat", src, srcErr);
    } else if (!dstFd.valid()) {
      r = Error::system("open", dstRoot, dstErr);
    } else {
      r = copier.copy(srcFd.get(), srcRoot, entry, dstFd.get(), dstRoot, entry);
    }
    if (!r) return r.error().wrap("error copying " + src + ": ");
  }
  return printLine("Copy operation took " + formatDuration(std::chrono::steady_clock::now() - start));
}

}  // namespace ovx

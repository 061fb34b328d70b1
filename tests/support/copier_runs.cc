/*
 * Builds a tree to copy, evicts chosen files of it from the page cache, and counts the threads
 * that a copy adds to the process. dropPages picks its files from describeTree's lines, and
 * anyPageCached tells whether the eviction worked. copyCountingThreads takes one count before the
 * copier exists and one while it is still alive, and reports the difference.
 */
#include "support/copier_runs.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/unique_fd.h"
#include "support/tree.h"
#include "volume/copy.h"
#include "volume/maker.h"
#include "volume/tree_copier.h"

namespace ovx::test {
namespace {

// Whether the file at path (below the dropped tree's root) has its pages dropped.
bool dropped(const std::string& path, Cache cache, size_t& i) {
  switch (cache) {
    case Cache::warm: return false;
    // Only this mode advances i, and dropPages asks only about regular files, so files 0, 2, 4 and
    // so on of the listing are dropped.
    case Cache::half: return i++ % 2 == 0;
    case Cache::patchy: {
      const size_t at = path.find("/dir");
      // Only the first digit after /dir counts: tree/dir4/f1 is dropped, while tree/dir10/f1 reads
      // as 1 and stays. A path that begins with dir, with no slash before it, stays too.
      return at != std::string::npos && (path[at + 4] - '0') % 2 == 0;
    }
    case Cache::cold: return true;
  }
  return false;
}

}  // namespace

void makeBusyTree(const std::string& root) {
  makeDir(root);
  for (int d = 0; d < 12; ++d) {
    const std::string dir = root + "/dir" + std::to_string(d);
    makeDir(dir + "/sub");
    for (int f = 0; f < 40; ++f) {
      // Sizes spread with both numbers: every file of dir0 has 100 bytes, and f39 of dir11 has 100
      // + 97 * 429 = 41713.
      writeFile(dir + "/f" + std::to_string(f), patternContent(100 + 97 * static_cast<size_t>(f * d), f + d));
    }
    for (int f = 0; f < 10; ++f) writeFile(dir + "/sub/g" + std::to_string(f), patternContent(5000, f));
    makeLink("f1", dir + "/link");
    // Done last, since an unprivileged process could not create the files in a 0555 directory. It
    // applies to dir0, dir4 and dir8.
    if (d % 4 == 0) ::chmod((dir + "/sub").c_str(), 0555);
  }
  for (int f = 0; f < 4; ++f) writeFile(root + "/big" + std::to_string(f), patternContent(size_t{3} << 20, f));
  makeFifo(root + "/pipe");
}

void dropPages(const std::string& root, Cache cache) {
  if (cache == Cache::warm) return;
  const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(rootFd, 0);
  // DONTNEED leaves dirty pages in place, so everything is written out first.
  ASSERT_EQ(::syncfs(rootFd), 0);
  ::close(rootFd);
  size_t i = 0;
  for (const std::string& line : describeTree(root, {.owner = false, .mtime = false})) {
    const size_t sp = line.find(' ');
    if (line.compare(sp, 3, " f ") != 0 || !dropped(line.substr(0, sp), cache, i)) continue;
    const int fd = ::open((root + "/" + line.substr(0, sp)).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0) << line;
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);
  }
}

bool anyPageCached(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Every failure here, and an empty file, counts as cached, so a test that needs a cold file
  // cannot pass on a file that was not examined.
  if (fd < 0) return true;
  struct stat st {};
  void* map = ::fstat(fd, &st) == 0 && st.st_size > 0
                  ? ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
  ::close(fd);
  if (map == MAP_FAILED) return true;
  const long page = ::sysconf(_SC_PAGESIZE);
  // One byte per page, rounded up: with 4096-byte pages, 5000 bytes take 2. mincore fills that
  // many, and the low bit of each says whether the page is resident. Asking does not read the file
  // in.
  std::vector<unsigned char> resident((static_cast<size_t>(st.st_size) + static_cast<size_t>(page) - 1) /
                                      static_cast<size_t>(page));
  const bool any = ::mincore(map, static_cast<size_t>(st.st_size), resident.data()) != 0 ||
                   std::any_of(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; });
  ::munmap(map, static_cast<size_t>(st.st_size));
  return any;
}

std::vector<pid_t> threadIds() {
  std::vector<pid_t> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(d);
  }
  return ids;
}

std::optional<size_t> threadsBeforeCopy() {
  std::atomic<pid_t> probe{0};
  std::thread([&] { probe = ::gettid(); }).join();
  // A joined thread may stay listed for a moment: it is waited for until it is gone.
  for (int i = 0; i < 10000; ++i) {
    // With 1 ms between looks, the wait gives up after 10 seconds or a little more.
    const std::vector<pid_t> ids = threadIds();
    if (std::find(ids.begin(), ids.end(), probe.load()) == ids.end()) return ids.size();
    ::usleep(1000);
  }
  return std::nullopt;
}

CountedCopy copyCountingThreads(const std::string& src, const std::string& dst, const std::string& rel,
                                const CopyPlan& plan) {
  const UniqueFd srcFd(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const UniqueFd dstFd(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!srcFd.valid() || !dstFd.valid()) return {.error = "cannot open the roots"};
  const std::optional<size_t> before = threadsBeforeCopy();
  if (!before) return {.error = "a joined thread stayed listed in /proc/self/task"};
  TreeCopier copier(createCopyOptions(), readMaker(), plan, Claim::any);
  auto r = copier.copy(srcFd.get(), src, dstFd.get(), dst, rel);
  // Runs even when the copy failed; the copy's own error is then the one reported.
  auto modes = copier.finish();
  if (!r) return {.error = r.error().text()};
  if (!modes) return {.error = modes.error().text()};
  // The count is taken before the copier, a local, is destroyed, so its threads are still listed.
  return {.started = static_cast<int>(threadIds().size()) - static_cast<int>(*before)};
}

}  // namespace ovx::test

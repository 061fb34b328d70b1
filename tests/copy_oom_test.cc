// The copier when memory runs out: every allocation made on a thread other than the
// test's own fails (the workers', as when another thread's listing has taken what the
// process may use), or every large one on any thread (a large directory's listing, on
// whichever thread lists it). The copy must end with its one error, made once the
// workers are done, never end the process (an exception escaping a worker calls
// std::terminate), and still give every directory it made its mode, leaving no
// descriptor open. And the line that says memory ran out is printed with every
// allocation refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "common/console.h"
#include "common/error.h"
#include "common/fs.h"
#include "support/acl_bytes.h"
#include "support/cases.h"
#include "support/descriptors.h"
#include "support/sandbox.h"
#include "support/tree.h"
#include "volume/acl.h"
#include "volume/copy_plan.h"
#include "volume/copy_settings.h"
#include "volume/entry_copy.h"
#include "volume/tree_copier.h"

namespace {

enum class Refuse { nothing, offTheTestThread, large, everything };
constexpr std::size_t kLarge = 256 << 10;
constexpr int kDirs = 96;  // directories of 24 small files in the tree copied

std::atomic<Refuse> gRefuse{Refuse::nothing};
std::atomic<long> gRefused{0};
const std::thread::id gTestThread = std::this_thread::get_id();

bool refuses(std::size_t size) {
  switch (gRefuse.load(std::memory_order_relaxed)) {
    case Refuse::nothing: return false;
    case Refuse::offTheTestThread:
      if (std::this_thread::get_id() == gTestThread) return false;
      break;
    case Refuse::large:
      if (size < kLarge) return false;
      break;
    case Refuse::everything:
      break;
  }
  gRefused.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace

// Every allocation of this program goes through these. (GCC 12 takes the pairing of
// malloc with a replaced operator delete for a mismatch.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (refuses(size)) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace ovx::test {
namespace {

using test::PrintTo;

// An access ACL of 20 named users: more than fits the reader's buffer on the stack, so
// reading it allocates.
std::string bigAccessAcl() {
  std::vector<AclEntry> entries{{kAclUserObj, 7}};
  for (uint32_t id = 2000; id < 2020; ++id) entries.push_back({kAclUser, 5, id});
  entries.insert(entries.end(), {{kAclGroupObj, 5}, {kAclMask, 5}, {kAclOther, 5}});
  return aclBytes(entries);
}

struct OomCase {
  const char* name;
  Refuse refuse;
  int threads;     // fixed, all copying at once
  bool bigAcls;    // every directory has an ACL too big for the stack buffer
  bool hugeDir;    // a directory whose listing is larger than kLarge
};

constexpr OomCase kOomCases[] = {
    {"WorkersTwoThreads", Refuse::offTheTestThread, 2, false, false},
    {"WorkersFourThreads", Refuse::offTheTestThread, 4, false, false},
    {"WorkersTwentyThreads", Refuse::offTheTestThread, 20, false, false},
    // The last run of a directory ends on a worker, which reads its ACL to set its mode.
    {"WorkersReadingLargeAcls", Refuse::offTheTestThread, 4, true, false},
    {"ListingTooLarge", Refuse::large, 4, false, true},
    {"ListingTooLargeCallerAlone", Refuse::large, 1, false, true},
};

class CopyOutOfMemory : public ::testing::TestWithParam<OomCase> {
 protected:
  void TearDown() override { gRefuse.store(Refuse::nothing); }
};

TEST_P(CopyOutOfMemory, EndsWithItsErrorAndNeverTheProcess) {
  const OomCase& c = GetParam();
  ::umask(022);
  TempDir src, dst;
  // Enough runs that workers take some while the calling thread copies others: the
  // calling thread takes work from the same stack, and on a small tree it could take
  // every piece before the one worker of two woke (seen once in a CI run with 16
  // directories).
  for (int d = 0; d < kDirs; ++d) {
    const std::string dir = src / "tree/d" + std::to_string(d);
    makeDir(dir);
    for (int f = 0; f < 24; ++f) writeFile(dir + "/f" + std::to_string(f), patternContent(64, f));
  }
  if (c.hugeDir) {
    makeDir(src / "tree/d7/huge");
    for (int f = 0; f < 3000; ++f) writeFile(src / "tree/d7/huge/" + std::string(200, 'n') + std::to_string(f), "");
  }
  if (c.bigAcls) {
    const std::string acl = bigAccessAcl();
    for (int d = 0; d < kDirs; ++d) {
      const std::string dir = src / "tree/d" + std::to_string(d);
      if (::setxattr(dir.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
        GTEST_SKIP() << "no ACLs where the test's files live: " << std::strerror(errno);
      }
    }
  }
  const CopySettings settings{};
  const CopyPlan plan = planFixedCopy(c.threads, settings.maxConcurrentFiles);
  const size_t descriptorsBefore = openDescriptors().size();
  Result<void> r;
  {
    TreeCopier copier(settings, readMaker(), plan, Claim::runsOwn);
    gRefused.store(0);
    gRefuse.store(c.refuse);
    r = copier.copy(openRoot(src.path()).get(), src.path(), openRoot(dst.path()).get(), dst.path(), "tree");
    gRefuse.store(Refuse::nothing);
    (void)copier.finish();
  }
  ASSERT_GT(gRefused.load(), 0) << "no allocation was refused: the case proves nothing";
  ASSERT_FALSE(r.has_value()) << "memory ran out, yet the copy succeeded";
  EXPECT_EQ(r.error().text(), "cannot allocate memory");
  EXPECT_EQ(openDescriptors().size(), descriptorsBefore) << "descriptors left open";
  // Every directory made still gets its mode, failures included: 0755, or the owner's
  // bits alone where its ACL could not be read.
  int dirs = 0;
  for (const std::string& line : describeTree(dst.path())) {
    if (line.find(" d ") == std::string::npos) continue;
    ++dirs;
    const bool mode = line.find(" d 0755 ") != std::string::npos || (c.bigAcls && line.find(" d 0700 ") != std::string::npos);
    EXPECT_TRUE(mode) << line;
  }
  EXPECT_GT(dirs, 0);
}

INSTANTIATE_TEST_SUITE_P(Pools, CopyOutOfMemory, ::testing::ValuesIn(kOomCases),
                         nameOf);

// The ACL reader itself, refused memory for a large ACL: it answers, never throws.
TEST(AccessAclsOutOfMemory, AnswersTheOwnersBitsAndNoMemory) {
  TempDir dir;
  writeFile(dir / "f", "x", 0755);
  const std::string acl = bigAccessAcl();
  if (::setxattr((dir / "f").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "no ACLs where the test's files live: " << std::strerror(errno);
  }
  const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  AccessAcls acls;
  CopiedMode got{};
  std::thread reader([&] {
    gRefuse.store(Refuse::offTheTestThread);
    got = acls.copiedMode(fd, st);
    gRefuse.store(Refuse::nothing);
  });
  reader.join();
  ::close(fd);
  EXPECT_EQ(got.err, ENOMEM);
  EXPECT_EQ(got.mode, 0700u);
  // With memory, the same ACL narrows as the rule says: every named user has r-x.
  const int again = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(again, 0);
  const CopiedMode ok = acls.copiedMode(again, st);
  ::close(again);
  EXPECT_EQ(ok.err, 0);
  EXPECT_EQ(ok.mode, 0755u);
}

// The line printed when memory has run out, printed with every allocation on every
// thread refused: a stage's line from the parts made before it ran (main's
// printLineParts), or a whole line through printLine, which falls back to it.
struct LineCase {
  const char* name;
  bool fromParts;      // printLineParts({prefix, kOutOfMemoryText}); else printLine(prefix + that text)
  std::string prefix;
  std::string want;    // what reaches standard output
};

const std::string kLongPath = "/opt/session-components/" + std::string(600, 'n');

const LineCase kLineCases[] = {
    {"StageLineFromItsParts", true, "error copying /opt/session-components: ",
     "error copying /opt/session-components: cannot allocate memory\n"},
    // Longer than the line's buffer on the stack: written in more than one write.
    {"StageLineLongerThanItsBuffer", true, "error copying " + kLongPath + ": ",
     "error copying " + kLongPath + ": cannot allocate memory\n"},
    {"ControlBytesStillEscaped", true, "error copying /opt/session-components/a\tb: ",
     "error copying /opt/session-components/a\\tb: cannot allocate memory\n"},
    {"WholeLineThroughPrintLine", false, "error copying /opt/session-components/assets: ",
     "error copying /opt/session-components/assets: cannot allocate memory\n"},
};

class OutOfMemoryLine : public ::testing::TestWithParam<LineCase> {
 protected:
  void TearDown() override { gRefuse.store(Refuse::nothing); }
};

TEST_P(OutOfMemoryLine, IsPrintedWithEveryAllocationRefused) {
  const LineCase& c = GetParam();
  const std::string whole = c.prefix + std::string(kOutOfMemoryText);
  testing::internal::CaptureStdout();
  bool written = false;
  gRefused.store(0);
  gRefuse.store(Refuse::everything);
  if (c.fromParts) {
    written = printLineParts({c.prefix, kOutOfMemoryText});
  } else {
    written = printLine(whole).has_value();
  }
  gRefuse.store(Refuse::nothing);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(written);
  EXPECT_EQ(printed, c.want);
  // printLine tries to build its line first, and is refused.
  if (!c.fromParts) {
    EXPECT_GT(gRefused.load(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, OutOfMemoryLine, ::testing::ValuesIn(kLineCases), nameOf);

}  // namespace
}  // namespace ovx::test

// The copier when its workers run out of memory: every allocation made on a thread other
// than the test's own fails, as it does when the walker's listing has taken what the
// process may use. The copy must end with its one error, made once the workers are done,
// and never end the process (an exception escaping a worker calls std::terminate).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "common/fs.h"
#include "support/sandbox.h"
#include "support/tree.h"
#include "volume/copy_plan.h"
#include "volume/copy_settings.h"
#include "volume/entry_copy.h"
#include "volume/tree_copier.h"

namespace {

std::atomic<bool> gFailOffTheTestThread{false};
std::atomic<long> gRefused{0};
const std::thread::id gTestThread = std::this_thread::get_id();

bool refuses() {
  if (!gFailOffTheTestThread.load(std::memory_order_relaxed) || std::this_thread::get_id() == gTestThread) {
    return false;
  }
  gRefused.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace

// Every allocation of this program goes through these. (GCC 12 takes the pairing of
// malloc with a replaced operator delete for a mismatch.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (refuses()) throw std::bad_alloc();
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

struct OomCase {
  const char* name;
  int threads;  // fixed, all copying at once
};

void PrintTo(const OomCase& c, std::ostream* os) { *os << c.name; }

constexpr OomCase kOomCases[] = {{"TwoThreads", 2}, {"FourThreads", 4}, {"TwentyThreads", 20}};

class CopyOutOfMemory : public ::testing::TestWithParam<OomCase> {
 protected:
  void TearDown() override { gFailOffTheTestThread.store(false); }
};

TEST_P(CopyOutOfMemory, EndsWithItsErrorAndNeverTheProcess) {
  ::umask(022);
  TempDir src, dst;
  // Enough runs that workers take some while the walker goes on.
  for (int d = 0; d < 16; ++d) {
    const std::string dir = src / "tree/d" + std::to_string(d);
    makeDir(dir);
    for (int f = 0; f < 24; ++f) writeFile(dir + "/f" + std::to_string(f), patternContent(64, f));
  }
  const CopySettings settings{};
  const CopyPlan plan = planFixedCopy(GetParam().threads, settings.maxConcurrentFiles);
  ASSERT_GT(plan.workers(), 0);
  Result<void> r;
  {
    TreeCopier copier(settings, readMaker(), plan, Claim::runsOwn);
    gRefused.store(0);
    gFailOffTheTestThread.store(true);
    r = copier.copy(openRoot(src.path()).get(), src.path(), openRoot(dst.path()).get(), dst.path(), "tree");
    gFailOffTheTestThread.store(false);
    (void)copier.finish();
  }
  ASSERT_GT(gRefused.load(), 0) << "no worker allocated: the case proves nothing";
  ASSERT_FALSE(r.has_value()) << "a worker ran out of memory, yet the copy succeeded";
  EXPECT_EQ(r.error().text(), "cannot allocate memory");
  // Every directory the walker made still gets its mode, failures included.
  int dirs = 0;
  for (const std::string& line : describeTree(dst.path())) {
    if (line.find(" d ") == std::string::npos) continue;
    ++dirs;
    EXPECT_NE(line.find(" d 0755 "), std::string::npos) << line;
  }
  EXPECT_GT(dirs, 0);
}

INSTANTIATE_TEST_SUITE_P(Pools, CopyOutOfMemory, ::testing::ValuesIn(kOomCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ovx::test

// The catalogue an architecture gets, end to end: the program under test is built for
// this test's own architecture, and a run of every session type copies exactly that
// architecture's list. Only "amd64" adds bin/distro-e and bin/distro-f; every other
// build (aarch64, run under qemu-user in CI) copies two entries fewer and neither path.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "support/cases.h"
#include "support/catalogue_lists.h"
#include "support/expected_copy.h"
#include "support/output.h"
#include "support/sandbox.h"
#include "support/tree.h"

namespace ovx::test {
namespace {

const bool kAmd64 = buildArch == "amd64";

#if defined(__x86_64__)
constexpr Elf64_Half kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr Elf64_Half kMachine = EM_AARCH64;
#else
#error "e2e_arch_lists_test: name this architecture's ELF machine"
#endif

// The paths only an amd64 build copies.
const std::vector<std::string> kAmd64Only = {"bin/distro-e", "bin/distro-f"};

// A run under another architecture's lists would pass every other check here, so the
// program must first be shown to be this build's: a static ELF for this machine.
TEST(ArchLists, ProgramIsAStaticExecutableForThisArchitecture) {
  const std::string data = readFile(programPath());
  ASSERT_GE(data.size(), sizeof(Elf64_Ehdr)) << programPath();
  Elf64_Ehdr eh;
  std::memcpy(&eh, data.data(), sizeof eh);
  ASSERT_EQ(std::memcmp(eh.e_ident, ELFMAG, SELFMAG), 0) << programPath() << " is not ELF";
  ASSERT_EQ(eh.e_ident[EI_CLASS], ELFCLASS64);
  EXPECT_EQ(eh.e_machine, kMachine) << programPath();
  EXPECT_EQ(buildArch, kMachine == EM_X86_64 ? "amd64" : "arm64");
}

struct ArchCase {
  const char* name;
  const char* type;
  bool depsOnly;
  size_t amd64Entries;  // written out here, apart from the lists the copy is checked against
  size_t otherEntries;
};
void PrintTo(const ArchCase& c, std::ostream* os) { *os << c.name; }

const ArchCase kCases[] = {
    {"Sorrel", "sorrel", false, 19, 17},
    {"Telvix", "telvix", false, 20, 18},
    {"TelvixDepsOnly", "telvix", true, 19, 17},
    {"Vantor", "vantor", false, 20, 18},
    {"Dravel", "dravel", false, 20, 18},
    {"Freeform", "freeform", false, 3, 3},
};

class ArchListsRun : public testing::TestWithParam<ArchCase> {};

TEST_P(ArchListsRun, CopiesExactlyThisArchitecturesList) {
  const ArchCase& c = GetParam();
  if (!isRoot()) GTEST_SKIP() << "the sandbox needs root";
  TempDir src, dst;
  makeSampleTree(src.path());
  // The sample tree holds every architecture's paths: an absence below is the list's.
  for (const std::string& p : kAmd64Only) ASSERT_TRUE(exists(src / p)) << p;

  RunOptions opts{.source = src.path(), .target = dst.path(), .env = sessionEnv(c.type)};
  if (c.depsOnly) opts.env["OVX_DEPS_ONLY"] = "1";
  const RunResult r = runInSandbox(opts);
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(shapeOf(r.out), successShape(c.depsOnly ? c.type : "")) << r.out;

  const std::vector<std::string> list = c.depsOnly ? expectedDepsOnly(c.type, kAmd64) : expectedFull(c.type, kAmd64);
  EXPECT_EQ(list.size(), kAmd64 ? c.amd64Entries : c.otherEntries) << "entries of " << buildArch;
  EXPECT_EQ(copyDifferences(src.path(), dst.path(), list, kRootRunner), "");
  for (const std::string& p : kAmd64Only) {
    const bool copied = exists(dst / p);
    EXPECT_EQ(copied, kAmd64 && std::string(c.type) != "freeform") << p << " on " << buildArch;
  }
}

INSTANTIATE_TEST_SUITE_P(Types, ArchListsRun, testing::ValuesIn(kCases), nameOf<ArchCase>);

}  // namespace
}  // namespace ovx::test

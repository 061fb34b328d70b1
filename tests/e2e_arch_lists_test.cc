// The catalogue an architecture gets, end to end: the program under test is built for
// this test's own architecture, and a run of every session type copies exactly that
// architecture's list. Only "amd64" adds bin/distro-e and bin/distro-f; every other
// build (aarch64, run under qemu-user in CI) copies two entries fewer and neither path.
#include <elf.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "support/cases.h"
#include "support/catalogue_lists.h"
#include "support/elf.h"
#include "support/expected_copy.h"
#include "support/output.h"
#include "support/sandbox.h"
#include "support/tree.h"

namespace ovx::test {
namespace {

using test::PrintTo;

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
// program must first be shown to be this build's: an ELF program for this machine and,
// where the build links it statically, one that asks for no interpreter and no shared
// library. A static-pie program keeps a PT_DYNAMIC segment to relocate itself, so that
// segment alone says nothing; what a loader would be needed for is PT_INTERP and
// DT_NEEDED.
TEST(ArchLists, ProgramIsAStaticExecutableForThisArchitecture) {
  const ElfLinkage elf = readElfLinkage(programPath());
  ASSERT_EQ(elf.problem, "");
  EXPECT_EQ(elf.machine, kMachine) << programPath();
  EXPECT_EQ(buildArch, kMachine == EM_X86_64 ? "amd64" : "arm64");
  if (!kProgramBuiltStatic) {
    GTEST_SKIP() << "this build links the program dynamically (OVX_STATIC is off): only its architecture was "
                    "checked";
  }
  EXPECT_EQ(elf.interpreter, "") << programPath() << " has a PT_INTERP header";
  EXPECT_EQ(elf.needed, std::vector<std::string>{}) << programPath() << " has DT_NEEDED entries";
}

struct ArchCase {
  const char* name;
  const char* type;
  bool depsOnly;
  size_t amd64Entries;  // written out here, apart from the lists the copy is checked against
  size_t otherEntries;
};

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

INSTANTIATE_TEST_SUITE_P(Types, ArchListsRun, testing::ValuesIn(kCases), nameOf);

}  // namespace
}  // namespace ovx::test

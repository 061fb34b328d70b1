// Error texts of system failures, prefixes added by callers, and Result<T> / Result<void>.
#include "common/error.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "support/cases.h"
#include "support/sandbox.h"
#include "support/tree.h"

namespace ovx {
namespace {

using test::nameOf;
using test::PrintTo;

// One failed call and the full text it must give. The text is spelled out rather than built with
// errnoText, so a wrong reason cannot cancel itself out.
struct SystemCase {
  const char* name;
  const char* op;
  const char* path;
  int errnum;
  const char* want;
};

// The error texts join operation, path and reason as "op path: reason". Paths go in unquoted, even
// with spaces: "/a dir/b c" gives "lstat /a dir/b c: no such file or directory".
const SystemCase kSystemCases[] = {
    {"NoSuchFile", "lstat", "/a/b", ENOENT, "lstat /a/b: no such file or directory"},
    {"PermissionDenied", "open", "/mnt/init", EACCES, "open /mnt/init: permission denied"},
    {"NotADirectory", "mkdir", "/mnt/init/bin/x", ENOTDIR, "mkdir /mnt/init/bin/x: not a directory"},
    {"IsADirectory", "read", "/opt/session-components/web", EISDIR,
     "read /opt/session-components/web: is a directory"},
    {"FileExists", "symlink", "/mnt/init/langrt/bin/rt3", EEXIST, "symlink /mnt/init/langrt/bin/rt3: file exists"},
    {"NoSpace", "write", "/mnt/init/web/index.html", ENOSPC, "write /mnt/init/web/index.html: no space left on device"},
    {"ReadOnly", "chmod", "/mnt/init/bin", EROFS, "chmod /mnt/init/bin: read-only file system"},
    {"NotPermitted", "chown", "/mnt/init/bin", EPERM, "chown /mnt/init/bin: operation not permitted"},
    {"LinkLoop", "stat", "/mnt/init", ELOOP, "stat /mnt/init: too many levels of symbolic links"},
    {"TooManyFiles", "open", "/opt/session-components/assets", EMFILE,
     "open /opt/session-components/assets: too many open files"},
    {"InvalidArgument", "readlink", "/opt/session-components/bin/tolvar", EINVAL,
     "readlink /opt/session-components/bin/tolvar: invalid argument"},
    {"CrossDevice", "rename", "/mnt/init/nss/.tmp1", EXDEV, "rename /mnt/init/nss/.tmp1: invalid cross-device link"},
    {"PathWithSpaces", "lstat", "/a dir/b c", ENOENT, "lstat /a dir/b c: no such file or directory"},
};

class ErrorSystemTest : public testing::TestWithParam<SystemCase> {};

TEST_P(ErrorSystemTest, ReadsOperationPathAndLowerCaseReason) {
  const SystemCase& c = GetParam();
  EXPECT_EQ(Error::system(c.op, c.path, c.errnum).text(), c.want);
}

INSTANTIATE_TEST_SUITE_P(Errors, ErrorSystemTest, testing::ValuesIn(kSystemCases), nameOf);

// Covers 1 to 133, the range of Linux error numbers. Unassigned numbers inside it, such as 41 on
// x86-64, must also give a non-empty reason. Only ASCII capitals are rejected, so the texts need
// lowering throughout, not just in their first letter.
TEST(ErrorSystem, ReasonIsLowerCaseForEveryErrorNumber) {
  for (int e = 1; e < 134; ++e) {
    const std::string reason = errnoText(e);
    EXPECT_FALSE(reason.empty()) << e;
    for (char ch : reason) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << e << ": " << reason;
    EXPECT_EQ(Error::system("op", "/p", e).text(), "op /p: " + reason);
  }
}

// 99999 has no system description; the number itself must stay in the text, or the cause would be
// lost.
TEST(ErrorSystem, UnknownErrorNumberStillGivesOneLineNamingIt) {
  const std::string text = Error::system("open", "/p", 99999).text();
  EXPECT_TRUE(text.starts_with("open /p: ")) << text;
  EXPECT_NE(text.find("99999"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

// Uses errno from real calls instead of constants. Each call is first asserted to have failed,
// since errno means nothing after a success.
TEST(ErrorSystem, ErrnoOfARealFailedCallReadsAsTheSystemDescribesIt) {
  test::TempDir dir;
  struct stat st;
  ASSERT_NE(::lstat((dir / "missing").c_str(), &st), 0);
  EXPECT_EQ(Error::system("lstat", dir / "missing", errno).text(),
            "lstat " + dir.path() + "/missing: no such file or directory");

  test::writeFile(dir / "file", "x");
  // "file" is a regular file, so a path going through it fails with ENOTDIR, not ENOENT.
  ASSERT_LT(::open((dir / "file/below").c_str(), O_RDONLY), 0);
  EXPECT_EQ(Error::system("open", dir / "file/below", errno).text(),
            "open " + dir.path() + "/file/below: not a directory");
}

// wrap returns a new Error and adds no separator, so the prefix has to bring its own ": ".
TEST(ErrorWrap, PutsThePrefixInFrontAndLeavesTheOriginal) {
  const Error lower = Error::system("lstat", "/opt/session-components/web/x", ENOENT);
  const Error wrapped = lower.wrap("error copying /opt/session-components/web: ");
  EXPECT_EQ(wrapped.text(),
            "error copying /opt/session-components/web: lstat /opt/session-components/web/x: no such file or directory");
  EXPECT_EQ(lower.text(), "lstat /opt/session-components/web/x: no such file or directory");
}

// Each wrap goes in front of the text so far, so the last one applied, "outer: ", is read first.
TEST(ErrorWrap, WrapsNestInCallOrder) {
  const Error e = Error("open /mnt/init: permission denied")
                      .wrap("error checking if target directory is empty: ")
                      .wrap("outer: ");
  EXPECT_EQ(e.text(), "outer: error checking if target directory is empty: open /mnt/init: permission denied");
}

TEST(ErrorWrap, EmptyPrefixChangesNothing) {
  EXPECT_EQ(Error("unknown session type: x").wrap("").text(), "unknown session type: x");
}

// Returns through both conversions into Result: from an Error and from a plain int. Negative odd
// numbers fail too, because -3 % 2 is -1, not 0.
Result<int> half(int n) {
  if (n % 2 != 0) return Error("odd: " + std::to_string(n));
  return n / 2;
}

TEST(ResultValue, HoldsAValue) {
  Result<int> r = half(8);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(static_cast<bool>(r));
  EXPECT_EQ(r.value(), 4);
  EXPECT_EQ(*r, 4);
  *r = 5;
  // The 5 was stored through operator*, so it must refer to the held value, not to a copy.
  EXPECT_EQ(r.value(), 5);
}

TEST(ResultValue, HoldsAnError) {
  Result<int> r = half(3);
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(static_cast<bool>(r));
  EXPECT_EQ(r.error().text(), "odd: 3");
}

// Any exception type passes; what counts is that value() on a failure never returns.
TEST(ResultValue, ValueOfAnErrorThrowsRatherThanReadingGarbage) {
  Result<int> r = half(3);
  EXPECT_ANY_THROW((void)r.value());
}

TEST(ResultValue, StringValueAndArrowAccess) {
  Result<std::string> r(std::string("bin/tolvar"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 10u);
  // The const reference selects the const forms of * and ->.
  const Result<std::string>& cr = r;
  EXPECT_EQ(*cr, "bin/tolvar");
  EXPECT_EQ(cr->front(), 'b');
}

// A unique_ptr cannot be copied, so this compiles only if Result moves its value both in and out.
// std::move(r) is what lets value() hand over ownership.
TEST(ResultValue, MoveOnlyValueMovesOut) {
  Result<std::unique_ptr<int>> r(std::make_unique<int>(7));
  ASSERT_TRUE(r);
  std::unique_ptr<int> p = std::move(r).value();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, 7);
}

// The Error is passed as an lvalue and compared afterwards, so building the Result must leave it
// intact.
TEST(ResultValue, ErrorIsCopiedIntoTheResult) {
  Error e("lstat /a: no such file or directory");
  Result<std::string> r(e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), e.text());
}

// Result<void> has no value to return, so success is the empty {}. Zero counts as a failure.
Result<void> checkPositive(int n) {
  if (n <= 0) return Error("not positive: " + std::to_string(n));
  return {};
}

TEST(ResultVoid, DefaultIsSuccess) {
  Result<void> r;
  EXPECT_TRUE(r.has_value());
  EXPECT_TRUE(static_cast<bool>(r));
  EXPECT_TRUE(checkPositive(1));
}

TEST(ResultVoid, HoldsAnError) {
  Result<void> r = checkPositive(0);
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(static_cast<bool>(r));
  EXPECT_EQ(r.error().text(), "not positive: 0");
}

// Failure must be recorded apart from the text: a Result<void> that took an empty message for
// success would hide this error.
TEST(ResultVoid, ErrorWithEmptyTextIsStillAFailure) {
  Result<void> r = Error("");
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error().text(), "");
}

// The copy is taken before the original is overwritten with a success, so it must own its error.
// Assigning the success must also clear the original's failed state.
TEST(ResultVoid, CopiesKeepTheirState) {
  Result<void> failed = checkPositive(-2);
  Result<void> copy = failed;
  failed = Result<void>();
  EXPECT_TRUE(failed);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().text(), "not positive: -2");
}

}  // namespace
}  // namespace ovx

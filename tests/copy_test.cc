// The tree copier on real trees: every kind of entry, exact modes, times to the
// nanosecond, owners, the directories made on the way, merging into what exists, and
// the faults that end a copy. Each case runs as root and as an unprivileged user.
#include "volume/copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "support/acl_bytes.h"
#include "support/child.h"
#include "support/cases.h"
#include "support/output.h"
#include "support/sandbox.h"
#include "support/syscall_gate.h"
#include "support/tree.h"

namespace ovx::test {
namespace {

// ---------------------------------------------------------------------------------
// Fixture trees described as data.

struct Times {
  long long aSec;
  long aNsec;
  long long mSec;
  long mNsec;
};

struct Ids {
  uid_t uid;
  gid_t gid;
};

// One entry of a fixture tree; parents are listed before their entries.
struct Node {
  std::string rel;
  char kind = 'f';             // f file, d directory, l link, p named pipe, c/b device, s socket
  std::optional<mode_t> mode;  // default 0755 for a directory, else 0644
  std::string data;            // a file's content or a link's target text
  std::optional<Times> times;  // default: distinct past times per entry
  std::optional<Ids> owner;    // default: the run's source owner
};

mode_t modeOf(const Node& n) { return n.mode.value_or(n.kind == 'd' ? 0755 : 0644); }

// Distinct times, none micro-aligned, so a dropped or rounded nanosecond shows.
Times timesOf(const Node& n, size_t index, long long base) {
  if (n.times) return *n.times;
  const auto i = static_cast<long long>(index);
  return {base + 1000 * i, 111111111 + static_cast<long>(i), base - 500000 + 1000 * i,
          222222223 + static_cast<long>(i)};
}

constexpr long long kSourceTimeBase = 1500000000;
constexpr long long kTargetTimeBase = 1300000000;

enum class Runner { root, nobody };

// Who copies, and so who owns what the copy creates.
Ids runnerIds(Runner r) { return r == Runner::root ? Ids{0, 0} : Ids{kNobody, kNogroup}; }

// Ids with no name on the system, to show owners are copied as numbers.
constexpr Ids kNumericOwner{4242, 4343};

// As root the source belongs to nameless ids; as nobody to nobody, so that its
// read-only directories can still be listed.
Ids sourceOwner(Runner r) { return r == Runner::root ? kNumericOwner : runnerIds(r); }

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Creates the nodes under root, then owners, then modes and times from the deepest
// entry up, so nothing created later disturbs them.
void build(const std::string& root, const std::vector<Node>& nodes, Ids defaultOwner, long long timeBase) {
  for (const Node& n : nodes) {
    const std::string p = root + "/" + n.rel;
    switch (n.kind) {
      case 'd':
        check(::mkdir(p.c_str(), 0700) == 0, "mkdir " + p);
        break;
      case 'f':
        writeFile(p, n.data, 0600);
        break;
      case 'l':
        makeLink(n.data, p);
        break;
      case 'p':
        makeFifo(p, 0600);
        break;
      case 'c':
        check(::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0, "mknod " + p);
        break;
      case 'b':
        check(::mknod(p.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0, "mknod " + p);
        break;
      case 's':
        makeSocket(p);
        break;
      default:
        throw std::runtime_error("unknown kind for " + p);
    }
    const Ids o = n.owner.value_or(defaultOwner);
    check(::lchown(p.c_str(), o.uid, o.gid) == 0, "lchown " + p);
  }
  for (size_t i = nodes.size(); i-- > 0;) {
    const Node& n = nodes[i];
    const std::string p = root + "/" + n.rel;
    if (n.kind != 'l') check(::chmod(p.c_str(), modeOf(n)) == 0, "chmod " + p);
    const Times t = timesOf(n, i, timeBase);
    setTimes(p, t.aSec, t.aNsec, t.mSec, t.mNsec);
  }
}

// ---------------------------------------------------------------------------------
// Describing trees: one line per entry, times apart so they can be waived.

std::string octal(mode_t m) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

std::string hashText(const std::string& data) {
  unsigned long long h = 1469598103934665603ull;
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  char buf[24];
  std::snprintf(buf, sizeof buf, "#%016llx", h);
  return buf;
}

std::string contentText(const std::string& data) { return data.size() <= 40 ? "\"" + data + "\"" : hashText(data); }

// A time set by the copy run (a directory made on the way) reads "recent".
std::string timeText(long long sec, long nsec) {
  if (std::llabs(sec - static_cast<long long>(::time(nullptr))) < 3600) return "recent";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld.%09ld", sec, nsec);
  return buf;
}

std::string timesText(const Times& t) { return "m=" + timeText(t.mSec, t.mNsec) + " a=" + timeText(t.aSec, t.aNsec); }

// A link's own times can only be set to the microsecond: rounded up.
Times roundedUp(Times t) {
  auto up = [](long long& sec, long& nsec) {
    if (nsec % 1000 != 0) nsec += 1000 - nsec % 1000;
    if (nsec >= 1000000000L) {
      nsec -= 1000000000L;
      ++sec;
    }
  };
  up(t.aSec, t.aNsec);
  up(t.mSec, t.mNsec);
  return t;
}

struct Seen {
  std::string what;   // kind, mode, owner, size and content or link text
  std::string times;  // "m=... a=..." or "*" when not checked
};

std::string ownerText(Ids o) { return std::to_string(o.uid) + ":" + std::to_string(o.gid); }

std::string whatOf(char kind, mode_t mode, Ids owner, const std::string& data) {
  std::string s = std::string(1, kind) + " " + octal(mode) + " " + ownerText(owner);
  if (kind == 'f') s += " " + std::to_string(data.size()) + " " + contentText(data);
  if (kind == 'l') s += " -> " + data;
  return s;
}

std::string readLinkText(const std::string& p) {
  char buf[8192];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  return n < 0 ? "?" : std::string(buf, static_cast<size_t>(n));
}

// Every entry below root, status read before anything is read from it.
void scan(const std::string& root, const std::string& rel, std::map<std::string, Seen>& out) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  check(d != nullptr, "opendir " + dir);
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    const std::string r = rel.empty() ? name : rel + "/" + name;
    const std::string p = root + "/" + r;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    const char kind = S_ISDIR(st.st_mode)    ? 'd'
                      : S_ISLNK(st.st_mode)  ? 'l'
                      : S_ISFIFO(st.st_mode) ? 'p'
                      : S_ISREG(st.st_mode)  ? 'f'
                      : S_ISSOCK(st.st_mode) ? 's'
                                             : 'c';
    std::string data;
    if (kind == 'f') data = readFile(p);
    if (kind == 'l') data = readLinkText(p);
    const Times t{st.st_atim.tv_sec, st.st_atim.tv_nsec, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    out[r] = {whatOf(kind, st.st_mode, {st.st_uid, st.st_gid}, data), timesText(t)};
    if (kind == 'd') scan(root, r, out);
  }
}

std::vector<std::string> linesOf(const std::map<std::string, Seen>& want, const std::map<std::string, Seen>& got,
                                 bool wanted) {
  std::vector<std::string> lines;
  const auto& side = wanted ? want : got;
  for (const auto& [rel, s] : side) {
    auto w = want.find(rel);
    const bool waived = w != want.end() && w->second.times == "*";
    lines.push_back(rel + " " + s.what + " " + (waived ? "*" : s.times));
  }
  return lines;
}

// "absent", or the kind, mode and content or link text of one entry.
std::string shortDescription(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  std::string s = S_ISDIR(st.st_mode)    ? "d"
                  : S_ISLNK(st.st_mode)  ? "l"
                  : S_ISFIFO(st.st_mode) ? "p"
                  : S_ISREG(st.st_mode)  ? "f"
                                         : "other";
  s += " " + octal(st.st_mode);
  if (S_ISREG(st.st_mode)) s += " " + contentText(readFile(path));
  if (S_ISLNK(st.st_mode)) s += " -> " + readLinkText(path);
  return s;
}

// ---------------------------------------------------------------------------------
// Running one copy as root (in this process) or as nobody (in a child).

struct Outcome {
  int status = -1;  // 0 copied, 1 failed, anything else: the copier crashed
  std::string error;
};

Outcome runCopy(Runner r, const std::string& srcRoot, const std::string& dstRoot, const std::string& rel,
                mode_t mask) {
  if (r == Runner::root) {
    const mode_t old = ::umask(mask);
    Result<void> res = copyTree(srcRoot, dstRoot, rel, createCopyOptions());
    ::umask(old);
    return res ? Outcome{0, ""} : Outcome{1, res.error().text()};
  }
  int p[2];
  check(::pipe2(p, O_CLOEXEC) == 0, "pipe");
  Outcome out;
  out.status = runAs(kNobody, kNogroup, [&] {
    ::close(p[0]);
    ::umask(mask);
    Result<void> res = copyTree(srcRoot, dstRoot, rel, createCopyOptions());
    if (res) return 0;
    const std::string& t = res.error().text();
    if (::write(p[1], t.data(), t.size()) < 0) return 3;
    return 1;
  });
  ::close(p[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.error.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  return out;
}

const char* runnerName(Runner r) { return r == Runner::root ? "AsRoot" : "AsNobody"; }

enum class Who { both, rootOnly, nobodyOnly };

bool runsAs(Who w, Runner r) { return w == Who::both || (w == Who::rootOnly) == (r == Runner::root); }

template <typename Case>
struct Param {
  const Case* c;
  Runner runner;
};

template <typename Case, size_t N>
std::vector<Param<Case>> withRunners(const Case (&cases)[N]) {
  std::vector<Param<Case>> out;
  for (const Case& c : cases) {
    for (Runner r : {Runner::root, Runner::nobody}) {
      if (runsAs(c.who, r)) out.push_back({&c, r});
    }
  }
  return out;
}

template <typename Case>
std::string paramName(const testing::TestParamInfo<Param<Case>>& info) {
  return std::string(info.param.c->name) + runnerName(info.param.runner);
}

// Listings and failures show a case by its name, never by its pointer.
template <typename Case>
void PrintTo(const Param<Case>& p, std::ostream* os) {
  *os << p.c->name << runnerName(p.runner);
}

// Both temp roots, made ready for the runner: as nobody the target root is its own.
struct Trees {
  TempDir src, dst;
  Trees(Runner r, const std::vector<Node>& srcNodes, const std::vector<Node>& dstNodes) {
    build(src.path(), srcNodes, sourceOwner(r), kSourceTimeBase);
    build(dst.path(), dstNodes, runnerIds(r), kTargetTimeBase);
    const Ids o = runnerIds(r);
    check(::chown(dst.path().c_str(), o.uid, o.gid) == 0, "chown target root");
  }
};

std::string fill(std::string text, const Trees& t) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{src}", t.src.path()}, {"{dst}", t.dst.path()}}) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

bool isUnder(const std::string& rel, const std::string& entry) { return rel == entry || rel.starts_with(entry + "/"); }

// ---------------------------------------------------------------------------------
// What a successful copy must produce.

struct TreeCase {
  const char* name;
  std::vector<Node> src;
  std::string entry;  // copied from the source root to the same path under the target root
  std::vector<Node> dstBefore = {};
  mode_t umask = 022;
  Who who = Who::both;
};

std::map<std::string, Seen> expectedTarget(const TreeCase& c, Runner r) {
  const Ids runner = runnerIds(r);
  std::map<std::string, Seen> want;
  for (size_t i = 0; i < c.dstBefore.size(); ++i) {
    const Node& n = c.dstBefore[i];
    // A directory's times change as entries are made in it.
    want[n.rel] = {whatOf(n.kind, n.kind == 'l' ? 0777 : modeOf(n), runner, n.data),
                   n.kind == 'd' ? "*" : timesText(timesOf(n, i, kTargetTimeBase))};
  }
  char entryKind = 0;
  for (const Node& n : c.src) {
    if (n.rel == c.entry) entryKind = n.kind;
  }
  // Parents made on the way: the running user's, mode by the creation mask, times of now.
  if (entryKind == 'f' || entryKind == 'p' || entryKind == 'd') {
    const mode_t made = (entryKind == 'd' ? 0755 : 0777) & ~c.umask;
    for (size_t at = c.entry.find('/'); at != std::string::npos; at = c.entry.find('/', at + 1)) {
      const std::string parent = c.entry.substr(0, at);
      if (!want.contains(parent)) want[parent] = {whatOf('d', made, runner, ""), "m=recent a=recent"};
    }
  }
  for (size_t i = 0; i < c.src.size(); ++i) {
    const Node& n = c.src[i];
    if (!isUnder(n.rel, c.entry)) continue;
    const Times t = timesOf(n, i, kSourceTimeBase);
    const Ids owner = r == Runner::root ? n.owner.value_or(sourceOwner(r)) : runner;
    switch (n.kind) {
      case 'f':
      case 'd':
        want[n.rel] = {whatOf(n.kind, modeOf(n), owner, n.data), timesText(t)};
        break;
      case 'l':  // the link itself is the runner's; its own times to the microsecond
        want[n.rel] = {whatOf('l', 0777, runner, n.data), timesText(roundedUp(t))};
        break;
      case 'p':  // made fresh: permission bits through the creation mask
        want[n.rel] = {whatOf('p', modeOf(n) & 0777 & ~c.umask, runner, ""), "*"};
        break;
      default:  // devices and sockets are not copied
        break;
    }
  }
  return want;
}

// Several directories of files of many sizes, links and pipes, some directories
// read-only: more entries than there are slots, so the pool is kept busy.
std::vector<Node> wideTree() {
  std::vector<Node> nodes = {{.rel = "w", .kind = 'd', .mode = 0555}};
  const mode_t dirModes[] = {0755, 0555, 0500, 0750, 0711, 02755};
  for (int d = 0; d < 6; ++d) {
    const std::string dir = "w/d" + std::to_string(d);
    nodes.push_back({.rel = dir, .kind = 'd', .mode = dirModes[d]});
    const std::string sub = dir + "/sub";
    nodes.push_back({.rel = sub, .kind = 'd', .mode = 0500});
    for (int f = 0; f < 30; ++f) {
      const size_t size = static_cast<size_t>(f * f * 97 + (f % 3) * 65536);
      const mode_t mode = f % 5 == 0 ? 0444 : f % 5 == 1 ? 0755 : f % 5 == 2 ? 04755 : 0640;
      nodes.push_back({.rel = dir + "/f" + std::to_string(f),
                       .mode = mode,
                       .data = patternContent(size, static_cast<unsigned>(d * 100 + f))});
    }
    for (int f = 0; f < 8; ++f) {
      nodes.push_back({.rel = sub + "/g" + std::to_string(f), .mode = 0400, .data = "g" + std::to_string(f)});
    }
    nodes.push_back({.rel = dir + "/link", .kind = 'l', .data = "f1"});
    nodes.push_back({.rel = dir + "/up", .kind = 'l', .data = "../d0/f2"});
    nodes.push_back({.rel = dir + "/pipe", .kind = 'p', .mode = 0620});
  }
  nodes.push_back({.rel = "w/big", .mode = 0644, .data = patternContent(3 << 20, 7)});
  return nodes;
}

// The sample freeform entry lies deep in a tree with siblings at every level.
std::vector<Node> serverTree() {
  return {
      {.rel = "bin", .kind = 'd', .mode = 0700},
      {.rel = "bin/other", .data = "x"},
      {.rel = "bin/telvix-server", .kind = 'd', .mode = 0750},
      {.rel = "bin/telvix-server/server.js", .data = "server"},
      {.rel = "bin/telvix-server/builtin", .kind = 'd', .mode = 0711},
      {.rel = "bin/telvix-server/builtin/extensions", .kind = 'd', .mode = 0500},
      {.rel = "bin/telvix-server/builtin/extensions/other", .kind = 'd'},
      {.rel = "bin/telvix-server/builtin/extensions/telvix-kernels", .kind = 'd', .mode = 0555},
      {.rel = "bin/telvix-server/builtin/extensions/telvix-kernels/probe-kit", .kind = 'd', .mode = 0750},
      {.rel = "bin/telvix-server/builtin/extensions/telvix-kernels/probe-kit/envprobe",
       .mode = 0755,
       .data = "#!/bin/sh\n"},
      {.rel = "bin/telvix-server/builtin/extensions/telvix-kernels/probe-kit/sibling", .data = "no"},
  };
}

std::vector<Node> nestedEntry(char kind) {
  std::vector<Node> n = {
      {.rel = "a", .kind = 'd', .mode = 0711},
      {.rel = "a/b", .kind = 'd', .mode = 0750},
  };
  if (kind == 'f') n.push_back({.rel = "a/b/e", .mode = 0640, .data = "leaf"});
  if (kind == 'p') n.push_back({.rel = "a/b/e", .kind = 'p', .mode = 0666});
  if (kind == 'd') {
    n.push_back({.rel = "a/b/e", .kind = 'd', .mode = 0750});
    n.push_back({.rel = "a/b/e/f", .mode = 0666, .data = "in"});
    n.push_back({.rel = "a/b/e/p", .kind = 'p', .mode = 0666});
  }
  return n;
}

const TreeCase kTreeCases[] = {
    {"File", {{.rel = "f", .mode = 0640, .data = "hello\n"}}, "f"},
    {"EmptyFile", {{.rel = "f", .mode = 0600, .data = ""}}, "f"},
    {"ReadOnlyFile", {{.rel = "f", .mode = 0444, .data = "read only"}}, "f"},
    {"SetUserIdFile", {{.rel = "f", .mode = 04755, .data = "suid"}}, "f"},
    {"SetIdAndStickyFiles",
     {{.rel = "d", .kind = 'd', .mode = 0755},
      {.rel = "d/suid", .mode = 04711, .data = "u"},
      {.rel = "d/sgid", .mode = 02755, .data = "g"},
      {.rel = "d/both", .mode = 06755, .data = "ug"},
      {.rel = "d/sgid-noexec", .mode = 02644, .data = "lock"},
      {.rel = "d/sticky", .mode = 01644, .data = "t"}},
     "d"},
    {"SetGroupIdAndStickyDirectories",
     {{.rel = "d", .kind = 'd', .mode = 02755},
      {.rel = "d/tmp", .kind = 'd', .mode = 01777},
      {.rel = "d/tmp/f", .data = "in sticky"},
      {.rel = "d/all", .kind = 'd', .mode = 07755}},
     "d"},
    {"ReadOnlyDirectoriesFilledFirst",
     {{.rel = "ro", .kind = 'd', .mode = 0555},
      {.rel = "ro/f", .mode = 0444, .data = "a"},
      {.rel = "ro/inner", .kind = 'd', .mode = 0500},
      {.rel = "ro/inner/g", .mode = 0400, .data = "b"},
      {.rel = "ro/inner/deeper", .kind = 'd', .mode = 0500},
      {.rel = "ro/inner/deeper/h", .mode = 0600, .data = "c"},
      {.rel = "ro/inner/deeper/l", .kind = 'l', .data = "h"},
      {.rel = "ro/inner/empty", .kind = 'd', .mode = 0500}},
     "ro"},
    {"TimesToTheNanosecond",
     {{.rel = "d", .kind = 'd', .mode = 0755, .times = Times{1700000000, 999999999, 1600000000, 1}},
      {.rel = "d/f", .data = "t", .times = Times{1234567890, 1, 1234567891, 999999998}},
      {.rel = "d/zero", .data = "z", .times = Times{0, 0, 0, 0}},
      {.rel = "d/late", .data = "y", .times = Times{4102444800, 123456789, 4102444800, 987654321}}},
     "d"},
    {"TimesBefore1970",
     {{.rel = "old", .kind = 'd', .mode = 0755, .times = Times{-86400, 123456789, -86401, 987654321}},
      {.rel = "old/f", .data = "1960", .times = Times{-315619200, 1, -315619200, 500000000}},
      {.rel = "old/sub", .kind = 'd', .times = Times{-1, 999999999, -2, 1}},
      {.rel = "old/sub/g", .data = "g", .times = Times{-1000000000, 0, -1000000000, 999999999}},
      {.rel = "old/link", .kind = 'l', .data = "f", .times = Times{-6, 999999999, -5, 1}}},
     "old"},
    {"LinkTimesRoundedUpToTheMicrosecond",
     {{.rel = "d", .kind = 'd'},
      {.rel = "d/round", .kind = 'l', .data = "t", .times = Times{1500000000, 123456789, 1500000001, 1}},
      {.rel = "d/carry", .kind = 'l', .data = "t", .times = Times{1500000000, 999999999, 1500000001, 999999001}},
      {.rel = "d/exact", .kind = 'l', .data = "t", .times = Times{1500000000, 250000000, 1500000002, 1000}}},
     "d"},
    {"Links",
     {{.rel = "d", .kind = 'd'},
      {.rel = "d/sub", .kind = 'd'},
      {.rel = "d/sub/f", .data = "f"},
      {.rel = "d/relative", .kind = 'l', .data = "sub/f"},
      {.rel = "d/absolute", .kind = 'l', .data = "/etc/hostname"},
      {.rel = "d/dangling", .kind = 'l', .data = "does-not-exist"},
      {.rel = "d/to-dir", .kind = 'l', .data = "sub"},
      {.rel = "d/outward", .kind = 'l', .data = "../../.."},
      {.rel = "d/self", .kind = 'l', .data = "self"},
      {.rel = "d/long", .kind = 'l', .data = std::string(2000, 'x')}},
     "d"},
    {"TopLevelLink", {{.rel = "l", .kind = 'l', .data = "elsewhere/file"}}, "l"},
    {"TopLevelLinkIntoExistingParent",
     {{.rel = "bin", .kind = 'd'}, {.rel = "bin/tool", .kind = 'l', .data = "tool-1.2"}},
     "bin/tool",
     {{.rel = "bin", .kind = 'd', .mode = 0700}}},
    {"TopLevelDanglingLink", {{.rel = "gone", .kind = 'l', .data = "no/such/target"}}, "gone"},
    {"NamedPipes",
     {{.rel = "d", .kind = 'd'},
      {.rel = "d/p", .kind = 'p', .mode = 0640},
      {.rel = "d/open", .kind = 'p', .mode = 0666},
      {.rel = "d/private", .kind = 'p', .mode = 0600}},
     "d",
     {},
     027},
    {"TopLevelPipeMakesItsParents", nestedEntry('p'), "a/b/e"},
    {"SocketsSkipped",
     {{.rel = "d", .kind = 'd'}, {.rel = "d/sock", .kind = 's', .mode = 0755}, {.rel = "d/f", .data = "kept"}},
     "d"},
    {"TopLevelSocketSkipped", {{.rel = "run", .kind = 'd'}, {.rel = "run/sock", .kind = 's'}}, "run/sock"},
    {"DevicesSkipped",
     {{.rel = "d", .kind = 'd'},
      {.rel = "d/null", .kind = 'c', .mode = 0666},
      {.rel = "d/loop", .kind = 'b', .mode = 0660},
      {.rel = "d/f", .data = "kept"}},
     "d",
     {},
     022,
     Who::rootOnly},
    {"TopLevelDeviceSkipped",
     {{.rel = "dev", .kind = 'd'}, {.rel = "dev/null", .kind = 'c'}},
     "dev/null",
     {},
     022,
     Who::rootOnly},
    // As root the numeric ids are kept, whatever they are; as nobody all is nobody's.
    {"Ownership",
     {{.rel = "own", .kind = 'd', .owner = Ids{4242, 4343}},
      {.rel = "own/root", .data = "r", .owner = Ids{0, 0}},
      {.rel = "own/mixed", .data = "m", .owner = Ids{1, 4343}},
      {.rel = "own/nameless", .mode = 06755, .data = "n", .owner = Ids{4242, 4343}},
      {.rel = "own/sub", .kind = 'd', .owner = Ids{5555, 6666}},
      {.rel = "own/sub/f", .data = "f", .owner = Ids{7777, 0}},
      {.rel = "own/link", .kind = 'l', .data = "root", .owner = Ids{4242, 4343}},
      {.rel = "own/pipe", .kind = 'p', .owner = Ids{4242, 4343}}},
     "own"},
    // Owned by root, the runner's uid, with another group: only the group tells that the
    // owner must still be set.
    {"RootsUidWithAnotherGroup",
     {{.rel = "g", .kind = 'd', .owner = Ids{0, 4343}},
      {.rel = "g/f", .data = "f", .owner = Ids{0, 4343}},
      {.rel = "g/sub", .kind = 'd', .owner = Ids{0, 4343}},
      {.rel = "g/sub/h", .data = "h", .owner = Ids{0, 4343}}},
     "g"},
    {"ParentsOfAFileMask022", nestedEntry('f'), "a/b/e", {}, 022},
    {"ParentsOfAFileMask077", nestedEntry('f'), "a/b/e", {}, 077},
    {"ParentsOfAFileMask000", nestedEntry('f'), "a/b/e", {}, 000},
    {"ParentsOfADirectoryMask022", nestedEntry('d'), "a/b/e", {}, 022},
    {"ParentsOfADirectoryMask077", nestedEntry('d'), "a/b/e", {}, 077},
    {"ParentsOfADirectoryMask000", nestedEntry('d'), "a/b/e", {}, 000},
    {"OddNames",
     {{.rel = "d", .kind = 'd'},
      {.rel = "d/.hidden", .data = "h"},
      {.rel = "d/with space", .data = "s"},
      {.rel = "d/new\nline", .data = "n"},
      {.rel = "d/\xff\xfe-not-utf8", .data = "b"},
      {.rel = "d/" + std::string(255, 'n'), .data = "long"},
      {.rel = "d/..dots", .kind = 'd'},
      {.rel = "d/..dots/-", .kind = 'l', .data = "../.hidden"}},
     "d"},
    // Root reads and fills what no mode lets it; each entry still ends with its mode.
    {"NoPermissionBits",
     {{.rel = "z", .kind = 'd', .mode = 0000},
      {.rel = "z/f", .mode = 0000, .data = "zero"},
      {.rel = "z/sub", .kind = 'd', .mode = 0000},
      {.rel = "z/sub/g", .mode = 0000, .data = "g"}},
     "z",
     {},
     022,
     Who::rootOnly},
    {"FreeformChainOfParents", serverTree(), "bin/telvix-server/builtin/extensions/telvix-kernels/probe-kit/envprobe"},
    {"MergeIntoExistingDirectory",
     {{.rel = "d", .kind = 'd', .mode = 0755},
      {.rel = "d/f", .mode = 0600, .data = "new"},
      {.rel = "d/g", .data = "added"},
      {.rel = "d/sub", .kind = 'd', .mode = 0750},
      {.rel = "d/sub/h", .data = "h"}},
     "d",
     {{.rel = "d", .kind = 'd', .mode = 0700},
      {.rel = "d/keep", .mode = 0600, .data = "untouched"},
      {.rel = "d/f", .mode = 0666, .data = "a much longer old content that must be cut"},
      {.rel = "d/sub", .kind = 'd', .mode = 0777},
      {.rel = "d/sub/keep", .data = "also untouched"}}},
    {"ExistingParentKeepsItsMode",
     {{.rel = "bin", .kind = 'd', .mode = 0755}, {.rel = "bin/x", .mode = 0755, .data = "x"}},
     "bin/x",
     {{.rel = "bin", .kind = 'd', .mode = 0700}, {.rel = "bin/y", .data = "y"}}},
    // Directories made in a set-group-ID directory inherit the bit; each still ends
    // with exactly its source mode.
    {"MadeInASetGroupIdDirectory",
     {{.rel = "top", .kind = 'd'},
      {.rel = "top/d", .kind = 'd', .mode = 0755},
      {.rel = "top/d/sub", .kind = 'd', .mode = 0755},
      {.rel = "top/d/sub/deeper", .kind = 'd', .mode = 0755},
      {.rel = "top/d/sub/f", .mode = 0644, .data = "f"}},
     "top/d",
     {{.rel = "top", .kind = 'd', .mode = 02775}}},
    {"WideTree", wideTree(), "w"},
};

class CopyTreeTest : public testing::TestWithParam<Param<TreeCase>> {};

TEST_P(CopyTreeTest, TargetIsExactlyAsExpected) {
  if (!isRoot()) GTEST_SKIP() << "needs root (owners, and runs as uid 65534)";
  const TreeCase& c = *GetParam().c;
  const Runner r = GetParam().runner;
  Trees t(r, c.src, c.dstBefore);

  const Outcome out = runCopy(r, t.src.path(), t.dst.path(), c.entry, c.umask);
  ASSERT_EQ(out.status, 0) << out.error;

  std::map<std::string, Seen> got;
  scan(t.dst.path(), "", got);
  const auto want = expectedTarget(c, r);
  EXPECT_EQ(linesOf(want, got, true), linesOf(want, got, false));
}

INSTANTIATE_TEST_SUITE_P(CopyTree, CopyTreeTest, testing::ValuesIn(withRunners(kTreeCases)), paramName<TreeCase>);

// ---------------------------------------------------------------------------------
// Named pipes deeper than PATH_MAX below the roots: 18 levels of 250-byte names. Each
// pipe's ACL is read through what the copier holds, not by its path, so a pipe without
// an ACL keeps its mode and one whose ACL denies a named user is still narrowed. Built
// and checked directory by directory, as no path reaches that deep.

struct DeepPipeCase {
  const char* name;
  bool withAcl;  // named user 1001 denied, everything else rw
  mode_t copied;
};

const DeepPipeCase kDeepPipeCases[] = {
    {"WithoutAnAcl", false, 0666},
    {"WithAnAclThatDeniesANamedUser", true, 0600},
};

class CopyDeepPipe : public testing::TestWithParam<DeepPipeCase> {};

TEST_P(CopyDeepPipe, KeepsItsModeOrTheAclsNarrowingPastPathMax) {
  if (!isRoot()) GTEST_SKIP() << "needs root (an ACL naming another user)";
  const DeepPipeCase& c = GetParam();
  TempDir src, dst;
  const std::string level(250, 'd');
  constexpr int kLevels = 18;
  UniqueFd at(::open(src.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::mkdirat(at.get(), "top", 0755), 0);
  at.reset(::openat(at.get(), "top", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < kLevels; ++i) {
    ASSERT_EQ(::mkdirat(at.get(), level.c_str(), 0755), 0) << std::strerror(errno);
    at.reset(::openat(at.get(), level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at.valid()) << std::strerror(errno);
  }
  ASSERT_EQ(::mknodat(at.get(), "p", S_IFIFO | 0600, 0), 0);
  ASSERT_EQ(::fchmodat(at.get(), "p", 0666, 0), 0);
  if (c.withAcl) {
    const std::string acl = aclBytes({{kAclUserObj, 6}, {kAclUser, 0, 1001}, {kAclGroupObj, 6}, {kAclMask, 6},
                                      {kAclOther, 6}});
    const std::string self = "/proc/self/fd/" + std::to_string(at.get()) + "/p";
    if (::lsetxattr(self.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
      GTEST_SKIP() << "no ACLs where the source lives: " << std::strerror(errno);
    }
  }
  at.reset();

  const Outcome out = runCopy(Runner::root, src.path(), dst.path(), "top", 0);
  ASSERT_EQ(out.status, 0) << out.error;
  UniqueFd got(::open((dst.path() + "/top").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < kLevels && got.valid(); ++i) {
    got.reset(::openat(got.get(), level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  ASSERT_TRUE(got.valid()) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::fstatat(got.get(), "p", &st, AT_SYMLINK_NOFOLLOW), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, c.copied);
}

INSTANTIATE_TEST_SUITE_P(CopyDeepPipe, CopyDeepPipe, testing::ValuesIn(kDeepPipeCases),
                         nameOf);

// ---------------------------------------------------------------------------------
// Faults: the exact text of the first failure, and what the target looks like after.

struct FaultCase {
  const char* name;
  std::vector<Node> src;
  std::string entry;
  std::string error;                                       // {src} and {dst} stand for the two temp roots
  std::vector<std::pair<std::string, std::string>> after;  // target path -> shortDescription
  std::vector<Node> dstBefore = {};
  Who who = Who::both;
  mode_t dstRootMode = 0755;
};

// A victim outside the copied path, and a link to it where the copy will write.
std::vector<Node> linkToVictim(const std::string& at, const std::string& target) {
  return {{.rel = "victim", .mode = 0644, .data = "precious"}, {.rel = at, .kind = 'l', .data = target}};
}

std::vector<Node> manyDirsOneSecret() {
  std::vector<Node> n = {{.rel = "d", .kind = 'd', .mode = 0555}};
  for (int i = 0; i < 30; ++i) {
    char dir[16];
    std::snprintf(dir, sizeof dir, "d/s%02d", i);
    n.push_back({.rel = dir, .kind = 'd', .mode = i % 2 ? 0500u : 0750u});
    for (int f = 0; f < 5; ++f) n.push_back({.rel = std::string(dir) + "/f" + std::to_string(f), .data = "x"});
  }
  n.push_back({.rel = "d/s07/secret", .mode = 0000, .data = "secret"});
  return n;
}

const FaultCase kFaultCases[] = {
    {"MissingEntry", {}, "nope", "lstat {src}/nope: no such file or directory", {{"nope", "absent"}}},
    {"MissingSourceParent", {}, "a/b", "lstat {src}/a/b: no such file or directory", {{"a", "absent"}}},
    // Links on the way to an entry are followed, as lstat follows them (see the
    // hostile suite's links on the way): what they lead to must still be a directory.
    {"SourceParentIsALinkToAFile",
     {{.rel = "real", .data = "f"}, {.rel = "a", .kind = 'l', .data = "real"}},
     "a/f",
     "lstat {src}/a/f: not a directory",
     {{"a", "absent"}}},
    {"SourceParentIsALinkLoop",
     {{.rel = "a", .kind = 'l', .data = "a"}},
     "a/f",
     "lstat {src}/a/f: too many levels of symbolic links",
     {{"a", "absent"}}},
    {"TopLevelLinkWithMissingParent",
     {{.rel = "a", .kind = 'd'}, {.rel = "a/l", .kind = 'l', .data = "x"}},
     "a/l",
     "symlink {dst}/a/l: no such file or directory",
     {{"a", "absent"}}},
    {"LinkOverExistingName",
     {{.rel = "l", .kind = 'l', .data = "x"}},
     "l",
     "symlink {dst}/l: file exists",
     {{"l", "f 0644 \"old\""}},
     {{.rel = "l", .data = "old"}}},
    {"PipeOverExistingName",
     {{.rel = "p", .kind = 'p'}},
     "p",
     "mkfifo {dst}/p: file exists",
     {{"p", "f 0644 \"old\""}},
     {{.rel = "p", .data = "old"}}},
    {"LinkAtTheFileNameIsNotWrittenThrough",
     {{.rel = "f", .data = "new"}},
     "f",
     "open {dst}/f: too many levels of symbolic links",
     {{"victim", "f 0644 \"precious\""}, {"f", "l 0777 -> victim"}},
     linkToVictim("f", "victim")},
    {"LinkAtAFileNameInsideADirectory",
     {{.rel = "d", .kind = 'd', .mode = 0555}, {.rel = "d/f", .data = "new"}},
     "d",
     "open {dst}/d/f: too many levels of symbolic links",
     {{"victim", "f 0644 \"precious\""}, {"d", "d 0555"}, {"d/f", "l 0777 -> ../victim"}},
     {{.rel = "victim", .mode = 0644, .data = "precious"},
      {.rel = "d", .kind = 'd'},
      {.rel = "d/f", .kind = 'l', .data = "../victim"}}},
    {"LinkAtAParentIsNotFollowed",
     {{.rel = "a", .kind = 'd'}, {.rel = "a/f", .data = "new"}},
     "a/f",
     "mkdir {dst}/a: not a directory",
     {{"outside/f", "absent"}},
     {{.rel = "outside", .kind = 'd'}, {.rel = "a", .kind = 'l', .data = "outside"}}},
    {"LinkAtADirectoryEntryIsNotFollowed",
     {{.rel = "d", .kind = 'd'}, {.rel = "d/f", .data = "new"}},
     "d",
     "mkdir {dst}/d: not a directory",
     {{"outside/f", "absent"}},
     {{.rel = "outside", .kind = 'd'}, {.rel = "d", .kind = 'l', .data = "outside"}}},
    {"LinkAtANestedDirectoryIsNotFollowed",
     {{.rel = "d", .kind = 'd', .mode = 0750}, {.rel = "d/sub", .kind = 'd'}, {.rel = "d/sub/f", .data = "new"}},
     "d",
     "mkdir {dst}/d/sub: not a directory",
     {{"outside/f", "absent"}, {"d", "d 0750"}},
     {{.rel = "outside", .kind = 'd'}, {.rel = "d", .kind = 'd'}, {.rel = "d/sub", .kind = 'l', .data = "../outside"}}},
    {"FileWhereAParentBelongs",
     {{.rel = "a", .kind = 'd'}, {.rel = "a/f", .data = "new"}},
     "a/f",
     "mkdir {dst}/a: not a directory",
     {{"a", "f 0644 \"file\""}},
     {{.rel = "a", .data = "file"}}},
    {"DirectoryOverAFile",
     {{.rel = "d", .kind = 'd'}, {.rel = "d/f", .data = "new"}},
     "d",
     "mkdir {dst}/d: not a directory",
     {{"d", "f 0644 \"file\""}},
     {{.rel = "d", .data = "file"}}},
    {"FileOverADirectory",
     {{.rel = "f", .data = "new"}},
     "f",
     "open {dst}/f: is a directory",
     {{"f", "d 0755"}},
     {{.rel = "f", .kind = 'd'}}},
    {"UnreadableFile",
     {{.rel = "d", .kind = 'd', .mode = 0555},
      {.rel = "d/ok", .data = "ok"},
      {.rel = "d/secret", .mode = 0000, .data = "s"}},
     "d",
     "open {src}/d/secret: permission denied",
     {{"d", "d 0555"}},
     {},
     Who::nobodyOnly},
    {"UnreadableDirectory",
     {{.rel = "d", .kind = 'd', .mode = 0555},
      {.rel = "d/locked", .kind = 'd', .mode = 0000},
      {.rel = "d/locked/f", .data = "f"}},
     "d",
     "open {src}/d/locked: permission denied",
     {{"d", "d 0555"}, {"d/locked", "d 0000"}},
     {},
     Who::nobodyOnly},
    {"UnreadableTopLevelDirectory",
     {{.rel = "locked", .kind = 'd', .mode = 0300}, {.rel = "locked/f", .data = "f"}},
     "locked",
     "open {src}/locked: permission denied",
     {{"locked", "d 0300"}},
     {},
     Who::nobodyOnly},
    {"UnsearchableSourceParent",
     {{.rel = "a", .kind = 'd', .mode = 0600}, {.rel = "a/f", .data = "f"}},
     "a/f",
     "lstat {src}/a/f: permission denied",
     {{"a", "absent"}},
     {},
     Who::nobodyOnly},
    {"UnwritableTargetForAFile",
     {{.rel = "f", .data = "f"}},
     "f",
     "open {dst}/f: permission denied",
     {{"f", "absent"}},
     {},
     Who::nobodyOnly,
     0555},
    {"UnwritableTargetForADirectory",
     {{.rel = "d", .kind = 'd'}, {.rel = "d/f", .data = "f"}},
     "d",
     "mkdir {dst}/d: permission denied",
     {{"d", "absent"}},
     {},
     Who::nobodyOnly,
     0555},
    {"UnreadableFileAmongManyDirectories",
     manyDirsOneSecret(),
     "d",
     "open {src}/d/s07/secret: permission denied",
     {{"d", "d 0555"}},
     {},
     Who::nobodyOnly},
};

class CopyFaultTest : public testing::TestWithParam<Param<FaultCase>> {};

TEST_P(CopyFaultTest, FailsWithTheFirstFailureAndLeavesTheTargetAsExpected) {
  if (!isRoot()) GTEST_SKIP() << "needs root (owners, and runs as uid 65534)";
  const FaultCase& c = *GetParam().c;
  const Runner r = GetParam().runner;
  Trees t(r, c.src, c.dstBefore);
  check(::chmod(t.dst.path().c_str(), c.dstRootMode) == 0, "chmod target root");

  const Outcome out = runCopy(r, t.src.path(), t.dst.path(), c.entry, 022);
  ASSERT_EQ(out.status, 1) << out.error;
  EXPECT_EQ(out.error, fill(c.error, t));
  for (const auto& [rel, want] : c.after) EXPECT_EQ(shortDescription(t.dst / rel), want) << rel;

  // Whatever was made before the failure, every directory ends with its source mode.
  std::map<std::string, Seen> got;
  scan(t.dst.path(), "", got);
  for (size_t i = 0; i < c.src.size(); ++i) {
    const Node& n = c.src[i];
    auto g = got.find(n.rel);
    if (n.kind != 'd' || !isUnder(n.rel, c.entry) || g == got.end() || !g->second.what.starts_with("d ")) continue;
    EXPECT_EQ(g->second.what.substr(0, 6), "d " + octal(modeOf(n))) << n.rel;
  }
}

INSTANTIATE_TEST_SUITE_P(CopyFault, CopyFaultTest, testing::ValuesIn(withRunners(kFaultCases)), paramName<FaultCase>);

// ---------------------------------------------------------------------------------
// The settings and the list-level copy.

TEST(CopyOptions, PreserveOwnerExactlyWhenRoot) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  const CopySettings s = createCopyOptions();
  EXPECT_EQ(s.permissionPolicy, PermissionPolicy::preserve);
  EXPECT_TRUE(s.preserveTimes);
  EXPECT_TRUE(s.preserveOwner);
  EXPECT_EQ(s.maxConcurrentFiles, 20);
  const int status = runAs(kNobody, kNogroup, [] {
    const CopySettings n = createCopyOptions();
    return (!n.preserveOwner && n.preserveTimes && n.maxConcurrentFiles == 20) ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

TEST(CopyFiles, CopiesEachEntryInOrderAndStopsAtTheFirstFailure) {
  TempDir src, dst;
  makeDir(src / "bin");
  writeFile(src / "bin/a", "a", 0755);
  writeFile(src / "bin/c", "c", 0755);
  makeDir(src / "tree/sub");
  writeFile(src / "tree/sub/f", "f");

  testing::internal::CaptureStdout();
  Result<void> r = copyFiles(src.path(), dst.path(), {"bin/a", "tree", "bin/missing", "bin/c"}, createCopyOptions());
  const std::string printed = testing::internal::GetCapturedStdout();

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "error copying " + src.path() + "/bin/missing: lstat " + src.path() +
                                  "/bin/missing: no such file or directory");
  EXPECT_EQ(printed, "Copying files from " + src.path() + " to " + dst.path() + "\n");
  EXPECT_EQ(readFile(dst / "bin/a"), "a");
  EXPECT_EQ(readFile(dst / "tree/sub/f"), "f");
  EXPECT_FALSE(exists(dst / "bin/c"));
}

TEST(CopyFiles, PrintsTheDurationAfterACompleteCopy) {
  TempDir src, dst;
  writeFile(src / "one", "1");
  makeDir(src / "two");
  makeLink("one", src / "two/link");

  testing::internal::CaptureStdout();
  Result<void> r = copyFiles(src.path(), dst.path(), {"one", "two"}, createCopyOptions());
  const std::string printed = testing::internal::GetCapturedStdout();

  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(shapeOf(printed), (std::vector<std::string>{"Copying files from " + src.path() + " to " + dst.path(),
                                                         "Copy operation took <d>"}));
  EXPECT_EQ(describeTree(src.path()), describeTree(dst.path()));
}

// A directory made on the way to one entry and copied as a later entry of its own ends
// with its source mode, even where its mode was deferred while the copy ran (umask 000).
TEST(CopyFiles, ADirectoryMadeOnTheWayAndListedLaterEndsWithItsSourceMode) {
  TempDir src, dst;
  makeDir(src / "bin", 0750);
  writeFile(src / "bin/tool", "t", 0755);
  const mode_t old = ::umask(0);
  testing::internal::CaptureStdout();
  Result<void> r = copyFiles(src.path(), dst.path(), {"bin/tool", "bin"}, createCopyOptions());
  (void)testing::internal::GetCapturedStdout();
  ::umask(old);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(lstatOf(dst / "bin").st_mode & 07777, 0750u);
  EXPECT_EQ(describeTree(src.path()), describeTree(dst.path()));
}

// Two list entries that overlap, d/f and then d: the second copies f again, into the
// file the first made. The source shrinks between the two (a gate holds the second
// entry's making of d meanwhile): the copy then holds the new content alone, nothing of
// the old past its end.
TEST(CopyFiles, AFileCopiedAgainByALaterEntryHoldsItsNewContentAlone) {
  if (!isRoot()) GTEST_SKIP() << "needs root (a seccomp filter without no_new_privs)";
  TempDir src, dst;
  makeDir(src / "d");
  writeFile(src / "d/f", patternContent(8192, 1));
  const std::string shrunk = patternContent(100, 2);
  const ChildEnd end = runInChild([&]() -> std::string {
    ::umask(022);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) return "setup: cannot send standard output to /dev/null";
    ::close(null);
    // The first entry makes d on its way to f; the second makes (finds) d as its own.
    SyscallGate gate({.syscalls = {SYS_mkdirat}, .holdAt = 2, .path = "d"}, [&] { writeFile(src / "d/f", shrunk); });
    gate.installer()();
    auto r = copyFiles(src.path(), dst.path(), {"d/f", "d"}, createCopyOptions());
    if (!gate.finish()) return "the second entry's directory was never made " + gate.problem();
    return r ? "" : r.error().text();
  });
  ASSERT_EQ(failureOf(end), "");
  EXPECT_EQ(readFile(dst / "d/f"), shrunk);
  EXPECT_EQ(describeTree(src.path()), describeTree(dst.path()));
}

}  // namespace
}  // namespace ovx::test

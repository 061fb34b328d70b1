// The static program run as an init container under runc, as operators run it: the
// engines' default seccomp profile, a read-only root, no_new_privs, exactly the
// capabilities the README names (and each one missing), rootless users on plain and
// fsGroup-like volumes, a user namespace, the name-service files, a rerun on the filled
// volume and a forgotten volume mount. Every run checks the exit status, the exact lines,
// the volume against the source entry by entry, what /proc showed of the running program
// (capabilities, no_new_privs, seccomp, limits, cgroup) and that nothing was left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "support/cases.h"
#include "support/json.h"
#include "support/oci.h"
#include "support/sandbox.h"
#include "support/tree.h"

namespace ovx::test {
namespace {

using test::PrintTo;

constexpr const char* kType = "telvix";
constexpr uid_t kUser = 1000;
constexpr gid_t kUserGroup = 1000;
constexpr gid_t kFsGroup = 2000;
constexpr uid_t kFarUid = 123456;  // above a 65,536-id user namespace
constexpr gid_t kFarGid = 654321;
constexpr uid_t kOverflowId = 65534;

const std::vector<std::string> kInitCaps = {"CAP_CHOWN", "CAP_FOWNER", "CAP_FSETID"};

std::vector<std::string> without(std::vector<std::string> caps, const std::string& cap) {
  std::erase(caps, cap);
  return caps;
}

ComponentList telvixList() { return buildSessionDeps(buildArch).first.at(kType); }

// ---- the component tree ----

void makeSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind " << path;
  if (fd >= 0) ::close(fd);
}

void own(const std::string& path, uid_t uid, gid_t gid) {
  if (::lchown(path.c_str(), uid, gid) != 0) ADD_FAILURE() << "lchown " << path;
}

void setMode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) ADD_FAILURE() << "chmod " << path;
}

// Distinct times, deepest entries first; every third one before 1970. The same again
// after a listing of the tree has moved its directories' access times.
void stampTimes(const std::string& root) {
  const std::vector<std::string> lines = describeTree(root, {.owner = false, .mtime = false});
  long long i = 0;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it, ++i) {
    const std::string rel = it->substr(0, it->find(' '));
    const long long sec = i % 3 == 0 ? -86400 * (i + 1) : 978307200 + 86400 * i;
    setTimes(root + "/" + rel, sec + 7, (i * 7919 + 1) % 1000000000, sec, (i * 104729 + 3) % 1000000000);
  }
}

// The sample tree grown into what an image holds: set-user-ID and set-group-ID files
// and directories, a sticky directory, owners 1000:1000, 1000:2000 and 123456:654321,
// a hard link, a link owned by a user, a named pipe, a socket and a device node, and
// times to the nanosecond, some before 1970. Everything is readable by others, as an
// unprivileged runner needs. bin/telvix-server, the first entry, stays root's, so that a
// missing capability first shows on bin/telvix-session-run, a single file; no owner
// above 65535 comes before bin/distro-b.
void makeComponentTree(const std::string& root) {
  makeSampleTree(root);
  own(root + "/bin/telvix-session-run", kUser, kUserGroup);
  setMode(root + "/bin/git-credential-ovx", 04755);
  own(root + "/bin/distro-a", kUser, kUserGroup);
  setMode(root + "/bin/distro-a", 02755);
  own(root + "/bin/distro-b", kFarUid, kFarGid);
  setMode(root + "/bin/distro-b", 0754);
  own(root + "/bin/tolvar", kUser, kFsGroup);
  setMode(root + "/bin/tolvar", 06755);
  writeFile(root + "/bin/scrivet", patternContent(300000, 11), 0755);

  setMode(root + "/langrt/lib/python3", 0755);
  writeFile(root + "/langrt/lib/python3/site/data.bin", patternContent(70000, 12), 0644);
  setMode(root + "/langrt/lib/python3", 0555);
  chownTree(root + "/langrt", kUser, kUserGroup);

  makeDir(root + "/assets/tmp", 01777);
  writeFile(root + "/assets/tmp/scratch", "s", 0666);
  chownTree(root + "/assets", kUser, kFsGroup);
  own(root + "/assets/tmp", 0, 0);
  setMode(root + "/assets", 02775);
  setMode(root + "/assets/icons/logo.svg", 02664);

  if (::link((root + "/web/index.html").c_str(), (root + "/web/index-hardlink.html").c_str()) != 0) {
    ADD_FAILURE() << "link web/index.html";
  }
  chownTree(root + "/web-debugmaps", kFarUid, kFarGid);

  chownTree(root + "/addons/theme", kUser, kUserGroup);
  own(root + "/addons/dangling", kUser, kUserGroup);
  ::unlink((root + "/addons/control.fifo").c_str());
  makeFifo(root + "/addons/control.fifo", 0666);
  makeSocket(root + "/addons/agent.sock");
  if (::mknod((root + "/addons/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) ADD_FAILURE() << "mknod";
  stampTimes(root);
}

// ---- what the volume must hold ----

// describeTree lines as tokens: rel, type, mode, owner, then size, m=..., hash or link.
using Entry = std::vector<std::string>;

Entry tokens(const std::string& line) {
  Entry t;
  std::istringstream in(line);
  for (std::string tok; in >> tok;) t.push_back(tok);
  return t;
}

std::string octal(unsigned mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return buf;
}

std::string owner(unsigned uid, unsigned gid) { return std::to_string(uid) + ":" + std::to_string(gid); }

bool isUnder(const std::string& rel, const std::string& entry) { return rel == entry || rel.starts_with(entry + "/"); }

// Who copies, and so what the copies get.
struct Runner {
  bool root = true;  // keeps the source's owners
  uid_t uid = 0;     // owner of what it makes afresh (and of everything when not root)
  gid_t gid = 0;
  std::vector<gid_t> groups = {0};  // the groups it is in
  bool fsetid = true;               // CAP_FSETID
  std::optional<gid_t> volumeGroup;  // a set-group-ID volume: new entries take its group
  uid_t idLimit = 0;                // a user namespace of this many ids: owners above it overflow
  mode_t umask = 022;
};

struct Volume {
  mode_t mode = 0755;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The copy of the first `copied` list entries (all when npos) as the runner makes it,
// and what is left of the entry that failed after them, if any.
struct Partial {
  std::string rel;
  mode_t mode;
  std::string owner;
  bool timesKept = false;  // set before the step that failed
};

std::vector<std::string> normalized(const std::vector<Entry>& entries, const std::set<std::string>& timeless) {
  std::vector<std::string> out;
  for (Entry t : entries) {
    if (timeless.contains(t[0]) || t[1] == "p") std::erase_if(t, [](const std::string& s) { return s.starts_with("m="); });
    std::string line;
    for (const auto& s : t) line += (line.empty() ? "" : " ") + s;
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Directories created on the way to the list's entries, never copied from the source.
std::set<std::string> madeOnTheWay(const ComponentList& list) {
  std::set<std::string> out;
  for (const std::string& entry : list) {
    for (size_t at = entry.find('/'); at != std::string::npos; at = entry.find('/', at + 1)) {
      const std::string parent = entry.substr(0, at);
      if (std::none_of(list.begin(), list.end(), [&](const std::string& e) { return isUnder(parent, e); })) {
        out.insert(parent);
      }
    }
  }
  return out;
}

std::vector<std::string> expectedVolume(const std::vector<std::string>& source, const ComponentList& list,
                                        const Runner& r, size_t copied = std::string::npos,
                                        const std::optional<Partial>& partial = std::nullopt) {
  const ComponentList done(list.begin(), list.begin() + static_cast<long>(std::min(copied, list.size())));
  // The entry that failed was reached too: the directories on the way to it exist.
  ComponentList reached = done;
  if (partial) reached.push_back(partial->rel);
  auto mapId = [&](unsigned id) { return r.idLimit && id >= r.idLimit ? kOverflowId : id; };
  const gid_t newGid = r.volumeGroup.value_or(r.gid);
  std::vector<Entry> want;
  std::set<std::string> timeless;
  for (const std::string& dir : madeOnTheWay(reached)) {
    // The first entry below it decides: 0755 for a directory, 0777 for a file.
    const auto first =
        std::find_if(reached.begin(), reached.end(), [&](const std::string& e) { return isUnder(e, dir); });
    bool firstIsDir = false;
    for (const std::string& line : source) firstIsDir = firstIsDir || line.starts_with(*first + " d ");
    unsigned mode = (firstIsDir ? 0755 : 0777) & ~r.umask;
    if (r.volumeGroup) mode |= 02000;
    want.push_back({dir, "d", octal(mode), owner(r.uid, newGid)});
    timeless.insert(dir);
  }
  for (const std::string& line : source) {
    Entry t = tokens(line);
    if (std::none_of(done.begin(), done.end(), [&](const std::string& e) { return isUnder(t[0], e); })) continue;
    if (t[1] == "s" || t[1] == "c") continue;  // sockets and devices are skipped
    unsigned mode = static_cast<unsigned>(std::stoul(t[2], nullptr, 8));
    const unsigned uid = static_cast<unsigned>(std::stoul(t[3]));
    const unsigned gid = static_cast<unsigned>(std::stoul(t[3].substr(t[3].find(':') + 1)));
    unsigned newUid = mapId(uid), finalGid = mapId(gid);
    if (!r.root || t[1] == "l" || t[1] == "p") {  // links and pipes are made afresh
      newUid = r.uid;
      finalGid = newGid;
    }
    if (t[1] == "p") mode &= 0777 & ~r.umask;
    const bool inGroup = std::find(r.groups.begin(), r.groups.end(), finalGid) != r.groups.end();
    if (t[1] != "l" && !r.fsetid && !inGroup) mode &= ~02000u;
    t[2] = octal(mode);
    t[3] = owner(newUid, finalGid);
    want.push_back(t);
  }
  if (partial) {
    for (const std::string& line : source) {
      Entry t = tokens(line);
      if (t[0] != partial->rel) continue;
      t[2] = octal(partial->mode);
      t[3] = partial->owner;
      want.push_back(t);
      if (!partial->timesKept) timeless.insert(t[0]);
    }
  }
  return normalized(want, timeless);
}

// The volume as it is, comparable with expectedVolume: times of what is made afresh
// (named pipes, directories on the way, a partial file) left out.
std::vector<std::string> actualVolume(const std::string& dir, const ComponentList& list,
                                      const std::optional<Partial>& partial = std::nullopt) {
  std::set<std::string> timeless = madeOnTheWay(list);
  if (partial && !partial->timesKept) timeless.insert(partial->rel);
  std::vector<Entry> got;
  for (const std::string& line : describeTree(dir)) got.push_back(tokens(line));
  return normalized(got, timeless);
}

// ---- what the runtime gave the program, and what it left ----

std::string capMask(const std::vector<std::string>& caps) {
  std::uint64_t mask = 0;
  for (const auto& c : caps) mask |= capabilityBit(c);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(mask));
  return buf;
}

std::string limitText(rlim_t v) { return v == RLIM_INFINITY ? "unlimited" : std::to_string(v); }

void expectRuntimeGave(const ContainerRun& r, const ContainerOptions& o) {
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(statusField(r.status, "Name"), "ovx-session-ini") << r.status;
  for (const char* set : {"CapEff", "CapPrm", "CapBnd"}) {
    EXPECT_EQ(statusField(r.status, set), capMask(o.caps)) << set;
  }
  EXPECT_EQ(statusField(r.status, "NoNewPrivs"), o.noNewPrivileges ? "1" : "0");
  EXPECT_EQ(statusField(r.status, "Seccomp"), o.seccomp ? "2" : "0");
  EXPECT_EQ(statusField(r.status, "Umask"), octal(o.umask));
  const std::string uid = std::to_string(o.uid);
  EXPECT_EQ(statusField(r.status, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
  std::string groups;
  for (gid_t g : o.additionalGids) groups += (groups.empty() ? "" : " ") + std::to_string(g);
  std::string shown = statusField(r.status, "Groups");
  while (!shown.empty() && shown.back() == ' ') shown.pop_back();
  EXPECT_EQ(shown, groups);

  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  std::smatch m;
  EXPECT_TRUE(std::regex_search(r.limits, m, std::regex("Max open files +(\\S+) +(\\S+)"))) << r.limits;
  if (!m.empty()) {
    EXPECT_EQ(m[1].str(), limitText(own.rlim_cur));
    EXPECT_EQ(m[2].str(), limitText(own.rlim_max));
  }

  // Each hierarchy: exactly cgroupsPath below this process's own cgroup there.
  ASSERT_FALSE(r.cgroups.empty());
  for (const std::string& line : r.cgroups) {
    const size_t colon = line.find(':', line.find(':') + 1);
    const std::string hierarchy = line.substr(0, colon + 1);
    const auto ownLine = std::find_if(r.ownCgroups.begin(), r.ownCgroups.end(),
                                      [&](const std::string& l) { return l.starts_with(hierarchy); });
    ASSERT_NE(ownLine, r.ownCgroups.end()) << line;
    std::string ownPath = ownLine->substr(colon + 1);
    if (ownPath == "/") ownPath.clear();
    EXPECT_EQ(line.substr(colon + 1), ownPath + "/" + r.cgroupsPath) << "hierarchy " << hierarchy;
  }
  EXPECT_EQ(r.leftovers, std::vector<std::string>{});
}

// The output, line by line, against patterns where <d> stands for an elapsed time.
void expectLines(const std::string& out, const std::vector<std::string>& want) {
  static const std::string duration = "([0-9]+h)?([0-9]+m)?[0-9]+(\\.[0-9]+)?(ns|µs|ms|s)";
  std::string pattern;
  for (const std::string& w : want) {
    std::string escaped;
    for (size_t i = 0; i < w.size(); ++i) {
      if (w.compare(i, 3, "<d>") == 0) {
        escaped += duration;
        i += 2;
      } else {
        if (std::string("\\^$.|?*+()[]{}").find(w[i]) != std::string::npos) escaped += '\\';
        escaped += w[i];
      }
    }
    pattern += escaped + "\n";
  }
  EXPECT_TRUE(std::regex_match(out, std::regex(pattern))) << "got:\n" << out;
}

const std::vector<std::string> kCopied = {"Copying files from /opt/session-components to /mnt/init",
                                          "Copy operation took <d>", "Copy operation completed.", "Program took <d>"};

std::vector<std::string> failedCopy(const std::string& line) {
  return {"Copying files from /opt/session-components to /mnt/init", line};
}

ContainerOptions initContainer(std::vector<std::string> caps = kInitCaps) {
  ContainerOptions o;
  o.caps = std::move(caps);
  o.env = sessionEnv(kType);
  return o;
}

ContainerOptions rootless(std::vector<gid_t> groups = {}) {
  ContainerOptions o = initContainer({});
  o.uid = kUser;
  o.gid = kUserGroup;
  o.additionalGids = std::move(groups);
  return o;
}

// A bundle whose root holds the component tree, and a volume directory for /mnt/init:
// each test states only the options it runs with and what it expects of the run.
class RuntimeContainer : public testing::Test {
 protected:
  void SetUp() override { makeComponentTree(components()); }

  std::string components() const { return bundle_.components(); }

  // The volume with the given owner and mode (set-group-ID included).
  void prepareVolume(const Volume& v) {
    ASSERT_EQ(::chown(volume_.path().c_str(), v.uid, v.gid), 0);
    ASSERT_EQ(::chmod(volume_.path().c_str(), v.mode), 0);
  }

  // The options with the volume bound at /mnt/init.
  ContainerOptions onVolume(ContainerOptions o) const {
    o.volume = volume_.path();
    return o;
  }

  // Runs o into run_ and, once runc has started it, checks what the runtime gave the
  // program. False when runc could not start it, with runc's words in run_.runcError.
  [[nodiscard]] bool start(const ContainerOptions& o) {
    run_ = bundle_.run(o);
    if (run_.started) expectRuntimeGave(run_, o);
    return run_.started;
  }

  Bundle bundle_;
  TempDir volume_;
  ContainerRun run_;
};

// ---- the seccomp profile ----

struct SeccompCase {
  const char* name;
  std::vector<std::string> caps;
  std::vector<std::string> allowed;  // in a rule that allows them without conditions
  std::vector<std::string> refused;  // allowed by no rule, refused with EPERM by one
};

const SeccompCase kSeccompCases[] = {
    {"InitContainerCaps",
     kInitCaps,
     {"openat", "fchownat", "fchown", "utimensat", "fchmod", "copy_file_range", "mknodat", "symlinkat", "getdents64",
      "arch_prctl"},
     {"chroot", "open_by_handle_at", "bpf"}},
    {"WithDacReadSearch", {"CAP_CHOWN", "CAP_FOWNER", "CAP_FSETID", "CAP_DAC_READ_SEARCH"}, {"open_by_handle_at"},
     {"chroot"}},
    {"NoCaps", {}, {"openat", "copy_file_range"}, {"chroot", "open_by_handle_at", "bpf"}},
    {"WithSysChroot", {"CAP_SYS_CHROOT"}, {"chroot"}, {"open_by_handle_at"}},
};

class RuntimeSeccomp : public testing::TestWithParam<SeccompCase> {};

TEST_P(RuntimeSeccomp, KeepsTheRulesForTheContainersCapabilitiesAndArchitecture) {
  const SeccompCase& c = GetParam();
  const Json profile = Json::parse(readFile(kEnginesSeccompProfile));
  const Json oci = ociSeccomp(profile, c.caps);
  EXPECT_EQ(oci.find("defaultAction")->text(), profile.find("defaultAction")->text());
  EXPECT_EQ(oci.find("defaultErrnoRet")->text(), profile.find("defaultErrnoRet")->text());
#if defined(__x86_64__)
  std::vector<std::string> arches;
  for (const Json& a : oci.find("architectures")->items()) arches.push_back(a.text());
  EXPECT_EQ(arches, (std::vector<std::string>{"SCMP_ARCH_X86_64", "SCMP_ARCH_X86", "SCMP_ARCH_X32"}));
#endif
  std::set<std::string> allowed, refused, everywhere;
  for (const Json& rule : oci.find("syscalls")->items()) {
    EXPECT_EQ(rule.find("includes"), nullptr);
    EXPECT_EQ(rule.find("excludes"), nullptr);
    const bool plain = rule.find("args") == nullptr;
    for (const Json& n : rule.find("names")->items()) {
      everywhere.insert(n.text());
      if (rule.find("action")->text() == "SCMP_ACT_ALLOW" && plain) allowed.insert(n.text());
      if (rule.find("action")->text() == "SCMP_ACT_ALLOW" && !plain) everywhere.insert("conditional:" + n.text());
      if (rule.find("action")->text() == "SCMP_ACT_ERRNO" && rule.find("errnoRet")->text() == "1") refused.insert(n.text());
    }
  }
  for (const std::string& name : c.allowed) EXPECT_TRUE(allowed.contains(name)) << name;
  for (const std::string& name : c.refused) {
    EXPECT_FALSE(allowed.contains(name)) << name;
    EXPECT_FALSE(everywhere.contains("conditional:" + name)) << name;
    EXPECT_TRUE(refused.contains(name)) << name;
  }
  // Rules for other architectures only are gone.
  EXPECT_FALSE(everywhere.contains("sync_file_range2"));
  EXPECT_FALSE(everywhere.contains("s390_runtime_instr"));
}

INSTANTIATE_TEST_SUITE_P(Cases, RuntimeSeccomp, testing::ValuesIn(kSeccompCases), nameOf);

// ---- copies under each configuration ----

struct CopyCase {
  const char* name;
  ContainerOptions container;
  Volume volume;
  Runner runner;
  int status;
  std::vector<std::string> lines;
  size_t copied = std::string::npos;  // list entries copied in full
  std::optional<Partial> partial;  // an entry that failed half-way: still the runner's alone
  void (*reshape)(const std::string& root) = nullptr;  // changes the tree for this case
};

// The first entry an empty directory of 1000:1000 with a mode a new directory lacks, so
// that its mode is the first thing root must set on something it does not own.
void firstEntryAUsersDirectory(const std::string& root) {
  removeTree(root + "/bin/telvix-server");
  makeDir(root + "/bin/telvix-server", 0775);
  own(root + "/bin/telvix-server", kUser, kUserGroup);
}

// The first entry a tree that root can read only with CAP_DAC_READ_SEARCH.
void firstEntryUnreadableByOthers(const std::string& root) {
  chownTree(root + "/bin/telvix-server", kUser, kUserGroup);
  setMode(root + "/bin/telvix-server", 0750);
  setMode(root + "/bin/telvix-server/server.js", 0640);
}

std::vector<CopyCase> copyCases() {
  auto userns = [](std::uint32_t size) {
    ContainerOptions o = initContainer();
    o.idMappings = {{0, 0, size}};
    return o;
  };
  return {
      // As the README's root example: an exact copy.
      {"RootWithChownFownerFsetid", initContainer(), {}, {}, 0, kCopied},
      {"RootWithoutChown",
       initContainer(without(kInitCaps, "CAP_CHOWN")),
       {},
       {},
       1,
       failedCopy("error copying /opt/session-components/bin/telvix-session-run: "
                  "chown /mnt/init/bin/telvix-session-run: operation not permitted"),
       1,
       Partial{"bin/telvix-session-run", 0600, owner(0, 0)}},
      {"RootWithoutFowner",
       initContainer(without(kInitCaps, "CAP_FOWNER")),
       {},
       {},
       1,
       failedCopy("error copying /opt/session-components/bin/telvix-session-run: "
                  "utimes /mnt/init/bin/telvix-session-run: operation not permitted"),
       1,
       Partial{"bin/telvix-session-run", 0600, owner(kUser, kUserGroup)}},
      // A directory's times are set before its owner, its mode after.
      {"RootWithoutFownerOnADirectory",
       initContainer(without(kInitCaps, "CAP_FOWNER")),
       {},
       {},
       1,
       failedCopy("error copying /opt/session-components/bin/telvix-server: "
                  "chmod /mnt/init/bin/telvix-server: operation not permitted"),
       0,
       Partial{"bin/telvix-server", 0700, owner(kUser, kUserGroup), true},
       firstEntryAUsersDirectory},
      {"RootWithoutDacReadSearchOnAnUnreadableTree",
       initContainer(),
       {},
       {},
       1,
       failedCopy("error copying /opt/session-components/bin/telvix-server: "
                  "open /opt/session-components/bin/telvix-server: permission denied"),
       0,
       Partial{"bin/telvix-server", 0750, owner(0, 0)},
       firstEntryUnreadableByOthers},
      {"RootWithDacReadSearchOnAnUnreadableTree",
       initContainer({"CAP_CHOWN", "CAP_FOWNER", "CAP_FSETID", "CAP_DAC_READ_SEARCH"}),
       {},
       {},
       0,
       kCopied,
       std::string::npos,
       std::nullopt,
       firstEntryUnreadableByOthers},
      // Silently: set-group-ID bits whose group is not root's are gone.
      {"RootWithoutFsetid", initContainer(without(kInitCaps, "CAP_FSETID")), {}, {.fsetid = false}, 0, kCopied},
      {"RootlessOnOpenVolume",
       rootless(),
       {.mode = 0777},
       {.root = false, .uid = kUser, .gid = kUserGroup, .groups = {kUserGroup}, .fsetid = false},
       0,
       kCopied},
      {"RootlessOnFsGroupVolume",
       rootless({kFsGroup}),
       {.mode = 02775, .gid = kFsGroup},
       {.root = false,
        .uid = kUser,
        .gid = kUserGroup,
        .groups = {kUserGroup, kFsGroup},
        .fsetid = false,
        .volumeGroup = kFsGroup},
       0,
       kCopied},
      // Not in the volume's group: the copies still take it, but lose set-group-ID.
      {"RootlessOutsideTheVolumesGroup",
       rootless(),
       {.mode = 02777, .gid = kFsGroup},
       {.root = false, .uid = kUser, .gid = kUserGroup, .groups = {kUserGroup}, .fsetid = false, .volumeGroup = kFsGroup},
       0,
       kCopied},
      // Owners the namespace does not map are seen, and copied, as 65534.
      {"UserNamespaceOf65536Ids", userns(65536), {}, {.idLimit = 65536}, 0, kCopied},
      // ... unless 65534 itself is unmapped.
      {"UserNamespaceWithout65534",
       userns(65534),
       {},
       {.idLimit = 65534},
       1,
       failedCopy("error copying /opt/session-components/bin/distro-b: chown /mnt/init/bin/distro-b: invalid argument"),
       5,
       Partial{"bin/distro-b", 0600, owner(0, 0)}},
  };
}

class RuntimeCopy : public RuntimeContainer, public testing::WithParamInterface<CopyCase> {};

TEST_P(RuntimeCopy, ExitStatusLinesAndVolumeAsDocumented) {
  const CopyCase& c = GetParam();
  if (c.reshape) c.reshape(components());
  prepareVolume(c.volume);
  const auto source = describeTree(components());

  ASSERT_TRUE(start(onVolume(c.container))) << run_.runcError;
  EXPECT_EQ(run_.exitStatus, c.status) << run_.out << run_.err;
  expectLines(run_.out, c.lines);
  EXPECT_EQ(run_.err, "");
  const ComponentList list = telvixList();
  EXPECT_EQ(actualVolume(volume_.path(), list, c.partial), expectedVolume(source, list, c.runner, c.copied, c.partial));
  EXPECT_EQ(describeTree(components()), source) << "the source changed";
}

INSTANTIATE_TEST_SUITE_P(Cases, RuntimeCopy, testing::ValuesIn(copyCases()), nameOf);

// Kind by kind, what an exact copy keeps beyond the tree's description.
class RuntimeKinds : public RuntimeContainer {};

TEST_F(RuntimeKinds, LinksKeepMicrosecondTimesHardLinksSplitPipesTakeTheMask) {
  ContainerOptions o = onVolume(initContainer());
  o.umask = 027;
  const std::string src = components();
  const struct stat link = lstatOf(src + "/addons/dangling");
  ASSERT_TRUE(start(o)) << run_.runcError;
  ASSERT_EQ(run_.exitStatus, 0) << run_.out;

  const struct stat copy = lstatOf(volume_ / "addons/dangling");
  ASSERT_TRUE(S_ISLNK(copy.st_mode));
  auto roundedUp = [](timespec t) { return t.tv_nsec % 1000 ? t.tv_nsec + 1000 - t.tv_nsec % 1000 : t.tv_nsec; };
  ASSERT_NE(link.st_mtim.tv_nsec % 1000, 0) << "the fixture needs a time finer than a microsecond";
  EXPECT_EQ(copy.st_mtim.tv_sec, link.st_mtim.tv_sec);
  EXPECT_EQ(copy.st_mtim.tv_nsec, roundedUp(link.st_mtim));
  EXPECT_EQ(copy.st_atim.tv_nsec, roundedUp(link.st_atim));
  EXPECT_EQ(owner(copy.st_uid, copy.st_gid), owner(0, 0)) << "a link is owned by the runner";
  EXPECT_EQ(owner(link.st_uid, link.st_gid), owner(kUser, kUserGroup));

  const struct stat a = lstatOf(volume_ / "web/index.html");
  const struct stat b = lstatOf(volume_ / "web/index-hardlink.html");
  EXPECT_EQ(lstatOf(src + "/web/index.html").st_ino, lstatOf(src + "/web/index-hardlink.html").st_ino);
  EXPECT_NE(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 1u);
  EXPECT_EQ(b.st_nlink, 1u);
  EXPECT_EQ(readFile(volume_ / "web/index.html"), readFile(volume_ / "web/index-hardlink.html"));

  const struct stat fifo = lstatOf(volume_ / "addons/control.fifo");
  EXPECT_TRUE(S_ISFIFO(fifo.st_mode));
  EXPECT_EQ(fifo.st_mode & 07777, 0666u & ~027u);
  EXPECT_NE(fifo.st_mtim.tv_sec, lstatOf(src + "/addons/control.fifo").st_mtim.tv_sec) << "times are not kept";
  EXPECT_FALSE(exists(volume_ / "addons/agent.sock"));
  EXPECT_FALSE(exists(volume_ / "addons/null"));
  EXPECT_EQ(lstatOf(volume_ / "bin").st_mode & 07777, 0750u) << "made on the way, under the creation mask";
}

// ---- the name-service files ----

constexpr const char* kAddress = "nss.session-server.svc:8443";

struct NssCase {
  const char* name;
  ContainerOptions container;
  Volume volume;
  const char* address;
  int status;
  std::vector<std::string> lines;
  std::string dirOwner;  // of nss/ and its files; "" when nothing is written
  mode_t dirMode;
};

std::vector<NssCase> nssCases() {
  ContainerOptions root077 = initContainer();
  root077.umask = 077;
  const std::string wrote = std::string("Wrote in-session NSS config to /mnt/init/nss/brammock-nss.conf (server-address=") +
                            kAddress + ")";
  return {
      {"RootlessSession",
       rootless(),
       {.mode = 0777},
       kAddress,
       0,
       {kCopied[0], kCopied[1], kCopied[2], wrote, kCopied[3]},
       owner(kUser, kUserGroup),
       0755},
      // The README's root example under a 077 mask: nss/ is root's alone.
      {"RootUnderMask077",
       root077,
       {},
       kAddress,
       0,
       {kCopied[0], kCopied[1], kCopied[2], wrote, kCopied[3]},
       owner(0, 0),
       0700},
      {"AddressWithLineBreakRefusedBeforeAnyCopy",
       rootless(),
       {.mode = 0777},
       "nss.session-server.svc:8443\nverify-ssl-certs=0",
       1,
       {"invalid BRAMMOCK_NSS_SERVER_ADDRESS: contains a line break"},
       "",
       0},
  };
}

class RuntimeNss : public RuntimeContainer, public testing::WithParamInterface<NssCase> {};

TEST_P(RuntimeNss, WritesTheFilesRelaxesBinAndNeverPrintsTheToken) {
  const NssCase& c = GetParam();
  TempDir secret;
  prepareVolume(c.volume);
  // The token as a mounted secret holds it: a file, ending in a line feed.
  writeFile(secret / "token", "tok-7d41e0-never-printed\n", 0600);
  const std::string token = readFile(secret / "token");
  const auto source = describeTree(components());
  stampTimes(components());
  const std::vector<std::string> kept = {"langrt/lib", "assets/icons", "web/static"};
  std::map<std::string, timespec> keptAtimes;
  for (const std::string& rel : kept) keptAtimes[rel] = lstatOf(components() + "/" + rel).st_atim;

  ContainerOptions o = onVolume(c.container);
  o.env["BRAMMOCK_NSS_SERVER_ADDRESS"] = c.address;
  o.env["BRAMMOCK_NSS_USER_TOKEN"] = token;
  timespec before{};
  ::clock_gettime(CLOCK_REALTIME, &before);
  ASSERT_TRUE(start(o)) << run_.runcError;
  EXPECT_EQ(run_.exitStatus, c.status) << run_.out;
  expectLines(run_.out, c.lines);
  EXPECT_EQ(run_.err, "");
  EXPECT_EQ(run_.out.find("tok-7d41e0"), std::string::npos);
  EXPECT_EQ(run_.err.find("tok-7d41e0"), std::string::npos);

  if (c.dirOwner.empty()) {
    EXPECT_EQ(describeTree(volume_.path()), std::vector<std::string>{}) << "the refusal leaves the volume empty";
    return;
  }
  EXPECT_EQ(readFile(volume_ / "nss/user-token"), token);
  EXPECT_EQ(readFile(volume_ / "nss/brammock-nss.conf"),
            std::string("server-address=") + kAddress +
                "\nuser-token-path=/usr/lib/vantor-server/nss/user-token\n"
                "verify-ssl-certs=1\ndisable-enumeration=1\ncache-enabled=0\n");
  const struct stat dir = lstatOf(volume_ / "nss");
  EXPECT_EQ(dir.st_mode & 07777, c.dirMode) << "nss/ follows the creation mask";
  EXPECT_EQ(owner(dir.st_uid, dir.st_gid), c.dirOwner);
  for (const char* f : {"nss/user-token", "nss/brammock-nss.conf"}) {
    const struct stat st = lstatOf(volume_ / f);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << f;
    EXPECT_EQ(owner(st.st_uid, st.st_gid), c.dirOwner) << f;
  }
  // A session running as another user reads the token only through a searchable nss/.
  const std::string tokenPath = volume_ / "nss/user-token";
  const int readable = runAs(kUser + 1, kUserGroup + 1, [&] {
    const int fd = ::open(tokenPath.c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 ? 0 : errno == EACCES ? 13 : 1;
  });
  EXPECT_EQ(readable, c.dirMode == 0700 ? 13 : 0);

  // Outside bin nothing lists the copied directories: they keep the source's access
  // times (read here before anything below lists them).
  for (const std::string& rel : kept) {
    const timespec a = lstatOf(volume_ / rel).st_atim;
    EXPECT_EQ(a.tv_sec, keptAtimes[rel].tv_sec) << rel;
    EXPECT_EQ(a.tv_nsec, keptAtimes[rel].tv_nsec) << rel;
  }
  // Under bin: set-id and sticky bits gone, group write added, directories 2775 at
  // least, links untouched; listing its directories updated their access times.
  std::map<std::string, Entry> src;
  for (const auto& line : source) src[tokens(line)[0]] = tokens(line);
  size_t dirs = 0;
  for (const std::string& line : describeTree(volume_ / "bin", {.atime = true})) {
    const Entry t = tokens(line);
    if (t[1] == "l") continue;
    const unsigned was = static_cast<unsigned>(std::stoul(src.at("bin/" + t[0])[2], nullptr, 8)) & 0777;
    EXPECT_EQ(t[2], octal(t[1] == "d" ? was | 02775 : was | 0020)) << t[0];
    if (t[1] == "d") {
      ++dirs;
      EXPECT_GE(std::stoll(t[5].substr(2)), before.tv_sec) << t[0] << " " << t[5];
    }
  }
  EXPECT_EQ(dirs, 6u);
  EXPECT_EQ(lstatOf(volume_ / "bin").st_mode & 07777, 02775u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RuntimeNss, testing::ValuesIn(nssCases()), nameOf);

// ---- a second run on the filled volume ----

class RuntimeRerun : public RuntimeContainer {};

TEST_F(RuntimeRerun, StopsAtTheFilledVolumeAndChangesNothing) {
  const ContainerOptions o = onVolume(initContainer());
  ContainerRun first = bundle_.run(o);
  ASSERT_TRUE(first.started) << first.runcError;
  ASSERT_EQ(first.exitStatus, 0) << first.out;
  const auto filled = describeTree(volume_.path());

  ASSERT_TRUE(start(o)) << run_.runcError;
  EXPECT_EQ(run_.exitStatus, 1);
  EXPECT_EQ(run_.out, "target directory /mnt/init is not empty\n");
  EXPECT_EQ(run_.err, "");
  EXPECT_EQ(describeTree(volume_.path()), filled);
}

// ---- a forgotten volume mount ----

struct MountCase {
  const char* name;
  bool imageHasMntInit;
  bool readOnlyRoot;
  int status;
  std::vector<std::string> lines;
  bool copiedIntoTheImage;
};

const MountCase kMountCases[] = {
    // The scratch image as built: nothing at /mnt/init, so the run stops at once.
    {"ImageWithoutMntInit", false, true, 1, {"cannot find the copy target /mnt/init"}, false},
    {"ImageWithMntInitReadOnlyRoot",
     true,
     true,
     1,
     failedCopy("error copying /opt/session-components/bin/telvix-server: mkdir /mnt/init/bin: read-only file system"),
     false},
    // Status 0, and the copy is lost with the container's own layer.
    {"ImageWithMntInitWritableRoot", true, false, 0, kCopied, true},
};

// The container runs without onVolume: the volume directory stays unbound.
class RuntimeForgottenMount : public RuntimeContainer, public testing::WithParamInterface<MountCase> {};

TEST_P(RuntimeForgottenMount, NoVolumeAtMntInit) {
  const MountCase& c = GetParam();
  const std::string layer = bundle_.rootfs() + "/mnt/init";
  if (c.imageHasMntInit) makeDir(layer, 0755);
  const auto source = describeTree(components());
  ContainerOptions o = initContainer();
  o.readOnlyRoot = c.readOnlyRoot;
  ASSERT_TRUE(start(o)) << run_.runcError;
  EXPECT_EQ(run_.exitStatus, c.status) << run_.out;
  expectLines(run_.out, c.lines);
  EXPECT_EQ(run_.err, "");
  if (c.copiedIntoTheImage) {
    const ComponentList list = telvixList();
    EXPECT_EQ(actualVolume(layer, list), expectedVolume(source, list, Runner{}));
  } else if (c.imageHasMntInit) {
    EXPECT_EQ(describeTree(layer), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RuntimeForgottenMount, testing::ValuesIn(kMountCases), nameOf);

}  // namespace
}  // namespace ovx::test

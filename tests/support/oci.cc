/*
 * Runs the program under test in a real container through the runc command line and reports what
 * the runtime gave it and what it left behind. A Bundle holds a temporary directory with the root
 * filesystem; run() writes a fresh config.json there, with the engine's seccomp profile cut down
 * to the rules that apply, then calls create, start and delete in turn. Between create and start
 * it fills the program's stdout pipe, so that the program stalls at its first write while /proc is
 * read. The clean-up then looks for leftover mounts, cgroups and processes.
 */
#include "support/oci.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/sandbox.h"
#include "support/tree.h"

namespace ovx::test {
namespace {

using Clock = std::chrono::steady_clock;

#if defined(__x86_64__)
constexpr const char* kGoArch = "amd64";  // the engines' name for it in includes/excludes
constexpr const char* kScmpArch = "SCMP_ARCH_X86_64";
#elif defined(__aarch64__)
constexpr const char* kGoArch = "arm64";
constexpr const char* kScmpArch = "SCMP_ARCH_AARCH64";
#else
constexpr const char* kGoArch = "";
constexpr const char* kScmpArch = "";
#endif

// The index of a name is its capability number in the kernel, and capabilityBit relies on it: add
// new names at the end and never reorder.
constexpr const char* kCapNames[] = {
    "CAP_CHOWN",          "CAP_DAC_OVERRIDE",   "CAP_DAC_READ_SEARCH", "CAP_FOWNER",          "CAP_FSETID",
    "CAP_KILL",           "CAP_SETGID",         "CAP_SETUID",          "CAP_SETPCAP",         "CAP_LINUX_IMMUTABLE",
    "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST", "CAP_NET_ADMIN",      "CAP_NET_RAW",         "CAP_IPC_LOCK",
    "CAP_IPC_OWNER",      "CAP_SYS_MODULE",     "CAP_SYS_RAWIO",       "CAP_SYS_CHROOT",      "CAP_SYS_PTRACE",
    "CAP_SYS_PACCT",      "CAP_SYS_ADMIN",      "CAP_SYS_BOOT",        "CAP_SYS_NICE",        "CAP_SYS_RESOURCE",
    "CAP_SYS_TIME",       "CAP_SYS_TTY_CONFIG", "CAP_MKNOD",           "CAP_LEASE",           "CAP_AUDIT_WRITE",
    "CAP_AUDIT_CONTROL",  "CAP_SETFCAP",        "CAP_MAC_OVERRIDE",    "CAP_MAC_ADMIN",       "CAP_SYSLOG",
    "CAP_WAKE_ALARM",     "CAP_BLOCK_SUSPEND",  "CAP_AUDIT_READ",      "CAP_PERFMON",         "CAP_BPF",
    "CAP_CHECKPOINT_RESTORE",
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::vector<std::string> strings(const Json* list) {
  std::vector<std::string> out;
  if (list) {
    for (const Json& item : list->items()) out.push_back(item.text());
  }
  return out;
}

// "6.1.0-18-amd64" → {6, 1}.
std::pair<int, int> kernelVersion(const std::string& release) {
  int major = 0, minor = 0;
  if (std::sscanf(release.c_str(), "%d.%d", &major, &minor) != 2) {
    throw std::runtime_error("cannot read a kernel version from " + release);
  }
  return {major, minor};
}

std::pair<int, int> runningKernel() {
  utsname u{};
  if (::uname(&u) != 0) throw std::runtime_error("uname failed");
  return kernelVersion(u.release);
}

// Whether a rule's includes (or excludes) hold for this container, on the engines' terms:
// every listed cap present, this architecture listed, the kernel at least minKernel.
// Includes that list nothing hold; excludes hold when any one of their conditions does.
bool conditionsHold(const Json& c, const std::vector<std::string>& caps, bool any) {
  // These starting values decide a set without conditions: true for includes, false for excludes.
  bool anyHeld = false;
  bool allHeld = true;
  for (const auto& [key, value] : c.members()) {
    bool held = false;
    if (key == "caps") {
      const auto listed = strings(&value);
      held = any ? std::any_of(listed.begin(), listed.end(), [&](const std::string& cap) { return contains(caps, cap); })
                 : std::all_of(listed.begin(), listed.end(), [&](const std::string& cap) { return contains(caps, cap); });
      // An empty list is passed over, so it neither keeps a rule nor drops it.
      if (listed.empty()) continue;
    } else if (key == "arches") {
      const auto listed = strings(&value);
      if (listed.empty()) continue;
      held = contains(listed, kGoArch);
    } else if (key == "minKernel") {
      if (value.text().empty()) continue;
      // Pairs compare by major number first, so {6, 1} passes a minimum of {5, 10}.
      held = runningKernel() >= kernelVersion(value.text());
    } else {
      // Ignoring an unknown key could keep or drop a rule wrongly, so it ends the conversion.
      throw std::runtime_error("seccomp profile: unknown condition \"" + key + "\"");
    }
    anyHeld = anyHeld || held;
    allHeld = allHeld && held;
  }
  return any ? anyHeld : allHeld;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Gives an empty string when the file cannot be opened, as happens in /proc once a process is
// gone. Reads to the end instead of asking for the size, since /proc files report zero.
std::string readSoft(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::string runcPath() {
  if (const char* p = std::getenv("OVX_TEST_RUNC"); p && *p) return p;
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/usr/bin:/sbin:/bin";
  std::istringstream dirs(path);
  // The first match wins, so the system directories added above matter only when PATH lacks runc.
  // Empty entries, which a shell would take as the current directory, are skipped.
  for (std::string d; std::getline(dirs, d, ':');) {
    if (!d.empty() && ::access((d + "/runc").c_str(), X_OK) == 0) return d + "/runc";
  }
  return "runc";  // exec then fails, and the run says so
}

// Starts argv with the given standard descriptors (-1: /dev/null) and no others.
pid_t spawn(const std::vector<std::string>& argv, int out, int err) {
  // The pointers borrow argv's strings, which stay alive through fork and exec. execv searches no
  // PATH, so argv[0] has to be a usable path.
  std::vector<char*> av;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(out >= 0 ? out : devnull, STDOUT_FILENO);
    ::dup2(err >= 0 ? err : devnull, STDERR_FILENO);
    // The copies dup2 made on 0 to 2 stay open across exec; a stray pipe end above them would keep
    // a reader from seeing the end.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::execv(av[0], av.data());
    std::fprintf(stderr, "exec %s: %s\n", av[0], std::strerror(errno));
    _exit(127);
  }
  return pid;
}

// Waits for pid until the deadline; its wait status, or nothing when the time ran out.
std::optional<int> waitUntil(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    // waitpid has no timeout, so this polls every 5 ms. The look comes before the deadline check,
    // so even a passed deadline collects a child that has already ended.
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Reads both descriptors until each reaches its end or the deadline passes; false then.
bool drain(int outFd, int errFd, std::string& out, std::string& err, Clock::time_point deadline) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    for (int i = 0; i < 2; ++i) {
      // A hang-up still goes through read, as the pipe may hold unread data; only a read of 0
      // bytes or a real error ends the stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  return true;
}

struct ToolResult {
  int status = -1;  // exit status; -1 when it did not exit in time or was killed
  std::string out;
  std::string err;
};

// Runs a short tool to its end, bounded; what it printed is kept.
ToolResult runTool(const std::vector<std::string>& argv, int seconds = 60) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The parent must drop its write ends after the fork, or drain would not see the end of either
  // stream.
  pid_t pid = spawn(argv, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  ToolResult r;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  // Draining comes before waiting, because a tool blocked on a full pipe would never exit.
  const bool ended = drain(out[0], err[0], r.out, r.err, deadline);
  ::close(out[0]);
  ::close(err[0]);
  if (!ended) ::kill(pid, SIGKILL);
  // After a kill the old deadline has passed, so reaping gets ten seconds of its own. A killed
  // tool did not exit, which leaves status at -1.
  auto status = waitUntil(pid, ended ? deadline : Clock::now() + std::chrono::seconds(10));
  if (status && WIFEXITED(*status)) r.status = WEXITSTATUS(*status);
  return r;
}

Json stringArray(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push(s);
  return a;
}

Json mount(const char* destination, const char* type, const char* source, const std::vector<std::string>& options) {
  Json m = Json::object();
  m["destination"] = destination;
  m["type"] = type;
  m["source"] = source;
  m["options"] = stringArray(options);
  return m;
}

// The cgroup and cgroup2 mount points of this mount namespace.
std::vector<std::string> cgroupMounts() {
  std::vector<std::string> out;
  for (const std::string& line : lines(readSoft("/proc/self/mountinfo"))) {
    // The number of optional fields before the dash varies, so the filesystem type is found from
    // the separator and the mount point by counting from the front.
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string fsType;
    rest >> fsType;
    if (fsType != "cgroup" && fsType != "cgroup2") continue;
    std::istringstream fields(line);
    std::string f;
    // The condition does the reading. In "30 23 0:26 / /sys/fs/cgroup rw - cgroup2" the fifth
    // word, left in f, is /sys/fs/cgroup.
    for (int i = 0; i < 5 && fields >> f; ++i) {
    }
    out.push_back(f);  // the fifth field: the mount point
  }
  return out;
}

}  // namespace

// CAP_SETUID stands at index 7 and gives 0x80. The 64-bit one matters because the indexes run to
// 40.
std::uint64_t capabilityBit(const std::string& name) {
  for (size_t i = 0; i < std::size(kCapNames); ++i) {
    if (name == kCapNames[i]) return std::uint64_t{1} << i;
  }
  throw std::runtime_error("unknown capability " + name);
}

// The colon is part of the match, so a key that only begins a longer one is not taken for it. A
// missing field and an empty one both give an empty string.
std::string statusField(const std::string& status, const std::string& key) {
  for (const std::string& line : lines(status)) {
    if (line.starts_with(key + ":")) {
      const size_t v = line.find_first_not_of(" \t", key.size() + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
  }
  return "";
}

// Turns the engine's profile, whose rules carry conditions, into the unconditional list the
// runtime takes. caps must be the set the container gets, as rules are kept or dropped by it.
Json ociSeccomp(const Json& profile, const std::vector<std::string>& caps) {
  if (*kScmpArch == '\0') throw std::runtime_error("no seccomp architecture known for this machine");
  Json out = Json::object();
  out["defaultAction"] = profile.find("defaultAction") ? *profile.find("defaultAction") : Json("SCMP_ACT_ERRNO");
  if (const Json* ret = profile.find("defaultErrnoRet")) out["defaultErrnoRet"] = *ret;

  Json arches = Json::array();
  if (const Json* map = profile.find("archMap")) {
    for (const Json& entry : map->items()) {
      if (entry.find("architecture") && entry.find("architecture")->text() == kScmpArch) {
        arches.push(kScmpArch);
        // The machine's own entry brings its sub-architectures along, so the filter covers their
        // system calls too.
        for (const std::string& sub : strings(entry.find("subArchitectures"))) arches.push(sub);
      }
    }
  }
  if (arches.items().empty()) throw std::runtime_error(std::string("seccomp profile: no archMap entry for ") + kScmpArch);
  out["architectures"] = arches;

  Json rules = Json::array();
  // One arm is a temporary, so the conditional gives a copy of the list, and that copy lives until
  // the loop ends.
  for (const Json& rule : profile.find("syscalls") ? profile.find("syscalls")->items() : std::vector<Json>{}) {
    if (const Json* ex = rule.find("excludes"); ex && conditionsHold(*ex, caps, true)) continue;
    if (const Json* in = rule.find("includes"); in && !conditionsHold(*in, caps, false)) continue;
    std::vector<std::string> names = strings(rule.find("names"));
    if (const Json* one = rule.find("name"); one && !one->text().empty()) names.push_back(one->text());
    Json r = Json::object();
    r["names"] = stringArray(names);
    r["action"] = rule.find("action") ? *rule.find("action") : Json();
    if (const Json* ret = rule.find("errnoRet")) r["errnoRet"] = *ret;
    if (const Json* args = rule.find("args"); args && !args->items().empty()) {
      Json a = Json::array();
      for (const Json& arg : args->items()) {
        Json x = Json::object();
        for (const char* k : {"index", "value", "valueTwo", "op"}) {
          if (const Json* v = arg.find(k)) x[k] = *v;
        }
        a.push(x);
      }
      r["args"] = a;
    }
    rules.push(r);
  }
  out["syscalls"] = rules;
  return out;
}

Bundle::Bundle() {
  char tmpl[] = "/tmp/ovx-oci-XXXXXX";
  // mkdtemp fills in the X's in place and makes the directory 0700; the chmod below opens it, so
  // that a container's other user ids can pass through.
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  makeDir(rootfs(), 0755);
  makeDir(components(), 0755);
  ::chmod((rootfs() + "/opt").c_str(), 0755);
  writeFile(rootfs() + "/ovx-session-init", readFile(programPath()), 0755);
}

Bundle::~Bundle() { removeTree(dir_); }

Json Bundle::config(const ContainerOptions& o, const std::string& cgroupsPath) const {
  Json c = Json::object();
  c["ociVersion"] = "1.0.2";

  Json& p = c["process"];
  p["terminal"] = false;
  Json& user = p["user"];
  user["uid"] = o.uid;
  user["gid"] = o.gid;
  user["umask"] = static_cast<unsigned>(o.umask);
  if (!o.additionalGids.empty()) {
    Json gids = Json::array();
    for (gid_t g : o.additionalGids) gids.push(g);
    user["additionalGids"] = gids;
  }
  p["args"] = stringArray({"/ovx-session-init"});
  Json env = Json::array();
  for (const auto& [k, v] : o.env) env.push(k + "=" + v);
  p["env"] = env;
  p["cwd"] = "/";
  // No inheritable or ambient set is given, so by the kernel's exec rules a non-root program keeps
  // none of these unless its file grants them.
  for (const char* set : {"bounding", "effective", "permitted"}) p["capabilities"][set] = stringArray(o.caps);
  // The host's own descriptor limit, which runc can always set.
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0) throw std::runtime_error("getrlimit failed");
  Json limit = Json::object();
  limit["type"] = "RLIMIT_NOFILE";
  limit["hard"] = static_cast<unsigned long long>(nofile.rlim_max);
  limit["soft"] = static_cast<unsigned long long>(nofile.rlim_cur);
  p["rlimits"] = Json::array({limit});
  p["noNewPrivileges"] = o.noNewPrivileges;

  c["root"]["path"] = "rootfs";
  c["root"]["readonly"] = o.readOnlyRoot;
  c["hostname"] = "session-init";

  // What an engine mounts for every container, then the volume.
  Json mounts = Json::array();
  mounts.push(mount("/proc", "proc", "proc", {"nosuid", "noexec", "nodev"}));
  mounts.push(mount("/dev", "tmpfs", "tmpfs", {"nosuid", "strictatime", "mode=755", "size=65536k"}));
  mounts.push(mount("/dev/pts", "devpts", "devpts",
                    {"nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620", "gid=5"}));
  mounts.push(mount("/dev/shm", "tmpfs", "shm", {"nosuid", "noexec", "nodev", "mode=1777", "size=65536k"}));
  mounts.push(mount("/dev/mqueue", "mqueue", "mqueue", {"nosuid", "noexec", "nodev"}));
  mounts.push(mount("/sys", "sysfs", "sysfs", {"nosuid", "noexec", "nodev", "ro"}));
  if (!o.volume.empty()) mounts.push(mount("/mnt/init", "bind", o.volume.c_str(), {"rbind", "rprivate", "rw"}));
  c["mounts"] = mounts;

  Json& lx = c["linux"];
  Json namespaces = Json::array();
  for (const char* ns : {"pid", "network", "ipc", "uts", "mount"}) {
    Json n = Json::object();
    n["type"] = ns;
    namespaces.push(n);
  }
  if (!o.idMappings.empty()) {
    Json n = Json::object();
    n["type"] = "user";
    namespaces.push(n);
    Json maps = Json::array();
    // One table serves users and groups. With containerId 0, hostId 100000 and size 65536, id 1000
    // inside is 101000 on the host.
    for (const IdMapping& m : o.idMappings) {
      Json x = Json::object();
      x["containerID"] = m.containerId;
      x["hostID"] = m.hostId;
      x["size"] = m.size;
      maps.push(x);
    }
    lx["uidMappings"] = maps;
    lx["gidMappings"] = maps;
  }
  lx["namespaces"] = namespaces;
  // Relative: runc places it below its own cgroup, which is this test's.
  lx["cgroupsPath"] = cgroupsPath;
  Json deny = Json::object();
  deny["allow"] = false;
  deny["access"] = "rwm";
  lx["resources"]["devices"] = Json::array({deny});
  lx["maskedPaths"] = stringArray({"/proc/acpi", "/proc/asound", "/proc/kcore", "/proc/keys", "/proc/latency_stats",
                                      "/proc/timer_list", "/proc/timer_stats", "/proc/sched_debug", "/proc/scsi",
                                      "/sys/firmware"});
  lx["readonlyPaths"] = stringArray(
      {"/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"});
  // The same caps go to the filter as to the process above, so the two cannot disagree.
  if (o.seccomp) lx["seccomp"] = ociSeccomp(Json::parse(readFile(kEnginesSeccompProfile)), o.caps);
  return c;
}

ContainerRun Bundle::run(const ContainerOptions& o) {
  // The container's process outlives `runc create`; as the subreaper this process
  // inherits it and can take its exit status, as an engine's shim does.
  static const bool subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  ContainerRun r;
  // Without this the container's process would pass to another parent and waitpid could not take
  // its status, so nothing is started.
  if (!subreaper) {
    r.runcError = "prctl(PR_SET_CHILD_SUBREAPER) failed";
    return r;
  }
  // The id also names the cgroup and is looked for in cgroup paths afterwards, so it has to differ
  // between processes and between runs.
  const std::string id = "ovx-rt-" + std::to_string(::getpid()) + "-" + std::to_string(++runs_);
  const std::string runc = runcPath();
  // A state directory of its own keeps other containers on the machine out of runc list.
  const std::string state = dir_ + "/runc-state";
  const std::string log = dir_ + "/runc-" + id + ".log";
  const std::string pidFile = dir_ + "/" + id + ".pid";
  const std::vector<std::string> base = {runc, "--root", state, "--log", log};
  auto with = [&](std::vector<std::string> args) {
    std::vector<std::string> v = base;
    v.insert(v.end(), args.begin(), args.end());
    return v;
  };
  r.cgroupsPath = id;
  r.ownCgroups = lines(readSoft("/proc/self/cgroup"));
  writeFile(dir_ + "/config.json", config(o, id).dump(), 0644);
  // Bounds create, the wait for the program and its output together; runTool calls keep their own
  // limit.
  const auto deadline = Clock::now() + std::chrono::seconds(o.timeoutSeconds);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // runc create hands its own standard descriptors to the container.
  const pid_t creator = spawn(with({"create", "--bundle", dir_, "--pid-file", pidFile, id}), out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  pid_t pid = -1;

  // The order matters: the read ends close first so that a stuck writer is freed, delete removes
  // the container, and only then is anything still present a leftover.
  auto finish = [&]() {
    ::close(out[0]);
    ::close(err[0]);
    ToolResult del = runTool(with({"delete", "--force", id}));
    // After a failed create there may be nothing to delete, so this error counts only once the
    // container has started, and it does not replace an earlier one.
    if (del.status != 0 && r.runcError.empty() && r.started) r.runcError = "runc delete --force: " + del.err;
    // Anything else that ended below us (runc's own helpers) is reaped here.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ToolResult list = runTool(with({"list", "-q"}));
    for (const std::string& left : lines(list.out)) r.leftovers.push_back("runc still lists " + left);
    for (const std::string& line : lines(readSoft("/proc/self/mountinfo"))) {
      if (line.find(dir_) != std::string::npos) r.leftovers.push_back("still mounted: " + line);
    }
    for (const std::string& line : r.cgroups) {
      // Takes what follows the second colon: "0::/a/ovx-rt-12-1" gives "/a/ovx-rt-12-1".
      const std::string path = line.substr(line.find(':', line.find(':') + 1) + 1);
      // A path without the id is a cgroup shared with others, which outlives the container.
      if (path.find(id) == std::string::npos) continue;
      for (const std::string& mp : cgroupMounts()) {
        if (exists(mp + path)) r.leftovers.push_back("cgroup left: " + mp + path);
      }
    }
    // Signal 0 only tests for existence, and a zombie still counts, so the process must have been
    // reaped by now.
    if (pid > 0 && ::kill(pid, 0) == 0) r.leftovers.push_back("process " + std::to_string(pid) + " still exists");
    return r;
  };

  auto created = waitUntil(creator, deadline);
  if (!created) {
    ::kill(creator, SIGKILL);
    (void)waitUntil(creator, Clock::now() + std::chrono::seconds(10));
  }
  if (!created || !WIFEXITED(*created) || WEXITSTATUS(*created) != 0) {
    std::string ignored;
    drain(out[0], err[0], ignored, r.runcError, Clock::now() + std::chrono::seconds(10));
    if (!created) r.runcError = "runc create did not finish in time\n" + r.runcError;
    if (r.runcError.empty()) r.runcError = readSoft(log);
    return finish();
  }
  pid = std::atoi(readSoft(pidFile).c_str());

  // Hold the program at its first line: a full stdout pipe blocks its first write, so
  // /proc shows the program itself (after exec) with what the runtime gave it.
  size_t filler = 0;
  {
    // Opening the read end through /proc yields a new write end whose O_NONBLOCK does not touch
    // the container's own. It is closed after filling, or drain would not see the end.
    int w = ::open(("/proc/self/fd/" + std::to_string(out[0])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w < 0) throw std::runtime_error("reopen of the stdout pipe failed");
    const std::string block(4096, '.');
    // Stops when the full pipe refuses a block; with the usual 65536-byte pipe that is after 16
    // blocks, and filler is 65536.
    for (ssize_t n; (n = ::write(w, block.data(), block.size())) > 0;) filler += static_cast<size_t>(n);
    ::close(w);
  }

  ToolResult start = runTool(with({"start", id}));
  if (start.status != 0) {
    r.runcError = "runc start: " + start.err + start.out;
    return finish();
  }
  r.started = true;
  // The kernel keeps 15 characters of the name, so the last letter is missing. A match shows that
  // the exec has happened.
  while (readSoft("/proc/" + std::to_string(pid) + "/comm") != "ovx-session-ini\n" && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::string proc = "/proc/" + std::to_string(pid);
  // These must be read before drain empties the pipe, since the program may then run on, change
  // its state or exit.
  r.status = readSoft(proc + "/status");
  r.limits = readSoft(proc + "/limits");
  r.cgroups = lines(readSoft(proc + "/cgroup"));
  r.uidMap = readSoft(proc + "/uid_map");

  std::string rawOut;
  r.timedOut = !drain(out[0], err[0], rawOut, r.err, deadline);
  // Anything but the filler ahead of the program's lines stays in, to show in a failure.
  r.out = rawOut.compare(0, filler, std::string(filler, '.')) == 0 ? rawOut.substr(filler) : rawOut;
  if (r.timedOut) (void)runTool(with({"kill", id, "KILL"}));
  // The old deadline is spent after a timeout, so the killed process gets ten more seconds to be
  // reaped.
  auto status = waitUntil(pid, r.timedOut ? Clock::now() + std::chrono::seconds(10) : deadline);
  if (!status) {
    r.timedOut = true;
  } else if (WIFEXITED(*status)) {
    r.exitStatus = WEXITSTATUS(*status);
  } else if (WIFSIGNALED(*status)) {
    r.termSignal = WTERMSIG(*status);
  }
  return finish();
}

}  // namespace ovx::test

#include "volume/cgroup_quota.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "common/unique_fd.h"

namespace ovx {
namespace {

// What is read is capped: /proc/self/cgroup names a few hierarchies, each path at most
// PATH_MAX long (the kernel prints no longer one); mountinfo lists every mount, which
// may be thousands.
constexpr size_t kMaxCgroupPath = 4096;
constexpr size_t kCgroupFileCap = size_t{64} << 10;
constexpr size_t kMountinfoCap = size_t{8} << 20;

// The whole of a small regular file, or none when it is missing, unreadable, of another
// kind (a pipe planted there must not stall the run) or larger than cap.
std::optional<std::string> readSmallFile(int dirFd, const std::string& name, size_t cap) {
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Read into the string itself: a stack may be as small as 16 KiB.
  constexpr size_t kChunk = 4096;
  std::string text;
  for (;;) {
    const size_t had = text.size();
    text.resize(had + kChunk);
    const ssize_t n = ::read(fd.get(), text.data() + had, kChunk);
    text.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return text;
    if (text.size() > cap) return std::nullopt;
  }
}

// Calls fn(line) for each line of a file of at most cap bytes, without its line feed;
// false when the file cannot be read, even in part.
template <typename Fn>
bool forEachLine(const std::string& path, size_t cap, Fn&& fn) {
  const std::optional<std::string> text = readSmallFile(AT_FDCWD, path, cap);
  if (!text) return false;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    fn(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return true;
}

// A file of one value ends with one line feed; anything else around it is malformed.
std::string_view oneLine(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

// Digits only, no sign or spaces, greater than zero, and no overflow.
std::optional<std::int64_t> parsePositive(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

bool hasElement(std::string_view commaList, std::string_view want) {
  while (!commaList.empty()) {
    const size_t comma = commaList.find(',');
    if (commaList.substr(0, comma) == want) return true;
    if (comma == std::string_view::npos) break;
    commaList.remove_prefix(comma + 1);
  }
  return false;
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const size_t space = line.find(' ');
    fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return fields;
}

// mountinfo writes a space, tab, line feed or backslash in a path as \ooo.
std::optional<std::string> unescapeMountPath(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 3 >= s.size()) return std::nullopt;
    int v = 0;
    for (size_t k = 1; k <= 3; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '7') return std::nullopt;
      v = v * 8 + (c - '0');
    }
    if (v > 0377) return std::nullopt;
    out.push_back(static_cast<char>(v));
    i += 3;
  }
  return out;
}

// The components of an absolute cgroup path; none if it is not absolute or could climb
// ("..", as a path outside the cgroup namespace reads).
std::optional<std::vector<std::string_view>> cgroupComponents(std::string_view path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::vector<std::string_view> parts;
  for (std::string_view rest = path.substr(1); !rest.empty();) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "." || part == "..") return std::nullopt;
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

enum class CgroupVersion { v1, v2 };

struct CgroupPlace {
  CgroupVersion version = CgroupVersion::v2;
  std::string path;  // as /proc/self/cgroup names it
};

// The hierarchy holding the cpu controller: a v1 one that lists it, else the v2 one.
std::optional<CgroupPlace> findCpuCgroup(const std::string& procSelfCgroup) {
  std::optional<CgroupPlace> v1, v2;
  bool malformed = false;
  const bool read = forEachLine(procSelfCgroup, kCgroupFileCap, [&](std::string_view line) {
    const size_t c1 = line.find(':');
    const size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) {
      malformed = true;
      return;
    }
    const std::string_view id = line.substr(0, c1), controllers = line.substr(c1 + 1, c2 - c1 - 1);
    const std::string_view path = line.substr(c2 + 1);
    if (id == "0" && controllers.empty()) {
      v2 = CgroupPlace{CgroupVersion::v2, std::string(path)};
    } else if (hasElement(controllers, "cpu")) {
      v1 = CgroupPlace{CgroupVersion::v1, std::string(path)};
    }
  });
  if (!read || malformed) return std::nullopt;
  std::optional<CgroupPlace> place = v1 ? v1 : v2;
  if (place && (place->path.size() > kMaxCgroupPath || !cgroupComponents(place->path))) return std::nullopt;
  return place;
}

// Where the process's cgroup directory is mounted: the mount point and the part of the
// cgroup path below the mount's root.
struct CgroupDir {
  std::string mountPoint;
  std::string_view rel;
};

std::optional<CgroupDir> findCgroupMount(const std::string& mountinfo, const CgroupPlace& place) {
  std::optional<CgroupDir> match, first;
  bool malformed = false;
  const bool read = forEachLine(mountinfo, kMountinfoCap, [&](std::string_view line) {
    if (match || malformed) return;
    const std::vector<std::string_view> f = splitFields(line);
    const auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    if (dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 4) {
      malformed = true;
      return;
    }
    const std::string_view fsType = dash[1], superOptions = dash[3];
    const bool wanted = place.version == CgroupVersion::v2
                            ? fsType == "cgroup2"
                            : fsType == "cgroup" && hasElement(superOptions, "cpu");
    if (!wanted) return;
    auto root = unescapeMountPath(f[3]);
    auto mountPoint = unescapeMountPath(f[4]);
    if (!root || !mountPoint) {
      malformed = true;
      return;
    }
    const std::string_view path = place.path;
    if (!first) first = CgroupDir{*mountPoint, std::string_view()};
    if (*root == "/") {
      match = CgroupDir{*mountPoint, path};
    } else if (path == *root || (path.size() > root->size() && path.compare(0, root->size(), *root) == 0 &&
                                 path[root->size()] == '/')) {
      match = CgroupDir{*mountPoint, path.substr(root->size())};
    }
  });
  if (!read || malformed) return std::nullopt;
  // Mounted from a root our path is not under (as a container may show its own cgroup):
  // the mount point itself is the nearest we can see.
  return match ? match : first;
}

std::optional<CpuQuota> readV1Quota(int dirFd) {
  auto quota = readSmallFile(dirFd, "cpu.cfs_quota_us", 64);
  auto period = readSmallFile(dirFd, "cpu.cfs_period_us", 64);
  if (!quota || !period) return std::nullopt;
  auto q = parsePositive(oneLine(*quota));  // -1, no limit, is not positive
  auto p = parsePositive(oneLine(*period));
  if (!q || !p) return std::nullopt;
  return CpuQuota{*q, *p};
}

std::optional<CpuQuota> readV2Quota(int dirFd) {
  auto text = readSmallFile(dirFd, "cpu.max", 64);
  if (!text) return std::nullopt;
  return parseCpuMax(*text);
}

}  // namespace

std::int64_t quotaCpus(const CpuQuota& q) { return q.quotaUs / q.periodUs + (q.quotaUs % q.periodUs != 0 ? 1 : 0); }

std::optional<CpuQuota> parseCpuMax(std::string_view text) {
  text = oneLine(text);
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto period = parsePositive(text.substr(space + 1));
  if (!period) return std::nullopt;
  auto quota = parsePositive(text.substr(0, space));
  if (!quota) return std::nullopt;  // "max" included
  return CpuQuota{*quota, *period};
}

// A pod's limit is often set one level above the container's, so every level counts.
// Each directory is opened below the one before it: one open a level, however deep.
std::optional<CpuQuota> readCgroupQuota(const std::string& root) {
  std::string prefix = root;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  auto place = findCpuCgroup(prefix + "/proc/self/cgroup");
  if (!place) return std::nullopt;
  auto dir = findCgroupMount(prefix + "/proc/self/mountinfo", *place);
  if (!dir) return std::nullopt;
  auto parts = cgroupComponents(dir->rel.empty() ? std::string_view("/") : dir->rel);
  if (!parts) return std::nullopt;
  const std::string top = prefix + (dir->mountPoint == "/" ? "" : dir->mountPoint);
  UniqueFd level(::open(top.empty() ? "/" : top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::optional<CpuQuota> tightest;
  for (size_t depth = 0; level.valid(); ++depth) {
    auto q = place->version == CgroupVersion::v2 ? readV2Quota(level.get()) : readV1Quota(level.get());
    if (q && (!tightest || quotaCpus(*q) < quotaCpus(*tightest))) tightest = q;
    if (depth == parts->size()) break;
    const std::string name((*parts)[depth]);
    level.reset(::openat(level.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return tightest;
}

}  // namespace ovx

/*
 * Works out, from the description of a source tree, the lines that a copy of listed paths should
 * give, and compares them with the tree found. expectedCopy adds the parents the copier has to
 * make, adjusts owners, modes and times for the runner, and sorts into describeTree's order. A
 * time that cannot be predicted becomes "*", and differences() blanks the same time in the lines
 * found before comparing. Both sides must be described with the same options, as copyDifferences
 * does.
 */
#include "support/expected_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <string_view>

namespace ovx::test {
namespace {

// describeTree lines start "<rel> <kind> <mode>", then "<uid>:<gid>" when owners are
// described; fixture names hold no spaces.
std::string_view relOf(const std::string& line) { return std::string_view(line).substr(0, line.find(' ')); }
char kindOf(const std::string& line) { return line[line.find(' ') + 1]; }
// For "a/b f 0644" the space is at 3 and the mode starts at 6.
size_t modeAt(const std::string& line) { return line.find(' ') + 3; }

std::string octal(mode_t m) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

std::string ownerText(const CopyRunner& r) { return std::to_string(r.uid) + ":" + std::to_string(r.gid); }

bool isUnder(std::string_view rel, const std::string& entry) {
  // The slash test keeps whole names apart: bin/a covers bin/a and bin/a/x, but not bin/ab.
  return rel.starts_with(entry) && (rel.size() == entry.size() || rel[entry.size()] == '/');
}

bool isListed(std::string_view rel, const std::vector<std::string>& list) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return isUnder(rel, e); });
}

// Where the value of a " m=" or " a=" token starts and ends, if the line has one.
bool findToken(const std::string& line, const char* key, size_t& begin, size_t& end) {
  // The search starts at the space after the path, so a path cannot match. Keys must be three
  // characters long, as the + 3 below assumes.
  const size_t at = line.find(key, line.find(' '));
  if (at == std::string::npos) return false;
  begin = at + 3;
  end = std::min(line.find(' ', begin), line.size());
  return true;
}

void setToken(std::string& line, const char* key, const std::string& value) {
  size_t begin, end;
  if (findToken(line, key, begin, end)) line.replace(begin, end - begin, value);
}

bool isWaived(const std::string& line, const char* key) {
  size_t begin, end;
  return findToken(line, key, begin, end) && line.compare(begin, end - begin, "*") == 0;
}

void setOwner(std::string& line, const CopyRunner& r) {
  // Skips four mode digits and a space, so the line must have been described with owners.
  const size_t begin = modeAt(line) + 5;
  const size_t end = std::min(line.find(' ', begin), line.size());
  line.replace(begin, end - begin, ownerText(r));
}

// describeTree's order: a directory's entries by name, each directory before its entries.
bool walkOrder(const std::string& a, const std::string& b) {
  const std::string_view ra = relOf(a), rb = relOf(b);
  return std::lexicographical_compare(ra.begin(), ra.end(), rb.begin(), rb.end(), [](char x, char y) {
    // A slash ranks below every other byte, which keeps a directory's entries right behind it: a/b
    // sorts before a-b, although '-' is less than '/' in ASCII.
    auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
    return rank(x) < rank(y);
  });
}

std::string listed(const std::vector<std::string>& lines, size_t most) {
  std::string s;
  for (size_t i = 0; i < std::min(lines.size(), most); ++i) s += "  " + lines[i] + "\n";
  if (lines.size() > most) s += "  ... and " + std::to_string(lines.size() - most) + " more\n";
  return s;
}

}  // namespace

std::vector<std::string> expectedCopy(const std::vector<std::string>& source, const std::vector<std::string>& list,
                                      const CopyRunner& runner, DescribeOptions o) {
  std::map<std::string_view, const std::string*> byPath;
  // The keys are views into source's strings, which must stay unchanged while the map is in use.
  for (const auto& line : source) byPath[relOf(line)] = &line;

  std::vector<std::string> out;
  std::set<std::string> made;
  for (const std::string& entry : list) {
    auto it = byPath.find(entry);
    if (it == byPath.end()) {
      ADD_FAILURE() << "the source lacks the listed path " << entry;
      continue;
    }
    const char kind = kindOf(*it->second);
    // Only a listed directory, file or pipe makes its parents expected; a listed link by itself
    // adds none.
    if (kind != 'd' && kind != 'f' && kind != 'p') continue;
    // The parents' mode depends on what is listed: with umask 0002, those of a directory get 0755
    // and those of a file or pipe 0775. Where entries share a parent, the first in the list
    // decides.
    const mode_t mode = (kind == 'd' ? 0755 : 0777) & ~runner.umask;
    for (size_t at = entry.find('/'); at != std::string::npos; at = entry.find('/', at + 1)) {
      const std::string parent = entry.substr(0, at);
      // A parent that is itself listed, or lies below a listed path, comes from its own source
      // line in the second loop.
      if (isListed(parent, list) || made.contains(parent)) continue;
      made.insert(parent);
      std::string line = parent + " d " + octal(mode);
      if (o.owner) line += " " + ownerText(runner);
      if (o.mtime) line += " m=*";
      if (o.atime) line += " a=*";
      out.push_back(line);
    }
  }

  const bool ownersKept = runner.uid == 0;
  for (const std::string& line : source) {
    if (!isListed(relOf(line), list)) continue;
    const char kind = kindOf(line);
    // Kinds s and c are left out even below a listed directory.
    if (kind == 's' || kind == 'c') continue;
    std::string copy = line;
    // Links and pipes get the runner's owner even when it is root; files and directories then keep
    // theirs.
    if (o.owner && (!ownersKept || kind == 'l' || kind == 'p')) setOwner(copy, runner);
    if (kind == 'p') {
      const mode_t mode = static_cast<mode_t>(std::stoul(copy.substr(modeAt(copy), 4), nullptr, 8));
      // A pipe of mode 0666 under umask 0022 becomes 0644, and 0600 with pipesOwnerOnly.
      copy.replace(modeAt(copy), 4, octal(mode & ~runner.umask & (runner.pipesOwnerOnly ? 07700 : 07777)));
      setToken(copy, " m=", "*");
      setToken(copy, " a=", "*");
    }
    out.push_back(copy);
  }
  // Made parents were all added first; sorting puts each one ahead of its entries.
  std::stable_sort(out.begin(), out.end(), walkOrder);
  return out;
}

bool haveGetxattrat() {
  constexpr long kGetxattrat = 464;  // one number on every architecture
  struct {
    std::uint64_t value;
    std::uint32_t size, flags;
  } args{};
  const long r = ::syscall(kGetxattrat, AT_FDCWD, "/", 0, "user.none", &args, sizeof args);
  // The attribute need not exist: any error but ENOSYS still shows that the kernel knows the call.
  return r >= 0 || errno != ENOSYS;
}

std::vector<std::string> withoutPaths(std::vector<std::string> lines, const std::vector<std::string>& paths) {
  std::erase_if(lines, [&](const std::string& line) { return isListed(relOf(line), paths); });
  return lines;
}

std::string differences(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  std::map<std::string_view, const std::string*> wanted;
  for (const auto& line : want) wanted[relOf(line)] = &line;
  // Works on a copy, in which only the times that the wanted line of the same path waives are
  // blanked; all others must match exactly.
  std::vector<std::string> seen = got;
  for (auto& line : seen) {
    auto it = wanted.find(relOf(line));
    if (it == wanted.end()) continue;
    for (const char* key : {" m=", " a="}) {
      if (isWaived(*it->second, key)) setToken(line, key, "*");
    }
  }
  if (seen == want) return "";

  std::vector<std::string> a = want, b = seen, missing, unexpected;
  // set_difference needs both sides in plain string order; the results go back to walk order for
  // reading. Repeated lines count, so a path found twice but wanted once is reported as
  // unexpected.
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(missing));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(unexpected));
  std::sort(missing.begin(), missing.end(), walkOrder);
  std::sort(unexpected.begin(), unexpected.end(), walkOrder);
  // The vectors differ, yet hold the same lines equally often, so only their order can be wrong.
  if (missing.empty() && unexpected.empty()) return "the lines expected, in another order\n";
  std::string s;
  if (!missing.empty()) s += "expected, not found:\n" + listed(missing, 12);
  if (!unexpected.empty()) s += "found, not expected:\n" + listed(unexpected, 12);
  return s;
}

std::string copyDifferences(const std::string& srcRoot, const std::string& dstRoot,
                            const std::vector<std::string>& list, const CopyRunner& runner, DescribeOptions o) {
  return differences(expectedCopy(describeTree(srcRoot, o), list, runner, o), describeTree(dstRoot, o));
}

}  // namespace ovx::test

// Properties of the lexical path helpers: clean, join, parent, final element, relative path.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/paths.h"
#include "fuzz_check.h"

namespace {

using ovx::fuzz::elementsOf;
using ovx::fuzz::hasElement;

bool rooted(std::string_view p) { return !p.empty() && p.front() == '/'; }

// What every cleaned path looks like: not empty; no "//"; no trailing "/" and no "."
// element except for "/" and "." themselves; ".." only as a leading run, and never in
// a rooted path; cleaning it again changes nothing.
void checkClean(const std::string& c, std::string_view from) {
  OVX_FUZZ_CHECK(!c.empty(), from);
  OVX_FUZZ_CHECK(c.find("//") == std::string::npos, c, from);
  OVX_FUZZ_CHECK(c == "/" || c.back() != '/', c, from);
  OVX_FUZZ_CHECK(c == "." || !hasElement(c, "."), c, from);
  bool pastDots = false;
  for (std::string_view e : elementsOf(rooted(c) ? std::string_view(c).substr(1) : std::string_view(c))) {
    if (e == "..") {
      OVX_FUZZ_CHECK(!rooted(c) && !pastDots, c, from);
    } else {
      pastDots = true;
    }
  }
  OVX_FUZZ_CHECK(ovx::cleanPath(c) == c, c, from);
}

void checkCleanPath(const std::string& p) {
  const std::string c = ovx::cleanPath(p);
  checkClean(c, p);
  OVX_FUZZ_CHECK(rooted(c) == rooted(p), c, p);
}

void checkJoin(const std::string& a, const std::string& b, const std::string& c) {
  const std::string j = ovx::joinPath({a, b, c});
  if (a.empty() && b.empty() && c.empty()) {
    OVX_FUZZ_CHECK(j.empty(), j);
    return;
  }
  checkClean(j, a + "|" + b + "|" + c);
  // Rooted exactly when the first non-empty element is.
  const std::string& first = !a.empty() ? a : !b.empty() ? b : c;
  OVX_FUZZ_CHECK(rooted(j) == rooted(first), j, a, b, c);
  // Joining in steps gives the same path as joining at once.
  OVX_FUZZ_CHECK(ovx::joinPath({ovx::joinPath({a, b}), c}) == j, j, a, b, c);
  if (!a.empty()) OVX_FUZZ_CHECK(ovx::joinPath({a}) == ovx::cleanPath(a), a);
}

void checkParentAndBase(const std::string& p) {
  const std::string parent = ovx::parentDir(p);
  const std::string base = ovx::baseName(p);
  checkClean(parent, p);
  OVX_FUZZ_CHECK(!base.empty(), p);
  const bool allSlashes = !p.empty() && p.find_first_not_of('/') == std::string::npos;
  OVX_FUZZ_CHECK((base == "/") == allSlashes, base, p);
  OVX_FUZZ_CHECK(base == "/" || base.find('/') == std::string::npos, base, p);
  // Without a trailing "/", the two parts put back together are the path itself.
  if (p.empty() || p.back() != '/') {
    OVX_FUZZ_CHECK(ovx::joinPath({parent, base}) == ovx::cleanPath(p), parent, base, p);
  }
  // On a cleaned path they split at the last "/".
  const std::string c = ovx::cleanPath(p);
  if (c != "/") {
    const size_t slash = c.rfind('/');
    const std::string wantParent = slash == std::string::npos ? "." : slash == 0 ? "/" : c.substr(0, slash);
    const std::string wantBase = slash == std::string::npos ? c : c.substr(slash + 1);
    OVX_FUZZ_CHECK(ovx::parentDir(c) == wantParent, ovx::parentDir(c), c);
    OVX_FUZZ_CHECK(ovx::baseName(c) == wantBase, ovx::baseName(c), c);
  }
}

void checkRelative(const std::string& base, const std::string& target) {
  const std::string cb = ovx::cleanPath(base), ct = ovx::cleanPath(target);
  const auto rel = ovx::relativePath(base, target);
  if (rooted(cb) != rooted(ct)) {
    OVX_FUZZ_CHECK(!rel.has_value(), *rel, base, target);
    return;
  }
  // Rooted paths never keep a "..", so either way round there is an answer; so there
  // is for relative ones whose base does not climb.
  if (rooted(cb) || !hasElement(cb, "..")) OVX_FUZZ_CHECK(rel.has_value(), base, target);
  if (!rel) return;
  checkClean(*rel, base + "|" + target);
  OVX_FUZZ_CHECK(!rooted(*rel), *rel, base, target);
  OVX_FUZZ_CHECK(ovx::joinPath({cb, *rel}) == ct, *rel, base, target);
  if (cb == ct) OVX_FUZZ_CHECK(*rel == ".", *rel, base, target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = ovx::fuzz::splitInput(data, size, 3);
  for (const std::string& p : parts) {
    checkCleanPath(p);
    checkParentAndBase(p);
  }
  checkJoin(parts[0], parts[1], parts[2]);
  checkRelative(parts[0], parts[1]);
  checkRelative(parts[1], parts[0]);
  checkRelative(parts[0], parts[0] + "/" + parts[2]);
  return 0;
}

/*
 * Splits paths into elements and puts them back together. cleanPath is the core: it keeps a stack
 * of elements and rejoins what survives. The joining, parent and relative functions pass their
 * text through it, while baseName only cuts, so "a/.." gives "..". relativePath depends on the
 * cleaned form to compare element by element.
 */
#include "common/paths.h"

#include <vector>

namespace ovx {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A kept ".." can't be cancelled by the next one, so "a/../../b" becomes "../b".
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out;
  out.reserve(path.size());
  if (rooted) out += '/';
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k) out += '/';
    out.append(elems[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::string joinPath(std::initializer_list<std::string_view> elems) {
  std::string all;
  for (std::string_view e : elems) {
    // Skipping empties keeps {"", "a"} relative: "a", not "/a".
    if (e.empty()) continue;
    if (!all.empty()) all += '/';
    all.append(e);
  }
  return all.empty() ? std::string() : cleanPath(all);
}

std::string parentDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes the parent of "/a" come out as "/" rather than "."; "a/b/" gives
  // "a/b".
  return cleanPath(path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> relativePath(std::string_view basePath, std::string_view targetPath) {
  std::string base = cleanPath(basePath);
  std::string targ = cleanPath(targetPath);
  if (base == targ) return ".";
  // "." has no elements: as a base or a target it is the empty path.
  if (base == ".") base.clear();
  if (targ == ".") targ.clear();
  const bool baseRooted = !base.empty() && base[0] == '/';
  const bool targRooted = !targ.empty() && targ[0] == '/';
  if (baseRooted != targRooted) return std::nullopt;

  // Skip the common leading elements.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    // Equal paths returned earlier, so some element must differ; otherwise both indexes would
    // stick at the ends and loop forever.
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Lexically, nothing tells which directory a ".." left, so there is no way back down.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 != bl) {
    // One ".." per base element left: from "a/b/c" to "a/d", "b/c" has one slash, giving
    // "../../d".
    size_t seps = 0;
    for (size_t k = b0; k < bl; ++k) seps += base[k] == '/';
    std::string out = "..";
    for (size_t k = 0; k < seps; ++k) out += "/..";
    if (t0 != tl) {
      out += '/';
      out.append(targ, t0, std::string::npos);
    }
    return out;
  }
  return targ.substr(t0);
}

}  // namespace ovx

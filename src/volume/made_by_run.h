// What a run into a target found empty has made there, by identity. A name met again
// there is the run's own only if this run made that very entry at that very name (two
// list entries may overlap); anything else was planted (the volume may be shared with
// another container) and is refused, never filled.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>

namespace ovx {

class MadeByRun {
 public:
  // A directory this run made (directories have one name: no hard links to them).
  void addDir(const struct stat& st);
  bool hasDir(const struct stat& st) const;
  // A file this run created as name in the directory whose status is dir. A hard link
  // planted at another name to it is not the run's at that name.
  void addFile(const struct stat& dir, const char* name, const struct stat& st);
  bool hasFile(const struct stat& dir, const char* name, const struct stat& st) const;

 private:
  using Id = std::pair<dev_t, ino_t>;
  mutable std::mutex mu_;  // guards dirs_ and files_
  std::set<Id> dirs_;
  std::map<std::tuple<dev_t, ino_t, std::string>, Id> files_;  // (directory, name) -> file
};

}  // namespace ovx

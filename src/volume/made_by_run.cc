#include "volume/made_by_run.h"

namespace ovx {

void MadeByRun::addDir(const struct stat& st) {
  std::lock_guard lk(mu_);
  dirs_.insert({st.st_dev, st.st_ino});
}

bool MadeByRun::hasDir(const struct stat& st) const {
  std::lock_guard lk(mu_);
  return dirs_.count({st.st_dev, st.st_ino}) != 0;
}

void MadeByRun::addFile(const struct stat& dir, const char* name, const struct stat& st) {
  std::lock_guard lk(mu_);
  files_[{dir.st_dev, dir.st_ino, name}] = {st.st_dev, st.st_ino};
}

bool MadeByRun::hasFile(const struct stat& dir, const char* name, const struct stat& st) const {
  std::lock_guard lk(mu_);
  const auto it = files_.find({dir.st_dev, dir.st_ino, name});
  return it != files_.end() && it->second == Id{st.st_dev, st.st_ino};
}

}  // namespace ovx

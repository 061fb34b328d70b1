#include "volume/tree_copier.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "common/fs.h"
#include "common/paths.h"

namespace ovx {
namespace {

std::string child(const std::string& dir, const char* name) {
  std::string p;
  p.reserve(dir.size() + 1 + std::strlen(name));
  p.append(dir).append("/").append(name);
  return p;
}

// Makes the directory name below parentFd, the runner's alone (kDirCreateMode), or
// reuses one that is there, and opens it without following a link; created tells which.
// A directory created but not opened (out of descriptors) still ends with finalMode, on
// every kernel; the open's failure is the one reported.
Result<UniqueFd> makeCopiedDir(int parentFd, const char* name, const std::string& path, mode_t finalMode,
                               bool& created) {
  auto fd = makeDirAt(parentFd, name, path, kDirCreateMode, created);
  if (!fd && created) {
    struct stat seen {};
    seen.st_mode = S_IFDIR | kDirCreateMode;
    NoFollowChmod chmod;
    (void)chmod.change(parentFd, name, path, seen, [](mode_t, mode_t mode) { return mode; }, finalMode);
  }
  return fd;
}

Error ownTargetError(const std::string& srcPath) {
  return Error("copy " + srcPath + ": it is the copy's own target directory");
}

}  // namespace

TreeCopier::TreeCopier(const CopySettings& settings, const Maker& maker, const CopyPlan& plan, Claim claim)
    : settings_(settings),
      maker_(maker),
      plan_(plan),
      entries_(settings, maker, acls_),
      parents_(maker, claim),
      pool_(plan, *this) {}

bool TreeCopier::isTarget(const struct stat& st) const {
  for (int i = 0; i < 2; ++i) {
    if (targetIno_[i] != 0 && st.st_ino == targetIno_[i] && st.st_dev == targetDev_[i]) return true;
  }
  return false;
}

void TreeCopier::fail(DirNode* n, const Error& e) noexcept {
  failed_.store(true, std::memory_order_relaxed);
  if (n) n->failed.store(true, std::memory_order_relaxed);
  std::lock_guard lk(errMu_);
  if (firstError_ || outOfMemory_) return;
  try {
    firstError_ = e;
  } catch (const std::bad_alloc&) {
    outOfMemory_ = true;
  }
}

void TreeCopier::failSystem(DirNode* n, const char* op, const std::string& path, int err) noexcept {
  try {
    fail(n, Error::system(op, path, err));
  } catch (const std::bad_alloc&) {
    failOutOfMemory(n);
  }
}

void TreeCopier::failOutOfMemory(DirNode* n) noexcept {
  failed_.store(true, std::memory_order_relaxed);
  if (n) n->failed.store(true, std::memory_order_relaxed);
  std::lock_guard lk(errMu_);
  if (!firstError_) outOfMemory_ = true;
}

// Under the scheduler's lock (see Walk): nothing here blocks, allocates or calls back. A
// subdirectory goes alone; the other entries in batches of up to batchLength.
bool TreeCopier::cut(Listing& listing, Piece& piece, bool mayOpenDir) {
  DirNode* n = listing.dir;
  piece = Piece{n, listing.off, listing.off, false};
  if (failed_.load(std::memory_order_relaxed)) {
    piece.end = listing.end;  // nothing more starts: the rest goes as one batch, which skips its entries
  } else if (n->typeAt(listing.off) == DT_DIR) {
    if (!mayOpenDir) return false;
    piece.end = n->after(listing.off);
    piece.subdir = true;
  } else {
    for (size_t len = 0; piece.end < listing.end && len < plan_.batchLength && n->typeAt(piece.end) != DT_DIR;
         ++len) {
      piece.end = n->after(piece.end);
    }
  }
  listing.off = piece.end;
  // The last piece takes over the waiting entries' reference; any other holds its own.
  if (listing.off != listing.end) n->pending.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// On any copying thread: nothing may escape it, and the copy's bookkeeping (doneWith)
// must go on whatever failed, out of memory included, or the copy would wait for it for ever.
void TreeCopier::copyPiece(const Piece& piece, PieceContext& ctx) {
  DirNode* d = piece.dir;
  try {
    if (piece.subdir) {
      copySubdir(d, d->nameAt(piece.off), ctx);
    } else {
      std::array<UniqueFd, kBatchLength> ahead;
      const bool openedAhead =
          ctx.readAhead > 0 && ctx.watch && !failed_.load(std::memory_order_relaxed) && openAhead(piece, ctx, ahead);
      // Once anything has failed the call fails: waiting entries are abandoned.
      size_t i = 0;
      for (size_t off = piece.off; off < piece.end && !failed_.load(std::memory_order_relaxed);
           off = d->after(off), ++i) {
        UniqueFd opened = i < ahead.size() ? std::move(ahead[i]) : UniqueFd();
        copyEntry(d, d->nameAt(off), kindOf(DTTOIF(d->typeAt(off))), std::move(opened), ctx.watch);
      }
      if (openedAhead) ctx.watch->batchCopied();  // the batch alone, not its directory's work
    }
  } catch (const std::bad_alloc&) {
    failOutOfMemory(d);
  }
  doneWith(d);
}

// Up to ctx.readAhead regular files of the batch, opened with their reads started
// (ahead[i] for its i-th entry): reading ahead as the scheduler grants it (work_pool.h,
// PieceContext). Whether it opened any: a batch of links and pipes alone is neither read
// ahead nor judged.
bool TreeCopier::openAhead(const Piece& batch, const PieceContext& ctx, std::array<UniqueFd, kBatchLength>& ahead) {
  const DirNode* d = batch.dir;
  const size_t most = std::min(ctx.readAhead, ahead.size());
  size_t opened = 0, i = 0;
  for (size_t off = batch.off; off < batch.end && i < ahead.size() && opened < most; off = d->after(off), ++i) {
    if (d->typeAt(off) != DT_REG) continue;
    if (opened == 0) ctx.watch->batchOpened();  // judged from its first open
    ahead[i] = EntryCopier::openAhead(Side{d->src.get(), d->nameAt(off), d->srcPath});
    ++opened;
  }
  return opened > 0;
}

// The entry name of d, of the given kind (not a directory); a failure is the copy's.
// A regular file's source may come opened (openAhead).
void TreeCopier::copyEntry(DirNode* d, const char* name, EntryKind kind, UniqueFd opened, DiskWatch* watch) {
  const std::string s = child(d->srcPath, name), t = child(d->dstPath, name);
  if (auto r = entries_.copy(kind, Side{d->src.get(), name, s}, Side{d->dst.get(), name, t}, nullptr,
                             DstDir{d->plainNewFiles, parents_.made(), false, d->createdPlain}, std::move(opened),
                             watch);
      !r) {
    fail(d, r.error());
  }
}

// The subdirectory name of parent: made, opened and listed, its entries handed to the
// scheduler; the new directory holds the open-directory place the piece came with. An
// entry that is no longer a directory is copied as what it is now; one gone, skipped.
void TreeCopier::copySubdir(DirNode* parent, const char* name, PieceContext& ctx) {
  if (failed_.load(std::memory_order_relaxed)) return;
  struct stat st {};
  if (::fstatat(parent->src.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) fail(parent, Error::system("lstat", child(parent->srcPath, name), errno));
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    copyEntry(parent, name, kindOf(st.st_mode), UniqueFd(), ctx.watch);
    return;
  }
  std::unique_ptr<DirNode> c = openChildDir(parent, name, st);
  if (!c) return;
  parent->pending.fetch_add(1, std::memory_order_relaxed);
  c->place = std::move(ctx.place);
  hand(c.release());
}

// n listed, its entries go on the pool's stack; with none (or none listed), it is done.
void TreeCopier::hand(DirNode* n) {
  if (listDir(n) && !n->names.empty()) {
    if (pool_.add(Listing{n, 0, n->names.size()})) return;
    failOutOfMemory(n);
  }
  doneWith(n);
}

void TreeCopier::doneWith(DirNode* n) {
  while (n && n->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    DirNode* parent = n->parent;
    finalize(n);
    if (n->failed.load(std::memory_order_relaxed) && parent) parent->failed.store(true, std::memory_order_relaxed);
    delete n;  // gives its open-directory place back
    n = parent;
  }
}

void TreeCopier::finalize(DirNode* n) {
  const int fd = n->dst.get();
  if (n->src.valid()) {
    // Unreadable, the ACL fails the directory, which still gets the owner's bits last.
    const CopiedMode mode = acls_.copiedMode(n->src.get(), n->st);
    n->st.st_mode = (n->st.st_mode & ~kModeBits) | mode.mode;
    if (mode.err != 0) failSystem(n, "getxattr", n->srcPath, mode.err);
  }
  if (!n->failed.load(std::memory_order_relaxed) && settings_.preserveTimes) {
    const timespec ts[2] = {n->st.st_atim, n->st.st_mtim};
    if (::futimens(fd, ts) != 0) failSystem(n, "utimes", n->dstPath, errno);
  }
  if (!n->failed.load(std::memory_order_relaxed) && settings_.preserveOwner &&
      !alreadyHas(maker_, n->createdPlain, kDirCreateMode, Attr::owner, n->st)) {
    if (::fchown(fd, n->st.st_uid, n->st.st_gid) != 0) failSystem(n, "chown", n->dstPath, errno);
  }
  // Mode last, on every way out: a read-only directory is filled before it becomes read-only.
  if (alreadyHas(maker_, n->createdPlain, kDirCreateMode, Attr::mode, n->st)) return;
  if (::fchmod(fd, n->st.st_mode & kModeBits) != 0 && !n->failed.load(std::memory_order_relaxed)) {
    failSystem(n, "chmod", n->dstPath, errno);
  }
}

std::unique_ptr<DirNode> TreeCopier::openChildDir(DirNode* parent, const char* name, const struct stat& st) {
  auto n = std::make_unique<DirNode>();
  n->parent = parent;
  n->st = st;
  n->srcPath = child(parent->srcPath, name);
  n->dstPath = child(parent->dstPath, name);
  if (isTarget(st)) {
    fail(parent, ownTargetError(n->srcPath));
    return nullptr;
  }
  bool created = false;
  auto dst = makeCopiedDir(parent->dst.get(), name, n->dstPath, st.st_mode & kModeBits, created);
  if (!dst) {
    fail(parent, dst.error());
    return nullptr;
  }
  EntryId there;
  if (!created && parents_.claim() == Claim::runsOwn &&
      (!readEntryId(dst->get(), there) || !parents_.madeHere(there))) {
    // The target was found empty and this run did not make it: planted, never filled.
    fail(parent, Error::system("mkdir", n->dstPath, EEXIST));
    return nullptr;
  }
  n->dst = std::move(*dst);
  n->createdPlain = created && parent->plainNewDirs;
  if (n->createdPlain) {
    n->plainNewFiles = n->plainNewDirs = true;  // nothing to ask: we know what we made
  } else {
    probeDstDir(n.get());
  }
  openSourceDir(n.get(), parent->src.get(), name);
  return n;
}

// n's source directory, name below parentFd. Gone by now, it has no entries: the copy
// stays as made. Any other failure is n's.
void TreeCopier::openSourceDir(DirNode* n, int parentFd, const char* name) {
  n->src.reset(::openat(parentFd, name, kOpenDirFlags));
  if (!n->src.valid() && errno != ENOENT) fail(n, Error::system("open", n->srcPath, errno));
}

// The directory's entries into n->names, with the kind of each that the listing does
// not give read by lstat; false (and the copy failed) if it cannot be listed. A
// directory gone since it was seen has no entries, and an entry gone none.
bool TreeCopier::listDir(DirNode* n) {
  if (!n->src.valid()) return true;
  try {
    std::optional<Error> statError;
    auto r = forEachDirEntry(n->src.get(), n->srcPath, [&](const char* name, unsigned char type) {
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(n->src.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) return true;
          statError = Error::system("lstat", child(n->srcPath, name), errno);
          return false;
        }
        type = IFTODT(st.st_mode);
      }
      n->names.push_back(static_cast<char>(type));
      n->names.append(name).push_back('\0');
      return true;
    });
    if (!r) statError = r.error();
    if (statError) fail(n, *statError);
    return !statError;
  } catch (const std::bad_alloc&) {  // a listing larger than the memory left
    failOutOfMemory(n);
    return false;
  }
}

// Whether a file created in this directory gets exactly our ids and its requested mode
// less the creation mask: no default ACL, and the directory's group is ours (so neither
// a set-group-ID directory nor a grpid mount gives it another group). A directory made
// here does too, unless this one is set-group-ID (its children inherit the bit).
void TreeCopier::probeDstDir(DirNode* n) const {
  n->plainNewFiles = n->plainNewDirs = false;
  struct stat st {};
  if (::fstat(n->dst.get(), &st) != 0 || st.st_gid != maker_.egid || hasDefaultAcl(n->dst.get())) return;
  n->plainNewFiles = true;
  n->plainNewDirs = (st.st_mode & S_ISGID) == 0;
}

Result<void> TreeCopier::copyTop(int srcParentFd, const std::string& srcPath, const struct stat& st, int dstRootFd,
                                 const std::string& dstRootPath, const std::string& dstPath, std::string_view rel) {
  const std::string name = baseName(rel);
  const std::string parentRel = parentDir(rel);
  const Side src{srcParentFd, name.c_str(), srcPath};
  switch (const EntryKind kind = kindOf(st.st_mode)) {
    case EntryKind::skipped:
      return {};
    case EntryKind::link: {
      // Links do not create their parents.
      auto dstParent = openDirsNoFollow(dstRootFd, parentRel, dstPath, "symlink");
      if (!dstParent) return dstParent.error();
      return entries_.copy(kind, src, Side{dstParent->get(), name.c_str(), dstPath}, &st, DstDir{});
    }
    case EntryKind::regular:
    case EntryKind::fifo: {
      // The source first: one that cannot be copied leaves no parent made for it.
      auto in = entries_.readSource(kind, src, &st);
      if (!in) return in.error();
      if (in->gone) return {};
      auto dstParent = parents_.make(dstRootFd, dstRootPath, parentRel, 0777, srcPath);
      if (!dstParent) return dstParent.error();
      return entries_.writeCopy(std::move(*in), src, Side{dstParent->fd.get(), name.c_str(), dstPath},
                                DstDir{false, parents_.made(), true});
    }
    case EntryKind::directory:
      break;
  }
  if (isTarget(st)) return ownTargetError(srcPath);
  auto dstParent = parents_.make(dstRootFd, dstRootPath, parentRel, 0755, srcPath);
  if (!dstParent) return dstParent.error();
  bool created = false;
  auto dst = cleanPath(rel) == "." ? std::move(dstParent->fd)
                                   : makeCopiedDir(dstParent->fd.get(), name.c_str(), dstPath, st.st_mode & kModeBits,
                                                   created);
  if (!dst) return dst.error();
  EntryId top;
  if (!readEntryId(dst->get(), top)) return Error::system("lstat", dstPath, errno);
  if (!created && !dstParent->runsOwn && !parents_.madeHere(top)) {
    return Error::system("mkdir", dstPath, EEXIST);
  }
  parents_.adopt(top, dst->get());
  targetDev_[1] = top.dev;
  targetIno_[1] = top.ino;
  auto root = std::make_unique<DirNode>();
  root->st = st;
  root->srcPath = srcPath;
  root->dstPath = dstPath;
  root->dst = std::move(*dst);
  probeDstDir(root.get());
  openSourceDir(root.get(), srcParentFd, name.c_str());
  pool_.start();
  hand(root.release());
  pool_.helpUntilDone();
  return {};
}

Result<void> TreeCopier::copy(int srcRootFd, const std::string& srcRootPath, int dstRootFd,
                              const std::string& dstRootPath, std::string_view rel) {
  failed_.store(false);
  {
    std::lock_guard lk(errMu_);
    firstError_.reset();
    outOfMemory_ = false;
  }
  targetIno_[1] = 0;
  if (struct stat root {}; ::fstat(dstRootFd, &root) == 0) {
    targetDev_[0] = root.st_dev;
    targetIno_[0] = root.st_ino;
  }
  const std::string srcPath = joinPath({srcRootPath, rel});
  const std::string dstPath = joinPath({dstRootPath, rel});
  // The entry's kind is its own, as lstat(2) gives it: links on the way to it are followed.
  auto srcParent = openDirsFollowing(srcRootFd, parentDir(rel), srcPath);
  if (!srcParent) return srcParent.error();
  struct stat st {};
  if (::fstatat(srcParent->get(), baseName(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::system("lstat", srcPath, errno);
  }
  if (auto r = copyTop(srcParent->get(), srcPath, st, dstRootFd, dstRootPath, dstPath, rel); !r) return r;
  std::lock_guard lk(errMu_);
  if (firstError_) return *firstError_;
  // Built here, once every worker has let its memory go.
  if (outOfMemory_) return Error(std::string(kOutOfMemoryText));
  return {};
}

}  // namespace ovx

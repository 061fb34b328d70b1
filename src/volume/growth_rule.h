// How the work pool follows the storage: when a worker gives its CPU slot up to wait on
// a disk, so that another may start, and when it claims one again; and the disk-wait
// watch that a copying thread reports its files to. The rule is pure; the pool
// (work_pool.h) measures and moves the slots.
//
// A worker that sleeps over files (their data or inodes not yet in the page cache) gives
// its CPU slot up while it waits on the disk, and the pool starts another worker if work
// is waiting, up to the plan's threads: reads in flight follow what the data needs, and
// waiting costs no CPU, so even on one CPU a cold copy overlaps its reads. With a warm
// cache the pool stays at the CPUs: a worker asks the kernel whether it slept only after
// a slow file (isSlowFile), and gives its slot up only after kSleptToYield such files in
// a row (afterFile). The page cache cannot be asked directly: an overlay mount, a pod's
// image, refuses RWF_NOWAIT reads. A batch read ahead (work_pool.h, PieceContext) counts
// as one file.
#pragma once

#include <cstdint>

namespace ovx {

// Files in a row that a worker copies without sleeping before it counts as copying
// cached data again: on a cold disk, inodes share blocks and read-ahead brings some
// files in with others, so one file that did not wait says little.
inline constexpr int kCachedStreak = 8;
// Files in a row that a worker with a CPU slot must sleep over before it gives the slot
// up. One sleep alone is common with a warm cache too (a lock, a journal commit, the
// first look at an inode through a fresh overlay mount); giving the slot up for it
// starts a thread and then hands the slot back and forth, which a warm copy of small
// files pays for. A cold disk makes almost every file sleep.
inline constexpr int kSleptToYield = 2;
// A file counts as slow, and only then is the kernel asked whether its thread slept,
// when it took longer than this, from the end of the file before (or the start of its
// piece) to the end of its data, plus one nanosecond a byte (cached data is copied at
// well over 1 GB/s). It lies between what a small cached file and a small file read
// from a disk take on the machines measured (bench/README.md); on a faster disk and
// CPU both are shorter, and a cold file that is not slow here loses little by being
// copied in the CPU's turn. Timing costs no system call (the clock is read in user
// space); asking the kernel costs one.
inline constexpr std::uint64_t kSlowFileNs = 48'000;
// The disk-wait watch, as a copying thread sees it: what it reports as it copies a
// piece, so that its waits on a disk can be seen. The entry copier reports each file to
// it and calls nothing else; the walk reports a batch read ahead, which is judged whole.
class DiskWatch {
 public:
  // A batch's files are about to be opened ahead, their reads started together.
  virtual void batchOpened() = 0;
  // A file's data is copied: bytes of it; openedAhead when it was opened with its batch.
  virtual void fileCopied(std::uint64_t bytes, bool openedAhead) = 0;
  // The last file of a batch opened ahead is done.
  virtual void batchCopied() = 0;

 protected:
  ~DiskWatch() = default;
};

// What one worker knows of its own waits, for the decision after each file.
struct DiskWaits {
  bool hasSlot = false;      // it may copy now: it holds one of the CPU slots
  bool waitsOnDisk = false;  // it gave its slot up to wait on a disk, and copies without one
  int sleptInRow = 0;        // files in a row it slept over while holding a slot
  int awakeInRow = 0;        // files in a row copied without sleeping, while it waits on disk
};
enum class SlotMove { keep, giveUp, claim };

// Whether a file that took tookNs with bytes of data was slow enough to ask whether its
// thread slept (see kSlowFileNs).
bool isSlowFile(std::uint64_t tookNs, std::uint64_t bytes);

// The decision after a file, which the worker slept over or not: keep going as it is;
// give its slot up (it waits on a disk, so its CPU is free for another worker); or
// claim a slot again, waiting for one, since it copies cached data once more. Updates w,
// except hasSlot, which the pool changes as it moves the slot.
SlotMove afterFile(DiskWaits& w, bool slept);

}  // namespace ovx

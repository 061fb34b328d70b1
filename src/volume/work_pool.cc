#include "volume/work_pool.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

namespace ovx {
namespace {

// The times the calling thread gave the CPU up to wait (for a disk, or a lock).
long voluntarySwitches() {
  rusage ru{};
  return ::getrusage(RUSAGE_THREAD, &ru) == 0 ? ru.ru_nvcsw : 0;
}

// Whether the calling thread slept since it last asked (sleeps), which becomes now.
bool sleptSince(long& sleeps) {
  const long now = voluntarySwitches();
  const bool slept = now != sleeps;
  sleeps = now;
  return slept;
}

// Read in user space (vDSO) on the kernels and clocks this runs on: no system call.
std::uint64_t monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

void OpenDirPlace::giveBack() noexcept {
  if (pool_) std::exchange(pool_, nullptr)->dirClosed();
}

WorkPool::WorkPool(const CopyPlan& plan, Walk& walk) : plan_(plan), walk_(walk), freeSlots_(plan.cpuWorkers) {
  threads_.reserve(static_cast<size_t>(std::max(plan.workers(), 0)));
  // Each directory on the stack is open: past the plan's, only a tree's depth adds more.
  stack_.reserve(static_cast<size_t>(std::max(plan.maxOpenDirs, 0)) + 1);
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  workCv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkPool::startWorker() {
  if (refused_ || static_cast<int>(threads_.size()) >= plan_.workers()) return;
  // A worker that runs out of memory here (giving its slot up) must not end the run:
  // fewer threads than planned, and the others, or the caller, do the rest.
  Worker* w = nullptr;
  try {
    w = &workers_.emplace_back(*this);
  } catch (const std::bad_alloc&) {
    refused_ = true;
    return;
  }
  ++idle_;  // until it takes its first piece: started, it is not yet another to start
  try {
    threads_.emplace_back([this, w] { workerLoop(w); });
  } catch (const std::exception&) {  // std::system_error, or std::bad_alloc for its state
    --idle_;
    workers_.pop_back();
    refused_ = true;
  }
}

void WorkPool::start() {
  std::lock_guard lk(mu_);
  if (started_) return;
  started_ = true;
  for (int i = 0; i < plan_.cpuWorkers; ++i) startWorker();
}

// Work waits, no worker is idle to take it, and a slot is free (its holder waits on a
// disk): one more worker, up to the plan's.
void WorkPool::startIfStarved() {
  if (!stack_.empty() && idle_ == 0 && freeSlots_ > 0) startWorker();
}

void WorkPool::freeSlot(Worker* w) {
  w->waits.hasSlot = false;
  ++freeSlots_;
  slotCv_.notify_one();
  if (!stack_.empty()) workCv_.notify_one();
}

// One stuck worker is woken, not all: a change lets one more directory open, and a herd
// of twenty on the pool's lock would only queue there. The caller is always woken, so
// the copy goes on even if that one is not the one woken.
void WorkPool::changed() {
  ++changes_;
  if (stuck_ > 0) workCv_.notify_one();
  if (callerWaits_ > 0) doneCv_.notify_all();
}

bool WorkPool::add(Listing listing) {
  {
    std::lock_guard lk(mu_);
    try {
      stack_.push_back(listing);
    } catch (const std::bad_alloc&) {
      return false;
    }
    startIfStarved();
    changed();
  }
  workCv_.notify_one();
  return true;
}

void WorkPool::dirClosed() {
  std::lock_guard lk(mu_);
  --openDirs_;
  changed();
}

// The top directory's next piece, or the first below it that may be taken: a
// subdirectory only while fewer than the plan's are open, or when no thread copies
// (then nothing else would ever close one).
bool WorkPool::take(Piece& piece) {
  const bool mayOpenDir = openDirs_ < plan_.maxOpenDirs || running_ == 0;
  for (size_t i = stack_.size(); i-- > 0;) {
    Listing& listing = stack_[i];
    if (!walk_.cut(listing, piece, mayOpenDir)) continue;
    if (piece.subdir) ++openDirs_;
    if (listing.off == listing.end) stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(i));
    ++running_;
    return true;
  }
  return false;
}

void WorkPool::helpUntilDone() {
  std::unique_lock lk(mu_);
  while (!done()) {
    Piece piece{};
    if (take(piece)) {
      doPiece(lk, piece, nullptr);
      continue;
    }
    const std::uint64_t seen = changes_;
    ++callerWaits_;
    doneCv_.wait(lk, [&] { return changes_ != seen || done(); });
    --callerWaits_;
  }
}

// Does a piece taken, with mu_ released, and with what its thread is granted. A worker's
// files are timed, and its sleeps counted, from here: waiting for the piece (or for mu_)
// was not waiting on a disk.
void WorkPool::doPiece(std::unique_lock<std::mutex>& lk, const Piece& piece, Worker* self) {
  const bool watched = self && plan_.watchesDisk();
  const bool readAhead = watched && plan_.readAhead > 0 && !piece.subdir && self->waits.waitsOnDisk;
  lk.unlock();
  {
    PieceContext ctx;
    if (piece.subdir) ctx.place = OpenDirPlace(this);  // counted in take()
    if (watched) {
      ctx.watch = self;
      self->since = monotonicNs();
      self->sleepsAsked = false;  // it may have slept for the piece: the count is asked afresh
      if (readAhead) ctx.readAhead = plan_.readAhead;
    }
    walk_.copyPiece(piece, ctx);
  }  // an unused place is given back here, before mu_ is taken again
  lk.lock();
  if (--running_ == 0) changed();  // a thread waiting to open a directory now may
}

void WorkPool::workerLoop(Worker* self) {
  std::unique_lock lk(mu_);
  for (;;) {  // idle_ counts this worker from its start and again after each piece
    workCv_.wait(lk, [&] {
      return stopping_ || (!stack_.empty() && (self->waits.hasSlot || self->waits.waitsOnDisk || freeSlots_ > 0));
    });
    if (stack_.empty()) break;
    Piece piece{};
    if (!take(piece)) {
      // Every directory waiting begins with a subdirectory, and none may be opened yet.
      if (self->waits.hasSlot) freeSlot(self);
      const std::uint64_t seen = changes_;
      ++stuck_;
      workCv_.wait(lk, [&] { return stopping_ || changes_ != seen; });
      --stuck_;
      continue;
    }
    --idle_;
    if (!self->waits.hasSlot && !self->waits.waitsOnDisk) {
      --freeSlots_;
      self->waits.hasSlot = true;
    }
    startIfStarved();  // this worker was the last idle one, and more work waits
    doPiece(lk, piece, self);
    // Idle with a slot would keep it from another; a worker back from the disk goes first.
    if (self->waits.hasSlot && (stack_.empty() || slotWaiters_ > 0)) freeSlot(self);
    ++idle_;
  }
  if (self->waits.hasSlot) freeSlot(self);
}

void WorkPool::Worker::batchOpened() { sleeps = voluntarySwitches(); }

// A batch read ahead is judged whole (see PieceContext): one file, slept over if the
// thread slept at all in it, its opens included. Back at a slot after kCachedStreak
// batches in a row without a sleep: a warm cache found again is left in a few hundred
// files.
void WorkPool::Worker::batchCopied() {
  const bool slept = sleptSince(sleeps);
  sleepsAsked = true;
  since = monotonicNs();
  pool.move(this, afterFile(waits, slept));
}

void WorkPool::Worker::fileCopied(std::uint64_t bytes, bool openedAhead) {
  const std::uint64_t now = monotonicNs();
  if (openedAhead) {  // judged with its batch
    since = now;
    return;
  }
  const bool slow = isSlowFile(now - since, bytes);
  since = now;
  bool slept = false;
  if (slow) {
    slept = sleptSince(sleeps);
    // The first slow file since the worker last waited in the pool only starts the
    // count: the sleeps before it include that wait. Asking at every piece instead
    // would cost a call every eight files of a warm copy.
    if (!sleepsAsked) {
      sleepsAsked = true;
      return;
    }
  }
  pool.move(this, afterFile(waits, slept));
}

// Gives the worker's slot up or claims one, waiting for it, as afterFile decided.
void WorkPool::move(Worker* self, SlotMove m) {
  switch (m) {
    case SlotMove::keep:
      return;
    case SlotMove::giveUp: {
      std::lock_guard lk(mu_);
      freeSlot(self);
      startIfStarved();
      return;
    }
    case SlotMove::claim:
      break;
  }
  std::unique_lock lk(mu_);
  ++slotWaiters_;
  slotCv_.wait(lk, [&] { return freeSlots_ > 0; });
  --slotWaiters_;
  --freeSlots_;
  self->waits.hasSlot = true;
  lk.unlock();
  // Waiting for the slot was not waiting on a disk.
  self->sleepsAsked = false;
  self->since = monotonicNs();
}

}  // namespace ovx

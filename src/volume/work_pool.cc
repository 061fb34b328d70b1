#include "volume/work_pool.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

namespace ovx {
namespace {

// The worker the calling thread is, if it is one of a pool's.
thread_local void* tCurrentWorker = nullptr;

// The times the calling thread gave the CPU up to wait (for a disk, or a lock).
long voluntarySwitches() {
  rusage ru{};
  return ::getrusage(RUSAGE_THREAD, &ru) == 0 ? ru.ru_nvcsw : 0;
}

// Read in user space (vDSO) on the kernels and clocks this runs on: no system call.
std::uint64_t monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

WorkPool::WorkPool(const CopyPlan& plan, std::function<void(Job)> run)
    : plan_(plan), run_(std::move(run)), freeSlots_(plan.cpuWorkers) {
  threads_.reserve(static_cast<size_t>(std::max(plan.workers(), 0)));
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
  // fewer threads than planned, and the others, or the walker, do the rest.
  Worker* w = nullptr;
  try {
    w = &workers_.emplace_back();
  } catch (const std::bad_alloc&) {
    refused_ = true;
    return;
  }
  ++idle_;  // until it takes its first job: started, it is not yet another to start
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
  threaded_ = !threads_.empty();
}

bool WorkPool::threaded() const { return threaded_; }

// Work waits, no worker is idle to take it, and a slot is free (its holder waits on a
// disk): one more worker, up to the plan's.
void WorkPool::startIfStarved() {
  if (!queue_.empty() && idle_ == 0 && freeSlots_ > 0) startWorker();
}

void WorkPool::freeSlot(Worker* w) {
  w->watch.hasSlot = false;
  ++freeSlots_;
  slotCv_.notify_one();
  if (!queue_.empty()) workCv_.notify_one();
}

// Takes the front job and runs it with mu_ released. A worker's files are timed, and
// its sleeps counted, from here: waiting for the job (or for mu_) was not waiting on a
// disk.
void WorkPool::runOne(std::unique_lock<std::mutex>& lk, Worker* self) {
  Job j = queue_.front();
  queue_.pop_front();
  lk.unlock();
  if (self && plan_.probesCache()) {
    self->since = monotonicNs();
    self->counted = false;  // it may have slept for the job: the count is asked afresh
  }
  run_(j);
  lk.lock();
}

void WorkPool::workerLoop(Worker* self) {
  tCurrentWorker = self;
  std::unique_lock lk(mu_);
  for (;;) {  // idle_ counts this worker from its start and again after each job
    workCv_.wait(lk, [&] {
      return stopping_ || (!queue_.empty() && (self->watch.hasSlot || self->watch.waitsOnDisk || freeSlots_ > 0));
    });
    --idle_;
    if (queue_.empty()) break;
    if (!self->watch.hasSlot && !self->watch.waitsOnDisk) {
      --freeSlots_;
      self->watch.hasSlot = true;
    }
    runOne(lk, self);
    // Idle with a slot would keep it from another; a worker back from the disk goes first.
    if (self->watch.hasSlot && (queue_.empty() || slotWaiters_ > 0)) freeSlot(self);
    ++idle_;
  }
  if (self->watch.hasSlot) freeSlot(self);
}

void WorkPool::fileCopied(std::uint64_t bytes) {
  // Told only where some workers copy without a slot (the copier passes the pool as its
  // waiter only when plan_.probesCache()), and by workers alone: not by the walker.
  auto* self = static_cast<Worker*>(tCurrentWorker);
  if (!self) return;
  const std::uint64_t now = monotonicNs();
  const bool slow = isSlowFile(now - self->since, bytes);
  self->since = now;
  bool slept = false;
  if (slow) {
    const long sleeps = voluntarySwitches();
    slept = sleeps != self->sleeps;
    self->sleeps = sleeps;
    // The first slow file since the worker last waited in the pool only starts the
    // count: the sleeps before it include that wait. Asking at every job instead cost
    // a call (2.5 us here) every eight files of a warm copy.
    if (!self->counted) {
      self->counted = true;
      return;
    }
  }
  switch (afterFile(self->watch, slept, plan_)) {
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
  self->watch.hasSlot = true;
  lk.unlock();
  // Waiting for the slot was not waiting on a disk.
  self->counted = false;
  self->since = monotonicNs();
}

void WorkPool::submit(Job j) {
  if (!threaded_) {
    run_(j);
    return;
  }
  std::unique_lock lk(mu_);
  while (queue_.size() >= plan_.queueCapacity) runOne(lk);
  try {
    queue_.push_back(j);
  } catch (const std::bad_alloc&) {
    lk.unlock();
    run_(j);  // no room to queue it: run here, so that no run is ever lost
    return;
  }
  startIfStarved();
  lk.unlock();
  workCv_.notify_one();
}

}  // namespace ovx

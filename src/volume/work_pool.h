// The copier's work pool: worker threads beside the walking thread, fed runs of
// entries through a short queue that the walker helps to empty, and the CPU slots that
// keep the workers copying cached data to the CPUs while the others wait on a disk.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "volume/copy_plan.h"
#include "volume/entry_copy.h"

namespace ovx {

struct DirNode;

// A run of consecutive non-directory entries of one directory, copied one after another.
struct Job {
  DirNode* dir;
  size_t off, end;  // of the first entry's type byte in dir->names, and past the last entry
};

// Threads: up to plan.workers() (fewer if the system refuses threads; none at all is
// fine), all joined by the destructor; none is detached. start() starts
// plan.cpuWorkers of them; another starts only when a worker gives its slot up to wait
// on a disk and work is waiting with no worker idle. The caller's thread runs jobs
// too, whenever the queue is full or it waits.
class WorkPool final : public DataWaiter {
 public:
  WorkPool(const CopyPlan& plan, std::function<void(Job)> run);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void start();
  bool threaded() const;
  // Queues j, or runs it here when there are no workers, the queue is full or there is
  // no memory to queue it: the walker never races ahead of the copying, and no run is lost.
  void submit(Job j);
  // Runs queued jobs here until done() holds. done() is read with mu_ held, so it may
  // read state that changes only through update().
  template <typename Done>
  void helpUntil(Done&& done) {
    std::unique_lock lk(mu_);
    while (!done()) {
      if (!queue_.empty()) {
        runOne(lk);
      } else {
        doneCv_.wait(lk);
      }
    }
  }
  // Changes state that helpUntil() waits on, then wakes the waiter. Allocates nothing,
  // so a worker out of memory can still say that its directory is done.
  template <typename Change>
  void update(Change&& change) {
    {
      std::lock_guard lk(mu_);
      change();
    }
    doneCv_.notify_all();
  }
  // Said by the thread that has just copied a file's data: a worker times the file, asks
  // the kernel whether it slept over a slow one, and gives its slot up or claims one as
  // afterFile decides (growth_rule.h). Nothing for the caller's thread.
  void fileCopied(std::uint64_t bytes) override;

 private:
  struct Worker {
    WaitWatch watch;
    long sleeps = 0;         // the thread's voluntary context switches when it last asked
    bool counted = false;    // sleeps was asked since the worker last waited in the pool
    std::uint64_t since = 0;  // when its current file began (monotonic, ns)
  };
  void workerLoop(Worker* self);
  void runOne(std::unique_lock<std::mutex>& lk, Worker* self = nullptr);
  void startWorker();  // with mu_ held
  void startIfStarved();  // with mu_ held
  void freeSlot(Worker* w);  // with mu_ held

  const CopyPlan plan_;
  const std::function<void(Job)> run_;
  std::mutex mu_;  // guards everything below, and whatever update() changes
  std::condition_variable workCv_;  // idle workers: a job, a free slot, or the end
  std::condition_variable slotCv_;  // a worker back from the disk: a free slot
  std::condition_variable doneCv_;  // the waiter in helpUntil: something changed
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  std::deque<Worker> workers_;  // one for each thread; a deque keeps their addresses
  int freeSlots_ = 0;
  int idle_ = 0;  // workers not copying: waiting for work, or started and not yet at it
  int slotWaiters_ = 0;  // workers back from the disk, waiting for a slot
  bool started_ = false;
  bool threaded_ = false;  // a worker was started; read by the caller's thread alone
  bool refused_ = false;  // the system refused a thread: no more are tried
  bool stopping_ = false;
};

}  // namespace ovx

// The copier's work pool: worker threads beside the walking thread, fed runs of
// entries through a short queue that the walker helps to empty.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ovx {

struct DirNode;

// A run of consecutive non-directory entries of one directory, copied one after another.
struct Job {
  DirNode* dir;
  size_t off, end;  // of the first entry's type byte in dir->names, and past the last entry
};

// Threads: `workers` (possibly fewer, if the system refuses threads; none at all is
// fine) started by start(), all joined by the destructor; none is detached. The
// caller's thread runs jobs too, whenever the queue is full or it waits.
class WorkPool {
 public:
  WorkPool(int workers, std::function<void(Job)> run);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void start();
  bool threaded() const { return !threads_.empty(); }
  // Queues j, or runs it here when there are no workers or the queue is full: the
  // walker never races ahead of the copying.
  void submit(Job j);
  // Runs queued jobs here until done() holds. done() is read with mu_ held, so it may
  // read state that changes only through update().
  void helpUntil(const std::function<bool()>& done);
  // Changes state that helpUntil() waits on, then wakes the waiter.
  void update(const std::function<void()>& change);

 private:
  void workerLoop();
  void runOne(std::unique_lock<std::mutex>& lk);

  const int wanted_;
  const size_t queueCap_;
  const std::function<void(Job)> run_;
  std::vector<std::thread> threads_;
  bool started_ = false;
  std::mutex mu_;                   // guards queue_, stopping_, and whatever update() changes
  std::condition_variable workCv_;  // workers: a job or the end
  std::condition_variable doneCv_;  // the waiter in helpUntil: something changed
  std::deque<Job> queue_;
  bool stopping_ = false;
};

}  // namespace ovx

#include "volume/work_pool.h"

#include <system_error>
#include <utility>

namespace ovx {

WorkPool::WorkPool(int workers, std::function<void(Job)> run)
    : wanted_(workers), queueCap_(2 * static_cast<size_t>(workers) + 2), run_(std::move(run)) {}

WorkPool::~WorkPool() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  workCv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkPool::start() {
  if (started_) return;
  started_ = true;
  for (int i = 0; i < wanted_; ++i) {
    try {
      threads_.emplace_back([this] { workerLoop(); });
    } catch (const std::system_error&) {
      break;  // fewer threads than wanted: the walker does the rest itself
    }
  }
}

// Takes the front job and runs it with mu_ released.
void WorkPool::runOne(std::unique_lock<std::mutex>& lk) {
  Job j = queue_.front();
  queue_.pop_front();
  lk.unlock();
  run_(j);
  lk.lock();
}

void WorkPool::workerLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    workCv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    runOne(lk);
  }
}

void WorkPool::submit(Job j) {
  if (threads_.empty()) {
    run_(j);
    return;
  }
  std::unique_lock lk(mu_);
  while (queue_.size() >= queueCap_) runOne(lk);
  queue_.push_back(j);
  lk.unlock();
  workCv_.notify_one();
}

void WorkPool::helpUntil(const std::function<bool()>& done) {
  std::unique_lock lk(mu_);
  while (!done()) {
    if (!queue_.empty()) {
      runOne(lk);
    } else {
      doneCv_.wait(lk);
    }
  }
}

void WorkPool::update(const std::function<void()>& change) {
  {
    std::lock_guard lk(mu_);
    change();
  }
  doneCv_.notify_all();
}

}  // namespace ovx

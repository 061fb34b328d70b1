// The copier's work pool: threads that all take their work from one stack of listed
// directories, the calling thread among them, and the CPU slots that keep the workers
// copying cached data to the CPUs while the others wait on a disk.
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

// Entries of one listed directory: dir->names from off up to end. On the stack, the
// ones not yet started; taken, one piece of them (see Cutter).
struct Job {
  DirNode* dir;
  size_t off, end;  // of the first entry's type byte in dir->names, and past the last entry
  bool subdir;      // taken: the one subdirectory at off (it will hold a directory open)
};

// Cuts the next piece off a directory's waiting entries, with the pool's lock held: a
// run of entries that are not directories, or one subdirectory. False, with nothing
// cut, when the next entry is a subdirectory and none may be opened.
using Cutter = std::function<bool(Job& waiting, Job& piece, bool mayOpenDir)>;

// Threads: up to plan.workers() (fewer if the system refuses threads; none at all is
// fine), all joined by the destructor; none is detached. start() starts
// plan.cpuWorkers of them; another starts only when a worker gives its slot up to wait
// on a disk and work is waiting with no worker idle. The caller's thread takes work
// too, in helpUntil.
//
// Work is taken from the top of the stack: the directory listed last, so the copy goes
// depth first and keeps few directories open. Below the top only when the top's next
// entry is a subdirectory and plan.maxOpenDirs are open; if nothing else can go on (no
// thread is copying), a directory is opened anyway, so that a deep tree always ends.
class WorkPool final : public DataWaiter {
 public:
  WorkPool(const CopyPlan& plan, std::function<void(Job)> run, Cutter cut);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void start();
  // Puts a listed directory's entries (a reference to it held) on the stack. False,
  // with nothing changed, if there is no memory to: the caller lets the reference go.
  [[nodiscard]] bool add(Job waiting);
  // A directory that a subdirectory piece held open is done (or was never opened).
  void dirClosed();
  // Takes and runs work here until done() holds. done() is read with mu_ held, so it
  // may read state that changes only through update().
  template <typename Done>
  void helpUntil(Done&& done) {
    std::unique_lock lk(mu_);
    while (!done()) {
      Job piece{};
      if (take(piece)) {
        runPiece(lk, piece, nullptr);
        continue;
      }
      const std::uint64_t seen = changes_;
      ++callerWaits_;
      doneCv_.wait(lk, [&] { return changes_ != seen || done(); });
      --callerWaits_;
    }
  }
  // Changes state that helpUntil() waits on, then wakes the waiter. Allocates nothing,
  // so a worker out of memory can still say that its directory is done.
  template <typename Change>
  void update(Change&& change) {
    {
      std::lock_guard lk(mu_);
      change();
      ++changes_;
    }
    doneCv_.notify_all();
  }
  // Said by the thread that has just copied a file's data: a worker times the file, asks
  // the kernel whether it slept over a slow one, and gives its slot up or claims one as
  // afterFile decides (growth_rule.h). Nothing for the caller's thread.
  void fileCopied(std::uint64_t bytes, bool readAhead) override;
  // Reading ahead (see copy_plan.h): whether the calling thread does, a worker that
  // gave its slot up to wait on a disk and has not claimed one since (a warm copy asks
  // for nothing more than it copies); and the run it reads ahead, told before its
  // opens and after its files, judged whole.
  bool readsFromDisk() const;
  void readAheadBegins();
  void readAheadEnds();

 private:
  struct Worker {
    WaitWatch watch;
    long sleeps = 0;         // the thread's voluntary context switches when it last asked
    bool counted = false;    // sleeps was asked since the worker last waited in the pool
    std::uint64_t since = 0;  // when its current file began (monotonic, ns)
  };
  void workerLoop(Worker* self);
  bool take(Job& piece);  // with mu_ held
  void runPiece(std::unique_lock<std::mutex>& lk, const Job& piece, Worker* self);
  void changed();  // with mu_ held: wakes every thread waiting for the stack to change
  void startWorker();  // with mu_ held
  void startIfStarved();  // with mu_ held
  void freeSlot(Worker* w);  // with mu_ held
  void move(Worker* self, SlotMove m);  // without it

  const CopyPlan plan_;
  const std::function<void(Job)> run_;
  const Cutter cut_;
  std::mutex mu_;  // guards everything below, and whatever update() changes
  std::condition_variable workCv_;  // idle workers: work, a free slot, a change, or the end
  std::condition_variable slotCv_;  // a worker back from the disk: a free slot
  std::condition_variable doneCv_;  // the caller in helpUntil: something changed
  std::vector<Job> stack_;
  std::vector<std::thread> threads_;
  std::deque<Worker> workers_;  // one for each thread; a deque keeps their addresses
  std::uint64_t changes_ = 0;  // counts what may let a waiting thread take work
  int openDirs_ = 0;  // directories opened by subdirectory pieces, not yet closed
  int running_ = 0;   // threads running a piece, the caller's included
  int freeSlots_ = 0;
  int idle_ = 0;  // workers not copying: waiting for work, or started and not yet at it
  int slotWaiters_ = 0;  // workers back from the disk, waiting for a slot
  int stuck_ = 0;        // workers waiting for a change: nothing on the stack may be taken
  int callerWaits_ = 0;  // the caller waits in helpUntil
  bool started_ = false;
  bool refused_ = false;  // the system refused a thread: no more are tried
  bool stopping_ = false;
};

}  // namespace ovx

// The copier's scheduler: which thread takes which piece of the tree and when, which
// worker holds a CPU slot and when the pool grows, whether a batch is read ahead, and how
// many directories are open. The walk (tree_copier.h) does each piece, called through
// the Walk interface declared here, and tells the scheduler only three things: here is
// a listing (add), start (start) and wait until done (helpUntilDone). What a piece's
// thread reports as it copies goes to the disk-wait watch the piece came with.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "volume/copy_plan.h"
#include "volume/growth_rule.h"

namespace ovx {

struct DirNode;
class WorkPool;

// A listed directory's entries not yet taken: dir->names from off (the first entry's
// type byte) up to end (past the last entry). What the stack holds.
struct Listing {
  DirNode* dir;
  size_t off, end;
};

// The unit of work, cut off a listing: one subdirectory (subdir, the entry at off), or a
// batch of entries that are not directories, copied one after another.
struct Piece {
  DirNode* dir;
  size_t off, end;
  bool subdir;
};

// One of the plan's places for an open directory, granted with a subdirectory piece. The
// walk hands it to the directory it opens; it is given back when its holder dies, so a
// piece that opened nothing gives it back as it ends. Move-only.
class OpenDirPlace {
 public:
  OpenDirPlace() = default;
  OpenDirPlace(OpenDirPlace&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)) {}
  OpenDirPlace& operator=(OpenDirPlace&& o) noexcept {
    if (this != &o) {
      giveBack();
      pool_ = std::exchange(o.pool_, nullptr);
    }
    return *this;
  }
  OpenDirPlace(const OpenDirPlace&) = delete;
  OpenDirPlace& operator=(const OpenDirPlace&) = delete;
  ~OpenDirPlace() { giveBack(); }

 private:
  friend class WorkPool;
  explicit OpenDirPlace(WorkPool* pool) : pool_(pool) {}
  void giveBack() noexcept;  // takes the scheduler's lock: never with it held

  WorkPool* pool_ = nullptr;
};

// What a piece comes with, from the worker that runs it.
//
// Reading ahead: a worker whose files wait on a disk (it gave its CPU slot up, see
// growth_rule.h) may open up to readAhead regular files of a batch at once and start
// their reads, so that it sleeps once for them all rather than once a file, and the
// disk sees their reads side by side. It still copies one file at a time, and holds
// those descriptors only while it copies the batch (their share of the descriptors:
// copy_plan.h). Such a batch is judged whole, as one file: its files' reads went out
// together, so one file's own time says nothing of its wait. A warm copy is granted
// nothing: it would ask for more than it copies.
struct PieceContext {
  DiskWatch* watch = nullptr;  // what its files' data is reported to; none where nobody watches
  std::size_t readAhead = 0;   // files of a batch it may open ahead; zero unless granted
  OpenDirPlace place;          // with a subdirectory: the place for the directory it opens
};

// The walk, as the scheduler calls it.
class Walk {
 public:
  // The next piece of the listing, in its order, cut with the scheduler's lock held: so
  // it must not block, allocate, or call the scheduler. False, with nothing cut, when
  // the next entry is a subdirectory and mayOpenDir is false. listing.off moves past the
  // piece; the walk keeps its own count of the pieces its directory has out.
  virtual bool cut(Listing& listing, Piece& piece, bool mayOpenDir) = 0;
  // Does a piece, with the lock released, on any copying thread; must not throw. A
  // batch read ahead is told to ctx.watch (batchOpened, batchCopied) before its
  // directory's own work is done.
  virtual void copyPiece(const Piece& piece, PieceContext& ctx) = 0;

 protected:
  ~Walk() = default;
};

// Threads: up to plan.workers() (fewer if the system refuses threads; none at all is
// fine), all joined by the destructor; none is detached. start() starts
// plan.cpuWorkers of them; another starts only when a worker gives its slot up to wait
// on a disk and work is waiting with no worker idle. The caller's thread takes work
// too, in helpUntilDone.
//
// Work is taken from the top of the stack: the directory listed last, so the copy goes
// depth first and keeps few directories open. Below the top only when the top's next
// entry is a subdirectory and plan.maxOpenDirs are open; if nothing else can go on (no
// thread is copying), a directory is opened anyway, so that a deep tree always ends.
class WorkPool {
 public:
  // walk is called from every copying thread, and must outlive the pool.
  WorkPool(const CopyPlan& plan, Walk& walk);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void start();
  // Puts a listed directory's entries on the stack. False, with nothing changed, if
  // there is no memory to: the caller is then done with the directory itself.
  [[nodiscard]] bool add(Listing listing);
  // Takes and does pieces on the calling thread until every listing added has been
  // done: the stack is empty and no piece is being done.
  void helpUntilDone();

 private:
  friend class OpenDirPlace;
  // One worker thread, and what it tells of its own waits on a disk: its files report to
  // it (it is the pieces' watch), and it moves its own slot as afterFile decides.
  struct Worker final : DiskWatch {
    explicit Worker(WorkPool& p) : pool(p) {}
    void batchOpened() override;
    void fileCopied(std::uint64_t bytes, bool openedAhead) override;
    void batchCopied() override;

    WorkPool& pool;
    DiskWaits waits;
    long sleeps = 0;           // the thread's voluntary context switches when it last asked
    bool sleepsAsked = false;  // sleeps was asked since the worker last waited in the pool
    std::uint64_t since = 0;   // when its current file began (monotonic, ns)
  };
  void workerLoop(Worker* self);
  bool take(Piece& piece);  // with mu_ held
  void doPiece(std::unique_lock<std::mutex>& lk, const Piece& piece, Worker* self);
  void dirClosed();
  void changed();  // with mu_ held: wakes the caller and one stuck worker
  bool done() const { return stack_.empty() && running_ == 0; }  // with mu_ held
  void startWorker();  // with mu_ held
  void startIfStarved();  // with mu_ held
  void freeSlot(Worker* w);  // with mu_ held
  void move(Worker* self, SlotMove m);  // without it

  const CopyPlan plan_;
  Walk& walk_;
  std::mutex mu_;  // guards everything below
  std::condition_variable workCv_;  // idle workers: work, a free slot, a change, or the end
  std::condition_variable slotCv_;  // a worker back from the disk: a free slot
  std::condition_variable doneCv_;  // the caller in helpUntilDone: something changed
  std::vector<Listing> stack_;
  std::vector<std::thread> threads_;
  std::deque<Worker> workers_;  // one for each thread; a deque keeps their addresses
  std::uint64_t changes_ = 0;  // counts what may let a waiting thread take work
  int openDirs_ = 0;  // places granted with subdirectory pieces, not yet given back
  int running_ = 0;   // threads doing a piece, the caller's included
  int freeSlots_ = 0;
  int idle_ = 0;  // workers not copying: waiting for work, or started and not yet at it
  int slotWaiters_ = 0;  // workers back from the disk, waiting for a slot
  int stuck_ = 0;        // workers waiting for a change: nothing on the stack may be taken
  int callerWaits_ = 0;  // the caller waits in helpUntilDone
  bool started_ = false;
  bool refused_ = false;  // the system refused a thread: no more are tried
  bool stopping_ = false;
};

}  // namespace ovx

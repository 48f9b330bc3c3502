// The group commit of finished work files: sync each file, publish each under a fresh ".in"
// name, sync each directory once, then report to each owner and ask the router for a scan.
//
// With the turn procedure installed (the running server) the commit runs on a committer thread
// of this module while the loop goes on: the files handed over by the time a loop turn ends join
// the committer's queue, and the committer takes everything queued as one batch whenever it is
// free, so that the cost of the syncs is shared by every message that finished while the last
// batch was on its way to the disk. A batch's files start their writeback together, then all are
// fsynced side by side (SyncEach) and each is renamed, then each directory is fsynced once; its outcome goes back to the loop
// thread (a posted message), where its log lines are written and its owners told. The committer
// touches nothing but the batch's own files and directories, and queue names (drawn under a lock).
// SmtpCommitFlush does the same synchronously (tests, and a client that closed after its ".").
#include "server/smtp/smtp_commit.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/format.h"
#include "platform/loop.h"
#include "platform/syncpool.h"
#include "server/core/log.h"
#include "server/core/state.h"
#include "server/smtp/smtp_settings.h"

namespace {

struct Item {
  QueueFile qf;
  SmtpCommitDoneProc done;  // loop thread only, as is owner
  void* owner;
  bool ok = false;
  bool writeFailed = false;  // the message's own bytes did not reach the file
  std::string name;   // the work file's name, then the published one
  std::string error;  // why the sync or the publication failed
};

struct Batch {
  std::vector<Item> items;
  std::vector<std::string> log;  // LOG_SMTP_PROGRESS lines of the commit
  bool dirFailed = false;
  std::vector<std::string> badDirs;
  bool reported = false;  // loop thread only
};

// The committer thread and the batches between it and the loop.
struct Committer {
  std::mutex m;
  std::condition_variable cv;    // the committer waits for work
  std::condition_variable idle;  // SmtpCommitFlush waits for the committer
  std::vector<Item> pending;     // handed to the committer, not yet in a batch
  bool busy = false;             // a batch is being committed
  std::shared_ptr<Batch> current;  // that batch
  std::deque<std::shared_ptr<Batch>> done;  // committed, not yet reported
  std::thread thread;
};

struct State {
  std::vector<Item> queue;    // handed over during this turn
  int finishedPublished = 0;  // files published by batches reported so far
};

State& St() {
  static State* s = new State();
  return *s;
}

Committer& C() {
  static Committer* c = new Committer();
  return *c;
}


// Any thread: the whole commit of a batch, touching only the batch.
void CommitBatch(Batch& b) {
  char err[256];
  // Each file's last bytes go first (what the writer thread still has of it, what is gathered
  // here): a full disk shows here, as a failed write of the message.
  for (Item& it : b.items)
    if (!QueueFileWaitWrites(it.qf) || QueueFileHandle(it.qf) < 0) {
      it.writeFailed = true;
      QueueFileAbort(it.qf);
    }
  if (b.items.size() > 1)
    for (Item& it : b.items)
      if (!it.writeFailed) QueueFileStartSync(it.qf);
  // The files are synced side by side, so that the file system can commit them together.
  SyncEach(b.items.size(), [&b](size_t i) {
    Item& it = b.items[i];
    if (it.writeFailed) return;
    char why[256] = "";
    it.ok = QueueFileSync(it.qf, why, sizeof why) != 0;
    if (!it.ok) it.error = why;
  });
  for (Item& it : b.items)
    if (!it.writeFailed && !it.ok) {
      FormatLineInto(b.log, "Unable to sync '%s': %s", it.name.c_str(), it.error.c_str());
      QueueFileAbort(it.qf);
    }
  std::set<std::string> dirs;
  for (Item& it : b.items) {
    if (!it.ok) continue;
    err[0] = 0;
    if (!QueueFilePublishHeld(it.qf, err, sizeof err)) {
      FormatLineInto(b.log, "Unable to publish '%s': %s", it.name.c_str(), err);
      QueueFileAbort(it.qf);
      it.ok = false;
      continue;
    }
    it.name = it.qf.path;
    dirs.insert(it.qf.dir);
  }
  for (const std::string& d : dirs)
    if (!QueueSyncDir(d.c_str())) b.badDirs.push_back(d);
  // A file whose directory is not known to be on disk is not acknowledged: it goes again (still
  // locked, so no router has it), and the client's retry is its only copy.
  for (Item& it : b.items) {
    if (!it.ok) continue;
    if (std::find(b.badDirs.begin(), b.badDirs.end(), it.qf.dir) != b.badDirs.end()) {
      FormatLineInto(b.log, "Withdrew '%s': its directory could not be written to disk.", it.name.c_str());
      QueueFileWithdraw(it.qf);
      it.ok = false;
    } else {
      QueueFileRelease(it.qf);
    }
  }
}

// Loop thread: the outcome for each owner. Returns the number of files published.
int Report(Batch& b) {
  if (b.reported) return 0;
  b.reported = true;
  State& s = St();
  for (const std::string& line : b.log) LogWrite(LOG_SMTP_PROGRESS, "%s", line.c_str());
  std::set<std::string> bad(b.badDirs.begin(), b.badDirs.end());
  for (const std::string& d : bad)
    // Its files were withdrawn and are not acknowledged: the clients send them again.
    LogWrite(LOG_ALWAYS, "Unable to sync the directory '%s'", d.c_str());
  int published = 0;
  for (Item& it : b.items) {
    if (it.ok && bad.count(it.qf.dir)) it.ok = false;
    if (it.ok) published++;
  }
  s.finishedPublished += published;
  if (published && SmtpCfg().immediateRouting) RequestIncomingScan();
  for (Item& it : b.items)
    if (it.done) it.done(it.owner, it.ok, it.name.c_str(), it.writeFailed);
  return published;
}

// Loop thread: reports every batch the committer has finished.
void ReportDone() {
  Committer& c = C();
  for (;;) {
    std::shared_ptr<Batch> b;
    {
      std::lock_guard<std::mutex> lock(c.m);
      if (c.done.empty()) return;
      b = c.done.front();
      c.done.pop_front();
    }
    Report(*b);
  }
}

std::shared_ptr<Batch> MakeBatch(std::vector<Item>& items) {
  auto b = std::make_shared<Batch>();
  b->items.swap(items);
  for (Item& it : b->items) it.name = it.qf.tempPath;
  return b;
}

void CommitterMain() {
  Committer& c = C();
  std::unique_lock<std::mutex> lock(c.m);
  for (;;) {
    c.cv.wait(lock, [&c] { return !c.pending.empty(); });
    std::shared_ptr<Batch> b = MakeBatch(c.pending);
    c.busy = true;
    c.current = b;
    lock.unlock();
    CommitBatch(*b);
    lock.lock();
    c.busy = false;
    c.current.reset();
    c.done.push_back(b);
    c.idle.notify_all();
    lock.unlock();
    LoopPostDone([] { ReportDone(); });
    lock.lock();
  }
}

// Turn procedure: what was handed over during the turn goes to the committer.
void Turn(void*) {
  State& s = St();
  if (s.queue.empty()) return;
  Committer& c = C();
  {
    std::lock_guard<std::mutex> lock(c.m);
    for (Item& it : s.queue) c.pending.push_back(std::move(it));
    if (!c.thread.joinable()) c.thread = std::thread(CommitterMain);
  }
  s.queue.clear();
  c.cv.notify_one();
}

void ForgetIn(std::vector<Item>& items, void* owner) {
  for (Item& it : items)
    if (it.owner == owner) {
      it.owner = nullptr;
      it.done = nullptr;
    }
}

}  // namespace

void SmtpCommitSubmit(QueueFile&& qf, SmtpCommitDoneProc done, void* owner) {
  Item it;
  it.qf = std::move(qf);
  it.done = done;
  it.owner = owner;
  St().queue.push_back(std::move(it));
}

void SmtpCommitForget(void* owner) {
  ForgetIn(St().queue, owner);
  Committer& c = C();
  // Items with the committer: `owner` and `done` are only ever used on the loop thread (the
  // committer works on the other members of the batch it holds), but the containers move under
  // the lock.
  std::lock_guard<std::mutex> lock(c.m);
  ForgetIn(c.pending, owner);
  if (c.current) ForgetIn(c.current->items, owner);
  for (auto& b : c.done) ForgetIn(b->items, owner);
}

size_t SmtpCommitQueued() { return St().queue.size(); }

int SmtpCommitFlush() {
  State& s = St();
  int before = s.finishedPublished;
  Committer& c = C();
  std::vector<Item> items;
  {
    // What the committer holds is finished first; what it has not started is taken back and
    // committed here, with what was handed over since.
    std::unique_lock<std::mutex> lock(c.m);
    c.idle.wait(lock, [&c] { return !c.busy; });
    items.swap(c.pending);
  }
  ReportDone();
  for (Item& it : s.queue) items.push_back(std::move(it));
  s.queue.clear();
  if (!items.empty()) {
    std::shared_ptr<Batch> b = MakeBatch(items);
    CommitBatch(*b);
    Report(*b);
  }
  return s.finishedPublished - before;
}

void SmtpCommitInstall() { LoopAddTurnProc(Turn, nullptr); }

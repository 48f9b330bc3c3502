// The group commit of finished work files: sync each file, publish each under a fresh ".in"
// name, sync each directory once, then report to each owner and ask the router for a scan.
//
// With the turn procedure installed (the running server) a commit is a pipeline that keeps the
// loop free while the disk works: the files handed over by the time a loop turn ends form a
// batch whose fsyncs run on the committer thread; back on the loop thread the batch's files are
// renamed (queue names are drawn on the loop thread only), then the committer fsyncs their
// directories, and only after that are the owners told. While one batch is being synced the next
// one gathers, so the cost of a sync is shared by every message that finished meanwhile. The
// committer thread touches nothing but the batch's own files and directories.
// SmtpCommitFlush does the same synchronously (tests, and a client that closed after its ".").
#include "server/smtp/smtp_commit.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/loop.h"
#include "server/core/log.h"
#include "server/core/spine.h"
#include "server/smtp/smtp_settings.h"

namespace {

struct Item {
  QueueFile qf;
  SmtpCommitDoneProc done;
  void* owner;
  bool ok = false;
  std::string name;   // the work file's name, then the published one
  std::string error;  // why the sync or the publication failed
};

struct Batch {
  std::vector<Item> items;
  std::vector<std::string> dirs;  // the directories of the published files
  std::vector<bool> dirOk;
};

// One piece of work for the committer thread; `finish` runs once on the loop thread after it.
struct Job {
  std::function<void()> work;
  std::function<void()> finish;
  std::mutex m;
  std::condition_variable cv;
  bool worked = false;    // guarded by m
  bool finished = false;  // loop thread only
};

class Committer {
 public:
  ~Committer() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void Post(const std::shared_ptr<Job>& job) {
    {
      std::lock_guard<std::mutex> lock(m_);
      jobs_.push_back(job);
      if (!thread_.joinable()) thread_ = std::thread([this] { Main(); });
    }
    cv_.notify_one();
  }

 private:
  void Main() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, nothing left
        job = jobs_.front();
        jobs_.pop_front();
      }
      job->work();
      {
        std::lock_guard<std::mutex> lock(job->m);
        job->worked = true;
      }
      job->cv.notify_all();
      LoopPostDone([job] {
        if (job->finished) return;  // a synchronous flush finished it already
        job->finished = true;
        job->finish();
      });
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

struct State {
  std::vector<Item> queue;                     // handed over, not yet in a batch
  std::shared_ptr<Job> syncing;                // the batch whose files are being synced
  std::deque<std::shared_ptr<Job>> dirSyncs;   // batches whose directories are being synced
  std::vector<std::shared_ptr<Batch>> inFlight;
  int finishedPublished = 0;                   // files published by batches finished so far
};

State& St() {
  static State* s = new State();
  return *s;
}

Committer& Thread() {
  static Committer c;
  return c;
}

void SyncFiles(Batch& b) {
  char err[256];
  for (Item& it : b.items) {
    err[0] = 0;
    it.ok = QueueFileSync(it.qf, err, sizeof err) != 0;
    if (!it.ok) it.error = err;
  }
}

// Loop thread: renames every synced file and collects the directories to sync.
void PublishFiles(Batch& b) {
  char err[256];
  std::set<std::string> dirs;
  for (Item& it : b.items) {
    if (!it.ok) {
      LogWrite(LOG_SMTP_PROGRESS, "Unable to sync '%s': %s", it.name.c_str(), it.error.c_str());
      QueueFileAbort(it.qf);
      continue;
    }
    err[0] = 0;
    if (!QueueFilePublish(it.qf, false, err, sizeof err)) {
      LogWrite(LOG_SMTP_PROGRESS, "Unable to publish '%s': %s", it.name.c_str(), err);
      QueueFileAbort(it.qf);
      it.ok = false;
      continue;
    }
    it.name = it.qf.path;
    dirs.insert(it.qf.dir);
  }
  b.dirs.assign(dirs.begin(), dirs.end());
  b.dirOk.assign(b.dirs.size(), false);
}

void SyncDirs(Batch& b) {
  for (size_t i = 0; i < b.dirs.size(); i++) b.dirOk[i] = QueueSyncDir(b.dirs[i].c_str()) != 0;
}

// Loop thread: the outcome for each owner. Returns the number of files published.
int Report(Batch& b) {
  std::set<std::string> bad;
  for (size_t i = 0; i < b.dirs.size(); i++)
    if (!b.dirOk[i]) {
      // The files are in the queue but not known to be durable: they are not acknowledged, so
      // the client sends them again (a duplicate is better than a loss).
      LogWrite(LOG_ALWAYS, "Unable to sync the directory '%s'", b.dirs[i].c_str());
      bad.insert(b.dirs[i]);
    }
  int published = 0;
  for (Item& it : b.items) {
    if (it.ok && bad.count(it.qf.dir)) it.ok = false;
    if (it.ok) published++;
  }
  St().finishedPublished += published;
  if (published && SmtpCfg().immediateRouting) RequestIncomingScan();
  for (Item& it : b.items)
    if (it.done) it.done(it.owner, it.ok, it.name.c_str());
  return published;
}

std::shared_ptr<Batch> TakeQueue() {
  auto b = std::make_shared<Batch>();
  b->items.swap(St().queue);
  for (Item& it : b->items) it.name = it.qf.tempPath;
  return b;
}

void StartBatch();

void FinishBatch(const std::shared_ptr<Batch>& b) {
  State& s = St();
  for (size_t i = 0; i < s.inFlight.size(); i++)
    if (s.inFlight[i] == b) {
      s.inFlight.erase(s.inFlight.begin() + static_cast<long>(i));
      break;
    }
  Report(*b);
}

void FilesSynced(const std::shared_ptr<Batch>& b) {
  State& s = St();
  s.syncing.reset();
  PublishFiles(*b);
  auto job = std::make_shared<Job>();
  Job* self = job.get();  // not the shared pointer: the job must not own itself
  job->work = [b] { SyncDirs(*b); };
  job->finish = [b, self] {
    State& st = St();
    for (size_t i = 0; i < st.dirSyncs.size(); i++)
      if (st.dirSyncs[i].get() == self) {
        st.dirSyncs.erase(st.dirSyncs.begin() + static_cast<long>(i));
        break;
      }
    FinishBatch(b);
  };
  s.dirSyncs.push_back(job);
  Thread().Post(job);
  // The next batch's files go to the disk right behind this batch's directories.
  if (!s.queue.empty()) StartBatch();
}

void StartBatch() {
  State& s = St();
  if (s.syncing || s.queue.empty()) return;
  std::shared_ptr<Batch> b = TakeQueue();
  s.inFlight.push_back(b);
  auto job = std::make_shared<Job>();
  job->work = [b] { SyncFiles(*b); };
  job->finish = [b] { FilesSynced(b); };
  s.syncing = job;
  Thread().Post(job);
}

// Loop thread: waits until the committer has done `job`'s work, then finishes it here.
void Await(const std::shared_ptr<Job>& job) {
  {
    std::unique_lock<std::mutex> lock(job->m);
    job->cv.wait(lock, [&job] { return job->worked; });
  }
  if (job->finished) return;
  job->finished = true;
  job->finish();
}

// Owners told of a commit may finish their next message at once (pipelined clients): the
// batch of this turn goes to the committer as the turn ends.
void Turn(void*) { StartBatch(); }

}  // namespace

void SmtpCommitSubmit(QueueFile&& qf, SmtpCommitDoneProc done, void* owner) {
  Item it;
  it.qf = std::move(qf);
  it.done = done;
  it.owner = owner;
  St().queue.push_back(std::move(it));
}

void SmtpCommitForget(void* owner) {
  State& s = St();
  for (Item& it : s.queue)
    if (it.owner == owner) {
      it.owner = nullptr;
      it.done = nullptr;
    }
  for (auto& b : s.inFlight)
    for (Item& it : b->items)
      if (it.owner == owner) {
        it.owner = nullptr;
        it.done = nullptr;
      }
}

size_t SmtpCommitQueued() { return St().queue.size(); }

int SmtpCommitFlush() {
  State& s = St();
  int before = s.finishedPublished;
  // Batches already on their way are finished first, in order; what was handed over since is
  // then committed here, without the committer thread.
  for (int rounds = 0; rounds < 1000; rounds++) {
    if (s.syncing) {
      Await(s.syncing);
    } else if (!s.dirSyncs.empty()) {
      Await(s.dirSyncs.front());
    } else if (!s.queue.empty()) {
      std::shared_ptr<Batch> b = TakeQueue();
      s.inFlight.push_back(b);
      SyncFiles(*b);
      PublishFiles(*b);
      SyncDirs(*b);
      FinishBatch(b);
    } else {
      break;
    }
  }
  return s.finishedPublished - before;
}

void SmtpCommitInstall() { LoopAddTurnProc(Turn, nullptr); }

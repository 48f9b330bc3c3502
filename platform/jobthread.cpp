// The job thread: a queue under a mutex, one thread that runs each job's work, and a posted
// message per job that runs its finish on the loop's thread. A ticket records whether the work is
// done (guarded by its mutex, for JobThreadAwait) and whether the finish has run (loop thread).
#include "platform/jobthread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/loop.h"

struct JobTicket {
  std::function<void()> work;
  std::function<void()> finish;
  std::mutex m;
  std::condition_variable cv;
  bool worked = false;    // guarded by m
  bool finished = false;  // loop thread only
};

struct JobThread {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::shared_ptr<JobTicket>> jobs;
  bool stop = false;
  std::thread thread;
};

namespace {

void RunFinish(const std::shared_ptr<JobTicket>& job) {
  if (job->finished) return;
  job->finished = true;
  std::function<void()> finish = std::move(job->finish);
  job->finish = nullptr;
  if (finish) finish();
}

void Main(JobThread* t) {
  for (;;) {
    std::shared_ptr<JobTicket> job;
    {
      std::unique_lock<std::mutex> lock(t->m);
      t->cv.wait(lock, [t] { return t->stop || !t->jobs.empty(); });
      if (t->jobs.empty()) return;  // stopping, nothing left
      job = t->jobs.front();
      t->jobs.pop_front();
    }
    if (job->work) job->work();
    job->work = nullptr;
    {
      std::lock_guard<std::mutex> lock(job->m);
      job->worked = true;
    }
    job->cv.notify_all();
    LoopPostDone([job] { RunFinish(job); });
  }
}

}  // namespace

JobThread* JobThreadCreate() { return new JobThread(); }

void JobThreadDestroy(JobThread* t) {
  if (!t) return;
  {
    std::lock_guard<std::mutex> lock(t->m);
    t->stop = true;
  }
  t->cv.notify_all();
  if (t->thread.joinable()) t->thread.join();
  delete t;
}

std::shared_ptr<JobTicket> JobThreadPost(JobThread* t, std::function<void()> work,
                                         std::function<void()> finish) {
  auto job = std::make_shared<JobTicket>();
  job->work = std::move(work);
  job->finish = std::move(finish);
  {
    std::lock_guard<std::mutex> lock(t->m);
    t->jobs.push_back(job);
    if (!t->thread.joinable()) t->thread = std::thread(Main, t);
  }
  t->cv.notify_one();
  return job;
}

void JobThreadAwait(const std::shared_ptr<JobTicket>& ticket) {
  if (!ticket) return;
  {
    std::unique_lock<std::mutex> lock(ticket->m);
    ticket->cv.wait(lock, [&ticket] { return ticket->worked; });
  }
  RunFinish(ticket);
}

bool JobFinished(const std::shared_ptr<JobTicket>& ticket) { return !ticket || ticket->finished; }

// The pool behind SyncEach: threads started on first use, each taking the next index of the
// oldest unfinished batch; the caller takes indexes too, so a batch never waits for a free
// helper. The threads are never joined: they wait on the condition variable when there is no
// work and end with the process.
#include "platform/syncpool.h"

#include <csignal>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

struct Batch {
  const std::function<void(size_t)>* fn = nullptr;
  size_t n = 0;
  size_t next = 0;  // the next index to hand out
  size_t done = 0;  // calls returned
  std::condition_variable finished;
};

struct Pool {
  std::mutex m;
  std::condition_variable work;
  std::deque<Batch*> batches;  // with indexes still to hand out
  size_t threads = 0;
};

Pool& P() {
  static Pool* p = new Pool();
  return *p;
}

// With the lock held: the next index of the oldest batch, or false when there is none.
bool Take(Pool& p, Batch** b, size_t* index) {
  while (!p.batches.empty()) {
    Batch* front = p.batches.front();
    if (front->next < front->n) {
      *b = front;
      *index = front->next++;
      if (front->next == front->n) p.batches.pop_front();
      return true;
    }
    p.batches.pop_front();
  }
  return false;
}

void RunOne(std::unique_lock<std::mutex>& lock, Batch* b, size_t index) {
  lock.unlock();
  (*b->fn)(index);
  lock.lock();
  if (++b->done == b->n) b->finished.notify_all();
}

void Helper() {
  // Signals are the loop's (its signalfd): a helper never takes one.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  Pool& p = P();
  std::unique_lock<std::mutex> lock(p.m);
  for (;;) {
    Batch* b = nullptr;
    size_t index = 0;
    if (Take(p, &b, &index)) RunOne(lock, b, index);
    else p.work.wait(lock);
  }
}

}  // namespace

void SyncEach(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  if (n == 1) {
    fn(0);
    return;
  }
  Pool& p = P();
  Batch b;
  b.fn = &fn;
  b.n = n;
  std::unique_lock<std::mutex> lock(p.m);
  while (p.threads < SYNC_POOL_THREADS && p.threads < n - 1) {
    std::thread(Helper).detach();
    p.threads++;
  }
  p.batches.push_back(&b);
  // As many helpers as there are indexes besides the caller's first.
  for (size_t i = 1; i < n && i <= p.threads; i++) p.work.notify_one();
  // The caller works on its own batch too.
  while (b.next < b.n) {
    size_t index = b.next++;
    if (b.next == b.n) {
      for (auto it = p.batches.begin(); it != p.batches.end(); ++it)
        if (*it == &b) {
          p.batches.erase(it);
          break;
        }
    }
    RunOne(lock, &b, index);
  }
  b.finished.wait(lock, [&b] { return b.done == b.n; });
}

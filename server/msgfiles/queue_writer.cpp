// The writer thread of the queue files: one FIFO of (file, bytes) jobs under a mutex, one thread
// that writes them, and per file a count of the bytes still queued and the first error. Files
// are written in the order their jobs came, so each file's bytes land in order.
#include "server/msgfiles/queue_writer.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/files.h"
#include "server/msgfiles/queuefile.h"

struct QueueWriterState {
  std::mutex m;
  std::condition_variable cv;
  size_t queued = 0;  // bytes not yet written
  int error = 0;      // errno of the first failed write
};

namespace {

// A file with more than this queued makes its filler wait (until half of it is written).
constexpr size_t kMaxQueued = 4u << 20;

struct Job {
  std::shared_ptr<QueueWriterState> state;
  int fd;
  std::string bytes;
};

struct Writer {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Job> jobs;
  bool stop = false;
  bool running = false;
  std::thread thread;
};

Writer& W() {
  static Writer w;
  return w;
}

void Main() {
  Writer& w = W();
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(w.m);
      w.cv.wait(lock, [&w] { return w.stop || !w.jobs.empty(); });
      if (w.jobs.empty()) return;  // stopping, nothing left
      job = std::move(w.jobs.front());
      w.jobs.pop_front();
    }
    bool failed;
    {
      std::lock_guard<std::mutex> lock(job.state->m);
      failed = job.state->error != 0;
    }
    int error = 0;
    if (!failed && !FileWrite(job.fd, job.bytes.data(), job.bytes.size(), false))
      error = errno ? errno : EIO;
    {
      std::lock_guard<std::mutex> lock(job.state->m);
      job.state->queued -= job.bytes.size();
      if (error && !job.state->error) job.state->error = error;
    }
    job.state->cv.notify_all();
  }
}

}  // namespace

bool QueueWriterRunning() {
  Writer& w = W();
  std::lock_guard<std::mutex> lock(w.m);
  return w.running;
}

bool QueueWriterPut(std::shared_ptr<QueueWriterState>& state, int fd, std::string&& bytes) {
  Writer& w = W();
  if (!state) state = std::make_shared<QueueWriterState>();
  {
    std::unique_lock<std::mutex> lock(state->m);
    if (state->queued > kMaxQueued)
      state->cv.wait(lock, [&state] { return state->queued <= kMaxQueued / 2; });
    state->queued += bytes.size();
  }
  {
    std::lock_guard<std::mutex> lock(w.m);
    if (!w.running) {
      std::lock_guard<std::mutex> slock(state->m);
      state->queued -= bytes.size();
      return false;
    }
    w.jobs.push_back(Job{state, fd, std::move(bytes)});
  }
  w.cv.notify_one();
  return true;
}

bool QueueWriterDrain(const std::shared_ptr<QueueWriterState>& state) {
  if (!state) return true;
  std::unique_lock<std::mutex> lock(state->m);
  state->cv.wait(lock, [&state] { return state->queued == 0; });
  if (state->error) {
    errno = state->error;
    return false;
  }
  return true;
}

void QueueWriterStart() {
  Writer& w = W();
  std::lock_guard<std::mutex> lock(w.m);
  if (w.running) return;
  w.stop = false;
  w.running = true;
  w.thread = std::thread(Main);
}

void QueueWriterStop() {
  Writer& w = W();
  {
    std::lock_guard<std::mutex> lock(w.m);
    if (!w.running) return;
    w.running = false;
    w.stop = true;
  }
  w.cv.notify_all();
  if (w.thread.joinable()) w.thread.join();  // what is queued is written first
}

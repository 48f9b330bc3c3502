// The event loop: one epoll set holding the registered descriptors, timer 1 (a timerfd), the
// posted-message queue (a mutex-protected queue woken through an eventfd, the only part another
// thread may touch), a signalfd for SIGTERM, SIGINT, SIGHUP and SIGUSR1, and one lazily started worker
// thread whose finished jobs come back through the posted-message queue. Handlers run on the
// loop's thread, one at a time; a registration removed or replaced during a batch is never called
// for an event gathered before its removal.
#include "platform/loop.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// epoll data: the registration's generation in the high half, the descriptor in the low half.
// Generation 0 marks the loop's own descriptors.
constexpr uint32_t kInternalGen = 0;

struct Registration {
  uint32_t mask;
  LoopFdProc proc;
  void* ctx;
  uint32_t gen;
};

struct Posted {
  enum Kind { MESSAGE, QUIT, DONE, WAKE } kind;
  uint32_t msg;
  uintptr_t wparam;
  intptr_t lparam;
  std::function<void()> done;
};

struct Job {
  std::function<void()> work;
  std::function<void()> done;
};

struct Loop {
  int epfd = -1;
  int eventFd = -1;
  int signalFd = -1;
  int timerFd = -1;
  bool timerArmed = false;
  LoopTimerProc timerProc = nullptr;
  void* timerCtx = nullptr;
  std::unordered_map<int, Registration> regs;
  uint32_t nextGen = 1;
  LoopMsgProc msgProc = nullptr;
  std::vector<std::pair<LoopTurnProc, void*>> turnProcs;
  bool inDispatch = false;
  std::atomic<uint64_t> turns{0};  // turns finished (read from any thread), never reset
  std::atomic<bool> live{false};   // between LoopInit and LoopShutdown
  bool wakePosted = false;  // a wake-up waits in the eventfd (LoopWakeSoon)
  bool quit = false;
  int quitCode = 0;
};

Loop g_loop;

// Shared with other threads.
std::mutex g_postMutex;
std::deque<Posted> g_posted;
int g_postFd = -1;  // the eventfd as seen by posters; guarded by g_postMutex

std::mutex g_workMutex;
std::condition_variable g_workCv;
std::deque<Job> g_jobs;
bool g_workStop = false;
std::thread g_worker;

uint64_t DataOf(int fd, uint32_t gen) {
  return (static_cast<uint64_t>(gen) << 32) | static_cast<uint32_t>(fd);
}

uint32_t EpollMask(uint32_t mask) {
  uint32_t ev = 0;
  if (mask & LOOP_READ) ev |= EPOLLIN;
  if (mask & LOOP_WRITE) ev |= EPOLLOUT;
  return ev;
}

uint32_t LoopMask(uint32_t ev) {
  uint32_t m = 0;
  if (ev & (EPOLLIN | EPOLLPRI)) m |= LOOP_READ;
  if (ev & EPOLLOUT) m |= LOOP_WRITE;
  if (ev & EPOLLERR) m |= LOOP_ERROR;
  if (ev & (EPOLLHUP | EPOLLRDHUP)) m |= LOOP_HUP;
  return m;
}

bool AddInternal(int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = DataOf(fd, kInternalGen);
  return epoll_ctl(g_loop.epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Enqueue(Posted&& p) {
  std::lock_guard<std::mutex> lock(g_postMutex);
  g_posted.push_back(std::move(p));
  if (g_postFd >= 0) {
    uint64_t one = 1;
    ssize_t n = write(g_postFd, &one, sizeof one);
    (void)n;  // a full counter still wakes the loop
  }
}

void DrainFd(int fd) {
  uint64_t v;
  while (read(fd, &v, sizeof v) > 0) {
  }
}

void DeliverPosted() {
  DrainFd(g_loop.eventFd);
  std::deque<Posted> batch;
  {
    std::lock_guard<std::mutex> lock(g_postMutex);
    batch.swap(g_posted);
  }
  for (Posted& p : batch) {
    switch (p.kind) {
      case Posted::MESSAGE:
        if (g_loop.msgProc) g_loop.msgProc(p.msg, p.wparam, p.lparam);
        break;
      case Posted::QUIT:
        g_loop.quit = true;
        g_loop.quitCode = static_cast<int>(p.lparam);
        break;
      case Posted::DONE:
        if (p.done) p.done();
        break;
      case Posted::WAKE:
        g_loop.wakePosted = false;
        break;
    }
  }
}

void HandleSignals() {
  signalfd_siginfo si;
  for (;;) {
    ssize_t n = read(g_loop.signalFd, &si, sizeof si);
    if (n != static_cast<ssize_t>(sizeof si)) break;
    if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT)
      Enqueue(Posted{Posted::MESSAGE, LOOP_MSG_CLOSE, 1, 0, {}});
    else if (si.ssi_signo == SIGHUP)
      Enqueue(Posted{Posted::MESSAGE, LOOP_MSG_REOPEN_LOG, 0, 0, {}});
    else if (si.ssi_signo == SIGUSR1)
      Enqueue(Posted{Posted::MESSAGE, LOOP_MSG_QUEUE_WAKE, 0, 0, {}});
  }
}

void HandleTimer() {
  DrainFd(g_loop.timerFd);
  // Expirations that piled up while the loop was busy count as one tick, as timer messages did.
  if (g_loop.timerArmed && g_loop.timerProc) g_loop.timerProc(g_loop.timerCtx);
}

void WorkerMain() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(g_workMutex);
      g_workCv.wait(lock, [] { return g_workStop || !g_jobs.empty(); });
      if (g_workStop) return;
      job = std::move(g_jobs.front());
      g_jobs.pop_front();
    }
    if (job.work) job.work();
    Enqueue(Posted{Posted::DONE, 0, 0, 0, std::move(job.done)});
  }
}

void StopWorker() {
  {
    std::lock_guard<std::mutex> lock(g_workMutex);
    g_workStop = true;
    g_jobs.clear();
  }
  g_workCv.notify_all();
  if (g_worker.joinable()) g_worker.join();
  std::lock_guard<std::mutex> lock(g_workMutex);
  g_workStop = false;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

int LoopInit() {
  if (g_loop.epfd >= 0) return 1;
  // Broken connections show up as EPIPE from send, not as a signal.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return 0;

  g_loop.epfd = epoll_create1(EPOLL_CLOEXEC);
  g_loop.eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  g_loop.signalFd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (g_loop.epfd < 0 || g_loop.eventFd < 0 || g_loop.signalFd < 0 || !AddInternal(g_loop.eventFd) ||
      !AddInternal(g_loop.signalFd)) {
    LoopShutdown();
    return 0;
  }
  g_loop.quit = false;
  g_loop.quitCode = 0;
  g_loop.live.store(true, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(g_postMutex);
  g_postFd = g_loop.eventFd;
  if (!g_posted.empty()) {
    uint64_t one = 1;
    ssize_t n = write(g_postFd, &one, sizeof one);
    (void)n;
  }
  return 1;
}

void LoopShutdown() {
  // What was looked at in the last turn is looked at again by the next loop.
  g_loop.live.store(false, std::memory_order_relaxed);
  g_loop.turns.fetch_add(1, std::memory_order_relaxed);
  StopWorker();
  {
    std::lock_guard<std::mutex> lock(g_postMutex);
    g_postFd = -1;
    g_posted.clear();
  }
  CloseFd(g_loop.timerFd);
  CloseFd(g_loop.signalFd);
  CloseFd(g_loop.eventFd);
  CloseFd(g_loop.epfd);
  g_loop.timerArmed = false;
  g_loop.timerProc = nullptr;
  g_loop.timerCtx = nullptr;
  g_loop.regs.clear();
  g_loop.msgProc = nullptr;
  g_loop.turnProcs.clear();
  g_loop.inDispatch = false;
  g_loop.wakePosted = false;
  g_loop.quit = false;
  g_loop.quitCode = 0;
  // The signals stay blocked: a SIGTERM arriving now is left pending rather than killing us.
}

int LoopAddFd(int fd, uint32_t mask, LoopFdProc proc, void* ctx) {
  if (g_loop.epfd < 0 || fd < 0 || proc == nullptr) return 0;
  uint32_t gen = g_loop.nextGen++;
  if (g_loop.nextGen == kInternalGen) g_loop.nextGen = 1;
  epoll_event ev{};
  ev.events = EpollMask(mask);
  ev.data.u64 = DataOf(fd, gen);
  auto it = g_loop.regs.find(fd);
  int op = it == g_loop.regs.end() ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (epoll_ctl(g_loop.epfd, op, fd, &ev) != 0) {
    // A descriptor closed and reused without LoopDelFd: start it afresh.
    if (op == EPOLL_CTL_MOD && errno == ENOENT) {
      if (epoll_ctl(g_loop.epfd, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    } else if (op == EPOLL_CTL_ADD && errno == EEXIST) {
      if (epoll_ctl(g_loop.epfd, EPOLL_CTL_MOD, fd, &ev) != 0) return 0;
    } else {
      return 0;
    }
  }
  g_loop.regs[fd] = Registration{mask, proc, ctx, gen};
  return 1;
}

int LoopModFd(int fd, uint32_t mask) {
  auto it = g_loop.regs.find(fd);
  if (it == g_loop.regs.end()) return 0;
  epoll_event ev{};
  ev.events = EpollMask(mask);
  ev.data.u64 = DataOf(fd, it->second.gen);
  if (epoll_ctl(g_loop.epfd, EPOLL_CTL_MOD, fd, &ev) != 0) return 0;
  it->second.mask = mask;
  return 1;
}

void LoopDelFd(int fd) {
  auto it = g_loop.regs.find(fd);
  if (it == g_loop.regs.end()) return;
  epoll_ctl(g_loop.epfd, EPOLL_CTL_DEL, fd, nullptr);  // may already be gone if fd was closed
  g_loop.regs.erase(it);
}

int LoopSetTimer(uint32_t periodMs, LoopTimerProc proc, void* ctx) {
  if (g_loop.epfd < 0 || periodMs == 0 || proc == nullptr) return 0;
  if (g_loop.timerFd < 0) {
    g_loop.timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (g_loop.timerFd < 0) return 0;
    if (!AddInternal(g_loop.timerFd)) {
      CloseFd(g_loop.timerFd);
      return 0;
    }
  }
  itimerspec its{};
  its.it_interval.tv_sec = periodMs / 1000;
  its.it_interval.tv_nsec = static_cast<long>(periodMs % 1000) * 1000000L;
  its.it_value = its.it_interval;
  if (timerfd_settime(g_loop.timerFd, 0, &its, nullptr) != 0) return 0;
  g_loop.timerProc = proc;
  g_loop.timerCtx = ctx;
  g_loop.timerArmed = true;
  return 1;
}

void LoopKillTimer() {
  if (g_loop.timerFd >= 0) {
    itimerspec its{};
    timerfd_settime(g_loop.timerFd, 0, &its, nullptr);
    DrainFd(g_loop.timerFd);
  }
  g_loop.timerArmed = false;
  g_loop.timerProc = nullptr;
  g_loop.timerCtx = nullptr;
}

void LoopSetMessageProc(LoopMsgProc proc) { g_loop.msgProc = proc; }

void LoopPost(uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  Enqueue(Posted{Posted::MESSAGE, msg, wparam, lparam, {}});
}

void LoopPostQuit(int code) { Enqueue(Posted{Posted::QUIT, 0, 0, code, {}}); }

void LoopAddTurnProc(LoopTurnProc proc, void* ctx) {
  if (!proc) return;
  for (const auto& tp : g_loop.turnProcs)
    if (tp.first == proc && tp.second == ctx) return;
  g_loop.turnProcs.emplace_back(proc, ctx);
}

void LoopWakeSoon() {
  if (g_loop.wakePosted) return;
  g_loop.wakePosted = true;
  Enqueue(Posted{Posted::WAKE, 0, 0, 0, {}});
}

void LoopPostDone(std::function<void()> done) {
  Enqueue(Posted{Posted::DONE, 0, 0, 0, std::move(done)});
}

int LoopRunOnce(int timeoutMs) {
  if (g_loop.epfd < 0 || g_loop.inDispatch) return 0;  // handlers never nest
  epoll_event events[64];
  int n = epoll_wait(g_loop.epfd, events, 64, timeoutMs);
  if (n < 0) {
    if (errno == EINTR) return 0;
    return 0;
  }
  g_loop.inDispatch = true;
  int handled = 0;
  for (int i = 0; i < n; i++) {
    int fd = static_cast<int>(static_cast<uint32_t>(events[i].data.u64));
    uint32_t gen = static_cast<uint32_t>(events[i].data.u64 >> 32);
    if (gen == kInternalGen) {
      if (fd == g_loop.eventFd) DeliverPosted();
      else if (fd == g_loop.signalFd) HandleSignals();
      else if (fd == g_loop.timerFd) HandleTimer();
      else continue;
      handled++;
      continue;
    }
    auto it = g_loop.regs.find(fd);
    if (it == g_loop.regs.end() || it->second.gen != gen) continue;  // removed earlier this batch
    Registration reg = it->second;
    reg.proc(fd, LoopMask(events[i].events), reg.ctx);
    handled++;
  }
  for (size_t i = 0; i < g_loop.turnProcs.size(); i++) {
    auto tp = g_loop.turnProcs[i];
    tp.first(tp.second);
  }
  g_loop.inDispatch = false;
  g_loop.turns.fetch_add(1, std::memory_order_relaxed);
  return handled;
}

uint64_t LoopTurnCount() {
  if (!g_loop.live.load(std::memory_order_relaxed)) return 0;
  return g_loop.turns.load(std::memory_order_relaxed);
}

int LoopRun() {
  if (g_loop.epfd < 0 || g_loop.inDispatch) return -1;  // not started, or called from a handler
  while (!g_loop.quit) LoopRunOnce(-1);
  g_loop.quit = false;
  return g_loop.quitCode;
}

void LoopRunOnWorker(std::function<void()> work, std::function<void()> done) {
  std::lock_guard<std::mutex> lock(g_workMutex);
  if (!g_worker.joinable()) g_worker = std::thread(WorkerMain);
  g_jobs.push_back(Job{std::move(work), std::move(done)});
  g_workCv.notify_one();
}

// Tests of the event loop: messages posted from another thread arrive in order, LoopRun ends
// with the quit code, a worker job's completion runs on the loop's thread, timer 1 fires,
// SIGTERM and SIGHUP become posted messages, and a handler that removes another descriptor
// during a batch keeps the removed one from being called; LoopWakeSoon makes the next wait return
// at once (without it the loop sleeps until an event), LoopPostDone hands work from any thread to
// the loop's thread, and a turn procedure added twice runs once a turn.
#include <csignal>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/loop.h"
#include "platform/tick.h"
#include "test_util.h"

namespace {

struct Seen {
  uint32_t msg;
  uintptr_t wparam;
  intptr_t lparam;
};
std::vector<Seen> g_seen;

void Record(uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  g_seen.push_back({msg, wparam, lparam});
}

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    ASSERT_TRUE(LoopInit());
    LoopSetMessageProc(Record);
  }
  void TearDown() override { LoopShutdown(); }
  // Runs the loop until `done` holds, for at most two seconds.
  template <typename Pred>
  bool RunUntil(Pred done) {
    uint32_t start = GetTickCount();
    while (!done()) {
      if (GetTickCount() - start > 2000) return false;
      LoopRunOnce(50);
    }
    return true;
  }
};

TEST_F(LoopTest, PostsFromAnotherThreadArriveInOrder) {
  const int kCount = 2000;
  std::thread poster([] {
    for (int i = 0; i < kCount; i++) LoopPost(LOOP_MSG_USER + 1, static_cast<uintptr_t>(i), -i);
    LoopPostQuit(7);
  });
  EXPECT_EQ(LoopRun(), 7);
  poster.join();
  ASSERT_EQ(g_seen.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; i++) {
    EXPECT_EQ(g_seen[i].msg, LOOP_MSG_USER + 1);
    ASSERT_EQ(g_seen[i].wparam, static_cast<uintptr_t>(i));
    EXPECT_EQ(g_seen[i].lparam, -i);
  }
}

TEST_F(LoopTest, WorkerDoneRunsOnTheLoopThread) {
  std::thread::id loopThread = std::this_thread::get_id();
  std::thread::id workThread, doneThread;
  int order = 0, workAt = 0, doneAt = 0;
  for (int job = 0; job < 3; job++) {
    LoopRunOnWorker([&] { workThread = std::this_thread::get_id(); workAt = ++order; },
                    [&] { doneThread = std::this_thread::get_id(); doneAt = ++order; });
  }
  ASSERT_TRUE(RunUntil([&] { return order == 6; }));
  EXPECT_NE(workThread, loopThread);
  EXPECT_EQ(doneThread, loopThread);
  EXPECT_LT(workAt, doneAt);
}

int g_ticks = 0;
void OnTick(void*) { g_ticks++; }

TEST_F(LoopTest, TimerFiresAndStops) {
  g_ticks = 0;
  ASSERT_TRUE(LoopSetTimer(10, OnTick, nullptr));
  ASSERT_TRUE(RunUntil([] { return g_ticks >= 3; }));
  LoopKillTimer();
  int at = g_ticks;
  for (int i = 0; i < 3; i++) LoopRunOnce(15);
  EXPECT_EQ(g_ticks, at);
}

TEST_F(LoopTest, SignalsBecomeMessages) {
  ASSERT_EQ(raise(SIGTERM), 0);
  ASSERT_TRUE(RunUntil([] { return !g_seen.empty(); }));
  EXPECT_EQ(g_seen[0].msg, LOOP_MSG_CLOSE);
  EXPECT_EQ(g_seen[0].wparam, 1u);
  g_seen.clear();
  ASSERT_EQ(raise(SIGINT), 0);
  ASSERT_EQ(raise(SIGHUP), 0);
  ASSERT_TRUE(RunUntil([] { return g_seen.size() >= 2; }));
  bool close = false, reopen = false;
  for (const Seen& s : g_seen) {
    close |= s.msg == LOOP_MSG_CLOSE && s.wparam == 1;
    reopen |= s.msg == LOOP_MSG_REOPEN_LOG;
  }
  EXPECT_TRUE(close);
  EXPECT_TRUE(reopen);
}

struct PipePair {
  int fds[2];
  int calls = 0;
  PipePair* other = nullptr;
};

void OnReadable(int fd, uint32_t events, void* ctx) {
  auto* self = static_cast<PipePair*>(ctx);
  EXPECT_EQ(fd, self->fds[0]);
  EXPECT_TRUE(events & LOOP_READ);
  self->calls++;
  // Drop the other pipe entirely, as a session ending another would.
  PipePair* o = self->other;
  if (o->fds[0] >= 0) {
    LoopDelFd(o->fds[0]);
    close(o->fds[0]);
    o->fds[0] = -1;
  }
}

int g_turns = 0;
void OnTurn(void*) { g_turns++; }

TEST_F(LoopTest, RemovedDescriptorIsNotCalledLaterInTheBatch) {
  PipePair a, b;
  ASSERT_EQ(pipe(a.fds), 0);
  ASSERT_EQ(pipe(b.fds), 0);
  a.other = &b;
  b.other = &a;
  ASSERT_TRUE(LoopAddFd(a.fds[0], LOOP_READ, OnReadable, &a));
  ASSERT_TRUE(LoopAddFd(b.fds[0], LOOP_READ, OnReadable, &b));
  g_turns = 0;
  LoopAddTurnProc(OnTurn, nullptr);
  ASSERT_EQ(write(a.fds[1], "x", 1), 1);
  ASSERT_EQ(write(b.fds[1], "x", 1), 1);
  usleep(1000);
  EXPECT_EQ(LoopRunOnce(100), 1);
  EXPECT_EQ(a.calls + b.calls, 1);
  EXPECT_EQ(g_turns, 1);
  for (PipePair* p : {&a, &b}) {
    if (p->fds[0] >= 0) {
      LoopDelFd(p->fds[0]);
      close(p->fds[0]);
    }
    close(p->fds[1]);
  }
}

void OnWritable(int, uint32_t events, void* ctx) { *static_cast<uint32_t*>(ctx) |= events; }

TEST_F(LoopTest, MasksAndHangups) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  uint32_t seen = 0;
  ASSERT_TRUE(LoopAddFd(fds[1], LOOP_WRITE, OnWritable, &seen));
  EXPECT_EQ(LoopRunOnce(100), 1);
  EXPECT_EQ(seen, static_cast<uint32_t>(LOOP_WRITE));
  ASSERT_TRUE(LoopModFd(fds[1], 0));
  seen = 0;
  EXPECT_EQ(LoopRunOnce(20), 0);
  close(fds[0]);  // the reader goes away: the writer sees an error
  EXPECT_EQ(LoopRunOnce(100), 1);
  EXPECT_TRUE(seen & LOOP_ERROR);
  LoopDelFd(fds[1]);
  close(fds[1]);
}

}  // namespace

namespace {
int g_wakeTurns = 0;
bool g_wakeAgain = false;
void CountTurn(void*) {
  g_wakeTurns++;
  if (g_wakeAgain) {
    g_wakeAgain = false;
    LoopWakeSoon();
  }
}
}  // namespace

TEST_F(LoopTest, WakeSoonEndsTheNextWaitAtOnce) {
  g_wakeTurns = 0;
  LoopAddTurnProc(CountTurn, nullptr);
  LoopAddTurnProc(CountTurn, nullptr);  // the same pair again: still one call a turn
  // Nothing is ready: a wait of 200 ms handles nothing and runs the turn procedure once.
  uint32_t start = GetTickCount();
  EXPECT_EQ(LoopRunOnce(200), 0);
  EXPECT_GE(GetTickCount() - start, 150u);
  EXPECT_EQ(g_wakeTurns, 1);
  // Asked for from a turn procedure, the next wait returns at once; asking twice posts one wake.
  g_wakeAgain = true;
  LoopRunOnce(0);
  EXPECT_EQ(g_wakeTurns, 2);
  LoopWakeSoon();
  start = GetTickCount();
  LoopRunOnce(2000);
  EXPECT_LT(GetTickCount() - start, 1000u);
  EXPECT_EQ(g_wakeTurns, 3);
  start = GetTickCount();
  EXPECT_EQ(LoopRunOnce(100), 0);  // the wake was used up
  EXPECT_GE(GetTickCount() - start, 50u);
  EXPECT_TRUE(g_seen.empty());     // a wake is no message
}

TEST_F(LoopTest, PostDoneRunsOnTheLoopThreadInOrderWithMessages) {
  std::thread::id loopThread = std::this_thread::get_id();
  std::vector<int> order;
  std::thread::id ranOn;
  std::thread other([&] {
    LoopPost(LOOP_MSG_USER + 2, 1, 0);
    LoopPostDone([&] {
      ranOn = std::this_thread::get_id();
      order.push_back(static_cast<int>(g_seen.size()));
    });
    LoopPost(LOOP_MSG_USER + 2, 2, 0);
  });
  other.join();
  ASSERT_TRUE(RunUntil([&] { return g_seen.size() == 2; }));
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0], 1);  // after the first message, before the second
  EXPECT_EQ(ranOn, loopThread);
}

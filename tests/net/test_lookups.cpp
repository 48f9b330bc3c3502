// Host look-ups side by side: a look-up that hangs (a resolver hook that only returns when the test
// lets it) holds up neither the loop's file work nor another look-up; look-ups run within their
// bound and wait their turn beyond it; a cancelled one gives its place up at once; and one that
// never answers completes with NET_TRY_AGAIN at its deadline.
#include <condition_variable>
#include <mutex>

#include "tests/net/net_fixture.h"

namespace nettest {
namespace {

// "hang.*" names block until released; any other name resolves to 127.0.0.9 at once.
struct Resolver {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  int inside = 0;  // hooks blocked now
};
Resolver g_resolver;

int Hook(const char* name, NetHostResult* result) {
  if (strncmp(name, "hang.", 5) == 0) {
    std::unique_lock<std::mutex> lock(g_resolver.m);
    g_resolver.inside++;
    g_resolver.cv.notify_all();
    g_resolver.cv.wait(lock, [] { return g_resolver.released; });
    g_resolver.inside--;
    g_resolver.cv.notify_all();
    return NET_HOST_NOT_FOUND;
  }
  strcpy(result->addresses[0], "127.0.0.9");
  result->count = 1;
  return 0;
}

struct Seen {
  int calls = 0;
  int error = -1;
  std::string address;
};

void OnLookup(uint32_t, int error, const NetHostResult* result, void* user) {
  auto* seen = static_cast<Seen*>(user);
  seen->calls++;
  seen->error = error;
  if (result && result->count > 0) seen->address = result->addresses[0];
}

class Lookups : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    std::lock_guard<std::mutex> lock(g_resolver.m);
    g_resolver.released = false;
    NetSetResolveHook(Hook);
  }
  void TearDown() override {
    // Nobody waits for the look-ups still open; let every blocked hook return.
    NetCancelLookups();
    std::unique_lock<std::mutex> lock(g_resolver.m);
    g_resolver.released = true;
    g_resolver.cv.notify_all();
    g_resolver.cv.wait(lock, [] { return g_resolver.inside == 0; });
    lock.unlock();
    NetSetResolveHook(nullptr);
    NetTest::TearDown();
  }
  uint32_t Start(const char* name, Seen* seen) {
    uint32_t handle = 0;
    int error = 0;
    EXPECT_TRUE(NetAsyncGetHostByName(name, OnLookup, seen, &handle, &error));
    return handle;
  }
  static bool BlockedInside(int n) {
    std::unique_lock<std::mutex> lock(g_resolver.m);
    return g_resolver.cv.wait_for(lock, std::chrono::seconds(10), [n] { return g_resolver.inside >= n; });
  }
};

TEST_F(Lookups, AHangingNameDelaysNeitherFileWorkNorAnotherLookup) {
  Seen hanging, quick;
  Start("hang.example.test", &hanging);
  ASSERT_TRUE(BlockedInside(1));
  // File work (a mailbox rewrite runs this way) and another session's look-up.
  bool fileWorkDone = false;
  LoopRunOnWorker([] {}, [&] { fileWorkDone = true; });
  Start("quick.example.test", &quick);
  EXPECT_TRUE(Pump([&] { return fileWorkDone && quick.calls == 1; }, 10000))
      << "file work done " << fileWorkDone << ", look-up done " << quick.calls;
  EXPECT_EQ(quick.error, 0);
  EXPECT_EQ(quick.address, "127.0.0.9");
  EXPECT_EQ(hanging.calls, 0);
}

TEST_F(Lookups, BoundedAndACancelledOneGivesItsPlaceUp) {
  const int bound = 8;
  Seen hanging[bound];
  uint32_t handles[bound];
  for (int i = 0; i < bound; i++) handles[i] = Start("hang.example.test", &hanging[i]);
  ASSERT_TRUE(BlockedInside(bound));
  EXPECT_EQ(NetRunningLookups(), bound);
  Seen waiting;
  Start("quick.example.test", &waiting);
  Pump([] { return false; }, 200);
  EXPECT_EQ(waiting.calls, 0) << "beyond the bound a look-up waits its turn";
  EXPECT_EQ(NetRunningLookups(), bound);
  // The client of one hanging look-up hangs up: the waiting one runs at once.
  EXPECT_TRUE(NetCancelLookup(handles[3]));
  EXPECT_TRUE(Pump([&] { return waiting.calls == 1; }, 10000));
  EXPECT_EQ(waiting.error, 0);
  for (const Seen& h : hanging) EXPECT_EQ(h.calls, 0);
}

TEST_F(Lookups, ANameThatNeverAnswersCompletesAtItsDeadline) {
  TickSetOverride(0xFFFF0000u);  // the deadline falls after the tick wrap
  Seen first, second;
  Start("hang.one.test", &first);
  TickAdvance(NET_LOOKUP_DEADLINE_MS / 2);
  Start("hang.two.test", &second);
  ASSERT_TRUE(BlockedInside(2));
  TickAdvance(NET_LOOKUP_DEADLINE_MS / 2 - 1);
  NetPollAll();
  EXPECT_EQ(first.calls, 0);
  TickAdvance(1);
  NetPollAll();
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(first.error, NET_TRY_AGAIN);
  EXPECT_EQ(second.calls, 0) << "each look-up has a deadline of its own";
  EXPECT_EQ(NetRunningLookups(), 1);
  TickAdvance(NET_LOOKUP_DEADLINE_MS / 2);
  NetPollAll();
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(second.error, NET_TRY_AGAIN);
  EXPECT_EQ(NetPendingLookups(), 0);
}

}  // namespace
}  // namespace nettest

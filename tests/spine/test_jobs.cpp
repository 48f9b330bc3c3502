// Timer 1's job table under a pinned tick count: periods and their clamps, the first-tick rule,
// scan-again flags, the router switch, the 2^32 wrap, the tick guard and the fixed job order;
// with timer 1 running, scans that are asked for run at the end of the loop turn.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/loop.h"
#include "platform/tick.h"
#include "server/core/config.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/core/state.h"
#include "server/finger/finger.h"
#include "server/lists/lists.h"
#include "server/mx/mx.h"
#include "server/net/net.h"
#include "server/outgoing/outgoing.h"
#include "server/router/router.h"
#include "server/spine/spine.h"
#include "server/users/users.h"
#include "tests/spine/fake_hooks.h"
#include "tests/core/test_util.h"

namespace {

class CoreJobTable : public ::testing::Test {
 protected:
  TempDir dir;

  // Prepares the clocks as the support-layer start does, at tick `start`.
  void Setup(uint32_t start, bool netAlwaysPresent, bool connectAtStart, bool router = true,
             int inSeconds = 60, int outSeconds = 60, int connectSeconds = 0) {
    ResetFakes();
    WriteFile(dir / "torvane.ini",
              Ini({router ? "UseTorvaneRouter=True" : "UseTorvaneRouter=False", "CheckTimestamp=never"}));
    SetConfigPath(dir / "torvane.ini");
    Srv().netAlwaysPresent = netAlwaysPresent;
    Srv().connectAtStart = connectAtStart;
    TickSetOverride(start);
    SetQueuePeriods(inSeconds, outSeconds, connectSeconds);
    TimerSetup(false);
    SetRunning(true);
  }
  // Runs the job table at tick t and returns the calls it made.
  std::vector<std::string> At(uint32_t t) {
    Fakes().calls.clear();
    TickSetOverride(t);
    RunJobTable();
    return Fakes().calls;
  }
  int OutScansAt(uint32_t t) {
    At(t);
    return Fakes().Count("OutScan");
  }
  void TearDown() override {
    TickClearOverride();
    SetRunning(false);
  }
};

TEST_F(CoreJobTable, QueuePeriodsClampToFiveAndThreeHundredSeconds) {
  struct Case {
    int in, out, connect;
    uint32_t inMs, outMs, connectMs;
  } cases[] = {
      {2, 1000, 0, 5000, 300000, 0},
      {5, 300, 600, 5000, 300000, 600000},
      {60, 61, -1, 60000, 61000, 600000},  // -1 keeps the connect period
      {-7, 0, 0, 5000, 5000, 0},
  };
  for (const Case& c : cases) {
    SetQueuePeriods(c.in, c.out, c.connect);
    EXPECT_EQ(IncomingPeriodMs(), c.inMs) << c.in;
    EXPECT_EQ(OutgoingPeriodMs(), c.outMs) << c.out;
    EXPECT_EQ(ConnectPeriodMs(), c.connectMs) << c.connect;
  }
}

TEST_F(CoreJobTable, ClampedPeriodsDriveTheScans) {
  // InQueueTime 2 acts as 5 seconds, OutQueueTime 1000 as 300 seconds.
  const uint32_t t0 = 1000000;
  Setup(t0, false, false, true, 2, 1000);
  At(t0);  // first tick: the incoming scan has never run
  EXPECT_EQ(Fakes().Count("ScanIncoming"), 1);
  At(t0 + 5000);
  EXPECT_EQ(Fakes().Count("ScanIncoming"), 0);
  At(t0 + 5001);
  EXPECT_EQ(Fakes().Count("ScanIncoming"), 1);
  EXPECT_EQ(OutScansAt(t0 + 300000), 0);
  EXPECT_EQ(OutScansAt(t0 + 300001), 1);
}

TEST_F(CoreJobTable, FirstOutgoingScanFollowsNetAlwaysPresentAndConnectAtStart) {
  struct Case {
    const char* name;
    bool always, atStart;
    int dialMinutes;
    uint32_t start;
    int scansAtFirstTick;
    bool connectNow;          // the first scan connects
    int scansOnePeriodLater;  // at start + 60001
  } cases[] = {
      {"always present", true, false, 0, 123456, 1, false, 1},
      {"always present, clock at 0", true, false, 0, 0, 1, false, 1},
      {"connect at start, dial-up", false, true, 10, 5000, 1, true, 1},
      {"neither", false, false, 10, 5000, 0, false, 1},
      {"neither, clock at 0", false, false, 10, 0, 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Setup(c.start, c.always, c.atStart, true, 60, 60, c.always ? 0 : c.dialMinutes * 60);
    At(c.start);
    EXPECT_EQ(Fakes().Count("OutScan"), c.scansAtFirstTick);
    EXPECT_EQ(Fakes().Called("OutScan(connect)"), c.connectNow);
    EXPECT_EQ(OutScansAt(c.start + 250), 0);
    EXPECT_EQ(OutScansAt(c.start + 60000), 0);
    EXPECT_EQ(OutScansAt(c.start + 60001), c.scansOnePeriodLater);
  }
}

TEST_F(CoreJobTable, DialUpConnectsOnlyAfterItsOwnPeriod) {
  const uint32_t t0 = 777;
  Setup(t0, false, false, true, 60, 60, 600);  // dial-up every 10 minutes
  At(t0 + 60001);
  EXPECT_TRUE(Fakes().Called("OutScan"));
  EXPECT_FALSE(Fakes().Called("OutScan(connect)"));
  At(t0 + 600001);
  EXPECT_TRUE(Fakes().Called("OutScan(connect)"));
  At(t0 + 660002);
  EXPECT_TRUE(Fakes().Called("OutScan"));
  EXPECT_FALSE(Fakes().Called("OutScan(connect)"));
}

TEST_F(CoreJobTable, ScanAgainRunsAtTheNextTick) {
  const uint32_t t0 = 10000;
  Setup(t0, true, false);
  Fakes().outScanAgain = 1;
  Fakes().incomingAgain = 1;
  At(t0);
  EXPECT_EQ(Fakes().Count("OutScan"), 1);
  EXPECT_EQ(Fakes().Count("ScanIncoming"), 1);
  At(t0 + 250);  // both asked for more
  EXPECT_EQ(Fakes().Count("OutScan"), 1);
  EXPECT_EQ(Fakes().Count("ScanIncoming"), 1);
  At(t0 + 500);  // neither did
  EXPECT_EQ(Fakes().Count("OutScan"), 0);
  EXPECT_EQ(Fakes().Count("ScanIncoming"), 0);

  RequestIncomingScan();  // a queue file was committed
  RequestOutgoingScan();
  At(t0 + 750);
  EXPECT_EQ(Fakes().Count("ScanIncoming"), 1);
  EXPECT_EQ(Fakes().Count("OutScan"), 1);
  At(t0 + 1000);
  EXPECT_EQ(Fakes().Count("ScanIncoming"), 0);
}

TEST_F(CoreJobTable, NoIncomingScanWithTheRouterOff) {
  const uint32_t t0 = 50;
  Setup(t0, true, false, false);
  EXPECT_FALSE(RouterSwitchedOn());
  RequestIncomingScan();
  for (uint32_t t = t0; t < t0 + 400000; t += 20000) At(t);
  At(t0 + 400000);
  RequestIncomingScan();
  At(t0 + 400250);
  EXPECT_EQ(Fakes().Count("ScanIncoming"), 0);
}

TEST_F(CoreJobTable, WrapOfTheTickCountNeitherStallsNorFiresEarly) {
  const uint32_t t0 = 0xFFFFFFFFu - 10000u;  // 10 s before the wrap
  Setup(t0, false, false);                   // outgoing clock starts at t0
  At(t0);                                    // the never-run jobs run once here
  EXPECT_EQ(OutScansAt(t0 + 59999u), 0);     // past the wrap, 60 s not yet up
  EXPECT_EQ(OutScansAt(t0 + 60000u), 0);
  EXPECT_EQ(OutScansAt(t0 + 60001u), 1);
  EXPECT_EQ(OutScansAt(t0 + 120001u), 0);  // 60000 ms after the last run: not more
  EXPECT_EQ(OutScansAt(t0 + 120002u), 1);

  // A job that ran exactly at tick 0 is not taken for one that never ran.
  Setup(0xFFFFFFFFu - 100u, true, false);
  At(0);
  EXPECT_TRUE(Fakes().Called("FingerPeriodic"));
  At(1000);
  EXPECT_FALSE(Fakes().Called("FingerPeriodic"));
  At(10000);
  EXPECT_FALSE(Fakes().Called("FingerPeriodic"));
  At(10001);
  EXPECT_TRUE(Fakes().Called("FingerPeriodic"));
}

TEST_F(CoreJobTable, JobsRunInTheirFixedOrderAndAtTheirPeriods) {
  const uint32_t t0 = 4000000;
  Setup(t0, true, false);
  std::vector<std::string> first = At(t0);
  std::vector<std::string> expected = {"EnsureBuiltInUsers(", "NetCloseIdle",  "OutScan",
                                       "ScanIncoming",        "MxSweep",       "ReleaseBulkFiles",
                                       "ScanDigests",         "FingerPeriodic"};
  ASSERT_EQ(first.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) EXPECT_EQ(first[i].rfind(expected[i], 0), 0u) << first[i];

  struct Case {
    const char* job;
    uint32_t period;
  } cases[] = {
      {"EnsureBuiltInUsers", 1800000}, {"NetCloseIdle", 5000}, {"MxSweep", 30000}, {"FingerPeriodic", 10000}};
  for (const Case& c : cases) {
    Setup(t0, true, false);
    At(t0);
    At(t0 + c.period);
    EXPECT_FALSE(Fakes().Called(c.job)) << c.job;
    At(t0 + c.period + 1);
    EXPECT_TRUE(Fakes().Called(c.job)) << c.job;
  }
}

TEST_F(CoreJobTable, DailyMaintenanceRunsOncePerDateStamp) {
  const uint32_t t0 = 100;
  WallClockSetOverride(1700000000);  // 2023-11-14
  Setup(t0, true, false);
  At(t0);
  EXPECT_TRUE(Fakes().Called("ReleaseBulkFiles"));
  EXPECT_NE(CfgText("CheckTimestamp", "", 10), "never");
  At(t0 + 300001);  // five minutes later, same day
  EXPECT_FALSE(Fakes().Called("ReleaseBulkFiles"));
  WallClockSetOverride(1700000000 + 86400);
  At(t0 + 600002);
  EXPECT_TRUE(Fakes().Called("ScanDigests"));
  WallClockClearOverride();
}

TEST_F(CoreJobTable, TicksOnlyPollBeforeRunningAndNeverNest) {
  Setup(1000, true, false);
  SetRunning(false);
  Fakes().calls.clear();
  OnTimerTick();
  EXPECT_EQ(Fakes().calls, std::vector<std::string>{"NetPollAll"});
  SetRunning(true);
  Fakes().calls.clear();
  OnTimerTick();
  EXPECT_EQ(Fakes().Count("NetPollAll"), 1);
  EXPECT_TRUE(Fakes().Called("OutScan"));

  // Work inside a tick that lets another tick through returns at once from the inner one.
  Fakes().calls.clear();
  Fakes().reenterTick = true;
  TickSetOverride(1000 + 5001);
  OnTimerTick();
  EXPECT_EQ(Fakes().Count("NetPollAll"), 1);
  EXPECT_EQ(Fakes().Count("NetCloseIdle"), 1);
}

}  // namespace

namespace {

// With timer 1 created (the running server), a requested scan does not wait for the tick.
TEST_F(CoreJobTable, RequestedScansRunAtTheEndOfTheLoopTurn) {
  ASSERT_TRUE(LoopInit());
  Setup(1000, true, false);
  ASSERT_TRUE(TimerSetup(true));
  At(1000);  // the first tick's runs are done
  Fakes().calls.clear();
  LoopRunOnce(0);
  EXPECT_EQ(Fakes().Count("ScanIncoming"), 0);  // nothing asked for: nothing runs

  // An incoming request: the scan runs in this turn; while it reports files left it runs at the
  // following turns without a tick, at most 64 times in a row, then the tick takes over.
  Fakes().incomingAgain = 1000;
  RequestIncomingScan();
  LoopRunOnce(0);
  EXPECT_EQ(Fakes().Count("ScanIncoming"), 1);
  for (int i = 0; i < 200; i++) LoopRunOnce(0);
  EXPECT_EQ(Fakes().Count("ScanIncoming"), 64);
  Fakes().incomingAgain = 0;

  // An outgoing request starts one scan at the end of the turn; "still running" is left to the
  // tick and the scan's own events.
  Fakes().calls.clear();
  Fakes().outScanAgain = 1000;
  RequestOutgoingScan();
  for (int i = 0; i < 20; i++) LoopRunOnce(0);
  EXPECT_EQ(Fakes().Count("OutScan"), 1);
  Fakes().outScanAgain = 0;

  // Not running (start-up, shutdown): the request waits for the tick.
  SetRunning(false);
  Fakes().calls.clear();
  RequestIncomingScan();
  LoopRunOnce(0);
  EXPECT_EQ(Fakes().Count("ScanIncoming"), 0);
  LoopShutdown();
}

}  // namespace

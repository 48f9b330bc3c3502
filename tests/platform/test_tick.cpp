// Tests of the tick clock and the wall clock: pinning, advancing across the 2^32 wrap, and
// returning to the real clock.
#include <ctime>

#include "platform/tick.h"
#include "test_util.h"

TEST(Tick, OverrideAdvanceAndWrap) {
  TickSetOverride(0xFFFFFFF0u);
  EXPECT_TRUE(TickIsOverridden());
  uint32_t then = GetTickCount();
  EXPECT_EQ(then, 0xFFFFFFF0u);
  TickAdvance(0x20);
  uint32_t now = GetTickCount();
  EXPECT_EQ(now, 0x10u);
  EXPECT_EQ(now - then, 0x20u);  // elapsed time is still right across the wrap
  TickClearOverride();
  EXPECT_FALSE(TickIsOverridden());
  uint32_t a = GetTickCount();
  struct timespec pause = {0, 20 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  uint32_t elapsed = GetTickCount() - a;
  EXPECT_GE(elapsed, 19u);
  EXPECT_LT(elapsed, 10000u);
}

TEST(Tick, WallClockOverride) {
  int64_t real = WallClockNow();
  EXPECT_LE(real - static_cast<int64_t>(time(nullptr)), 1);
  WallClockSetOverride(86400);
  EXPECT_EQ(WallClockNow(), 86400);
  WallClockClearOverride();
  EXPECT_GE(WallClockNow(), real);
}

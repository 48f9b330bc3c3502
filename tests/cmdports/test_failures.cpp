// The per-address count of failed command-port logins: the delay grows by one step per failure
// up to its ceiling, addresses are counted apart, a quiet address is forgotten, and the table
// stays bounded.
#include <gtest/gtest.h>

#include <string>

#include "server/cmdports/cmd_failures.h"

namespace {

TEST(CmdFailures, DelayGrowsPerAddressAndIsForgotten) {
  CommandFailuresReset();
  uint32_t t = 0xffffff00u;  // across the tick counter's wrap
  EXPECT_EQ(CommandFailureDelay("192.0.2.1", t), 1 * CMD_FAIL_DELAY_MS);
  EXPECT_EQ(CommandFailureDelay("192.0.2.1", t + 10), 2 * CMD_FAIL_DELAY_MS);
  EXPECT_EQ(CommandFailureDelay("192.0.2.2", t + 20), 1 * CMD_FAIL_DELAY_MS);
  for (int i = 0; i < 100; i++) CommandFailureDelay("192.0.2.1", t + 30);
  EXPECT_EQ(CommandFailureDelay("192.0.2.1", t + 40), CMD_FAIL_DELAY_MAX_MS);
  EXPECT_EQ(CommandFailureCount("192.0.2.1", t + 40 + CMD_FAIL_FORGET_MS - 1), 103);
  EXPECT_EQ(CommandFailureCount("192.0.2.1", t + 40 + CMD_FAIL_FORGET_MS), 0);
  EXPECT_EQ(CommandFailureDelay("192.0.2.1", t + 40 + CMD_FAIL_FORGET_MS), 1 * CMD_FAIL_DELAY_MS);
  CommandFailuresReset();
}

TEST(CmdFailures, TableStaysBounded) {
  CommandFailuresReset();
  CommandFailureDelay("198.51.100.1", 0);
  CommandFailureDelay("198.51.100.1", 0);
  for (uint32_t i = 0; i < CMD_FAIL_ADDRESSES; i++)
    CommandFailureDelay(("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)).c_str(), 1 + i);
  // The oldest entry made room for the newest.
  EXPECT_EQ(CommandFailureCount("198.51.100.1", 1000), 0);
  EXPECT_EQ(CommandFailureCount("10.0.0.255", 1000), 1);
  CommandFailuresReset();
}

}  // namespace

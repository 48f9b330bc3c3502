// The finger client's queue and bounds: one waiting reverse finger per user (names compared
// case-insensitively), first in first out, a target contacted again only after the gap (its
// request waits meanwhile, others pass it), the cap per host address and period, the queue's
// size; and which hosts and addresses count as this server.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "server/finger/finger_queue.h"

namespace {

FingerRequest Reverse(const char* user, const char* target) {
  FingerRequest r;
  snprintf(r.user, sizeof r.user, "%s", user);
  snprintf(r.target, sizeof r.target, "%s", target);
  r.reverse = true;
  return r;
}

class FingerQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { FingerQueueReset(); }
  void TearDown() override { FingerQueueReset(); }
  std::string Take(uint32_t now) {
    FingerRequest r;
    return FingerQueueTake(&r, now) ? std::string(r.user) + ">" + r.target : std::string("none");
  }
};

TEST_F(FingerQueueTest, OneWaitingNoticePerUserInOrder) {
  EXPECT_TRUE(FingerQueueAdd(Reverse("alice", "alice@192.0.2.1")));
  EXPECT_FALSE(FingerQueueAdd(Reverse("Alice", "alice@192.0.2.1")));  // two mails, one notice
  EXPECT_TRUE(FingerQueueAdd(Reverse("bob", "bob@192.0.2.2")));
  EXPECT_EQ(FingerQueueLength(), 2);
  EXPECT_EQ(Take(1000), "alice>alice@192.0.2.1");
  EXPECT_EQ(Take(1000), "bob>bob@192.0.2.2");
  EXPECT_EQ(Take(1000), "none");
}

TEST_F(FingerQueueTest, TargetWaitsForItsGapWhileOthersPass) {
  uint32_t t0 = 0xfffff000u;  // across the tick counter's wrap
  FingerQueueAdd(Reverse("alice", "alice@192.0.2.1"));
  EXPECT_EQ(Take(t0), "alice>alice@192.0.2.1");
  // New mail for alice right after her notice went: it waits for the gap.
  FingerQueueAdd(Reverse("alice", "ALICE@192.0.2.1"));
  FingerQueueAdd(Reverse("bob", "bob@192.0.2.2"));
  EXPECT_EQ(Take(t0 + 10000), "bob>bob@192.0.2.2");
  EXPECT_EQ(Take(t0 + FINGER_TARGET_GAP_MS - 1), "none");
  EXPECT_EQ(FingerQueueLength(), 1);
  EXPECT_EQ(Take(t0 + FINGER_TARGET_GAP_MS), "alice>ALICE@192.0.2.1");
}

TEST_F(FingerQueueTest, QueueIsBounded) {
  for (int i = 0; i < FINGER_QUEUE_MAX; i++) {
    std::string u = "user" + std::to_string(i);
    ASSERT_TRUE(FingerQueueAdd(Reverse(u.c_str(), (u + "@192.0.2.1").c_str())));
  }
  EXPECT_FALSE(FingerQueueAdd(Reverse("late", "late@192.0.2.1")));
  EXPECT_EQ(FingerQueueLength(), FINGER_QUEUE_MAX);
}

TEST_F(FingerQueueTest, HostCapPerPeriod) {
  uint32_t t0 = 1000;
  for (int i = 0; i < FINGER_HOST_LIMIT; i++) ASSERT_TRUE(FingerHostAllowed("192.0.2.1", t0 + i));
  EXPECT_FALSE(FingerHostAllowed("192.0.2.1", t0 + 100));
  EXPECT_FALSE(FingerHostAllowed("::ffff:192.0.2.1", t0 + 100));  // the same host
  EXPECT_TRUE(FingerHostAllowed("192.0.2.9", t0 + 100));
  EXPECT_FALSE(FingerHostAllowed("192.0.2.1", t0 + FINGER_HOST_PERIOD_MS - 1));
  EXPECT_TRUE(FingerHostAllowed("192.0.2.1", t0 + FINGER_HOST_PERIOD_MS));
}

TEST(FingerOwnAddress, ThisServerIsNeverATarget) {
  FingerOwn one{"mail.example.test", "pc1", "127.0.0.1", "127.0.0.1"};
  FingerOwn every{"mail.example.test", "pc1", "192.0.2.10", ""};
  struct Case {
    const FingerOwn* own;
    const char* address;
    bool ownAddress;
  } cases[] = {
      {&one, "127.0.0.1", true},         {&one, "::ffff:127.0.0.1", true},
      {&one, "0.0.0.0", true},           {&one, "::", true},
      {&one, "127.0.0.2", false},        {&one, "192.0.2.10", false},
      {&one, "not-an-address", true},    {&every, "127.0.0.2", true},
      {&every, "::1", true},             {&every, "192.0.2.10", true},
      {&every, "192.0.2.11", false},     {&every, "2001:db8::1", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FingerIsOwnAddress(c.address, *c.own), c.ownAddress) << c.address;
  struct NameCase {
    const char* host;
    bool ownName;
  } names[] = {
      {"", true},          {"localhost", true},          {"LocalHost.", true},
      {"a.localhost", true}, {"MAIL.example.test", true}, {"mail.example.test.", true},
      {"pc1", true},       {"127.0.0.1", true},          {"0", false},
      {"127.0.0.2", false}, {"client.example.org", false},
  };
  for (const NameCase& n : names) EXPECT_EQ(FingerIsOwnName(n.host, one), n.ownName) << n.host;
}

}  // namespace

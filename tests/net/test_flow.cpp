// Data flow over loopback: back-pressure from a peer that does not read (nothing lost, others
// keep working, all of it arrives later), the all-or-nothing NetWrite, input that arrives with
// the peer's close, replies to a peer that only shut down its sending side, graceful close.
#include "tests/net/net_fixture.h"

namespace nettest {
namespace {

TEST_F(NetTest, BackPressureKeepsDataAndOthersWork) {
  const size_t total = 6u << 20;
  uint16_t port = Listen();
  ASSERT_NE(port, 0);
  world->nextMode = Mode::Pump;
  world->nextPump = total;
  int slow = Connect(port, 4096);  // a small window so that the kernel cannot take it all
  ASSERT_TRUE(WaitSessions(1));
  Session* pump = world->sessions[0];
  // The writer runs into the full socket and waits for the writable notice.
  ASSERT_TRUE(Pump([&] { return pump->shortWrites > 0; }));
  Pump([] { return false; }, 200);
  size_t stuckAt = pump->pumpDone;
  EXPECT_LT(stuckAt, total);
  EXPECT_GT(NetSendQueued(pump->node), 0);

  // Meanwhile another connection gets its answers at once.
  world->nextMode = Mode::Echo;
  int quick = Connect(port);
  ASSERT_TRUE(WaitSessions(2));
  for (int i = 0; i < 3; i++) {
    std::string msg = "ping" + std::to_string(i);
    ClientSend(quick, msg + "\r\n");
    std::string got;
    ASSERT_TRUE(Pump([&] {
      ClientDrain(quick, got);
      return got == "echo:" + msg + "\r\n";
    })) << got;
  }
  EXPECT_EQ(pump->pumpDone, stuckAt);  // the slow peer is still not reading

  // Now the slow peer reads everything: every byte, in order.
  std::string got;
  got.reserve(total);
  ASSERT_TRUE(Pump([&] {
    ClientDrain(slow, got);
    return got.size() >= total;
  }, 20000));
  ASSERT_EQ(got.size(), total);
  size_t bad = total;
  for (size_t i = 0; i < total && bad == total; i++)
    if (static_cast<uint8_t>(got[i]) != PumpByte(i)) bad = i;
  EXPECT_EQ(bad, total) << "first wrong byte";
  EXPECT_GT(pump->writableNotices, 0);
  EXPECT_EQ(pump->closedCount, 0);
}

TEST_F(NetTest, WriteIsAllOrNothing) {
  uint16_t port = Listen();
  world->nextMode = Mode::Ex;
  Connect(port, 4096);
  ASSERT_TRUE(WaitSessions(1));
  NetNode* node = world->sessions[0]->node;
  std::string big(9000, 'z');
  EXPECT_EQ(NetWrite(node, big.data(), 9000), 0);  // larger than the ring: refused, nothing queued
  EXPECT_EQ(NetSendQueued(node), 0);
  EXPECT_EQ(NetSendSpace(node), 8192);
  EXPECT_EQ(NetWrite(node, big.data(), 100), 1);
  // A write to a node that is gone says so instead of pretending.
  NetNode* gone = node;
  NetRemoveNode(node, NET_REASON_USER);
  EXPECT_FALSE(NetIsNode(gone));
  EXPECT_EQ(NetWrite(gone, "x", 1), -1);
  EXPECT_EQ(world->sessions[0]->closedReason, NET_REASON_USER);
}

// The peer sends its last lines and closes at once: every line is handed over, then the close.
TEST_F(NetTest, InputBeforeCloseNotice) {
  uint16_t port = Listen();
  world->nextMode = Mode::Ex;
  int fd = Connect(port);
  ASSERT_TRUE(WaitSessions(1));
  Session* s = world->sessions[0];
  ClientSend(fd, "DATA\r\nline\r\n.\r\nQUIT\r\nno end");
  CloseClient(fd);
  ASSERT_TRUE(Pump([&] { return s->closedCount > 0; }));
  ASSERT_EQ(s->lines.size(), 5u);
  EXPECT_EQ(s->lines[2].text, ".");
  EXPECT_EQ(s->lines[3].text, "QUIT");
  EXPECT_EQ(s->lines[4].text, "no end");
  EXPECT_EQ(s->lines[4].ending, NET_EOL_NONE);
  EXPECT_EQ(s->closedReason, NET_REASON_REMOTE);
  EXPECT_EQ(s->closedCount, 1);
  EXPECT_EQ(s->log.back(), "closed:4");
  EXPECT_STREQ(NetCloseReasonText(s->closedReason), "Remote closing of connection.");
}

// A peer that shuts down its sending side after QUIT still gets the reply.
TEST_F(NetTest, ReplyAfterPeerShutdown) {
  uint16_t port = Listen();
  world->nextMode = Mode::Quit;
  int fd = Connect(port);
  ASSERT_TRUE(WaitSessions(1));
  Session* s = world->sessions[0];
  ClientSend(fd, "QUIT\r\n");
  shutdown(fd, SHUT_WR);
  std::string got;
  bool open = true;
  ASSERT_TRUE(Pump([&] {
    open = ClientDrain(fd, got);
    return !open && s->closedCount > 0;
  }));
  EXPECT_EQ(got, "221 bye\r\n");
  EXPECT_EQ(s->closedReason, NET_REASON_REMOTE);
}

// A held node outlives the peer's half-close until its late reply is written and the hold
// released (work finished elsewhere answers a client that has already shut down its side).
TEST_F(NetTest, HeldNodeSendsItsLateReply) {
  uint16_t port = Listen();
  world->nextMode = Mode::Plain;
  int fd = Connect(port);
  ASSERT_TRUE(WaitSessions(1));
  Session* s = world->sessions[0];
  NetHoldOpen(s->node, true);
  ClientSend(fd, "QUIT\r\n");
  shutdown(fd, SHUT_WR);
  ASSERT_TRUE(Pump([&] { return !s->lines.empty(); }));
  Pump([] { return false; }, 300);  // the peer's end is seen meanwhile
  ASSERT_EQ(s->closedCount, 0);
  NetWrite(s->node, "221 late\r\n", 10);
  NetHoldOpen(s->node, false);
  std::string got;
  bool open = true;
  ASSERT_TRUE(Pump([&] {
    open = ClientDrain(fd, got);
    return !open && s->closedCount > 0;
  }));
  EXPECT_EQ(got, "221 late\r\n");
  EXPECT_EQ(s->closedReason, NET_REASON_REMOTE);
}

// A graceful close waits for queued output; the peer gets all of it, then the end.
TEST_F(NetTest, GracefulCloseDrainsFirst) {
  uint16_t port = Listen();
  world->nextMode = Mode::Ex;
  int fd = Connect(port, 4096);
  ASSERT_TRUE(WaitSessions(1));
  Session* s = world->sessions[0];
  std::string out;
  for (int i = 0; i < 200; i++) out += "line " + std::to_string(i) + " of the answer\r\n";
  std::string expected;
  // Fill well past what the socket takes at once.
  for (int round = 0; round < 4000; round++) {
    int r = NetWritePart(s->node, out.data(), static_cast<int>(out.size()));
    ASSERT_GE(r, 0);
    if (r == 0) break;
    expected.append(out, 0, static_cast<size_t>(r));
  }
  ASSERT_GT(NetSendQueued(s->node), 0);
  NetClose(s->node, false, 60);
  EXPECT_EQ(s->closedCount, 0);  // still draining
  std::string got;
  ASSERT_TRUE(Pump([&] { return !ClientDrain(fd, got); }, 10000));
  EXPECT_EQ(got, expected);
  ASSERT_TRUE(Pump([&] { return s->closedCount > 0; }));
  EXPECT_EQ(s->closedReason, NET_REASON_USER);
}

}  // namespace
}  // namespace nettest

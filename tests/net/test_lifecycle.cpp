// Node life cycle: idle time-outs (also across the tick wrap), the node limit and its refusal
// text, connecting out (established and refused), IPv6 listeners, shutdown, a failed accept,
// host look-ups completing on the loop's thread, and the error texts.
#include <thread>

#include "server/core/alloc.h"
#include "server/net/net_internal.h"
#include "tests/net/net_fixture.h"

namespace nettest {
namespace {

TEST_F(NetTest, IdleTimeoutClosesWithItsReason) {
  for (uint32_t base : {0x10000u, 0xFFFFFC00u}) {  // the second one wraps during the wait
    TickSetOverride(base);
    world->nextIdle = 2;
    uint16_t port = Listen();
    size_t index = world->sessions.size();
    int fd = Connect(port);
    ASSERT_TRUE(WaitSessions(index + 1));
    Session* s = world->sessions[index];
    TickAdvance(1999);
    NetCloseIdle();
    EXPECT_EQ(s->closedCount, 0) << base;
    TickAdvance(1);
    NetCloseIdle();
    EXPECT_EQ(s->closedCount, 1) << base;
    EXPECT_EQ(s->closedReason, NET_REASON_TIMEOUT);
    EXPECT_STREQ(NetCloseReasonText(NET_REASON_TIMEOUT), "Timeout occured with connection");
    std::string got;
    EXPECT_TRUE(Pump([&] { return !ClientDrain(fd, got); }));
    NetRemoveNode(listener, NET_REASON_USER);
  }
}

TEST_F(NetTest, NodeLimitRefusesWithTheServiceText) {
  NetSetMaxConnections(2);
  uint16_t port = Listen();
  int a = Connect(port);
  Connect(port);
  ASSERT_TRUE(WaitSessions(2));
  int c = Connect(port);
  std::string got;
  ASSERT_TRUE(Pump([&] { return !ClientDrain(c, got); }));
  EXPECT_EQ(got, "421 busy\r\n");
  EXPECT_EQ(world->refusedCalls, 1);
  EXPECT_EQ(world->sessions.size(), 2u);
  EXPECT_EQ(NetCountConnections(), 2);
  EXPECT_EQ(NetNodeCount(), 3);  // and the listener
  // Once one session has gone, a new one is taken again.
  CloseClient(a);
  ASSERT_TRUE(Pump([&] { return world->sessions[0]->closedCount == 1; }));
  Connect(port);
  EXPECT_TRUE(WaitSessions(3));
}

// A thousand idle sessions at once (the default limit): each costs its two rings and its record.
TEST_F(NetTest, ThousandIdleSessions) {
  uint16_t port = Listen();
  uint32_t before = MemInUse();
  for (int i = 0; i < 1000; i++) {
    ASSERT_GE(Connect(port), 0) << i;
    if (i % 50 == 49) {
      ASSERT_TRUE(WaitSessions(static_cast<size_t>(i) + 1));
    }
  }
  ASSERT_TRUE(WaitSessions(1000));
  EXPECT_EQ(NetCountConnections(), 1000);
  uint32_t per = (MemInUse() - before) / 1000;
  EXPECT_GE(per, 2u * 8192);
  EXPECT_LT(per, 2u * 8192 + 1024);
  // The next one is over the limit.
  int extra = Connect(port);
  std::string got;
  ASSERT_TRUE(Pump([&] { return !ClientDrain(extra, got); }));
  EXPECT_EQ(got, "421 busy\r\n");
}

TEST_F(NetTest, AcceptFailureClosesTheSocket) {
  world->acceptFails = true;
  uint16_t port = Listen();
  int fd = Connect(port);
  std::string got;
  ASSERT_TRUE(Pump([&] { return !ClientDrain(fd, got); }));
  EXPECT_EQ(NetCountConnections(), 0);
}

TEST_F(NetTest, ConnectOut) {
  uint16_t port = Listen();
  world->nextMode = Mode::Ex;
  Session out;
  int error = -1;
  NetNode* node = NetConnect("127.0.0.1", port, 30, 3, &out, kKind, &error);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(node->phase, NET_PHASE_CONNECTING);
  // Written before the connect finished: sent once it has.
  EXPECT_EQ(NetWrite(node, "EHLO me\r\n", 9), 1);
  ASSERT_TRUE(Pump([&] { return !out.log.empty(); }));
  EXPECT_EQ(out.log[0], "connected:0");
  EXPECT_EQ(node->phase, NET_PHASE_CONNECTED);
  ASSERT_TRUE(WaitSessions(1));
  Session* in = world->sessions[0];
  ASSERT_TRUE(Pump([&] { return !in->lines.empty(); }));
  EXPECT_EQ(in->lines[0].text, "EHLO me");
  NetPeer peer{};
  ASSERT_TRUE(NetGetPeer(in->node, &peer));
  EXPECT_STREQ(peer.address, "127.0.0.1");
  EXPECT_EQ(peer.family, 4);
  NetRemoveNode(node, NET_REASON_USER);
}

TEST_F(NetTest, ConnectRefused) {
  // A port that nobody listens on: take one and give it back.
  uint16_t port = Listen();
  NetRemoveNode(listener, NET_REASON_USER);
  Session out;
  int error = -1;
  NetNode* node = NetConnect("127.0.0.1", port, 30, 0, &out, kKind, &error);
  if (!node) {
    EXPECT_EQ(error, NET_ECONNREFUSED);
    return;
  }
  ASSERT_TRUE(Pump([&] { return out.closedCount > 0; }));
  ASSERT_GE(out.log.size(), 2u);
  EXPECT_EQ(out.log[0], "connected:" + std::to_string(NET_ECONNREFUSED));
  EXPECT_EQ(out.closedReason, NET_REASON_REFUSED);
  char text[100];
  NetErrorText(NET_ECONNREFUSED, text, sizeof text);
  EXPECT_STREQ(text, "Connection refused");
}

// The ListenAddress setting picks the address a listener binds; IPv4 and IPv6 both work.
TEST_F(NetTest, ListenAddressSetting) {
  struct Case {
    const char* setting;
    const char* client;
    int family;
  } cases[] = {{"127.0.0.1", "127.0.0.1", 4}, {"::1", "::1", 6}, {"[::1]", "::1", 6}};
  for (const Case& c : cases) {
    NetSetListenAddress(c.setting);
    int error = 0;
    listener = NetOpenListener(nullptr, 0, 5, kKind, nullptr, &error);
    if (!listener && c.family == 6) continue;  // no IPv6 loopback on this machine
    ASSERT_NE(listener, nullptr) << c.setting << " " << error;
    NetPeer local{};
    ASSERT_TRUE(NetGetLocal(listener, &local));
    EXPECT_STREQ(local.address, c.client);
    size_t index = world->sessions.size();
    ASSERT_GE(Connect(local.port, 0, c.client), 0) << c.setting;
    ASSERT_TRUE(WaitSessions(index + 1));
    NetPeer peer{};
    ASSERT_TRUE(NetGetPeer(world->sessions[index]->node, &peer));
    EXPECT_STREQ(peer.address, c.client);
    EXPECT_EQ(peer.family, c.family);
    // The other family cannot reach a listener bound to one loopback address.
    EXPECT_LT(ClientConnect(local.port, 0, c.family == 4 ? "::1" : "127.0.0.1"), 0);
    NetRemoveNode(listener, NET_REASON_USER);
  }
  int error = 0;
  NetSetListenAddress("not-an-address");
  EXPECT_EQ(NetOpenListener(nullptr, 0, 5, kKind, nullptr, &error), nullptr);
  EXPECT_EQ(error, NET_EADDRNOTAVAIL);
  NetSetListenAddress("");
}

// An IPv4 peer of a listener on every address (IPv6 socket) shows as plain IPv4.
TEST(NetPeerText, MappedIpv4IsShownAsIpv4) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(2525);
  inet_pton(AF_INET6, "::ffff:192.0.2.7", &a.sin6_addr);
  NetPeer p{};
  NetPeerFromSockaddr(&a, sizeof a, &p);
  EXPECT_STREQ(p.address, "192.0.2.7");
  EXPECT_EQ(p.family, 4);
  EXPECT_EQ(p.port, 2525);
  EXPECT_EQ(p.ipv4[0], 192);
  EXPECT_EQ(p.ipv4[3], 7);
}

TEST_F(NetTest, ShutdownClosesEveryNode) {
  uint16_t port = Listen();
  Connect(port);
  Connect(port);
  ASSERT_TRUE(WaitSessions(2));
  NetShutdown();
  for (Session* s : world->sessions) {
    EXPECT_EQ(s->closedCount, 1);
    EXPECT_EQ(s->closedReason, NET_REASON_TERMINATING);
  }
  EXPECT_EQ(NetNodeCount(), 0);
  char err[100];
  ASSERT_TRUE(NetStartup(err, sizeof err));  // for TearDown
  EXPECT_FALSE(NetStartup(err, sizeof err));  // twice is refused
}

struct LookupSeen {
  int calls = 0;
  int error = -1;
  std::thread::id thread;
  std::vector<std::string> addresses;
};

void OnLookup(uint32_t, int error, const NetHostResult* result, void* user) {
  auto* seen = static_cast<LookupSeen*>(user);
  seen->calls++;
  seen->error = error;
  seen->thread = std::this_thread::get_id();
  for (int i = 0; i < result->count; i++) seen->addresses.push_back(result->addresses[i]);
}

TEST_F(NetTest, LookupCompletesOnTheLoopThread) {
  LookupSeen seen, cancelled;
  uint32_t handle = 0, other = 0;
  int error = -1;
  ASSERT_TRUE(NetAsyncGetHostByName("localhost", OnLookup, &seen, &handle, &error));
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(seen.calls, 0);  // never before the call returns
  ASSERT_TRUE(NetAsyncGetHostByName("localhost", OnLookup, &cancelled, &other, &error));
  EXPECT_TRUE(NetCancelLookup(other));
  ASSERT_TRUE(Pump([&] { return seen.calls > 0; }, 10000));
  Pump([&] { return NetPendingLookups() == 0; }, 1000);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.error, 0);
  EXPECT_EQ(seen.thread, std::this_thread::get_id());
  bool loopback = false;
  for (const std::string& a : seen.addresses) loopback |= a == "127.0.0.1" || a == "::1";
  EXPECT_TRUE(loopback);
  EXPECT_EQ(cancelled.calls, 0);
  char addr[64];
  ASSERT_TRUE(NetGetHostAddress("localhost", addr, sizeof addr));
  EXPECT_STREQ(addr, "127.0.0.1");
}

TEST(NetErrors, Texts) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {NET_ECONNREFUSED, "Connection refused"},
      {ECONNREFUSED, "Connection refused"},  // a plain errno value is mapped
      {NET_EWOULDBLOCK, "Operation would block"},
      {EPIPE, "Connection reset by peer"},
      {NET_NO_DATA, "Valid name, no data record of requested type"},
      {NET_HOST_NOT_FOUND, "Host not found"},
      {NET_ELIMIT, "Too many connections"},
      {10075, "WinSock Error #10075."},
      {12345, "WinSock Error #12345."},
  };
  for (const Case& c : cases) {
    char buf[100];
    NetErrorText(c.code, buf, sizeof buf);
    EXPECT_STREQ(buf, c.text) << c.code;
  }
  char tiny[5];
  NetErrorText(NET_ECONNREFUSED, tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "Conn");
}

}  // namespace
}  // namespace nettest

// Datagram nodes over loopback: datagrams that arrive together stay apart in the receive ring
// (NetReadDatagram gives each one whole, whatever it holds), a cut read still consumes its whole
// datagram, a datagram without room is dropped whole and counted, and line reads give nothing.
#include "tests/net/net_fixture.h"

namespace nettest {
namespace {

constexpr int kDatagramKind = 8;  // no hooks: the input stays in the ring for the test to read

class NetDatagram : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(peer, reinterpret_cast<sockaddr*>(&a), &len);
    int error = 0;
    int fd = NetUdpConnected("127.0.0.1", ntohs(a.sin_port), &error);
    ASSERT_GE(fd, 0) << error;
    node = NetAddNode(fd, NET_PHASE_CONNECTED, 0, 0, nullptr, 8192, 8192, kDatagramKind);
    ASSERT_NE(node, nullptr);
    NetSetEvents(fd, false);
    NetPeer local{};
    ASSERT_TRUE(NetGetLocal(node, &local));
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(local.port);
  }
  void TearDown() override {
    if (peer >= 0) close(peer);
    NetTest::TearDown();
  }
  void Send(const std::string& d) {
    ASSERT_EQ(sendto(peer, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
  }
  bool Arrived(uint32_t count) {
    return Pump([&] { return node->recvDatagrams + node->recvDropped >= count; });
  }

  int peer = -1;
  NetNode* node = nullptr;
  sockaddr_in to{};
};

TEST_F(NetDatagram, DatagramsStayWholeAndApart) {
  std::string big(300, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(PumpByte(i));
  // A reply-like datagram, one too short to be anything, one that looks like two.
  const std::string parts[] = {"abc", std::string("\x00\x01\x02\x03\x04", 5), big};
  for (const std::string& p : parts) Send(p);
  ASSERT_TRUE(Arrived(3));
  EXPECT_EQ(NetPendingDatagrams(node), 3);
  EXPECT_EQ(NetPending(node), 308);
  char line[64];
  EXPECT_EQ(NetReadLine(node, line, sizeof line), NET_LINE_NONE);

  char buf[512];
  EXPECT_EQ(NetReadDatagram(node, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  // Cut: the whole length comes back, only `size` bytes are copied, all of it is consumed.
  memset(buf, 0x55, sizeof buf);
  EXPECT_EQ(NetReadDatagram(node, buf, 2), 5);
  EXPECT_EQ(std::string(buf, 3), std::string("\x00\x01\x55", 3));
  EXPECT_EQ(NetPending(node), 300);
  EXPECT_EQ(NetReadDatagram(node, buf, sizeof buf), 300);
  EXPECT_EQ(std::string(buf, 300), big);
  EXPECT_EQ(NetReadDatagram(node, buf, sizeof buf), -1);
  EXPECT_EQ(NetPending(node), 0);

  // NetRead takes one datagram at a time too.
  Send("first");
  Send("second");
  ASSERT_TRUE(Arrived(2));
  EXPECT_EQ(NetRead(node, buf, sizeof buf), 5);
  EXPECT_EQ(NetRead(node, buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "second");
  EXPECT_EQ(NetRead(node, buf, sizeof buf), 0);
}

TEST_F(NetDatagram, ADatagramWithoutRoomIsDroppedWhole) {
  for (char c : {'a', 'b', 'c'}) Send(std::string(3000, c));
  ASSERT_TRUE(Arrived(3));
  EXPECT_EQ(NetPendingDatagrams(node), 2);  // 2 * (3000 + 2) fit in 8192, a third does not
  EXPECT_EQ(node->recvDropped, 1u);
  static char buf[8192];
  EXPECT_EQ(NetReadDatagram(node, buf, sizeof buf), 3000);
  EXPECT_EQ(std::string(buf, 3000), std::string(3000, 'a'));
  EXPECT_EQ(NetReadDatagram(node, buf, sizeof buf), 3000);
  EXPECT_EQ(std::string(buf, 3000), std::string(3000, 'b'));
  // Room again: the next one is taken.
  Send("after");
  ASSERT_TRUE(Arrived(2));
  EXPECT_EQ(NetReadDatagram(node, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "after");
}

TEST_F(NetDatagram, LengthAndDataAcrossTheEndOfTheRing) {
  // 12 + 8179 bytes fill the ring to its last byte; after the first is read, the next
  // datagram's length starts in that last byte and goes on at the front.
  std::string big(8177, 'b');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(PumpByte(i));
  Send("0123456789");
  Send(big);
  ASSERT_TRUE(Arrived(2));
  ASSERT_EQ(NetPendingDatagrams(node), 2);
  static char buf[8192];
  EXPECT_EQ(NetReadDatagram(node, buf, sizeof buf), 10);
  Send("wraps");
  ASSERT_TRUE(Arrived(2));
  ASSERT_EQ(NetPendingDatagrams(node), 2);
  EXPECT_EQ(NetReadDatagram(node, buf, sizeof buf), 8177);
  EXPECT_EQ(std::string(buf, 8177), big);
  EXPECT_EQ(NetReadDatagram(node, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "wraps");
  EXPECT_EQ(node->recvDropped, 0u);
}

}  // namespace
}  // namespace nettest

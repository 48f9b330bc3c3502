// The finger connection's state machine over a fake connection: the daemon takes one line,
// sends its reply in pieces of at most 128 bytes (waiting while the send side is full) and
// closes with time to drain; the client sends its query once connected, listens for ten
// seconds and closes; a forced connection closes at once without sending anything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tick.h"
#include "server/finger/finger_session.h"

namespace {

struct FakeConn {
  std::string in;
  size_t pos = 0;
  std::string out;
  std::vector<int> pieces;
  int room = 1 << 30;  // bytes the send side takes before it is full
  int closes = 0;
  int closeSeconds = -1;
  int discarded = 0;
};

int ReadLine(void* ctx, char* buf, int maximum) {
  FakeConn* c = static_cast<FakeConn*>(ctx);
  size_t nl = c->in.find('\n', c->pos);
  if (nl == std::string::npos) return -1;
  size_t end = nl > c->pos && c->in[nl - 1] == '\r' ? nl - 1 : nl;
  size_t len = end - c->pos, start = c->pos;
  c->pos = nl + 1;
  if (len > static_cast<size_t>(maximum)) return -2;
  c->in.copy(buf, len, start);
  return static_cast<int>(len);
}
void Discard(void* ctx) {
  FakeConn* c = static_cast<FakeConn*>(ctx);
  c->discarded += static_cast<int>(c->in.size() - c->pos);
  c->pos = c->in.size();
}
int Write(void* ctx, const char* data, int length) {
  FakeConn* c = static_cast<FakeConn*>(ctx);
  if (length > c->room) return 0;
  c->room -= length;
  c->out.append(data, static_cast<size_t>(length));
  c->pieces.push_back(length);
  return 1;
}
void Close(void* ctx, int seconds) {
  FakeConn* c = static_cast<FakeConn*>(ctx);
  c->closes++;
  c->closeSeconds = seconds;
}

class FingerMachine : public ::testing::Test {
 protected:
  void SetUp() override { TickSetOverride(5000); }
  void TearDown() override { TickClearOverride(); }
  FakeConn conn;
  FingerIo io{ReadLine, Discard, Write, Close, &conn};
};

TEST_F(FingerMachine, DaemonAnswersOneQueryInPiecesAndCloses) {
  FingerSession s;
  FingerRun(&s, &io, "/nonexistent/torvane.ini");
  EXPECT_EQ(s.state, FINGER_ST_READ);  // nothing buffered: waits
  conn.in = "/W";                      // no line end yet
  FingerRun(&s, &io, "/nonexistent/torvane.ini");
  EXPECT_EQ(s.state, FINGER_ST_READ);
  // The line arrives while the send side is full: the reply waits.
  conn.in += "\r\n";
  conn.room = 0;
  FingerRun(&s, &io, "/nonexistent/torvane.ini");
  ASSERT_EQ(s.state, FINGER_ST_SEND);
  EXPECT_EQ(conn.out, "");
  // A reply of 300 bytes, with room for only 200 at first.
  std::string reply = s.reply;
  s.reply = std::string(300, 'x');
  conn.room = 200;
  FingerRun(&s, &io, nullptr);
  EXPECT_EQ(s.state, FINGER_ST_SEND);
  EXPECT_EQ(conn.out.size(), 128u);  // the next piece of 128 does not fit: waits
  EXPECT_EQ(conn.closes, 0);
  conn.room = 1000;
  FingerRun(&s, &io, nullptr);
  EXPECT_EQ(conn.out, std::string(300, 'x'));
  EXPECT_EQ(conn.pieces, (std::vector<int>{128, 128, 44}));
  EXPECT_EQ(s.state, FINGER_ST_CLOSED);
  EXPECT_TRUE(s.closing);
  EXPECT_EQ(conn.closes, 1);
  EXPECT_EQ(conn.closeSeconds, FINGER_CLOSE_DRAIN_SECONDS);
  EXPECT_EQ(reply.rfind("Finger online user list request denied.\r\n", 0), 0u);
  // More input after the query changes nothing.
  conn.in += "alice\r\n";
  FingerRun(&s, &io, nullptr);
  EXPECT_EQ(conn.closes, 1);
}

TEST_F(FingerMachine, ReverseFingerSendsItsQueryAndListensTenSeconds) {
  FingerSession s;
  s.client = s.reverse = true;
  s.state = FINGER_ST_CONNECTING;
  snprintf(s.query, sizeof s.query, "alice");
  FingerRun(&s, &io, nullptr);
  EXPECT_EQ(conn.out, "");  // not connected yet
  s.state = FINGER_ST_QUERY;  // the connect notice
  FingerRun(&s, &io, nullptr);
  EXPECT_EQ(conn.out, "alice\r\n");
  EXPECT_EQ(s.state, FINGER_ST_LISTEN);
  conn.in = "Login: alice\r\nNew mail received\r\npartial";
  TickAdvance(FINGER_LISTEN_MS);
  FingerRun(&s, &io, nullptr);
  EXPECT_EQ(s.state, FINGER_ST_LISTEN);  // exactly ten seconds: still listening
  EXPECT_GT(conn.discarded, 0);
  TickAdvance(1);
  FingerRun(&s, &io, nullptr);
  EXPECT_EQ(s.state, FINGER_ST_CLOSED);
  EXPECT_EQ(conn.closes, 1);
  EXPECT_EQ(conn.out, "alice\r\n");  // the query went once
}

TEST_F(FingerMachine, ForcedConnectionClosesWithoutSending) {
  FingerSession s;
  s.client = true;
  s.state = FINGER_ST_QUERY;
  snprintf(s.host, sizeof s.host, "dialup.example.org");
  FingerRun(&s, &io, nullptr);
  EXPECT_EQ(conn.out, "");
  EXPECT_EQ(s.state, FINGER_ST_CLOSED);
  EXPECT_EQ(conn.closes, 1);
}

TEST_F(FingerMachine, GoneConnectionStopsTheDaemon) {
  FingerSession s;
  conn.in = "anyone\r\n";
  FingerIo gone{ReadLine, Discard, [](void*, const char*, int) { return -1; }, Close, &conn};
  FingerRun(&s, &gone, "/nonexistent/torvane.ini");
  EXPECT_EQ(s.state, FINGER_ST_CLOSED);
  EXPECT_TRUE(s.closing);
  EXPECT_EQ(conn.closes, 0);
}

}  // namespace

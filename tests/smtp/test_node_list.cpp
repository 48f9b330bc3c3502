// The server session's line in the main window's node list and the connection counters in the
// title, read through the window's model: the status of each step of a session's life, several
// sessions at once, sessions that end without a closed notice or are refused, and the window's
// switch from following the network layer's nodes to the sessions' own reports.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/format.h"
#include "platform/loop.h"
#include "server/core/status.h"
#include "server/net/net.h"
#include "server/spine/mainwnd.h"
#include "smtp_fixture.h"

namespace {

class NodeList : public SmtpTest {
 protected:
  void SetUp() override {
    SmtpTest::SetUp();
    MainWindowReset();
    ASSERT_TRUE(MainWindowCreate());
    SetShowActivity(true);
  }
  void TearDown() override {
    MainWindowReset();
    SmtpTest::TearDown();
  }

  static std::string Line(const SmtpSession* s, const char* peer, const char* status) {
    char text[300];
    Format(text, sizeof text, "%04xI %s %s", s->number, peer, status);
    return text;
  }
  static std::vector<std::string> Lines() {
    std::vector<std::string> v;
    for (int i = 0; i < NodeListCount(); i++) v.push_back(NodeListLine(i));
    return v;
  }
  static std::string Counters() {
    const std::string& t = MainWindowTitle();
    size_t dash = t.rfind(" - ");
    return dash == std::string::npos ? std::string() : t.substr(dash + 3);
  }
};

TEST_F(NodeList, TheLineFollowsTheSessionThroughItsSteps) {
  struct Step {
    const char* input;
    const char* peer;
    const char* status;
  };
  const Step steps[] = {
      {"", "192.0.2.7", "Connecting"},  // the greeting: no HELO name yet
      {"EHLO client.example.org\r\n", "client.example.org", "Connected"},
      {"MAIL FROM:<a@far.example.org>\r\nRCPT TO:<alice@mail.example.test>\r\n", "client.example.org",
       "Connected"},
      {"DATA\r\nhello\r\n", "client.example.org", "Receiving (1)"},
      {".\r\n", "client.example.org", "Connected"},  // answered and queued
      {"RSET\r\nNOOP\r\n", "client.example.org", "Connected"},
      // A message that is refused after its "." is over as well.
      {"MAIL FROM:<>\r\nRCPT TO:<bob@mail.example.test>\r\nDATA\r\nbare\nfeed\r\n", "client.example.org",
       "Receiving (1)"},
      {".\r\n", "client.example.org", "Connected"},
      {"QUIT\r\n", "client.example.org", "Closing"},
  };
  Driver d("192.0.2.7");
  for (const Step& st : steps) {
    SCOPED_TRACE(st.input);
    d.Send(st.input);
    ASSERT_EQ(Lines(), std::vector<std::string>{Line(d.s, st.peer, st.status)});
    EXPECT_EQ(Counters(), "In:1 Out:0");
    EXPECT_EQ(TotalConnections(), 1);
  }
  EXPECT_EQ(Files("in").size(), 1u);
  d.Close(NET_PHASE_DRAINED);
  EXPECT_EQ(NodeListCount(), 0);
  EXPECT_EQ(MainWindowTitle(), VersionText()) << "the counters leave the title";
  EXPECT_EQ(TotalConnections(), 0);
}

TEST_F(NodeList, EverySessionHasItsOwnLineUntilItGoes) {
  Driver a("192.0.2.1"), b("192.0.2.2");
  a.Send("HELO one.example.org\r\n");
  b.Send("HELO two.example.org\r\nMAIL FROM:<a@far.example.org>\r\nRCPT TO:<alice@mail.example.test>\r\nDATA\r\n");
  // Over the session limit: it is answered 421 and counts until its connection is gone.
  SmtpSession* refused = SmtpSessionCreate("192.0.2.3", nullptr, nullptr, true);
  SmtpSessionRun(refused);
  EXPECT_EQ(Lines(), (std::vector<std::string>{Line(a.s, "one.example.org", "Connected"),
                                               Line(b.s, "two.example.org", "Receiving (1)"),
                                               Line(refused, "192.0.2.3", "Connecting")}));
  EXPECT_EQ(Counters(), "In:3 Out:0");
  SmtpSessionClosed(refused, NET_PHASE_DRAINED, "");
  SmtpSessionDestroy(refused);
  // The connection drops in the middle of the message: its line goes, the other stays.
  b.Close(NET_PHASE_PEER_CLOSED);
  EXPECT_EQ(Lines(), std::vector<std::string>{Line(a.s, "one.example.org", "Connected")});
  EXPECT_EQ(Counters(), "In:1 Out:0");
  // A session freed without a closed notice (its node could not be made) leaves nothing behind.
  SmtpSessionDestroy(a.s);
  a.s = nullptr;
  EXPECT_EQ(NodeListCount(), 0);
  EXPECT_EQ(TotalConnections(), 0);
  EXPECT_EQ(MainWindowTitle(), VersionText());
}

TEST_F(NodeList, WithoutShowActivityTheTitleHasNoCounters) {
  SetShowActivity(false);
  Driver d;
  d.Send("HELO client.example.org\r\n");
  EXPECT_EQ(NodeListCount(), 1);
  EXPECT_EQ(TotalConnections(), 1);
  EXPECT_EQ(MainWindowTitle(), VersionText());
}

// Until a session reports its own line the window follows the network layer's SMTP nodes; the
// first report replaces what it showed and counted, so nothing is shown or counted twice.
TEST_F(NodeList, TheFirstReportReplacesTheLinesAndCountsOfTheNodes) {
  ASSERT_TRUE(LoopInit());
  char err[200] = "";
  ASSERT_TRUE(NetStartup(err, sizeof err)) << err;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  NetNode* node = NetAddNode(fds[0], NET_PHASE_CONNECTED, 0, 0, nullptr, 0, 0, NET_KIND_SMTP);
  ASSERT_NE(node, nullptr);
  MainWindowSyncNodes(true);
  ASSERT_EQ(NodeListCount(), 1);
  ASSERT_EQ(TotalConnections(), 1);
  {
    Driver d("192.0.2.9");
    d.Send("HELO client.example.org\r\n");
    EXPECT_EQ(Lines(), std::vector<std::string>{Line(d.s, "client.example.org", "Connected")});
    EXPECT_EQ(Counters(), "In:1 Out:0");
    EXPECT_EQ(TotalConnections(), 1);
    MainWindowSyncNodes(true);  // the nodes are not followed any more
    EXPECT_EQ(NodeListCount(), 1);
  }
  EXPECT_EQ(NodeListCount(), 0);
  EXPECT_EQ(TotalConnections(), 0);
  NetShutdown();
  close(fds[1]);
  LoopShutdown();
}

}  // namespace

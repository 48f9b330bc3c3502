// The SMTP client's line in the main window's node list and the outgoing connection counter,
// read through the window's model while the scripted peer takes each command: Connecting until
// HELO/EHLO is answered, Connected, Sending during the body, Connected again after the file, and
// gone with its count once the connection is closed, also when a host refuses it; beside an
// incoming session's line, each with its own number.
#include <map>
#include <string>
#include <vector>

#include "platform/format.h"
#include "server/core/status.h"
#include "server/smtp/smtp_session.h"
#include "server/spine/mainwnd.h"
#include "tests/outgoing/out_fixture.h"

namespace outtest {
namespace {

const std::string kSender = "alice@mail.example.test";

class OutNodeList : public OutTest {
 protected:
  void SetUp() override {
    OutTest::SetUp();
    MainWindowReset();
    ASSERT_TRUE(MainWindowCreate());
    SetShowActivity(true);
  }
  void TearDown() override {
    OutTest::TearDown();
    MainWindowReset();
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

// The outgoing line without its number ("O" and the rest), or why there is none.
std::string OutgoingLine(const std::vector<std::string>& lines) {
  std::string found;
  for (const std::string& l : lines)
    if (l.size() > 5 && l[4] == 'O') {
      if (!found.empty()) return "two outgoing lines";
      found = l.substr(4);
    }
  return found.empty() ? "no outgoing line" : found;
}

TEST_F(OutNodeList, TheLineFollowsTheConnection) {
  StartPeer();
  Init(Base());
  WriteQueue("00000001.out", kSender, {"bob@example.org"}, "hello\r\n");
  // An incoming session open meanwhile: its line and count stay apart from the client's.
  SmtpSession* in = SmtpSessionCreate("192.0.2.5", nullptr, nullptr);
  char inLine[100];
  Format(inLine, sizeof inLine, "%04xI 192.0.2.5 Connecting", in->number);

  std::map<std::string, std::string> seen;  // command verb -> outgoing line at that moment
  std::map<std::string, std::string> counters;
  int incomingKept = 0;
  peer.script = [&](PeerSession&, const std::string& cmd) {
    std::string verb = cmd.substr(0, 4);
    std::vector<std::string> lines = Lines();
    seen[verb] = OutgoingLine(lines);
    counters[verb] = Counters();
    // Lines are found by their session number: a client numbered like the incoming session
    // would take over its line.
    for (const std::string& l : lines) incomingKept += l == inLine;
    return std::string("\x01");
  };
  ASSERT_TRUE(ScanToEnd());
  ASSERT_EQ(peer.AllMessages().size(), 1u);

  // The line names the host it connects to (the smart host) until the peer's greeting "220
  // peer.test ready" has named it.
  const std::map<std::string, std::string> want = {
      {"EHLO", "O 127.0.0.1 Connecting"}, {"MAIL", "O peer.test Connected"},
      {"RCPT", "O peer.test Connected"},  {"DATA", "O peer.test Connected"},
      {".", "O peer.test Sending (1)"},    {"QUIT", "O peer.test Connected"},
  };
  EXPECT_EQ(seen, want);
  for (const auto& [verb, text] : counters) EXPECT_EQ(text, "In:1 Out:1") << verb;
  EXPECT_EQ(incomingKept, static_cast<int>(seen.size()));

  // The connection is gone: its line and count with it, the incoming one stays.
  ASSERT_TRUE(Run([] { return NodeListCount() == 1; }));
  EXPECT_EQ(Lines(), std::vector<std::string>{inLine});
  EXPECT_EQ(Counters(), "In:1 Out:0");
  SmtpSessionClosed(in, 4, "");
  SmtpSessionDestroy(in);
  EXPECT_EQ(TotalConnections(), 0);
  EXPECT_EQ(MainWindowTitle(), VersionText());
}

TEST_F(OutNodeList, AConnectionThatNeverComesUpLeavesNothing) {
  StartPeer();
  OutSettings s = Base();
  s.smartHost = "127.0.0.2;127.0.0.1";  // nothing listens on 127.0.0.2 at the peer's port
  Init(s);
  WriteQueue("00000002.out", kSender, {"bob@example.org"}, "x\r\n");
  std::vector<std::string> atEhlo;
  peer.script = [&](PeerSession&, const std::string& cmd) {
    if (cmd.compare(0, 4, "EHLO") == 0) atEhlo = Lines();
    return std::string("\x01");
  };
  ASSERT_TRUE(ScanToEnd());
  EXPECT_EQ(peer.AllMessages().size(), 1u);
  // Only the second host's line was there when it was greeted: the refused one had gone.
  ASSERT_EQ(atEhlo.size(), 1u);
  EXPECT_EQ(atEhlo[0].substr(4), "O 127.0.0.1 Connecting");
  ASSERT_TRUE(Run([] { return NodeListCount() == 0; }));
  EXPECT_EQ(TotalConnections(), 0);
  EXPECT_EQ(MainWindowTitle(), VersionText());
}

}  // namespace
}  // namespace outtest

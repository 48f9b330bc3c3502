// Connection modes on the outgoing scan with real queue files and the scripted peer as smart
// host: the [Exceptions] readers searching up through parent domains, the forced-connection
// period read back from the file, local nodes in dial-up mode, and the forced connection of a
// dial-up period, through the smart host with XTRN or as a TCP connection handed to the finger
// client (caught here by a FingerQueue of the test's own).
#include <string>
#include <utility>
#include <vector>

#include "server/core/config.h"
#include "server/core/globals.h"
#include "platform/loop.h"
#include "platform/tick.h"
#include "server/core/log.h"
#include "server/core/state.h"
#include "server/spine/jobs.h"
#include "server/spine/spine.h"
#include "tests/outgoing/out_fixture.h"

namespace {

struct Queued {
  std::string host;
  int port;
};
std::vector<Queued> g_queued;

}  // namespace

// The finger client's queue as the spine hands the forced connection to it.
int FingerQueue(const char*, const char* host, int port, bool reverse) {
  if (reverse) return 0;
  g_queued.push_back({host ? host : "", port});
  return 1;
}

namespace outtest {
namespace {

const char kSender[] = "alice@mail.example.test";

class ConnModes : public OutTest {
 protected:
  void SetUp() override {
    OutTest::SetUp();
    g_queued.clear();
    LogSetOptions(0xFFFFFFFFu, 0);
  }
  void TearDown() override {
    if (HasFailure())
      for (int i = 0; i < LogViewCount(); i++) printf("%s\n", LogViewLine(i));
    OutTest::TearDown();
  }
  void Exception(const char* name, const char* value) { CfgWriteText(name, value, "Exceptions"); }
  // Written through the profile engine that the readers use, so that a read in the same loop turn
  // sees it.
  static void Set(const char* key, long value) { CfgWriteText(key, std::to_string(value).c_str()); }
  static void Set(const char* key, const char* value) { CfgWriteText(key, value); }
  // One scan with the dial-up connection's turn (or without), run to its end.
  bool Scan(bool connectNow) {
    if (connectNow) OutScan(true);
    return ScanToEnd(8000);
  }
  std::vector<std::string> Recipients() const {
    std::vector<std::string> out;
    for (const std::string& c : peer.AllCommands())
      if (c.rfind("RCPT TO:", 0) == 0) out.push_back(c);
    return out;
  }
};

TEST_F(ConnModes, ExceptionReadersSearchUpThroughParentDomains) {
  Exception("example.org", "1,2,1,1,gw.example.net,0,3,0,1,500");
  Exception("host.example.org", "3,-1,0,0,,1,60,1,0,10");
  Exception("bad.test", "9,0,0,0,,1,60,0,0,10");
  Exception("keep.test", "5,7,0,0,,0,999,0,1,5");
  Exception("off.test", "0,-1,0,1,,1,60,0,0,10");
  struct Case {
    const char* name;
    int mode, retryStart;
    bool constant, gateway;
    const char* gw;
    int timeout;
    bool untilAsked;
    int keepMinutes;
  } cases[] = {
      // A domain's entry covers every host below it; a host's own entry comes first.
      {"example.org", 1, 2, true, true, "gw.example.net", 5, false, 240},
      {"a.b.example.org", 1, 2, true, true, "gw.example.net", 5, false, 240},
      // A field the host's entry leaves at its default is taken from the domain's.
      {"host.example.org", 3, 2, false, true, "gw.example.net", 5, true, 0},
      {"x.host.example.org", 3, 2, false, true, "gw.example.net", 5, true, 0},
      // A first field that is no mode 0..5 gives no mode; its other fields still read.
      {"bad.test", -1, 0, false, false, "", -1, false, 0},
      {"keep.test", 5, -1, false, false, "", 300, false, 10},
      // Use gateway with an empty name is no gateway.
      {"off.test", 0, -1, false, false, "", -1, false, 0},
      {"example.com", -1, -1, false, false, "", -1, false, 0},
  };
  for (const Case& c : cases) {
    char gw[201] = "";
    bool asked = true;
    int minutes = -1;
    ExceptionKeep(c.name, &asked, &minutes);
    EXPECT_EQ(ExceptionMode(c.name), c.mode) << c.name;
    EXPECT_EQ(ExceptionRetryStart(c.name), c.retryStart) << c.name;
    EXPECT_EQ(ExceptionRetryConstant(c.name), c.constant) << c.name;
    EXPECT_EQ(ExceptionGateway(c.name, gw, sizeof gw), c.gateway) << c.name;
    if (c.gateway) {
      EXPECT_STREQ(gw, c.gw) << c.name;
    }
    EXPECT_EQ(ExceptionTimeout(c.name), c.timeout) << c.name;
    EXPECT_EQ(asked, c.untilAsked) << c.name;
    EXPECT_EQ(minutes, c.keepMinutes) << c.name;
  }
}

TEST_F(ConnModes, ForcePeriodReadsBackEveryOfferedValue) {
  size_t n = 0;
  const int* offered = ConnModePeriods(&n);
  ASSERT_EQ(n, 13u);
  for (size_t i = 0; i < n; i++) {
    Set("ForceConnectionTimeout", offered[i]);
    EXPECT_EQ(ConnModeReadInterval(), offered[i]);
  }
  struct {
    long stored;
    int minutes;
  } cases[] = {{0, 5}, {-3, 5}, {4, 5}, {7, 1440}, {60, 60}, {61, 1440}, {720, 720}, {1000, 1440},
               {1440, 1440}, {100000, 1440}};
  for (auto c : cases) {
    Set("ForceConnectionTimeout", c.stored);
    EXPECT_EQ(ConnModeReadInterval(), c.minutes) << c.stored;
  }
}

TEST_F(ConnModes, LocalNodesOnlyWithRouteToLocal) {
  Set("NumLocalNodes", 2);
  Set("LocalNode01", "lan.test");
  Set("LocalNode02", "Printer.Office.Test");
  const char* hosts[] = {"lan.test", "a.b.lan.test", "printer.office.test", "office.test", "xlan.test"};
  bool expected[] = {true, true, true, false, false};
  for (bool on : {false, true}) {
    Set("RouteToLocal", on ? "True" : "False");
    LocalNodesLoad();
    for (size_t i = 0; i < 5; i++) EXPECT_EQ(IsDialupLocalNode(hosts[i]), on && expected[i]) << hosts[i];
  }
}

// Dial-up: a local node goes out at once; other mail waits for the connection period, and then
// goes through the smart host, which is asked for held mail first.
TEST_F(ConnModes, DialUpSendsLocalNodesAtOnceAndTheRestInItsPeriod) {
  StartPeer();
  Set("RouteToLocal", "True");
  Set("NumLocalNodes", 1);
  Set("LocalNode01", "[127.0.0.2]");  // the peer again, reached without the smart host
  LocalNodesLoad();
  int error = 0;
  NetNode* second = NetOpenListener("127.0.0.2", peer.port, 16, 13, nullptr, &error);
  ASSERT_NE(second, nullptr) << error;
  OutSettings s = Base();
  s.netAlwaysPresent = false;
  Init(s);
  WriteQueue("00000001.out", kSender, {"a@[127.0.0.2]", "b@far.example"}, "x\r\n");
  ASSERT_TRUE(Scan(false));
  EXPECT_EQ(Recipients(), std::vector<std::string>{"RCPT TO:<a@[127.0.0.2]>"});
  for (const std::string& c : peer.AllCommands()) EXPECT_NE(c.rfind("XTRN", 0), 0u) << c;
  ASSERT_EQ(Files(outDir, "our").size(), 1u);
  ASSERT_TRUE(Scan(true));
  EXPECT_EQ(Recipients(), (std::vector<std::string>{"RCPT TO:<a@[127.0.0.2]>", "RCPT TO:<b@far.example>"}));
  bool xtrn = false;
  for (const std::string& c : peer.AllCommands()) xtrn = xtrn || c == "XTRN mail.example.test";
  EXPECT_TRUE(xtrn);
  EXPECT_TRUE(Files(outDir, "our").empty());
  EXPECT_TRUE(Files(outDir, "out").empty());
  EXPECT_TRUE(g_queued.empty());
}

// ForceConnectionMode 1: the period's connection is a TCP connection to SysOptForceName on
// SysOptForce, and the mail of the period still goes to the smart host.
TEST_F(ConnModes, TcpForcedConnectionIsQueuedWithItsTarget) {
  StartPeer();
  Set("ForceConnectionMode", 1);
  Set("SysOptForceName", "wake.example.net");
  Set("SysOptForce", 7079);
  LocalNodesLoad();
  OutSettings s = Base();
  s.netAlwaysPresent = false;
  s.forceConnectionMode = ConnModeForceMode();
  Init(s);
  WriteQueue("00000002.out", kSender, {"b@far.example"}, "x\r\n");
  ASSERT_TRUE(Scan(false));
  EXPECT_TRUE(g_queued.empty());
  EXPECT_TRUE(peer.sessions.empty());
  ASSERT_TRUE(Scan(true));
  ASSERT_EQ(g_queued.size(), 1u);
  EXPECT_EQ(g_queued[0].host, "wake.example.net");
  EXPECT_EQ(g_queued[0].port, 7079);
  EXPECT_EQ(Recipients(), std::vector<std::string>{"RCPT TO:<b@far.example>"});
  for (const std::string& c : peer.AllCommands()) EXPECT_NE(c.rfind("XTRN", 0), 0u) << c;
}

// The dial-up schedule over a simulated day and a bit, one job-table run per minute of a pinned
// tick count: the period read from ForceConnectionTimeout drives the connections, each asks the
// smart host for held mail, and the mail that waited since the first minute goes in the first.
TEST_F(ConnModes, DialUpScheduleFollowsTheStoredPeriodUnderAPinnedClock) {
  StartPeer();
  struct {
    const char* stored;
    std::vector<int> minutes;  // when the smart host was asked with XTRN
  } cases[] = {
      {"720", {721, 1442}},
      {"7", {1441}},  // no such period: the longest
      {"480", {481, 962, 1443}},
  };
  auto xtrnCount = [this] {
    size_t n = 0;
    for (const std::string& cmd : peer.AllCommands()) n += cmd.rfind("XTRN", 0) == 0;
    return n;
  };
  int file = 0;
  for (const auto& c : cases) {
    OutShutdown();
    Set("ForceConnectionTimeout", c.stored);
    Srv().netAlwaysPresent = false;
    Srv().connectAtStart = false;
    OutSettings s = Base();
    s.netAlwaysPresent = false;
    Init(s);
    WriteQueue("0000001" + std::to_string(file++) + ".out", kSender, {"far@far.example"}, "x\r\n");
    size_t messagesBefore = peer.AllMessages().size();
    const uint32_t t0 = 0xFFF00000u;  // the 32-bit tick count wraps during the run
    TickSetOverride(t0);
    ResetJobs();
    SetQueuePeriods(60, 60, ConnModeDialupInterval() * 60);
    TimerSetup(false);
    bool wasRunning = SetRunning(true);
    std::vector<int> asked;
    size_t xtrns = xtrnCount();
    int firstDelivery = -1;
    for (int minute = 1; minute <= 1500; minute++) {
      TickAdvance(60000);
      RunJobTable();
      Run([] { return !OutScanBusy(); }, 5000);
      size_t now = xtrnCount();
      if (now > xtrns) asked.push_back(minute);
      xtrns = now;
      if (firstDelivery < 0 && peer.AllMessages().size() > messagesBefore) firstDelivery = minute;
    }
    SetRunning(wasRunning);
    EXPECT_EQ(asked, c.minutes) << "ForceConnectionTimeout=" << c.stored;
    EXPECT_EQ(firstDelivery, c.minutes.empty() ? -1 : c.minutes[0]) << c.stored;
    EXPECT_EQ(peer.AllMessages().size(), messagesBefore + 1) << c.stored;
    EXPECT_TRUE(Files(outDir, "our").empty()) << c.stored;
  }
}

}  // namespace
}  // namespace outtest

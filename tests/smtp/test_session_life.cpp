// The parts of a session's life that a single dialogue cannot show: the "250" after "." only
// once the commit is done, group commit across sessions, connections that end in the middle of
// a message or while its commit is pending, the HELO name check with its look-up and time-out,
// the session limit and output back-pressure, the deadlines of a command line, a block of
// message data and a whole message under a pinned clock; and the committer pipeline of the running server,
// where the loop's turn procedure hands each turn's files to the committer thread and an owner
// is told only once its file is published and its directory synced.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/loop.h"
#include "platform/tick.h"
#include "server/net/net.h"
#include "server/smtp/smtp_commit.h"
#include "smtp_fixture.h"

namespace {

using Life = SmtpTest;

const std::string kTransaction =
    "HELO client.example.org\r\nMAIL FROM:<a@far.example.org>\r\n"
    "RCPT TO:<alice@mail.example.test>\r\nDATA\r\nhello\r\n.\r\nQUIT\r\n";

TEST_F(Life, NoAnswerToTheDotBeforeTheCommit) {
  Driver d;
  std::string out = d.Send(kTransaction, 0, false);
  EXPECT_TRUE(DialogueMatches(std::string(kGreeting) +
                                  "250 mail.example.test\n250 OK\n250 OK, alice@mail.example.test\n"
                                  "354 Start mail input; end with <CRLF>.<CRLF>\n",
                              out));
  EXPECT_EQ(Files("in").size(), 0u);
  EXPECT_EQ(Files("wrm").size(), 1u);
  EXPECT_EQ(SmtpCommitFlush(), 1);
  EXPECT_EQ(Files("in").size(), 1u);
  EXPECT_EQ(Files("wrm").size(), 0u);
  out = d.Run(false);
  EXPECT_TRUE(DialogueMatches("250 OK, Submitted & queued (" + inDir + "*\n"
                              "221 mail.example.test Service Closing\n",
                              out));
}

TEST_F(Life, MessagesThatFinishTogetherShareOneCommit) {
  Driver a, b, c;
  for (Driver* d : {&a, &b, &c}) d->Send(kTransaction, 0, false);
  EXPECT_EQ(SmtpCommitQueued(), 3u);
  EXPECT_EQ(SmtpCommitFlush(), 3);
  for (Driver* d : {&a, &b, &c}) {
    std::string out = d->Run(false);
    EXPECT_EQ(out.compare(0, 28, "250 OK, Submitted & queued ("), 0) << out;
  }
  EXPECT_EQ(Files("in").size(), 3u);
}

TEST_F(Life, ADotFollowedByACloseStillCommits) {
  Driver d;
  d.Send(kTransaction, 0, false);
  d.Close(NET_PHASE_DRAINED);
  EXPECT_EQ(SmtpCommitFlush(), 1);  // the session is gone; nobody is told, nothing breaks
  EXPECT_EQ(Files("in").size(), 1u);
  EXPECT_EQ(Files("wrm").size(), 0u);
}

TEST_F(Life, ACloseDuringTheDataDeletesTheWorkFile) {
  for (bool notify : {false, true}) {
    for (const char* sender : {"alice@mail.example.test", ""}) {
      SmtpSettings s = Base();
      s.notifyPartialRcv = notify;
      SmtpSetSettings(s);
      Driver d;
      d.Send("HELO client.example.org\r\nMAIL FROM:<" + std::string(sender) +
             ">\r\nRCPT TO:<bob@mail.example.test>\r\nDATA\r\nhalf a mess");
      EXPECT_EQ(Files("wrm").size(), 1u);
      d.Close(NET_PHASE_CONNECTED, "Timeout occured with connection");
      EXPECT_EQ(Files("wrm").size(), 0u);
      // With NotifyPartialRcv the (non-null) sender gets a notice, which is a new queue file.
      std::vector<std::string> in = Files("in");
      bool expectNotice = notify && sender[0];
      ASSERT_EQ(in.size(), expectNotice ? 1u : 0u) << "notify " << notify << " sender " << sender;
      if (expectNotice) {
        std::string f = Read(in[0]);
        EXPECT_NE(f.find("To: alice"), std::string::npos) << f;
        EXPECT_NE(f.find("Partial message from you received by node 'mail.example.test'."),
                  std::string::npos)
            << f;
        std::remove((inDir + in[0]).c_str());
      }
    }
  }
}

// A fake of the host look-up: remembers the request; the test completes it.
struct FakeLookup {
  static int started, cancelled, refuseWith;
  static int Start(SmtpSession*, const char* name, uint32_t* handle, int* error) {
    if (refuseWith) {
      *error = refuseWith;
      return 0;
    }
    EXPECT_STREQ(name, "client.example.org");
    started++;
    *handle = 77;
    return 1;
  }
  static void Cancel(SmtpSession*, uint32_t handle) {
    EXPECT_EQ(handle, 77u);
    cancelled++;
  }
};
int FakeLookup::started, FakeLookup::cancelled, FakeLookup::refuseWith;
const SmtpSessionIo kFakeIo = {FakeLookup::Start, FakeLookup::Cancel, nullptr};

struct VerifyCase {
  const char* peer;
  int error;
  std::vector<const char*> addresses;
  const char* text;
  bool verified;
};

TEST_F(Life, HeloNameCheck) {
  const VerifyCase cases[] = {
      {"127.0.0.1", 0, {"127.0.0.1"}, "OK (verified)", true},
      {"::1", 0, {"127.0.0.1", "::1"}, "OK (verified)", true},
      {"127.0.0.2", 0, {"127.0.0.1"}, "- you are a charlatan", false},
      {"127.0.0.2", NET_NO_DATA, {}, "- you are a charlatan", false},
      {"127.0.0.2", NET_HOST_NOT_FOUND, {}, "Error during verification: 11001", false},
  };
  SmtpSettings s = Base();
  s.verifyIncoming = true;
  SmtpSetSettings(s);
  for (const VerifyCase& c : cases) {
    FakeLookup::started = FakeLookup::cancelled = FakeLookup::refuseWith = 0;
    Driver d(c.peer, &kFakeIo);
    std::string out = d.Send("HELO client.example.org\r\n");
    EXPECT_EQ(FakeLookup::started, 1);
    EXPECT_EQ(d.s->state, SmtpState::VerifyWait);
    EXPECT_EQ(out.find("250"), std::string::npos) << "answered before the look-up: " << out;
    SmtpSessionLookupDone(d.s, c.error, static_cast<int>(c.addresses.size()), c.addresses.data());
    out = d.Send("MAIL FROM:<a@far.example.org>\r\nRCPT TO:<alice@mail.example.test>\r\nDATA\r\nx\r\n.\r\n");
    EXPECT_EQ(out.compare(0, out.find("\r\n"), std::string("250 mail.example.test ") + c.text), 0)
        << c.peer << ": " << out;
    std::vector<std::string> in = Files("in");
    ASSERT_EQ(in.size(), 1u);
    std::string f = Read(in[0]);
    EXPECT_EQ(f.find("unverified") == std::string::npos, c.verified) << f;
    std::remove((inDir + in[0]).c_str());
  }
}

TEST_F(Life, HeloNameCheckThatCannotStartOrTimesOut) {
  SmtpSettings s = Base();
  s.verifyIncoming = true;
  SmtpSetSettings(s);
  {
    FakeLookup::started = FakeLookup::cancelled = 0;
    FakeLookup::refuseWith = NET_ENETDOWN;
    Driver d("127.0.0.1", &kFakeIo);
    std::string out = d.Send("EHLO client.example.org\r\n");
    EXPECT_NE(out.find("250-mail.example.test says hello Unable to start verification: 10050\r\n"),
              std::string::npos)
        << out;
  }
  {
    FakeLookup::started = FakeLookup::cancelled = FakeLookup::refuseWith = 0;
    TickSetOverride(0xFFFFF000u);  // the time-out works across the wrap of the tick count
    Driver d("127.0.0.1", &kFakeIo);
    std::string out = d.Send("HELO client.example.org\r\n");
    TickAdvance(44999);
    EXPECT_EQ(d.Run(), "");
    TickAdvance(1);
    out = d.Run();
    TickClearOverride();
    EXPECT_EQ(out, "250 mail.example.test Unable to start verification: 0\r\n");
    EXPECT_EQ(FakeLookup::cancelled, 1);
  }
  {
    // A session that closes while its look-up is pending cancels it.
    FakeLookup::started = FakeLookup::cancelled = FakeLookup::refuseWith = 0;
    Driver d("127.0.0.1", &kFakeIo);
    d.Send("HELO client.example.org\r\n");
    d.Close(NET_PHASE_DRAINED);
    EXPECT_EQ(FakeLookup::cancelled, 1);
  }
}

TEST_F(Life, SessionOverTheLimitIsRefused) {
  SmtpSession* s = SmtpSessionCreate("127.0.0.1", nullptr, nullptr, true);
  SmtpSessionRun(s);
  EXPECT_EQ(SmtpSessionOutput(s), "421 mail.example.test Too many connections; try again later.\r\n");
  EXPECT_EQ(s->state, SmtpState::Close);
  SmtpSessionClosed(s, NET_PHASE_CONNECTED, "");
  SmtpSessionDestroy(s);
}

// A client trickles `piece` every `gapMs` after `lead`; each byte would reset the idle timer.
// The 421 comes at the step where the deadline passes (0: never within the steps).
TEST_F(Life, DeadlinesOfCommandsDataBlocksAndMessages) {
  const std::string upToData =
      "HELO client.example.org\r\nMAIL FROM:<a@far.example.org>\r\n"
      "RCPT TO:<alice@mail.example.test>\r\nDATA\r\n";
  std::string bigLines;
  while (bigLines.size() < (1u << 20)) bigLines += std::string(1022, 'x') + "\r\n";
  struct Case {
    const char* what;
    std::string lead, piece;
    uint32_t gapMs;
    int steps, cutAt;
  } cases[] = {
      {"a command line a byte at a time", "", "E", 100000, 5, 3},
      {"whole commands, each in time", "", "NOOP\r\n", 299000, 5, 0},
      {"message data a byte at a time", upToData, "x", 60000, 5, 3},
      {"message lines, each in time", upToData, "line\r\n", 179000, 5, 4},
      {"a large message at a steady pace", upToData, bigLines, 150000, 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TickSetOverride(0xFFFFF000u);  // the deadlines fall after the tick wrap
    Driver d;
    std::string out = d.Send(c.lead);
    int cutAt = 0;
    for (int step = 1; step <= c.steps && !cutAt; step++) {
      TickAdvance(c.gapMs);
      out = d.Send(c.piece);
      if (out.find("421 ") != std::string::npos) cutAt = step;
    }
    EXPECT_EQ(cutAt, c.cutAt) << out;
    if (cutAt) {
      EXPECT_NE(out.find("421 mail.example.test Timeout; closing transmission channel\r\n"), std::string::npos);
      EXPECT_EQ(d.s->state, SmtpState::Close);
      EXPECT_EQ(Files("wrm").size(), 0u) << "the partial message is gone";
    }
    TickClearOverride();
  }
  EXPECT_EQ(Files("in").size(), 0u);
}

TEST_F(Life, APeerThatDoesNotReadItsRepliesIsNotServedWithoutBound) {
  Driver d;
  SmtpSessionRun(d.s);
  std::string noops;
  for (int i = 0; i < 10000; i++) noops += "NOOP\r\n";
  size_t fed = 0;
  for (int i = 0; i < 100 && fed < noops.size(); i++) {
    fed += SmtpSessionFeed(d.s, noops.data() + fed, noops.size() - fed);
    SmtpSessionRun(d.s);
  }
  // Replies stop piling up once the output passes its bound; input then stops being taken.
  EXPECT_LT(fed, noops.size());
  EXPECT_LE(SmtpSessionOutput(d.s).size(), SMTP_OUTPUT_MAX + 64);
  size_t replies = 0;
  std::string out;
  for (int i = 0; i < 1000 && replies < 10000; i++) {
    out = SmtpSessionOutput(d.s);
    SmtpSessionOutput(d.s).clear();
    for (size_t p = out.find("250 OK\r\n"); p != std::string::npos; p = out.find("250 OK\r\n", p + 1)) replies++;
    fed += SmtpSessionFeed(d.s, noops.data() + fed, noops.size() - fed);
    SmtpSessionRun(d.s);
  }
  EXPECT_EQ(replies, 10000u);
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// Runs the loop (with the committer's turn procedure) until `done` holds, for at most 5 s.
template <typename Pred>
bool TurnUntil(Pred done) {
  uint32_t start = GetTickCount();
  while (!done()) {
    if (GetTickCount() - start > 5000) return false;
    LoopRunOnce(20);
  }
  return true;
}

}  // namespace

TEST_F(Life, TheLoopCommitsThroughTheCommitterThread) {
  ASSERT_TRUE(LoopInit());
  SmtpCommitInstall();
  {
    // Three sessions finish together, a fourth in a later turn, a fifth goes away while its
    // commit is under way: every file is published, only the sessions still there are answered,
    // and each answer names a file that is already an ".in" file.
    Driver a, b, c, d, gone;
    for (Driver* x : {&a, &b, &c}) x->Send(kTransaction, 0, false);
    EXPECT_EQ(SmtpCommitQueued(), 3u);
    LoopRunOnce(0);  // the turn hands the three to the committer
    EXPECT_EQ(SmtpCommitQueued(), 0u);
    d.Send(kTransaction, 0, false);
    gone.Send(kTransaction, 0, false);
    gone.Close(NET_PHASE_DRAINED);
    std::vector<std::string> answers(4);
    Driver* all[] = {&a, &b, &c, &d};
    ASSERT_TRUE(TurnUntil([&] {
      for (int i = 0; i < 4; i++)
        if (answers[i].empty()) answers[i] = all[i]->Run(false);
      for (const std::string& x : answers)
        if (x.empty()) return false;
      return true;
    }));
    for (const std::string& out : answers) {
      ASSERT_EQ(out.compare(0, 28, "250 OK, Submitted & queued ("), 0) << out;
      std::string path = out.substr(28, out.find(')') - 28);
      EXPECT_EQ(path.compare(path.size() - 3, 3, ".in"), 0) << path;
      EXPECT_TRUE(fs::exists(path)) << path;
    }
    ASSERT_TRUE(TurnUntil([&] { return Files("in").size() == 5u; }));
    EXPECT_EQ(Files("wrm").size(), 0u);
  }
  LoopShutdown();
}

TEST_F(Life, AFlushFinishesTheBatchesUnderWay) {
  ASSERT_TRUE(LoopInit());
  SmtpCommitInstall();
  {
    Driver a, b;
    a.Send(kTransaction, 0, false);
    LoopRunOnce(0);  // a's file goes to the committer
    b.Send(kTransaction, 0, false);
    // Without waiting for the loop: both are committed and both sessions can answer.
    EXPECT_EQ(SmtpCommitFlush(), 2);
    EXPECT_EQ(Files("in").size(), 2u);
    for (Driver* x : {&a, &b}) EXPECT_EQ(x->Run(false).compare(0, 28, "250 OK, Submitted & queued ("), 0);
    // The committer's late reports change nothing.
    for (int i = 0; i < 5; i++) LoopRunOnce(10);
    EXPECT_EQ(SmtpCommitFlush(), 0);
    EXPECT_EQ(Files("in").size(), 2u);
  }
  LoopShutdown();
}

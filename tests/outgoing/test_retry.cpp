// The retry queue with an injected tick count and wall clock: the level progression, due times,
// the two-day warning and the seven-day expiry (counted from the file's modification time, also
// for a file that is already eight days old when the server starts), XTRN requests at most once
// a minute, the first-of-host hand-over (a whole line sent in one scan), keep-until-asked,
// recovery names and the manual force and bounce; a deferred recipient that a later retry
// delivers, and a file published during a retry session that does not wait for it.
#include <chrono>
#include <functional>
#include <thread>
#include <cstdio>
#include <fstream>

#include "platform/files.h"
#include "platform/loop.h"
#include "platform/tick.h"
#include "server/core/config.h"
#include "server/msgfiles/queuefile.h"
#include "server/net/net.h"
#include "server/outgoing/outgoing.h"
#include "server/smtp/smtp_hooks.h"
#include "tests/outgoing/out_fixture.h"

namespace outtest {
namespace {

const char* kHost = "example.org";

class Retry : public OutTest {
 protected:
  std::string MakeRetryFile(const std::string& name, int64_t mtime = -1) {
    std::string p = WriteQueue(name, "alice@mail.example.test", {"bob@example.org"}, "body\r\n");
    if (mtime >= 0) FileSetMTime(p.c_str(), mtime);
    return p;
  }
  int Count(const std::string& needle) const { return CountIncomingWith(needle); }
};

TEST_F(Retry, LevelChangesAfter5And15And44Attempts) {
  OutSettings s = Base();
  s.retryLevelStart = 0;
  Init(s);
  std::string f = MakeRetryFile("00000001.our");
  ASSERT_TRUE(RetryAdd(f.c_str(), kHost, false));
  RetryItem* it = RetryHead();
  ASSERT_NE(it, nullptr);
  std::vector<int> levelAt;  // the level after each attempt
  for (int i = 0; i < 100; i++) {
    RetryCountAttempt(it);
    levelAt.push_back(it->level);
  }
  EXPECT_EQ(levelAt[3], 0);
  EXPECT_EQ(levelAt[4], 1);    // 5 attempts at level 0
  EXPECT_EQ(levelAt[18], 1);
  EXPECT_EQ(levelAt[19], 2);   // then 15 at level 1
  EXPECT_EQ(levelAt[62], 2);
  EXPECT_EQ(levelAt[63], 3);   // then 44 at level 2
  EXPECT_EQ(levelAt[99], 3);   // level 3 has no limit
  EXPECT_EQ(Count("Have been trying"), 0) << "a young file gets no warning";
}

TEST_F(Retry, DueAfterTheLevelInterval) {
  Init(Base());
  TickSetOverride(0xFFFF0000u);  // across the wrap of the tick count
  std::string f = MakeRetryFile("00000001.our");
  ASSERT_TRUE(RetryAdd(f.c_str(), kHost, false));
  RetryItem* it = RetryHead();
  EXPECT_EQ(it->level, 1);  // RetryLevelStart defaults to 1
  TickAdvance(899999);
  EXPECT_FALSE(RetryIsDue(it));
  TickAdvance(1);
  EXPECT_TRUE(RetryIsDue(it));
  // Only the first item of a host is scheduled.
  std::string g = MakeRetryFile("00000002.our");
  ASSERT_TRUE(RetryAdd(g.c_str(), kHost, false));
  EXPECT_FALSE(RetryIsDue(it->next));
  EXPECT_EQ(it->hostMessages, 2);
}

TEST_F(Retry, WarningAfterTwoDaysOnceAndExpiryAfterSeven) {
  Init(Base());
  const int64_t t0 = 1700000000;
  std::string f = MakeRetryFile("00000001.our", t0);
  WallClockSetOverride(t0 + 3600);
  ASSERT_TRUE(RetryAdd(f.c_str(), kHost, false));
  RetryItem* it = RetryHead();
  WallClockSetOverride(t0 + 47 * 3600);
  RetryCountAttempt(it);
  EXPECT_EQ(Count("Have been trying to send to example.org for 2 days."), 0);
  WallClockSetOverride(t0 + 48 * 3600);
  RetryCountAttempt(it);
  // One to the sender, one copy to root.
  EXPECT_EQ(Count("Have been trying to send to example.org for 2 days."), 2);
  EXPECT_EQ(Count("To: alice@mail.example.test"), 1);
  WallClockSetOverride(t0 + 60 * 3600);
  RetryCountAttempt(it);
  EXPECT_EQ(Count("Have been trying"), 2) << "the warning goes out once";
  EXPECT_TRUE(FileExists(f.c_str()));

  WallClockSetOverride(t0 + 604799);
  EXPECT_FALSE(RetryIsExpired(it));
  EXPECT_FALSE(RetryExpireIfDue(it));
  WallClockSetOverride(t0 + 604800);
  EXPECT_TRUE(RetryIsExpired(it));
  EXPECT_TRUE(RetryExpireIfDue(it));
  EXPECT_EQ(RetryCount(), 0);
  EXPECT_FALSE(RetryHostKnown(kHost));
  EXPECT_FALSE(FileExists(f.c_str()));
  EXPECT_EQ(Count("Message has expired after 7 days"), 1);
}

// Warned in one run, the message comes back after a restart under another name (as the router
// requeues it) with the same time and sender: no second warning.
TEST_F(Retry, FileOlderThanTwoDaysAtStartGetsNoSecondWarning) {
  Init(Base());
  const int64_t t0 = 1700000000;
  std::string f = MakeRetryFile("00000001.our", t0);
  WallClockSetOverride(t0 + 3600);
  ASSERT_TRUE(RetryAdd(f.c_str(), kHost, false));
  WallClockSetOverride(t0 + 2 * 86400 + 60);
  RetryCountAttempt(RetryHead());
  EXPECT_EQ(Count("Have been trying"), 2);
  OutShutdown();
  inited = false;
  WallClockSetOverride(t0 + 3 * 86400);
  Init(Base());
  ASSERT_TRUE(FileExists((outDir + "00000001.out").c_str()));
  ASSERT_EQ(FileRenameNoReplace((outDir + "00000001.out").c_str(), (outDir + "0000abcd.our").c_str()), 0);
  ASSERT_TRUE(RetryAdd((outDir + "0000abcd.our").c_str(), kHost, false));
  RetryCountAttempt(RetryHead());
  EXPECT_FALSE(RetryWarnIfDue(RetryHead()));
  EXPECT_EQ(Count("Have been trying"), 2);
}

// Two days passed while the server was stopped: the warning goes out at the first look, once.
TEST_F(Retry, TwoDaysPassedWhileStoppedIsWarnedOnce) {
  Init(Base());
  const int64_t t0 = 1700000000;
  std::string f = MakeRetryFile("00000001.our", t0);
  WallClockSetOverride(t0 + 3 * 86400);
  ASSERT_TRUE(RetryAdd(f.c_str(), kHost, false));
  RetryCountAttempt(RetryHead());
  EXPECT_EQ(Count("Have been trying to send to example.org for 2 days."), 2);
  RetryCountAttempt(RetryHead());
  EXPECT_EQ(Count("Have been trying"), 2);
}

// Only the first item of a host is sent, but every item is warned and expires on time: an item
// behind a fresher first one, and the second host of a file warned by its first (one warning a
// message).
TEST_F(Retry, ItemsBehindTheFirstOfTheirHostAreWarnedAndExpire) {
  Init(Base());
  const int64_t now = WallClockNow();
  WallClockSetOverride(now);
  std::string fresh = MakeRetryFile("00000001.our", now - 3600);
  std::string old3 =
      WriteQueue("00000002.our", "carol@mail.example.test", {"bob@example.org", "x@example.net"}, "b\r\n");
  FileSetMTime(old3.c_str(), now - 3 * 86400);
  std::string old8 = WriteQueue("00000003.our", "dave@mail.example.test", {"bob@example.org"}, "c\r\n");
  FileSetMTime(old8.c_str(), now - 8 * 86400);
  ASSERT_TRUE(RetryAdd(fresh.c_str(), kHost, false));
  ASSERT_TRUE(RetryAdd(old3.c_str(), kHost, false));
  ASSERT_TRUE(RetryAdd(old3.c_str(), "example.net", false));
  ASSERT_TRUE(RetryAdd(old8.c_str(), kHost, false));
  ASSERT_TRUE(ScanToEnd());
  EXPECT_EQ(Count("Have been trying to send to example.org for 2 days."), 2);  // sender and root
  EXPECT_EQ(Count("Have been trying"), 2) << "one warning for the file with two hosts";
  EXPECT_EQ(Count("To: carol@mail.example.test"), 1);
  EXPECT_FALSE(FileExists(old8.c_str()));
  EXPECT_EQ(Count("Message has expired after 7 days"), 1);
  EXPECT_EQ(Count("To: dave@mail.example.test"), 1);
  EXPECT_TRUE(FileExists(fresh.c_str()));
  EXPECT_EQ(RetryCount(), 3);
  ASSERT_TRUE(ScanToEnd());
  EXPECT_EQ(Count("Have been trying"), 2);
}

// A recipient that the host put off (452 at RCPT) waits alone: the host takes the next message
// at once. A host that could not be reached holds its later mail back.
TEST_F(Retry, RecipientPutOffDoesNotHoldItsHost) {
  StartPeer();
  peer.script = [](PeerSession&, const std::string& cmd) -> std::string {
    return cmd == "RCPT TO:<full@example.org>" ? "452 mailbox full" : "\x01";
  };
  OutSettings s = Base();
  s.routingMode = 1;
  Init(s);
  WriteQueue("00000010.out", "alice@mail.example.test", {"a@example.org", "full@example.org"}, "one\r\n");
  ASSERT_TRUE(ScanToEnd());
  ASSERT_EQ(RetryCount(), 1);
  EXPECT_FALSE(RetryHead()->held);
  EXPECT_FALSE(RetryHostKnown(kHost));
  WriteQueue("00000011.out", "alice@mail.example.test", {"c@example.org"}, "two\r\n");
  ASSERT_TRUE(ScanToEnd());
  EXPECT_EQ(peer.AllMessages().size(), 2u) << "the second message went at once";
  EXPECT_EQ(RetryCount(), 1);
  EXPECT_EQ(Files(outDir, "our").size(), 1u);

  OutShutdown();
  inited = false;
  s.smartHost = "127.0.0.2";  // nothing listens there
  Init(s);
  WriteQueue("00000012.out", "alice@mail.example.test", {"d@example.org"}, "three\r\n");
  ASSERT_TRUE(ScanToEnd());
  EXPECT_TRUE(RetryHostKnown(kHost));
  WriteQueue("00000013.out", "alice@mail.example.test", {"e@example.org"}, "four\r\n");
  ASSERT_TRUE(ScanToEnd());
  EXPECT_EQ(RetryCount(), 3) << "the held host's new mail waits in its line";
}

// A retry file eight days old when the server starts: back to ".out", one attempt, and at its
// first examination it expires and goes back to the sender.
TEST_F(Retry, EightDayOldFileExpiresAtFirstExamination) {
  StartPeer();
  int64_t old = WallClockNow() - 8 * 86400;
  MakeRetryFile("00000001.our", old);
  OutSettings s = Base();
  s.smartHost = "127.0.0.2";  // nothing listens there: the attempt fails before the transfer
  Init(s);
  EXPECT_TRUE(FileExists((outDir + "00000001.out").c_str()));
  EXPECT_EQ(FileMTime((outDir + "00000001.out").c_str()), old);
  ASSERT_TRUE(ScanToEnd());
  EXPECT_TRUE(Files(outDir, "out").empty());
  EXPECT_TRUE(Files(outDir, "our").empty());
  EXPECT_EQ(RetryCount(), 0);
  EXPECT_EQ(Count("Message has expired after 7 days"), 1);
}

TEST_F(Retry, RecoveryPicksNumberedNamesWhenTaken) {
  for (const char* n : {"a.our", "a.out", "b.our", "b.out", "c.our"}) MakeRetryFile(n);
  Init(Base());
  std::vector<std::string> out = Files(outDir, "out");
  std::vector<std::string> want = {"00000001.out", "00000002.out", "a.out", "b.out", "c.out"};
  EXPECT_EQ(out, want);
  EXPECT_TRUE(Files(outDir, "our").empty());
}

TEST_F(Retry, XtrnIsHonouredOnceAMinute) {
  Init(Base());
  TickSetOverride(5000);
  std::string f = MakeRetryFile("00000001.our");
  ASSERT_TRUE(RetryAdd(f.c_str(), kHost, false));
  RetryItem* it = RetryHead();
  EXPECT_EQ(RetryRequestNode("other.example"), 0);
  EXPECT_EQ(RetryRequestNode("EXAMPLE.ORG"), 1);
  EXPECT_TRUE(it->asked);
  it->asked = false;
  TickAdvance(59999);
  EXPECT_EQ(RetryRequestNode(kHost), 1);  // still waiting for it
  EXPECT_FALSE(it->asked);
  TickAdvance(1);
  EXPECT_EQ(RetryRequestNode(kHost), 1);
  EXPECT_TRUE(it->asked);
  EXPECT_TRUE(RetryIsDue(it));
  EXPECT_FALSE(it->asked) << "being due uses the mark up";
}

TEST_F(Retry, RemovingTheFirstItemHandsOver) {
  Init(Base());
  std::string f = MakeRetryFile("00000001.our"), g = MakeRetryFile("00000002.our");
  ASSERT_TRUE(RetryAdd(f.c_str(), kHost, false));
  ASSERT_TRUE(RetryAdd(g.c_str(), kHost, false));
  ASSERT_TRUE(RetryAdd(g.c_str(), "example.net", false));
  RetryRemove(RetryHead());
  RetryItem* first = RetryFirstOfHost(kHost);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->file, g);
  EXPECT_TRUE(first->asked);
  EXPECT_EQ(first->hostMessages, 1);
  RetryRemove(first);
  EXPECT_FALSE(RetryHostKnown(kHost));
  EXPECT_TRUE(RetryHostKnown("example.net"));
  std::vector<RetryHostLine> lines = RetryHostLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Host: example.net, Messages: 1, Level: every 15 minutes");
}

TEST_F(Retry, KeepUntilAskedIsOnlyDueWhenAsked) {
  CfgWriteText(kHost, "3,-1,0,0,,1,60,1,0,10", "Exceptions");
  Init(Base());
  TickSetOverride(1000);
  std::string f = MakeRetryFile("00000001.our");
  ASSERT_TRUE(RetryAdd(f.c_str(), kHost, false));
  RetryItem* it = RetryHead();
  TickAdvance(100u * 3600000u);
  EXPECT_FALSE(RetryIsDue(it));
  EXPECT_EQ(RetryRequestNode(kHost), 1);
  EXPECT_TRUE(RetryIsDue(it));
  EXPECT_TRUE(it->ignoreKeep);
}

TEST_F(Retry, ManualForceAndBounce) {
  Init(Base());
  std::string f = MakeRetryFile("00000001.our");
  ASSERT_TRUE(RetryAdd(f.c_str(), kHost, false));
  RetryItem* it = RetryHead();
  EXPECT_TRUE(RetryForce(it));
  EXPECT_TRUE(it->asked);
  EXPECT_TRUE(RetryBounceManual(it, "the host is gone for good"));
  EXPECT_EQ(RetryCount(), 0);
  EXPECT_FALSE(FileExists(f.c_str()));
  EXPECT_EQ(Count("Message bounced manually by root user: \r\nthe host is gone for good"), 1);
}

// A host's line of held messages goes on in the scan that finds the host back: each message is
// sent as soon as the one before it is done (over the same connection), not one a scan.
TEST_F(Retry, HostBackSendsItsWholeLineInOneScan) {
  StartPeer();
  Init(Base());
  TickSetOverride(5000);
  const size_t kLine = 6;
  for (size_t i = 0; i < kLine; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "%08zx.our", 0x20 + i);
    std::string f = MakeRetryFile(name);
    ASSERT_TRUE(RetryAdd(f.c_str(), kHost, false));
  }
  ASSERT_EQ(RetryFirstOfHost(kHost)->hostMessages, static_cast<int>(kLine));
  ASSERT_EQ(RetryRequestNode(kHost), 1);
  long scans = OutGetStats().scans;
  ASSERT_TRUE(ScanToEnd());
  EXPECT_EQ(peer.AllMessages().size(), kLine);
  EXPECT_EQ(RetryCount(), 0);
  EXPECT_TRUE(Files(outDir, "our").empty());
  EXPECT_EQ(OutGetStats().scans, scans + 1);
  EXPECT_EQ(RetryTakeHandedOver(), nullptr) << "an item that went is not handed out";
}

// A recipient deferred with 451 stays in the retry file; the retry delivers it and the file goes.
TEST_F(Retry, DeferredRecipientIsDeliveredOnRetry) {
  StartPeer();
  int deferrals = 1;
  peer.script = [&](PeerSession&, const std::string& cmd) -> std::string {
    if (cmd == "RCPT TO:<b@example.org>" && deferrals > 0) {
      deferrals--;
      return "451 not now";
    }
    return "\x01";
  };
  OutSettings s = Base();
  s.retryLevelStart = 0;
  Init(s);
  TickSetOverride(10000);
  WriteQueue("00000009.out", "alice@mail.example.test", {"a@example.org", "b@example.org"}, "x\r\n");
  ASSERT_TRUE(ScanToEnd());
  ASSERT_EQ(Files(outDir, "our").size(), 1u);
  ASSERT_EQ(RetryCount(), 1);
  EXPECT_EQ(peer.AllMessages().size(), 1u);
  // Not due yet: nothing happens.
  ASSERT_TRUE(ScanToEnd());
  EXPECT_EQ(peer.AllMessages().size(), 1u);
  TickAdvance(180000);
  ASSERT_TRUE(ScanToEnd());
  EXPECT_EQ(peer.AllMessages().size(), 2u);
  EXPECT_TRUE(Files(outDir, "our").empty());
  EXPECT_EQ(RetryCount(), 0);
  int rcptB = 0, rcptA = 0;
  for (const std::string& c : peer.AllCommands()) {
    if (c == "RCPT TO:<b@example.org>") rcptB++;
    if (c == "RCPT TO:<a@example.org>") rcptA++;
  }
  EXPECT_EQ(rcptA, 1);
  EXPECT_EQ(rcptB, 2);
  EXPECT_TRUE(Files(inDir, "in").empty());
}


// A file published while the scan waits for a retry session is sent at once, not after it.
TEST_F(Retry, FilePublishedDuringARetrySessionDoesNotWaitForIt) {
  StartPeer();
  int deferrals = 1;
  bool hold = false;
  PeerSession* held = nullptr;
  peer.script = [&](PeerSession& ps, const std::string& cmd) -> std::string {
    if (cmd == "RCPT TO:<b@example.org>" && deferrals > 0) {
      deferrals--;
      return "451 not now";
    }
    if (hold && cmd.rfind("MAIL FROM:", 0) == 0) {
      hold = false;
      held = &ps;
      return "";  // answered below, by hand
    }
    return "\x01";
  };
  OutSettings s = Base();
  s.retryLevelStart = 0;
  Init(s);
  TickSetOverride(10000);
  WriteQueue("0000000b.out", "alice@mail.example.test", {"b@example.org"}, "x\r\n");
  ASSERT_TRUE(ScanToEnd());
  ASSERT_EQ(RetryCount(), 1);
  TickAdvance(180000);
  hold = true;
  OutScan(false);
  ASSERT_TRUE(Run([&] { return held != nullptr; }, 3000));
  std::string late = WriteQueue("0000000c.out", "alice@mail.example.test", {"c@example.org"}, "late\r\n");
  QueueNotePublished(late, false);
  auto lateSent = [&] {
    for (const std::string& m : peer.AllMessages())
      if (m.find("late") != std::string::npos) return true;
    return false;
  };
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!lateSent() && std::chrono::steady_clock::now() < end) {
    LoopRunOnce(5);
    NetPollAll();
  }
  EXPECT_TRUE(lateSent());
  NetWrite(held->node, "250 ok\r\n", 8);
  ASSERT_TRUE(ScanToEnd());
  EXPECT_EQ(RetryCount(), 0);
  EXPECT_EQ(peer.AllMessages().size(), 2u);
}
}  // namespace
}  // namespace outtest

namespace outtest {
namespace {

// Marking recipients in place and the rename to ".our" keep the file's time, from which the
// warning and the expiry count.
TEST_F(Retry, RetryFileKeepsTheTimeItWasQueued) {
  StartPeer();
  peer.script = [](PeerSession&, const std::string& cmd) -> std::string {
    return cmd == "RCPT TO:<b@example.org>" ? "452 later" : "\x01";
  };
  Init(Base());
  std::string p = WriteQueue("0000000a.out", "alice@mail.example.test", {"a@example.org", "b@example.org"}, "x\r\n");
  const int64_t queued = WallClockNow() - 3 * 86400;
  FileSetMTime(p.c_str(), queued);
  ASSERT_TRUE(ScanToEnd());
  std::string our = outDir + "0000000a.our";
  ASSERT_TRUE(FileExists(our.c_str()));
  EXPECT_NE(Read(our).find("to: a@example.org"), std::string::npos);
  EXPECT_EQ(FileMTime(our.c_str()), queued);
  ASSERT_NE(RetryHead(), nullptr);
  EXPECT_EQ(RetryHead()->fileTime, queued);
}

}  // namespace
}  // namespace outtest

namespace outtest {
namespace {

// An idle scan leaves a long retry queue alone once a walk found nothing due, until the soonest
// item can be due; but nothing that makes an item due sooner may wait for that window to end.
TEST_F(Retry, QuietQueueIsNotWalkedButAnythingThatMakesItemsDueEndsTheWait) {
  struct Case {
    const char* what;
    bool keepUntilAsked;  // the host's mail is kept until it asks (no interval applies)
    std::function<void()> act;
  };
  const Case cases[] = {
      {"the level's interval passes", false, [] { TickAdvance(180000); }},
      {"Force Retry", false, [] { RetryForce(RetryHead()); }},
      {"XTRN from the host", false, [] { RetryRequestNode(kHost); }},
      {"keep-until-asked taken off in the settings", true,
       [] {
         CfgWriteText(kHost, nullptr, "Exceptions");
         TickAdvance(180000);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    StartPeer();
    if (c.keepUntilAsked) CfgWriteText(kHost, "3,0,0,0,,1,60,1,0,10", "Exceptions");
    OutSettings s = Base();
    s.retryLevelStart = 0;
    Init(s);
    TickSetOverride(10000);
    std::string f = MakeRetryFile("00000001.our");
    ASSERT_TRUE(RetryAdd(f.c_str(), kHost, false));
    const size_t sent = peer.AllMessages().size();  // by the cases before
    ASSERT_TRUE(ScanToEnd());  // walks the queue: nothing due
    long walks = OutGetStats().retryWalks;
    TickAdvance(60000);
    ASSERT_TRUE(ScanToEnd());
    // Another message joins the host's line: it is not due before the first, so the queue
    // stays quiet.
    std::string g = MakeRetryFile("00000002.our");
    ASSERT_TRUE(RetryAdd(g.c_str(), kHost, false));
    ASSERT_TRUE(ScanToEnd());
    EXPECT_EQ(OutGetStats().retryWalks, walks) << "a quiet queue was walked again";
    EXPECT_EQ(peer.AllMessages().size(), sent);
    c.act();
    ASSERT_TRUE(ScanToEnd());
    EXPECT_EQ(peer.AllMessages().size(), sent + 2) << "the host's whole line goes";
    EXPECT_EQ(RetryCount(), 0);
  }
}

// The warning and the expiry of an item waiting behind its host's first item fall due inside
// the window that the first item's interval would give.
TEST_F(Retry, QuietWindowEndsAtTheNextWarningOrExpiry) {
  const int64_t kQueued = 1700000000;
  struct Case {
    const char* what;
    int64_t ageAtWalk;  // seconds since the files were queued, at the quiet walk
    const char* text;   // what the 40 seconds after it bring
  } cases[] = {
      {"two-day warning", RETRY_WARNING_SECONDS - 30, "Have been trying to send to example.org for 2 days."},
      {"seven-day expiry", RETRY_EXPIRY_SECONDS - 30, "Message has expired after 7 days"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Init(Base());  // level 1: 15 minutes between attempts
    TickSetOverride(10000);
    std::string f = MakeRetryFile("00000001.our", kQueued), g = MakeRetryFile("00000002.our", kQueued);
    WallClockSetOverride(kQueued + c.ageAtWalk);
    ASSERT_TRUE(RetryAdd(f.c_str(), kHost, false));
    ASSERT_TRUE(RetryAdd(g.c_str(), kHost, false));
    if (c.ageAtWalk > static_cast<int64_t>(RETRY_WARNING_SECONDS))
      for (RetryItem* it = RetryHead(); it; it = it->next) it->warned = true;  // in an earlier run
    ASSERT_TRUE(ScanToEnd());
    EXPECT_EQ(Count(c.text), 0);
    WallClockSetOverride(kQueued + c.ageAtWalk + 40);
    TickAdvance(40000);
    ASSERT_TRUE(ScanToEnd());
    EXPECT_GE(Count(c.text), 2) << "the notice waited for the first item's interval";
  }
}

// The outgoing directory is not read again while it is known to hold no ".out" file, and a file
// that comes into it later is still found.
TEST_F(Retry, QuietOutgoingDirectoryIsNotReadUntilAFileComes) {
  StartPeer();
  Init(Base());
  std::string f = MakeRetryFile("00000001.our");
  ASSERT_TRUE(RetryAdd(f.c_str(), kHost, false));
  // The directory's time stamp must be older than the listing by more than the file system's
  // clock step before a listing is trusted.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(ScanToEnd());
  long listings = OutGetStats().listings;
  ASSERT_TRUE(ScanToEnd());
  ASSERT_TRUE(ScanToEnd());
  EXPECT_EQ(OutGetStats().listings, listings) << "a directory that did not change was read again";
  WriteQueue("00000002.out", "alice@mail.example.test", {"carol@example.net"}, "late\r\n");
  ASSERT_TRUE(ScanToEnd());
  ASSERT_EQ(peer.AllMessages().size(), 1u);
  EXPECT_NE(peer.AllMessages()[0].find("late"), std::string::npos);
}

// A new file whose name has the stem of a message already waiting for a retry (names are drawn
// again once an ".out" became ".our") becomes a retry file of its own: neither message is lost.
TEST_F(Retry, RetryFileWhoseStemIsTakenKeepsBothMessages) {
  StartPeer();
  peer.script = [](PeerSession&, const std::string& cmd) -> std::string {
    return cmd.rfind("RCPT TO:", 0) == 0 ? "451 not now" : "\x01";
  };
  OutSettings s = Base();
  s.retryLevelStart = 0;
  Init(s);
  TickSetOverride(10000);
  WriteQueue("00000010.out", "alice@mail.example.test", {"a@example.org"}, "first\r\n");
  ASSERT_TRUE(ScanToEnd());
  ASSERT_EQ(Files(outDir, "our").size(), 1u);
  WriteQueue("00000010.out", "alice@mail.example.test", {"b@example.org"}, "second\r\n");
  ASSERT_TRUE(ScanToEnd());
  std::vector<std::string> ours = Files(outDir, "our");
  ASSERT_EQ(ours.size(), 2u);
  std::string both;
  for (const std::string& n : ours) both += Read(outDir + n);
  EXPECT_NE(both.find("first"), std::string::npos);
  EXPECT_NE(both.find("second"), std::string::npos);
  EXPECT_EQ(RetryCount(), 2);
}

// Files the router announces are taken by the scan they ask for without a reading of the
// directory when it was read a moment ago; a file put there by some other program waits for
// the next reading, which comes a second later at the latest, and is not lost.
TEST_F(Retry, AnnouncedFilesNeedNoReadingOfTheDirectoryAndOthersAreFoundLater) {
  StartPeer();
  Init(Base());
  TickSetOverride(10000);
  ASSERT_TRUE(ScanToEnd());  // reads the directory
  long listings = OutGetStats().listings;
  WriteQueue("00000003.out", "alice@mail.example.test", {"carol@example.net"}, "unannounced\r\n");
  std::string announced =
      WriteQueue("00000004.out", "alice@mail.example.test", {"dave@example.net"}, "announced\r\n");
  QueueNotePublished(announced, false);
  ASSERT_TRUE(ScanToEnd());
  EXPECT_EQ(OutGetStats().listings, listings);
  ASSERT_EQ(peer.AllMessages().size(), 1u);
  EXPECT_NE(peer.AllMessages()[0].find("announced"), std::string::npos);
  TickAdvance(1000);
  ASSERT_TRUE(ScanToEnd());
  ASSERT_EQ(peer.AllMessages().size(), 2u);
  EXPECT_NE(peer.AllMessages()[1].find("unannounced"), std::string::npos);
}

}  // namespace
}  // namespace outtest

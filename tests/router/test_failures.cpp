// The router under failure: a mailbox that can never be written (bounced to the sender and
// root), an append cut off by a full file system (truncated back, no half message, retried), a
// mailbox held by another program (busy, left pending, bounced once it has waited as long as
// the outgoing side keeps mail), a mailbox replaced by rename while the router waits for it,
// and mail loops through "Received:" lines and through a forward that points back at itself.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/files.h"
#include "platform/tick.h"
#include "tests/router/fixture.h"

namespace {

std::string Envelope(const std::string& queueText) {
  return queueText.substr(0, queueText.find("\r\n\r\n") + 4);
}

}  // namespace

TEST_F(RouterDirs, MailboxThatCanNeverBeWrittenBouncesToTheSenderAndRoot) {
  // A directory where the mailbox goes, and a mailbox whose directory does not exist: waiting
  // mends neither, so the sender and root are told and the others are still delivered.
  struct Case { const char* what; std::string record; bool makeDir; } cases[] = {
      {"a directory", "bad=u;Bad;" + users + "bad.mbx;;\r\n", true},
      {"no directory", "bad=u;Bad;" + users + "gone/bad.mbx;;\r\n", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteConfig(c.record);
    if (c.makeDir) { ASSERT_EQ(mkdir((users + "bad.mbx").c_str(), 0700), 0); }
    std::string stem = "0000002" + std::to_string(n++);
    std::string q = Queue(stem, R_SENDER, {"bad", "joe"}, Message("dir" + stem, "x\r\n"));
    ScanAll();
    EXPECT_FALSE(FileExists(q.c_str()));
    auto joe = MailboxMessages(Box("joe"));
    ASSERT_EQ(joe.size(), (size_t)n);
    // The sender's bounce goes out; root's copy reaches root's mailbox.
    std::string bounce;
    for (const auto& o : FilesIn(out, "out")) {
      std::string text = ReadAll(out + o);
      if (text.find("dir" + stem) != std::string::npos) bounce = text;
    }
    ASSERT_NE(bounce, "");
    EXPECT_EQ(bounce.rfind("From: <>\r\nTo: " R_SENDER "\r\n", 0), 0u) << bounce.substr(0, 60);
    EXPECT_NE(bounce.find("Error opening mailbox file for user 'bad'."), std::string::npos);
    auto root = MailboxMessages(Box("root"));
    ASSERT_EQ(root.size(), (size_t)n);
    EXPECT_NE(root.back().find("Error opening mailbox file for user 'bad'."), std::string::npos);
    EXPECT_NE(root.back().find("dir" + stem), std::string::npos);
    if (c.makeDir) { ASSERT_EQ(rmdir((users + "bad.mbx").c_str()), 0); }
  }
}

TEST_F(RouterDirs, AppendCutOffByAFullDiskIsTruncatedBack) {
  // An earlier message, then a file-size limit a little above it: the next append fails midway.
  std::string earlier = "\r\nFrom x@y Mon, 01 Jan 2024 00:00:00 +0000\r\nSubject: old\r\n\r\n" +
                        std::string(20000, 'o') + "\r\n\r\n";
  WriteAll(users + "joe.mbx", earlier);
  std::string q = Queue("00000011", R_SENDER, {"joe"}, Message("big", std::string(8000, 'b') + "\r\n"));
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = earlier.size() + 500;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  ScanIncoming();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);

  EXPECT_EQ(Box("joe"), earlier);  // no half message
  ASSERT_TRUE(FileExists(q.c_str()));
  EXPECT_NE(ReadAll(q).find("\r\nTo: joe\r\n"), std::string::npos);
  EXPECT_TRUE(FilesIn(out, "out").empty());

  ScanAll();  // room again: delivered once
  EXPECT_FALSE(FileExists(q.c_str()));
  auto msgs = MailboxMessages(Box("joe"));
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(BodyOf(msgs[1]), std::string(8000, 'b') + "\r\n");
}

TEST_F(RouterDirs, BusyMailboxStaysPendingAndOthersAreDelivered) {
  std::string path = users + "joe.mbx";
  int holder = FileOpenLocked(path.c_str(), O_RDWR | O_CREAT, 0600, true);
  ASSERT_GE(holder, 0);
  std::string q = Queue("00000012", R_SENDER, {"joe", "bob@remote.example"}, Message("busy", "x\r\n"));
  auto t0 = std::chrono::steady_clock::now();
  ScanIncoming();
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(400));  // it did wait for the holder a while
  ASSERT_TRUE(FileExists(q.c_str()));
  EXPECT_EQ(Envelope(ReadAll(q)), "From: " R_SENDER "\r\nTo: joe\r\nto: bob@remote.example\r\n\r\n");
  EXPECT_EQ(FileSize(path.c_str()), 0);
  close(holder);

  ScanAll();
  EXPECT_FALSE(FileExists(q.c_str()));
  EXPECT_EQ(MailboxMessages(Box("joe")).size(), 1u);
  EXPECT_EQ(FilesIn(out, "out").size(), 1u);  // the remote copy went out only once
}

TEST_F(RouterDirs, RecipientPendingForSevenDaysGoesBackToTheSender) {
  std::string path = users + "joe.mbx";
  int holder = FileOpenLocked(path.c_str(), O_RDWR | O_CREAT, 0600, true);
  ASSERT_GE(holder, 0);
  // Marking ann handled does not make the file look younger.
  std::string q = Queue("00000030", R_SENDER, {"joe", "ann"}, Message("old", "x\r\n"));
  const int64_t queued = WallClockNow() - 3 * 86400;
  ASSERT_TRUE(FileSetMTime(q.c_str(), queued));
  ScanIncoming();
  ASSERT_TRUE(FileExists(q.c_str()));
  EXPECT_EQ(Envelope(ReadAll(q)), "From: " R_SENDER "\r\nTo: joe\r\nto: ann\r\n\r\n");
  EXPECT_EQ(FileMTime(q.c_str()), queued);
  EXPECT_TRUE(FilesIn(out, "out").empty());
  // Seven days after it was queued the recipient is bounced instead of waiting on.
  ASSERT_TRUE(FileSetMTime(q.c_str(), WallClockNow() - ROUTER_PENDING_EXPIRY_SECONDS - 60));
  ScanIncoming();
  close(holder);
  EXPECT_FALSE(FileExists(q.c_str()));
  auto outs = FilesIn(out, "out");
  ASSERT_EQ(outs.size(), 1u);
  std::string bounce = ReadAll(out + outs[0]);
  EXPECT_NE(bounce.find("To: " R_SENDER "\r\n"), std::string::npos);
  EXPECT_NE(bounce.find("Message has expired after 7 days"), std::string::npos);
  EXPECT_EQ(FileSize(path.c_str()), 0);
}

TEST_F(RouterDirs, MailboxReplacedByRenameWhileLockedGetsTheAppend) {
  // Another program holds the mailbox, writes a replacement and renames it over the old one
  // (as the POP3 server does after deletions), then lets go of the old file.
  std::string path = users + "joe.mbx";
  WriteAll(path, "OLD");
  ASSERT_EQ(link(path.c_str(), (users + "joe.old").c_str()), 0);
  int holder = FileOpenLocked(path.c_str(), O_RDWR, 0600, true);
  ASSERT_GE(holder, 0);
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    WriteAll(users + "joe.tmp", "NEW");
    rename((users + "joe.tmp").c_str(), path.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close(holder);
  });
  std::string q = Queue("00000013", R_SENDER, {"joe"}, Message("swap", "x\r\n"));
  ScanIncoming();
  other.join();
  EXPECT_EQ(ReadAll(users + "joe.old"), "OLD");  // the replaced file got nothing
  std::string box = ReadAll(path);
  // "NEW" has no line end of its own: the append ends that line first.
  ASSERT_EQ(box.rfind("NEW\r\n\r\nFrom ", 0), 0u) << box.substr(0, 40);
  EXPECT_EQ(MailboxMessages(box.substr(5)).size(), 1u);
  EXPECT_FALSE(FileExists(q.c_str()));
}

TEST_F(RouterDirs, TooManyReceivedLinesIsBouncedAsALoop) {
  std::string msg;
  for (int i = 0; i <= ROUTER_MAX_RECEIVED; i++)
    msg += "Received: from hop" + std::to_string(i) + ".example by x\r\n    (via); now\r\n";
  msg += "From: " R_SENDER "\r\nSubject: loop\r\n\r\nx\r\n";
  std::string q = Queue("00000014", R_SENDER, {"joe", "bob@remote.example"}, msg);
  ScanIncoming();
  EXPECT_FALSE(FileExists(q.c_str()));
  EXPECT_FALSE(FileExists((users + "joe.mbx").c_str()));
  auto outs = FilesIn(out, "out");
  ASSERT_EQ(outs.size(), 1u);  // only the bounce; the remote recipient got nothing
  std::string bounce = ReadAll(out + outs[0]);
  EXPECT_NE(bounce.find("Mail loop"), std::string::npos);
  EXPECT_NE(bounce.find("To: " R_SENDER "\r\n"), std::string::npos);
}

TEST_F(RouterDirs, AForwardBackToItselfEnds) {
  Queue("00000015", R_SENDER, {"loopy"}, Message("self", "x\r\n"));
  int runs = ScanAll(200);
  EXPECT_LT(runs, 200);
  EXPECT_TRUE(FilesIn(in, "in").empty());
  auto outs = FilesIn(out, "out");
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_NE(ReadAll(out + outs[0]).find("Mail loop"), std::string::npos);
}

TEST_F(RouterDirs, QueueFileHeldByAnotherProgramIsLeftAlone) {
  std::string q = Queue("00000016", R_SENDER, {"joe"}, Message("held", "x\r\n"));
  int holder = FileOpenLocked(q.c_str(), O_RDWR, 0, true);
  ASSERT_GE(holder, 0);
  ScanIncoming();
  EXPECT_TRUE(FileExists(q.c_str()));
  EXPECT_FALSE(FileExists((users + "joe.mbx").c_str()));
  EXPECT_TRUE(FilesIn(out, "out").empty());
  EXPECT_TRUE(FilesIn(in, "in").size() == 1u);  // no bounce to root either
  close(holder);
  ScanAll();
  EXPECT_FALSE(FileExists(q.c_str()));
  EXPECT_EQ(MailboxMessages(Box("joe")).size(), 1u);
}

TEST_F(RouterDirs, MailFromTheNullSenderThatRootCannotTakeIsNotBouncedAgain) {
  // root's entry is broken (an alias whose target was removed by hand): a bounce to root cannot
  // be delivered. It must wait for root to be mended, not bounce to root once more at every scan.
  WriteAll(cfg, "[Torvane]\r\nUserDirectory=" + users + "\r\n[Users]\r\nroot=a;gone\r\n"
                "joe=u;Joe Bloggs;" + users + "joe.mbx;;\r\n");
  ProfileFlushCache();
  UserCacheFlush();
  Queue("00000017", "<>", {"nobody"}, Message("nul", "x\r\n"));
  int runs = ScanAll(50);
  EXPECT_LT(runs, 10);
  auto waiting = FilesIn(in, "in");
  ASSERT_EQ(waiting.size(), 1u);  // the bounce to root, kept for later
  std::string bounce = ReadAll(in + waiting[0]);
  EXPECT_EQ(bounce.rfind("From: <>\r\nTo: root@" R_NODE "\r\n\r\n", 0), 0u) << bounce.substr(0, 80);
  EXPECT_NE(bounce.find("User 'nobody' unknown"), std::string::npos);
  EXPECT_TRUE(FilesIn(out, "out").empty());

  // Once root is back, the waiting bounce is delivered.
  WriteConfig("");
  ScanAll();
  EXPECT_TRUE(FilesIn(in, "in").empty());
  auto root = MailboxMessages(Box("root"));
  ASSERT_EQ(root.size(), 1u);
  EXPECT_NE(root[0].find("User 'nobody' unknown"), std::string::npos);
}

TEST_F(RouterDirs, AppendAfterACrashMidAppendStartsAMessageReadersSee) {
  // A crash in the middle of an earlier append left a message cut off inside a line (or between
  // its CR and LF). The next message must still begin after an empty line, where a mailbox reader
  // (POP3) looks for "From ", instead of running on as part of the cut-off one.
  const char* tails[] = {"half a li", "half a line\r"};
  for (const char* tail : tails) {
    SCOPED_TRACE(tail);
    std::string torn = "\r\nFrom x@y Mon, 01 Jan 2024 00:00:00 +0000\r\nSubject: torn\r\n\r\n" +
                       std::string(tail);
    WriteAll(users + "joe.mbx", torn);
    Queue("00000018", R_SENDER, {"joe"}, Message("after", "whole\r\n"));
    ScanAll();
    std::string box = Box("joe");
    ASSERT_EQ(box.rfind(torn, 0), 0u);  // what was there stays
    auto msgs = MailboxMessages(box);
    ASSERT_EQ(msgs.size(), 2u) << box;
    EXPECT_EQ(msgs[1].find("Received: by localhost from " R_NODE), 0u) << msgs[1];
    EXPECT_EQ(BodyOf(msgs[1]), "whole\r\n");
  }
}

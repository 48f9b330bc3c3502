// Batches settled on the router's own thread (the running server): the scan returns at once, a
// scan asked for meanwhile is put off until the batch is settled, waiting for the batch makes the
// mailbox free for others (a POP3 login), and finished queue files go back to the reserve of work
// files instead of being deleted.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "fixture.h"
#include "platform/loop.h"
#include "platform/tick.h"
#include "server/core/state.h"
#include "server/msgfiles/queuefile.h"
#include "server/router/router.h"
#include "server/spine/spine.h"

namespace {

class Background : public RouterDirs {
 protected:
  void SetUp() override {
    RouterDirs::SetUp();
    ASSERT_TRUE(LoopInit());
    RouterFlushInBackground(true);
  }
  void TearDown() override {
    RouterFlushInBackground(false);
    QueueReserveStop();
    LoopShutdown();
    RouterDirs::TearDown();
  }
};

uint64_t InodeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(Background, ScansWaitForTheBatchUnderWayAndFilesGoBackToTheReserve) {
  ASSERT_TRUE(QueueReserveStart(in.c_str(), 2));
  std::vector<uint64_t> inodes;
  for (int i = 1; i <= 3; i++) {
    std::string q = Queue("0000000" + std::to_string(i), R_SENDER, {"joe"},
                          Message("m" + std::to_string(i), "body\r\n"));
    inodes.push_back(InodeOf(q));
  }
  EXPECT_EQ(ScanIncoming(), 0);  // the batch is on the router's thread
  // A file that arrives meanwhile waits for the batch under way.
  std::string late = Queue("00000009", R_SENDER, {"joe"}, Message("late", "body\r\n"));
  if (RouterFlushBusy()) {
    EXPECT_EQ(ScanIncoming(), 0);
    EXPECT_TRUE(FileExists(late.c_str()));
  }
  RouterFlushWait();
  EXPECT_FALSE(RouterFlushBusy());
  // The mailbox is free, and holds the batch.
  int box = open((users + "joe.mbx").c_str(), O_RDWR);
  ASSERT_GE(box, 0);
  EXPECT_EQ(flock(box, LOCK_EX | LOCK_NB), 0);
  close(box);
  EXPECT_GE(MailboxMessages(Box("joe")).size(), 3u);
  // The routed files left the queue for the reserve: the same inodes, under the reserve's names.
  std::vector<std::string> spare = FilesIn(in + "reserve/", "wrm");
  std::set<uint64_t> kept;
  for (const auto& n : spare) kept.insert(InodeOf(in + "reserve/" + n));
  for (uint64_t ino : inodes) EXPECT_TRUE(kept.count(ino)) << "inode " << ino;

  // The scan put off is done now.
  for (int i = 0; i < 10 && FileExists(late.c_str()); i++) {
    ScanIncoming();
    RouterFlushWait();
  }
  EXPECT_FALSE(FileExists(late.c_str()));
  EXPECT_EQ(MailboxMessages(Box("joe")).size(), 4u);
  EXPECT_TRUE(FilesIn(in, "in").empty());
}

// The scans run only when asked for, as in the running server between its periodic scans: a
// file that arrives while a long list is being routed must not wait for the next period.
TEST_F(Background, AFileQueuedWhileAListIsRoutedDoesNotWaitForThePeriod) {
  TickSetOverride(1000);  // the clock stands still: no period ever runs out
  SetQueuePeriods(300, 300, 0);
  TimerSetup(false);
  SetRunning(true);
  RunJobTable();  // the jobs due at the first tick, once
  const size_t n = ROUTER_BATCH_FILES + 8;
  for (size_t i = 0; i < n; i++) {
    char stem[16];
    snprintf(stem, sizeof stem, "%08zx", i + 1);
    Queue(stem, R_SENDER, {"joe"}, Message("m", "body\r\n"));
  }
  RequestIncomingScan();
  RunJobTable();  // one batch goes to the router's thread, the rest of the list waits for it
  ASSERT_TRUE(RouterFlushBusy());
  std::string late = Queue("0000ffff", R_SENDER, {"joe"}, Message("late", "body\r\n"));
  RequestIncomingScan();  // as the commit of a received message does
  RunJobTable();
  for (int round = 0; round < 10; round++) {
    RouterFlushWait();  // the batch's end asks for what comes next
    RunJobTable();
  }
  RouterFlushWait();
  EXPECT_FALSE(FileExists(late.c_str()));
  EXPECT_EQ(MailboxMessages(Box("joe")).size(), n + 1);
  SetRunning(false);
  TickClearOverride();
}

// A long body reaches the outgoing copy whole, settled at once or on the router's thread, and a
// second copy of the same file (a second pass of recipients) gets it too.
TEST_F(Background, LongBodiesReachEveryOutgoingCopyWhole) {
  std::string body;
  for (int i = 0; body.size() < 400000; i++)
    body += (i % 5 == 0 ? ".dot " : i % 5 == 1 ? "From me\r\n" : "line ") + std::to_string(i) + "\r\n";
  int stem = 0x100;
  for (bool background : {false, true}) {
    SCOPED_TRACE(background);
    RouterFlushInBackground(background);
    std::vector<std::string> rcpts;
    for (int i = 0; i < 300; i++) rcpts.push_back("r" + std::to_string(i) + "@remote.example");
    char name[16];
    snprintf(name, sizeof name, "%08x", stem++);
    std::string q = Queue(name, R_SENDER, rcpts, Message("long", body));
    for (int i = 0; i < 10 && FileExists(q.c_str()); i++) {
      ScanIncoming();
      RouterFlushWait();
    }
    EXPECT_FALSE(FileExists(q.c_str()));
    std::vector<std::string> outs = FilesIn(out, "out");
    ASSERT_EQ(outs.size(), 2u);  // 250 recipients in one, 50 in the other
    for (const std::string& n : outs) {
      std::string text = ReadAll(out + n);
      ASSERT_GE(text.size(), body.size());
      EXPECT_TRUE(text.compare(text.size() - body.size(), body.size(), body) == 0) << n;
      EXPECT_NE(text.find("Subject: long\r\n"), std::string::npos);
      std::remove((out + n).c_str());
    }
  }
}

}  // namespace

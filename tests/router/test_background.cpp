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
#include "server/msgfiles/queuefile.h"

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

}  // namespace

// The reserve of work files: files made ahead on its thread are handed out as work files (written
// where they lie, moved into the queue by the commit), a queue file done with comes back to it
// instead of being deleted, and whatever a recycled file held before never shows in what is read
// or committed from it; large files are not kept, left overs of an earlier run are swept (unless
// held), and stopping removes the ready files.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include "fixture.h"
#include "platform/loop.h"
#include "server/msgfiles/queuefile.h"

namespace {

class Reserve : public MsgDirs {
 protected:
  void SetUp() override {
    MsgDirs::SetUp();
    ASSERT_TRUE(LoopInit());
  }
  void TearDown() override {
    QueueReserveStop();
    LoopShutdown();
    MsgDirs::TearDown();
  }
  // Runs the loop until the refill of `dir` has brought it to `count` ready files.
  bool WaitReady(const std::string& d, size_t count) {
    for (int i = 0; i < 400 && QueueReserveReady(d.c_str()) < count; i++) LoopRunOnce(10);
    return QueueReserveReady(d.c_str()) >= count;
  }
  // A finished queue file of `bytes` bytes, open and locked as the router holds it.
  int Finished(const std::string& path, size_t bytes) {
    WriteWhole(path, std::string(bytes, 'o'));
    int fd = open(path.c_str(), O_RDWR);
    flock(fd, LOCK_EX);
    return fd;
  }
};

TEST_F(Reserve, RecycledFilesShowOnlyWhatWasWrittenToThem) {
  ASSERT_TRUE(QueueReserveStart(in.c_str(), 4));
  ASSERT_TRUE(WaitReady(in, 4));
  // Ahead-made files: empty, in the reserve folder only, no descriptor held for them.
  EXPECT_TRUE(Files(in, "wrm").empty());
  std::string folder = QueueReserveFolder(in);
  EXPECT_EQ(folder, in + "reserve/");
  EXPECT_EQ(Files(folder, "wrm").size(), 4u);

  // A finished queue file leaves the queue for the reserve.
  std::string done = in + "0000abcd.in";
  int fd = Finished(done, 5000);
  std::string to;
  ASSERT_EQ(QueueRecycleFile(fd, done, folder, &to), 1);
  EXPECT_FALSE(FileExists(done.c_str()));
  EXPECT_EQ(DirOf(to), folder);
  close(fd);
  QueueReserveGive(in, to);

  // The next work file is the recycled one: what a reader (the partial-message notice) sees of
  // it, and what is committed, is only what was written.
  QueueFile qf;
  ASSERT_TRUE(QueueFileCreate(qf, true, in.c_str(), out.c_str(), nullptr, 0));
  EXPECT_TRUE(qf.reused);
  EXPECT_EQ(qf.tempPath, to);  // written where it lies; the commit moves it into the queue
  ASSERT_TRUE(QueueFileWriteLine(qf, "From: <a@b.example>"));
  ASSERT_GE(QueueFileHandle(qf), 0);
  EXPECT_EQ(ReadWhole(qf.tempPath), "From: <a@b.example>\r\n");
  ASSERT_TRUE(QueueFileWriteLine(qf, "To: <c@d.example>"));
  ASSERT_TRUE(QueueFileCommit(qf, nullptr, 0));
  EXPECT_EQ(DirOf(qf.path), in);
  EXPECT_EQ(qf.path.substr(qf.path.size() - 3), ".in");
  EXPECT_EQ(ReadWhole(qf.path), "From: <a@b.example>\r\nTo: <c@d.example>\r\n");
  EXPECT_FALSE(FileExists(to.c_str()));

  // A file over 64 KB is deleted by its owner rather than kept.
  std::string big = in + "0000abce.in";
  int bigFd = Finished(big, 70000);
  EXPECT_EQ(QueueRecycleFile(bigFd, big, folder, &to), 0);
  EXPECT_TRUE(FileExists(big.c_str()));
  close(bigFd);

  // Stopping removes every ready file.
  QueueReserveStop();
  EXPECT_TRUE(Files(folder, "wrm").empty());
  // Without a reserve, work files are created as ever.
  QueueFile plain;
  ASSERT_TRUE(QueueFileCreate(plain, true, in.c_str(), out.c_str(), nullptr, 0));
  EXPECT_FALSE(plain.reused);
}

TEST_F(Reserve, LeftOversOfAnEarlierRunAreSweptUnlessHeld) {
  std::string folder = in + "reserve/";
  ASSERT_TRUE(MakeDir(folder.c_str(), 0700));
  WriteWhole(folder + "00000001.wrm", "left by a killed server");
  WriteWhole(folder + "00000002.wrm", "held by another process");
  int held = open((folder + "00000002.wrm").c_str(), O_RDWR);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  ASSERT_TRUE(QueueReserveStart(in.c_str(), 2));
  EXPECT_FALSE(FileExists((folder + "00000001.wrm").c_str()));
  EXPECT_TRUE(FileExists((folder + "00000002.wrm").c_str()));
  ASSERT_TRUE(WaitReady(in, 2));
  // The refill never takes a name that is there already.
  EXPECT_EQ(ReadWhole(folder + "00000002.wrm"), "held by another process");
  close(held);
}

}  // namespace

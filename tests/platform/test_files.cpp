// Tests of the file layer across processes: commits whose names collide never overwrite each
// other, the exclusive lock excludes another process, and the stable open never holds a lock on
// a file that was already replaced (which would lose updates under rename-replace); only the
// descriptors of deleted files go to the closer thread, and each is closed exactly once.
#include <sys/file.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/files.h"
#include "test_util.h"

namespace {

class FilesTest : public ScratchDir {};

// Runs `body` in a child process; returns its exit code.
template <typename Fn>
pid_t Spawn(Fn body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(FilesTest, CollidingCommitsOverwriteNothing) {
  const int kEach = 25;
  auto writer = [&](int who) {
    int next = 0;  // both writers walk the same candidate names
    for (int i = 0; i < kEach; i++) {
      std::string tmp = Path("tmp." + std::to_string(who) + "." + std::to_string(i));
      int fd = FileCreateExcl(tmp.c_str(), 0600);
      if (fd < 0) return 10;
      std::string body = "writer " + std::to_string(who) + " item " + std::to_string(i) + "\r\n";
      if (!FileWriteAll(fd, body.data(), body.size())) return 11;
      for (int tries = 0;; tries++) {
        if (tries > 4 * kEach) return 12;
        std::string final = Path("Q" + std::to_string(next++) + ".QUE");
        if (FileCommit(fd, tmp.c_str(), final.c_str()) == 0) break;
        if (errno != EEXIST) return 13;
      }
      close(fd);
    }
    return 0;
  };
  pid_t a = Spawn([&] { return writer(0); });
  pid_t b = Spawn([&] { return writer(1); });
  EXPECT_EQ(Wait(a), 0);
  EXPECT_EQ(Wait(b), 0);
  std::set<std::string> bodies;
  int files = 0;
  DIR* d = opendir(dir_.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    EXPECT_EQ(name.rfind(".QUE"), name.size() - 4) << "left over: " << name;
    files++;
    bodies.insert(Slurp(Path(name)));
  }
  closedir(d);
  EXPECT_EQ(files, 2 * kEach);
  EXPECT_EQ(bodies.size(), static_cast<size_t>(2 * kEach));  // every item survived intact
}

TEST_F(FilesTest, CreateExclRefusesAnExistingName) {
  std::string p = Path("taken");
  Spit(p, "mine");
  EXPECT_EQ(FileCreateExcl(p.c_str(), 0600), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(Slurp(p), "mine");
  int fd = FileCreateExcl(Path("tmp").c_str(), 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FileCommit(fd, Path("tmp").c_str(), p.c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(Slurp(p), "mine");
  close(fd);
}

TEST_F(FilesTest, LockIsExclusiveAcrossProcesses) {
  std::string p = Path("box");
  int fd = FileOpenLocked(p.c_str(), O_RDWR | O_CREAT, 0600, true);
  ASSERT_GE(fd, 0);
  auto tryLock = [&](bool exclusive) {
    int kid = FileOpenLocked(p.c_str(), O_RDWR, 0, exclusive);
    if (kid >= 0) return 0;
    return errno == EWOULDBLOCK ? 1 : 2;
  };
  EXPECT_EQ(Wait(Spawn([&] { return tryLock(true); })), 1);
  EXPECT_EQ(Wait(Spawn([&] { return tryLock(false); })), 1);
  close(fd);
  EXPECT_EQ(Wait(Spawn([&] { return tryLock(true); })), 0);
  // Shared locks share; an exclusive one then waits its turn.
  fd = FileOpenLocked(p.c_str(), O_RDONLY, 0, false);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Wait(Spawn([&] { return tryLock(false); })), 0);
  EXPECT_EQ(Wait(Spawn([&] { return tryLock(true); })), 1);
  close(fd);
}

TEST_F(FilesTest, StableOpenFollowsRenames) {
  // Two processes each bump a counter kept in a file that is rewritten by rename while locked.
  // Holding a lock on an inode that was already replaced would lose increments.
  std::string p = Path("counter");
  Spit(p, "0");
  const int kEach = 150;
  auto bumper = [&](int who) {
    std::string tmp = Path("tmp" + std::to_string(who));
    for (int i = 0; i < kEach; i++) {
      int fd;
      for (int spins = 0;; spins++) {
        fd = FileOpenLockedStable(p.c_str(), O_RDWR, 0, true);
        if (fd >= 0) break;
        if ((errno != EWOULDBLOCK && errno != EAGAIN) || spins > 2000000) return 20;
      }
      std::string value;
      if (!FileReadAll(p.c_str(), value)) return 21;
      std::string next = std::to_string(std::stol(value) + 1);
      int out = open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
      if (out < 0 || !FileWriteAll(out, next.data(), next.size())) return 22;
      close(out);
      if (rename(tmp.c_str(), p.c_str()) != 0) return 23;
      close(fd);
    }
    return 0;
  };
  pid_t a = Spawn([&] { return bumper(0); });
  pid_t b = Spawn([&] { return bumper(1); });
  EXPECT_EQ(Wait(a), 0);
  EXPECT_EQ(Wait(b), 0);
  EXPECT_EQ(Slurp(p), std::to_string(2 * kEach));
}

TEST_F(FilesTest, StableOpenOfARemovedFile) {
  std::string p = Path("gone");
  EXPECT_EQ(FileOpenLockedStable(p.c_str(), O_RDWR, 0, true), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FilesTest, SmallHelpers) {
  std::string p = Path("f");
  EXPECT_FALSE(FileExists(p.c_str()));
  EXPECT_EQ(FileSize(p.c_str()), -1);
  EXPECT_EQ(FileMTime(p.c_str()), -1);
  Spit(p, "12345");
  EXPECT_TRUE(FileExists(p.c_str()));
  EXPECT_FALSE(DirExists(p.c_str()));
  EXPECT_EQ(FileSize(p.c_str()), 5);
  EXPECT_TRUE(FileSetMTime(p.c_str(), 1000000000));
  EXPECT_EQ(FileMTime(p.c_str()), 1000000000);
  std::string sub = Path("sub/");
  EXPECT_TRUE(MakeDir(sub.c_str(), 0700));
  EXPECT_TRUE(MakeDir(sub.c_str(), 0700));  // already there
  EXPECT_FALSE(MakeDir(p.c_str(), 0700));   // a file is in the way
  EXPECT_TRUE(DirExists(sub.c_str()));
  EXPECT_EQ(FileSyncDir(sub.c_str()), 0);
  EXPECT_EQ(FileSyncDir(p.c_str()), 0);
  EXPECT_EQ(DirOf("/a/b/c.txt"), "/a/b/");
  EXPECT_EQ(DirOf("c.txt"), "");
  EXPECT_EQ(DirOf("/a/b/"), "/a/b/");
  EXPECT_EQ(AbsolutePath("/x/y"), "/x/y");
  EXPECT_EQ(AbsolutePath("rel").back(), 'l');
  EXPECT_EQ(AbsolutePath("rel")[0], '/');
  std::string all;
  EXPECT_TRUE(FileReadAll(p.c_str(), all));
  EXPECT_EQ(all, "12345");
  EXPECT_FALSE(FileReadAll(Path("missing").c_str(), all));
}

TEST_F(FilesTest, OnlyDeletedFilesAreClosedInTheBackground) {
  struct stat st {};
  // A file that still has a name, and a pipe: closed at once.
  int named = FileCreateExcl(Path("named").c_str(), 0600);
  ASSERT_GE(named, 0);
  EXPECT_EQ(FileCloseUnlinked(named), 0);
  EXPECT_NE(fstat(named, &st), 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(FileCloseUnlinked(p[0]), 0);
  close(p[1]);
  EXPECT_EQ(FileCloseUnlinked(-1), 0);
  // Deleted while open: handed over, and closed once the closer is drained. Its lock goes with
  // the descriptor, so a new file under the same name locks at once.
  std::vector<int> fds;
  for (int i = 0; i < 50; i++) {
    std::string name = Path("gone" + std::to_string(i));
    int fd = FileCreateExcl(name.c_str(), 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "some data", 9), 9);
    ASSERT_EQ(unlink(name.c_str()), 0);
    fds.push_back(fd);
  }
  for (int fd : fds) EXPECT_EQ(FileCloseUnlinked(fd), 1);
  FileCloserDrain();
  for (int fd : fds) {
    errno = 0;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor " << fd;  // nothing opened since
    EXPECT_EQ(errno, EBADF);
  }
  int again = FileCreateExcl(Path("gone0").c_str(), 0600);
  EXPECT_GE(again, 0);
  close(again);
}

}  // namespace

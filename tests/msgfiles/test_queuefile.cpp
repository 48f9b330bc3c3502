// Queue files: naming from the tick count (consecutive stems, taken names skipped), exclusive
// creation, commits that never replace a file (also with two processes on the same clock), the
// two-step commit, abort, writing on the writer thread, the extension changes, and the start-up clean-up and requeue (a ".wrm"
// still held by its writer survives; requeued files keep their modification time).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "fixture.h"
#include "server/core/log.h"
#include "server/msgfiles/queuefile.h"

namespace {

class QueueFiles : public MsgDirs {};

std::string Stem(const std::string& path) {
  std::string name = BareFileName(path);
  return name.substr(0, name.find('.'));
}

bool LogHas(const std::string& text) {
  for (int i = 0; i < LogViewCount(); i++)
    if (std::string(LogViewLine(i)).find(text) != std::string::npos) return true;
  return false;
}

TEST_F(QueueFiles, NamesFollowTheTickAndSkipTakenNames) {
  QueueNameCounterReset();
  TickSetOverride(0x12345678);
  // A final name that is already there is skipped, never replaced.
  WriteWhole(QueueFileName(in, 0x1234567b, "in"), "somebody else's");
  std::vector<std::string> finals;
  for (int i = 0; i < 3; i++) {
    QueueFile qf;
    char err[200] = "";
    ASSERT_TRUE(QueueFileCreate(qf, true, in.c_str(), out.c_str(), err, sizeof err)) << err;
    EXPECT_EQ(qf.tempPath.substr(qf.tempPath.size() - 4), ".wrm");
    EXPECT_EQ(DirOf(qf.tempPath), in);
    ASSERT_TRUE(QueueFileWriteLine(qf, ("message " + std::to_string(i)).c_str()));
    ASSERT_TRUE(QueueFileCommit(qf, err, sizeof err)) << err;
    finals.push_back(qf.path);
    EXPECT_FALSE(FileExists(qf.tempPath.c_str()));
  }
  // Temporary and final names are drawn from the same counter, one after another.
  EXPECT_EQ(BareFileName(finals[0]), "12345679.in");
  EXPECT_EQ(BareFileName(finals[1]), "1234567c.in");
  EXPECT_EQ(BareFileName(finals[2]), "1234567e.in");
  EXPECT_EQ(ReadWhole(QueueFileName(in, 0x1234567b, "in")), "somebody else's");
  for (int i = 0; i < 3; i++) EXPECT_EQ(ReadWhole(finals[i]), "message " + std::to_string(i) + "\r\n");
  EXPECT_TRUE(Files(in, "wrm").empty());
  // Outgoing files go to the outgoing directory as ".out".
  QueueFile o;
  ASSERT_TRUE(QueueFileCreate(o, false, in.c_str(), out.c_str(), nullptr, 0));
  ASSERT_TRUE(QueueFileCommit(o, nullptr, 0));
  EXPECT_EQ(DirOf(o.path), out);
  EXPECT_EQ(o.path.substr(o.path.size() - 4), ".out");
}

TEST_F(QueueFiles, TempFilesAreCreatedExclusivelyAndLocked) {
  QueueNameCounterReset();
  TickSetOverride(0x100);
  WriteWhole(QueueFileName(in, 0x100, "wrm"), "left by a crash");
  QueueFile qf;
  ASSERT_TRUE(QueueFileCreate(qf, true, in.c_str(), out.c_str(), nullptr, 0));
  EXPECT_EQ(BareFileName(qf.tempPath), "00000101.wrm");
  EXPECT_EQ(ReadWhole(QueueFileName(in, 0x100, "wrm")), "left by a crash");
  // Another open of the file cannot take the lock while the writer has it.
  int other = open(qf.tempPath.c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
  close(other);
}

TEST_F(QueueFiles, AbortAndDestructionRemoveTheTemporaryFile) {
  std::string temp;
  {
    QueueFile qf;
    ASSERT_TRUE(QueueFileCreate(qf, true, in.c_str(), out.c_str(), nullptr, 0));
    temp = qf.tempPath;
    QueueFileWriteLine(qf, "half a message");
    EXPECT_TRUE(FileExists(temp.c_str()));
  }
  EXPECT_FALSE(FileExists(temp.c_str()));
  QueueFile qf;
  ASSERT_TRUE(QueueFileCreate(qf, true, in.c_str(), out.c_str(), nullptr, 0));
  temp = qf.tempPath;
  QueueFileAbort(qf);
  EXPECT_FALSE(FileExists(temp.c_str()));
  EXPECT_FALSE(QueueFileCommit(qf, nullptr, 0));
  EXPECT_TRUE(Files(in, "in").empty());
}

TEST_F(QueueFiles, TwoStepCommitForGroupCommit) {
  std::vector<QueueFile> batch(5);
  for (size_t i = 0; i < batch.size(); i++) {
    ASSERT_TRUE(QueueFileCreate(batch[i], true, in.c_str(), out.c_str(), nullptr, 0));
    std::string body(70000 + i, static_cast<char>('a' + i));  // beyond the write buffer
    ASSERT_TRUE(QueueFileWrite(batch[i], body.data(), body.size()));
  }
  for (QueueFile& qf : batch) ASSERT_TRUE(QueueFileSync(qf, nullptr, 0));
  EXPECT_TRUE(Files(in, "in").empty());  // synced, not yet visible
  for (QueueFile& qf : batch) ASSERT_TRUE(QueueFilePublish(qf, false, nullptr, 0));
  ASSERT_TRUE(QueueSyncDir(in.c_str()));
  ASSERT_EQ(Files(in, "in").size(), batch.size());
  EXPECT_TRUE(Files(in, "wrm").empty());
  for (size_t i = 0; i < batch.size(); i++)
    EXPECT_EQ(ReadWhole(batch[i].path), std::string(70000 + i, static_cast<char>('a' + i)));
}

// With the writer thread: pieces of every size reach the file whole and in order, for several
// files at once, also through an abort half way; a write that fails shows at the sync.
TEST_F(QueueFiles, TheWriterThreadKeepsEveryFileWholeAndInOrder) {
  QueueWriterStart();
  std::vector<QueueFile> files(3);
  std::vector<std::string> expect(files.size());
  for (size_t i = 0; i < files.size(); i++)
    ASSERT_TRUE(QueueFileCreate(files[i], true, in.c_str(), out.c_str(), nullptr, 0));
  const size_t sizes[] = {1, 700, 65535, 65536, 200000, 13, 1 << 20, 4096};
  for (int round = 0; round < 6; round++)
    for (size_t i = 0; i < files.size(); i++) {
      size_t n = sizes[(round * 3 + i) % (sizeof sizes / sizeof sizes[0])];
      std::string piece(n, '\0');
      for (size_t k = 0; k < n; k++) piece[k] = static_cast<char>('a' + (expect[i].size() + k) % 26);
      ASSERT_TRUE(QueueFileWrite(files[i], piece.data(), piece.size()));
      expect[i] += piece;
    }
  QueueFileAbort(files[2]);  // waits for its writes, then removes it
  EXPECT_TRUE(Files(in, "wrm").size() == 2u);
  for (size_t i = 0; i < 2; i++) {
    ASSERT_TRUE(QueueFileSync(files[i], nullptr, 0));
    ASSERT_TRUE(QueueFilePublish(files[i], true, nullptr, 0));
    EXPECT_TRUE(ReadWhole(files[i].path) == expect[i]) << i;
  }

  QueueFile full;
  ASSERT_TRUE(QueueFileCreate(full, true, in.c_str(), out.c_str(), nullptr, 0));
  int disk = open("/dev/full", O_WRONLY);
  ASSERT_GE(disk, 0);
  dup2(disk, full.fd);  // every write now fails with "no space"
  close(disk);
  std::string big(300000, 'x');
  EXPECT_TRUE(QueueFileWrite(full, big.data(), big.size()));  // handed over: fails later
  char err[256] = "";
  EXPECT_FALSE(QueueFileSync(full, err, sizeof err));
  EXPECT_TRUE(full.failed);
  EXPECT_FALSE(QueueFilePublish(full, true, nullptr, 0));
  QueueFileAbort(full);
  EXPECT_TRUE(Files(in, "in").size() == 2u);
  QueueWriterStop();
}

TEST_F(QueueFiles, HandleStyleCreateAndCommit) {
  char path[512];
  int fd = CreateQueueTemp(path, sizeof path, false, in.c_str(), out.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(DirOf(path), out);
  ASSERT_TRUE(FileWrite(fd, "From: a@b.example\r\nTo: c@d.example\r\n", 36, true));
  ASSERT_TRUE(CommitQueueFile(fd, path, sizeof path, false, in.c_str(), out.c_str()));
  EXPECT_EQ(std::string(path).substr(std::strlen(path) - 4), ".out");
  EXPECT_EQ(ReadWhole(path), "From: a@b.example\r\nTo: c@d.example\r\n\r\n");
}

TEST_F(QueueFiles, EnvelopeWriterRefusesLineBreaksAndWritesTheNullSender) {
  QueueFile qf;
  ASSERT_TRUE(QueueFileCreate(qf, true, in.c_str(), out.c_str(), nullptr, 0));
  EXPECT_FALSE(QueueFileWriteEnvelope(qf, "evil@x.example\r\nTo: victim@y.example", {"joe"}));
  EXPECT_FALSE(QueueFileCommit(qf, nullptr, 0));
  QueueFile q2;
  ASSERT_TRUE(QueueFileCreate(q2, true, in.c_str(), out.c_str(), nullptr, 0));
  ASSERT_TRUE(QueueFileWriteEnvelope(q2, "", {"joe", "jane@tv.test"}));
  ASSERT_TRUE(QueueFileCommit(q2, nullptr, 0));
  EXPECT_EQ(ReadWhole(q2.path), "From: <>\r\nTo: joe\r\nTo: jane@tv.test\r\n\r\n");
}

// Two processes with the same pinned clock commit many files each into the same directory:
// every file keeps its own content and none is lost.
TEST_F(QueueFiles, TwoProcessesOnTheSameClockOverwriteNothing) {
  const int kPerChild = 200;
  pid_t kids[2];
  for (int k = 0; k < 2; k++) {
    kids[k] = fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      QueueNameCounterReset();
      TickSetOverride(0xfffffff0);  // also crosses the 2^32 wrap
      int bad = 0;
      for (int i = 0; i < kPerChild; i++) {
        QueueFile qf;
        if (!QueueFileCreate(qf, true, in.c_str(), out.c_str(), nullptr, 0)) { bad++; continue; }
        std::string text = "writer " + std::to_string(k) + " message " + std::to_string(i);
        if (!QueueFileWriteLine(qf, text.c_str()) || !QueueFileCommit(qf, nullptr, 0)) bad++;
      }
      _exit(bad == 0 ? 0 : 1);
    }
  }
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  std::vector<std::string> names = Files(in, "in");
  ASSERT_EQ(names.size(), 2u * kPerChild);
  std::set<std::string> texts;
  for (const std::string& n : names) texts.insert(ReadWhole(in + n));
  EXPECT_EQ(texts.size(), 2u * kPerChild);
  for (int k = 0; k < 2; k++)
    for (int i = 0; i < kPerChild; i++)
      EXPECT_TRUE(texts.count("writer " + std::to_string(k) + " message " + std::to_string(i) + "\r\n"));
  EXPECT_TRUE(Files(in, "wrm").empty());
}

TEST_F(QueueFiles, ChangeExtensionAndErrNames) {
  QueueFile qf;
  ASSERT_TRUE(QueueFileCreate(qf, false, in.c_str(), out.c_str(), nullptr, 0));
  ASSERT_TRUE(QueueFileCommit(qf, nullptr, 0));
  char our[512];
  ASSERT_TRUE(QueueChangeExtension(qf.path.c_str(), "our", our, sizeof our));
  EXPECT_EQ(Stem(our), Stem(qf.path));
  EXPECT_TRUE(FileExists(our));
  // Back to ".out" while an ".out" of that stem holds another message: a fresh name, and
  // nothing replaced.
  std::string ourText = ReadWhole(our);
  WriteWhole(qf.path, "other");
  char back[512];
  ASSERT_TRUE(QueueChangeExtension(our, "out", back, sizeof back));
  EXPECT_NE(Stem(back), Stem(qf.path));
  EXPECT_EQ(ReadWhole(qf.path), "other");
  EXPECT_EQ(ReadWhole(back), ourText);
  EXPECT_FALSE(FileExists(our));

  WriteWhole(in + "00000000.err", "first");
  WriteWhole(in + "broken.in", "broken");
  char err[512];
  ASSERT_TRUE(QueueRenameToErr((in + "broken.in").c_str(), in.c_str(), err, sizeof err));
  EXPECT_EQ(BareFileName(err), "00000001.err");
  EXPECT_EQ(ReadWhole(err), "broken");
  EXPECT_EQ(MlaFileName(in, 0x12, 0xabcd), in + "0012abcd.mla");
}

TEST_F(QueueFiles, CleanTempFilesSparesAFileItsWriterHolds) {
  WriteWhole(in + "0000aaaa.wrm", "crash leftover");
  WriteWhole(out + "0000bbbb.wrm", "crash leftover");
  WriteWhole(in + "0000cccc.in", "a committed file");
  QueueFile live;
  ASSERT_TRUE(QueueFileCreate(live, true, in.c_str(), out.c_str(), nullptr, 0));
  ASSERT_TRUE(QueueFileWriteLine(live, "being written"));
  // Held by another process too (a second instance or torpost).
  WriteWhole(in + "0000dddd.wrm", "held elsewhere");
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t kid = fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    int fd = open((in + "0000dddd.wrm").c_str(), O_RDWR);
    flock(fd, LOCK_EX);
    char c = 'x';
    (void)!write(pipefd[1], &c, 1);
    sleep(30);  // killed by the parent
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(pipefd[0], &c, 1), 1);

  ASSERT_TRUE(CleanTempFiles(in.c_str()));
  ASSERT_TRUE(CleanTempFiles(out.c_str()));
  kill(kid, SIGKILL);
  waitpid(kid, nullptr, 0);

  EXPECT_FALSE(FileExists((in + "0000aaaa.wrm").c_str()));
  EXPECT_FALSE(FileExists((out + "0000bbbb.wrm").c_str()));
  EXPECT_TRUE(FileExists((in + "0000cccc.in").c_str()));
  EXPECT_TRUE(FileExists((in + "0000dddd.wrm").c_str()));
  EXPECT_TRUE(FileExists(live.tempPath.c_str()));
  EXPECT_TRUE(LogHas("Deleted temp file '0000aaaa.wrm'"));
  EXPECT_TRUE(LogHas("Detected and deleted 1 temp files."));
  // The live writer still commits.
  ASSERT_TRUE(QueueFileCommit(live, nullptr, 0));
  EXPECT_EQ(ReadWhole(live.path), "being written\r\n");
}

TEST_F(QueueFiles, RequeueOutgoingMovesFilesBackKeepingTheirTime) {
  const int64_t old = 1797909501 - 8 * 86400;
  struct F {
    const char* name;
    const char* text;
  } files[] = {
      {"00000001.out", "From: a@b.example\r\nTo: x@y.example\r\n\r\nbody one\r\n"},
      {"00000002.our", "From: a@b.example\r\nto: done@y.example\r\nTo: z@y.example\r\n\r\nbody two\r\n"},
  };
  for (const F& f : files) {
    WriteWhole(out + f.name, f.text);
    ASSERT_TRUE(FileSetMTime((out + f.name).c_str(), old));
  }
  std::string big(200000, 'q');
  WriteWhole(out + "00000003.out", "From: a@b.example\r\nTo: x@y.example\r\n\r\n" + big);
  ASSERT_TRUE(FileSetMTime((out + "00000003.out").c_str(), old + 60));

  ASSERT_TRUE(RequeueOutgoing());
  EXPECT_TRUE(Files(out, "out").empty());
  EXPECT_TRUE(Files(out, "our").empty());
  std::vector<std::string> ins = Files(in, "in");
  ASSERT_EQ(ins.size(), 3u);
  std::set<std::string> texts;
  for (const std::string& n : ins) {
    std::string t = ReadWhole(in + n);
    texts.insert(t);
    EXPECT_EQ(FileMTime((in + n).c_str()), t.size() > 100000 ? old + 60 : old) << n;
  }
  EXPECT_TRUE(texts.count(files[0].text));
  EXPECT_TRUE(texts.count(files[1].text));
  EXPECT_TRUE(texts.count("From: a@b.example\r\nTo: x@y.example\r\n\r\n" + big));
  EXPECT_TRUE(LogHas("Requeued file '00000002.our'"));
  EXPECT_TRUE(LogHas("ReQueued 3 outgoing files."));
}

}  // namespace

// The QUIT update: the status rewrite of a message's first bytes, and the whole rewrite on real
// files: deleting the mailbox when nothing is left, keeping the router's format, copying mail
// appended after the parse, never removing a file that bears the temporary name (nor a mailbox
// whose own name it is), and leaving the mailbox as it was when the new file cannot be written. Ids and contents survive the rewrite.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/files.h"
#include "server/pop3/pop_mailbox.h"
#include "server/pop3/pop_rewrite.h"
#include "server/pop3/pop_stream.h"

namespace {

struct StatusCase {
  const char* name;
  std::string chunk;
  bool retrieved;
  std::string want;
};

const StatusCase kStatus[] = {
    {"added before the empty line", "From a d\r\nS: x\r\n\r\nbody\r\n", false, "From a d\r\nS: x\r\nStatus: UO\r\n\r\nbody\r\n"},
    {"added, read", "From a d\r\nS: x\r\n\r\nbody\r\n", true, "From a d\r\nS: x\r\nStatus: RO\r\n\r\nbody\r\n"},
    {"replaced", "From a d\r\nStatus: O\r\nS: x\r\n\r\n", false, "From a d\r\nStatus: UO\r\nS: x\r\n\r\n"},
    {"an old R stays", "From a d\r\nstatus:  ro\r\n\r\n", false, "From a d\r\nStatus: RO\r\n\r\n"},
    {"blank line ends the headers", "From a d\r\nS: x\r\n \r\nb\r\n", true, "From a d\r\nS: x\r\nStatus: RO\r\n \r\nb\r\n"},
    {"continuation is no header name", "From a d\r\nX: y\r\n Status: O\r\n\r\n", false, "From a d\r\nX: y\r\n Status: O\r\nStatus: UO\r\n\r\n"},
    {"neither: after the separator", "From a d\r\nS: x\r\nS: y", false, "From a d\r\nStatus: UO\r\nS: x\r\nS: y"},
};

TEST(PopRewrite, StatusLine) {
  for (const StatusCase& c : kStatus) {
    std::string out;
    PopStatusRewrite(c.chunk.data(), c.chunk.size(), c.retrieved, out);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

class PopRewriteFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tv-pop3rw-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/alice.mbx";
  }
  void TearDown() override {
    PopMailboxClose(&box);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  void Write(const std::string& text) { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
  static std::string Read(const std::string& p) {
    std::string s;
    FileReadAll(p.c_str(), s);
    return s;
  }
  void Open() { ASSERT_EQ(PopMailboxOpen(path.c_str(), &box), POP_MBX_OK); }
  // The job QUIT would build after deleting the messages whose numbers are in `deleted`.
  PopRewriteJob Job(std::initializer_list<int> deleted, std::initializer_list<int> read = {}) {
    PopRewriteJob job;
    PopRewriteJobFor(&job, box);
    job.changed = deleted.size() + read.size() > 0;
    for (size_t i = 0; i < box.messages.size(); i++) {
      int n = static_cast<int>(i) + 1;
      if (std::find(deleted.begin(), deleted.end(), n) != deleted.end()) continue;
      bool r = std::find(read.begin(), read.end(), n) != read.end();
      job.keep.push_back(PopRewriteKeep{box.messages[i].offset, box.messages[i].contentEnd, r});
    }
    return job;
  }
  std::string dir, path;
  PopMailbox box;
};

std::string Stored(const char* who, const std::string& message) {
  return std::string("\r\nFrom ") + who + " Mon, 01 Jan 2024 10:00:00 +0000\r\n" + message + "\r\n";
}

const std::string kA = "Subject: a\r\n\r\nbody a\r\n";
const std::string kB = "Subject: b\r\n\r\nbody b\r\n\r\n>From quoted\r\n";
const std::string kC = "Subject: c\r\n\r\nbody c\r\n";

TEST_F(PopRewriteFiles, DeletingEverythingRemovesTheFile) {
  Write(Stored("a@x", kA) + Stored("b@x", kB));
  Open();
  PopRewriteJob job = Job({1, 2});
  EXPECT_EQ(PopRewriteMailbox(&job), POP_REWRITE_DELETED);
  EXPECT_FALSE(FileExists(path.c_str()));
}

TEST_F(PopRewriteFiles, KeepsTheRouterFormatWithStatusLines) {
  Write(Stored("a@x", kA) + Stored("b@x", kB) + Stored("c@x", kC));
  Open();
  std::string uidB = box.messages[1].uid, uidC = box.messages[2].uid;
  PopRewriteJob job = Job({1}, {2});
  EXPECT_EQ(PopRewriteMailbox(&job), POP_REWRITE_WRITTEN) << job.error;
  EXPECT_EQ(Read(path), Stored("b@x", "Subject: b\r\nStatus: RO\r\n\r\nbody b\r\n\r\n>From quoted\r\n") +
                            Stored("c@x", "Subject: c\r\nStatus: UO\r\n\r\nbody c\r\n"));
  EXPECT_FALSE(FileExists(PopRewriteTempName(path).c_str()));
  // The next session sees the same ids, and the messages unchanged but for their status.
  PopMailboxClose(&box);
  Open();
  ASSERT_EQ(box.messages.size(), 2u);
  EXPECT_EQ(box.messages[0].uid, uidB);
  EXPECT_EQ(box.messages[1].uid, uidC);
  // A second rewrite changes nothing more.
  std::string once = Read(path);
  PopRewriteJob again = Job({}, {1});
  EXPECT_EQ(PopRewriteMailbox(&again), POP_REWRITE_WRITTEN);
  EXPECT_EQ(Read(path), once);
}

// Mail that arrived after the parse (an appender that did not wait for the lock) is kept.
TEST_F(PopRewriteFiles, MailAppendedDuringTheSessionIsKept) {
  Write(Stored("a@x", kA) + Stored("b@x", kB));
  Open();
  std::string late = Stored("c@x", kC);
  {
    std::ofstream(path, std::ios::binary | std::ios::app) << late;
  }
  PopRewriteJob job = Job({1, 2});
  EXPECT_EQ(PopRewriteMailbox(&job), POP_REWRITE_WRITTEN) << job.error;
  EXPECT_EQ(Read(path), late);
}

// A file under the temporary name may be left by an update that did not finish, but it may as
// well be another user's mailbox: it is never removed, the new file takes a name of its own.
TEST_F(PopRewriteFiles, LeftOverTemporaryFileIsReplaced) {
  Write(Stored("a@x", kA) + Stored("b@x", kB));
  const std::string other = Stored("c@x", kC);
  std::ofstream(PopRewriteTempName(path), std::ios::binary) << other;
  Open();
  PopRewriteJob job = Job({1});
  EXPECT_EQ(PopRewriteMailbox(&job), POP_REWRITE_WRITTEN) << job.error;
  EXPECT_EQ(Read(path), Stored("b@x", "Subject: b\r\nStatus: UO\r\n\r\nbody b\r\n\r\n>From quoted\r\n"));
  EXPECT_EQ(Read(PopRewriteTempName(path)), other);
  EXPECT_FALSE(FileExists((PopRewriteTempName(path) + ".1").c_str()));
}

// The copies an update cut short leaves: the temporary name and its numbered names up to the
// first missing one, never the mailbox itself nor a name that is a user's mailbox. An update
// given them removes them first and writes its own copy under the temporary name.
TEST_F(PopRewriteFiles, LeftOverCopiesAreFoundAndRemovedFirst) {
  const std::string base = PopRewriteTempName(path);
  struct Case {
    const char* label;
    std::vector<std::string> files;      // suffixes of the temporary name that exist ("" = itself)
    std::vector<std::string> mailboxes;  // suffixes that are users' mailboxes
    bool mailboxEndsInZ;
    std::vector<std::string> want;
  } cases[] = {
      {"none", {}, {}, false, {}},
      {"series", {"", ".1", ".2"}, {}, false, {"", ".1", ".2"}},
      {"up to a gap", {"", ".1", ".3"}, {}, false, {"", ".1"}},
      {"numbered only", {".1", ".2"}, {}, false, {".1", ".2"}},
      {"a user's mailbox", {"", ".1"}, {""}, false, {".1"}},
      {"the mailbox itself", {"", ".1"}, {}, true, {".1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string mailbox = c.mailboxEndsInZ ? base : path;
    for (const char* suffix : {"", ".1", ".2", ".3"}) std::remove((base + suffix).c_str());
    for (const std::string& f : c.files) std::ofstream(base + f, std::ios::binary) << "copy";
    std::vector<std::string> mailboxes, want;
    for (const std::string& m : c.mailboxes) mailboxes.push_back(base + m);
    for (const std::string& w : c.want) want.push_back(base + w);
    EXPECT_EQ(PopLeftoverCopies(mailbox, mailboxes), want);
  }
  for (const char* suffix : {"", ".1", ".2", ".3"}) std::remove((base + suffix).c_str());

  Write(Stored("a@x", kA) + Stored("b@x", kB));
  for (const char* suffix : {"", ".1"}) std::ofstream(base + suffix, std::ios::binary) << "copy";
  Open();
  PopRewriteJob job = Job({1});
  job.leftovers = PopLeftoverCopies(path, {});
  EXPECT_EQ(PopRewriteMailbox(&job), POP_REWRITE_WRITTEN) << job.error;
  EXPECT_EQ(Read(path), Stored("b@x", "Subject: b\r\nStatus: UO\r\n\r\nbody b\r\n\r\n>From quoted\r\n"));
  for (const char* suffix : {"", ".1", ".2"}) EXPECT_FALSE(FileExists((base + suffix).c_str())) << suffix;
}

// Writes beyond `limit` bytes fail (EFBIG) while it lives, as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    old_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit r = saved_;
    r.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &r);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_;
};

// A mailbox whose name ends in "z" is its own temporary name: it must never be removed or
// written over before the new file is complete.
TEST_F(PopRewriteFiles, MailboxNamedWithAFinalZ) {
  path = dir + "/alice.mbz";
  const std::string original = Stored("a@x", kA) + Stored("b@x", kB);
  Write(original);
  Open();
  {
    FileSizeLimit full(16);
    PopRewriteJob job = Job({1});
    EXPECT_EQ(PopRewriteMailbox(&job), POP_REWRITE_FAILED);
  }
  EXPECT_EQ(Read(path), original) << "a failed update lost the mailbox";
  EXPECT_FALSE(FileExists((path + ".1").c_str()));
  PopRewriteJob job = Job({1});
  EXPECT_EQ(PopRewriteMailbox(&job), POP_REWRITE_WRITTEN) << job.error;
  EXPECT_EQ(Read(path), Stored("b@x", "Subject: b\r\nStatus: UO\r\n\r\nbody b\r\n\r\n>From quoted\r\n"));
  EXPECT_FALSE(FileExists((path + ".1").c_str()));
}

TEST_F(PopRewriteFiles, FailedWriteLeavesTheMailbox) {
  std::string original = Stored("a@x", kA) + Stored("b@x", kB);
  Write(original);
  ASSERT_EQ(mkdir(PopRewriteTempName(path).c_str(), 0700), 0);  // the temporary name is taken
  Open();
  PopRewriteJob job = Job({1});
  EXPECT_EQ(PopRewriteMailbox(&job), POP_REWRITE_FAILED);
  EXPECT_FALSE(job.error.empty());
  EXPECT_EQ(Read(path), original);
}

TEST_F(PopRewriteFiles, TextBeforeTheFirstMessageSurvives) {
  Write("notes\r\n" + Stored("a@x", kA));
  Open();
  PopRewriteJob job = Job({1});
  EXPECT_EQ(PopRewriteMailbox(&job), POP_REWRITE_WRITTEN) << job.error;
  EXPECT_EQ(Read(path), "notes\r\n");
}

}  // namespace

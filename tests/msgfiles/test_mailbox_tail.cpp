// The record of a mailbox's appends under way: what the next holder of the lock does with a
// record a killed batch left behind.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <functional>

#include "fixture.h"
#include "platform/files.h"
#include "server/msgfiles/mailbox_tail.h"

namespace {

class MailboxTail : public MsgDirs {};

const std::string kWhole = "\r\nFrom a@b Mon Jan  1 00:00:00 2026\r\nSubject: one\r\n\r\nbody\r\n\r\n";
const std::string kCut = "\r\nFrom a@b Mon Jan  1 00:00:01 2026\r\nSubject: two\r\n\r\nbo";

TEST_F(MailboxTail, ALeftRecordTakesTheUnfinishedAppendsBack) {
  struct Case {
    const char* name;
    std::string record;  // "" for none
    std::string mailbox;
    std::string expected;
    int64_t dropped;
  } cases[] = {
      {"no record", "", kWhole + kCut, kWhole + kCut, 0},
      {"a cut-off copy after the record", std::to_string(kWhole.size()) + "\r\n", kWhole + kCut, kWhole,
       (int64_t)kCut.size()},
      {"a whole copy not yet counted", std::to_string(kWhole.size()) + "\r\n", kWhole + kWhole, kWhole,
       (int64_t)kWhole.size()},
      {"an empty mailbox before the batch", "0\r\n", kCut, "", (int64_t)kCut.size()},
      {"nothing beyond the record", std::to_string(kWhole.size()) + "\r\n", kWhole, kWhole, 0},
      {"a record past the end", "99999\r\n", kWhole, kWhole, 0},
      {"a record that says nothing", "garbage\r\n", kWhole, kWhole, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string mbx = dir + "joe.mbx";
    WriteWhole(mbx, c.mailbox);
    if (!c.record.empty()) WriteWhole(MailboxTailPath(mbx), c.record);
    int fd = FileOpenLocked(mbx.c_str(), O_RDONLY, 0, true);  // as a reader holds it
    ASSERT_GE(fd, 0);
    EXPECT_EQ(MailboxTailRepair(mbx, fd), c.dropped);
    FileClose(fd);
    EXPECT_EQ(ReadWhole(mbx), c.expected);
    EXPECT_FALSE(FileExists(MailboxTailPath(mbx).c_str())) << "the record goes once it is dealt with";
  }
}

TEST_F(MailboxTail, BeginAndEndLeaveNothingBehind) {
  std::string mbx = dir + "jane.mbx";
  WriteWhole(mbx, kWhole);
  ASSERT_TRUE(MailboxTailBegin(mbx, (int64_t)kWhole.size()));
  EXPECT_EQ(ReadWhole(MailboxTailPath(mbx)), std::to_string(kWhole.size()) + "\r\n");
  ASSERT_TRUE(MailboxTailEnd(mbx));
  EXPECT_FALSE(FileExists(MailboxTailPath(mbx).c_str()));
  EXPECT_TRUE(MailboxTailEnd(mbx)) << "no record is no failure";
}

// A stop while the recipients were being marked: the record lists the copies, and only those
// whose recipients are not all marked go (the marking goes copy by copy in the mailbox's order).
TEST_F(MailboxTail, ACommittedListKeepsTheCopiesWhoseRecipientsAreMarked) {
  // A queue file's envelope: its recipient lines start at the offsets below.
  const std::string envelope = "From: a@b\r\nTo: x@here\r\nTo: y@here\r\n\r\nSubject: s\r\n";
  const uint32_t first = 11, second = 23;
  const std::string copyA = kWhole, copyB = kWhole;  // the batch's two copies
  const std::string before = kWhole;
  const int64_t atA = (int64_t)before.size(), atB = atA + (int64_t)copyA.size();
  struct Case {
    const char* name;
    std::string markA, markB;                 // what the lines of queue files A and B read: T or t
    bool whole;                               // the list reached its "." line
    std::function<void(const std::string&)> after;  // done to queue file A before the repair
    int64_t keep;                             // the mailbox's length afterwards
  } cases[] = {
      {"every copy marked", "tt", "tt", true, nullptr, atB + (int64_t)copyB.size()},
      {"stopped between the copies", "tt", "TT", true, nullptr, atB},
      {"stopped inside the first copy's marks", "tT", "TT", true, nullptr, atA},
      {"stopped before marking", "TT", "TT", true, nullptr, atA},
      {"the list cut short: nothing was marked", "tt", "tt", false, nullptr, atA},
      {"the first queue file gone (all its recipients were marked)", "TT", "TT", true,
       [](const std::string& q) { FileDelete(q.c_str()); }, atB},
      {"the first queue file another file by now", "TT", "TT", true,
       [](const std::string& q) {
         FileDelete(q.c_str());
         WriteWhole(q, "From: c@d\r\nTo: z@here\r\n\r\nother message of another length\r\n");
       },
       atB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string mbx = dir + "joe.mbx";
    std::string qa = dir + "with blank/0000a1b2.in", qb = dir + "0000a1b3.in";
    MakeDir((dir + "with blank").c_str(), 0700);
    auto queue = [&](const std::string& q, const std::string& marks) {
      std::string text = envelope;
      text[first] = marks[0];
      text[second] = marks[1];
      WriteWhole(q, text);
      MailboxTailCopy copy;
      copy.start = q == qa ? atA : atB;
      copy.queuePath = q;
      FileStampInfo st = FileStamp(q.c_str());
      copy.inode = st.inode;
      copy.size = st.size;
      copy.marks = {first, second};
      return copy;
    };
    WriteWhole(mbx, before + copyA + copyB);
    ASSERT_TRUE(MailboxTailBegin(mbx, atA));
    std::vector<MailboxTailCopy> copies = {queue(qa, c.markA), queue(qb, c.markB)};
    if (c.whole) {
      ASSERT_TRUE(MailboxTailCommit(mbx, copies));
    } else {
      std::string text = ReadWhole(MailboxTailPath(mbx)) + std::to_string(atA) + " 1 2 11,23 " + qa + "\r\n";
      WriteWhole(MailboxTailPath(mbx), text);
    }
    if (c.after) c.after(qa);
    int fd = FileOpenLocked(mbx.c_str(), O_RDONLY, 0, true);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(MailboxTailRepair(mbx, fd), atB + (int64_t)copyB.size() - c.keep);
    FileClose(fd);
    EXPECT_EQ(ReadWhole(mbx), (before + copyA + copyB).substr(0, (size_t)c.keep));
    EXPECT_FALSE(FileExists(MailboxTailPath(mbx).c_str()));
    FileDelete(qa.c_str());
    FileDelete(qb.c_str());
  }
}

}  // namespace

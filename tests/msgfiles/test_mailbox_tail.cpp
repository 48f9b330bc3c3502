// The record of a mailbox's appends under way: what the next holder of the lock does with a
// record a killed batch left behind.
#include <gtest/gtest.h>
#include <fcntl.h>

#include "fixture.h"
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

}  // namespace

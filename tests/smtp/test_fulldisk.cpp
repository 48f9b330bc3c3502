// A work file that cannot be written (the disk is full), whether its bytes are written at once or
// by the writer thread, costs only that message: the rest of its data is read, the final "." gets
// "452" (whether the failure shows while the data comes in or only at the commit), no work file
// stays behind, and the session goes on to take the next message once there is room again.
#include <signal.h>
#include <sys/resource.h>

#include <string>

#include "server/msgfiles/queuefile.h"
#include "smtp_fixture.h"

namespace {

// Written at once, or by the writer thread (as in the running server), which finds out later.
class FullDisk : public SmtpTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SmtpTest::SetUp();
    if (GetParam()) QueueWriterStart();
  }
  void TearDown() override {
    QueueWriterStop();
    SmtpTest::TearDown();
  }
};

TEST_P(FullDisk, DuringDataIsATemporaryFailureAndTheSessionGoesOn) {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  Driver d("127.0.0.1");
  // A long message fails while its data comes in; a short one only when its last bytes are
  // written out at the commit.
  for (int lines : {2000, 500}) {
    SCOPED_TRACE(lines);
    std::string out = d.Send("HELO client.example.org\r\nMAIL FROM:<a@far.example.org>\r\n"
                             "RCPT TO:<alice@mail.example.test>\r\nDATA\r\n");
    ASSERT_NE(out.find("354 "), std::string::npos) << out;
    struct rlimit small = old;
    small.rlim_cur = 4096;  // every file: the work file cannot grow past it
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string body;
    for (int i = 0; i < lines; i++) body += "a line of a message that will not fit\r\n";
    out = d.Send("Subject: big\r\n\r\n" + body + ".\r\n");
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_EQ(out, "452 Requested action not taken: insufficient system storage.\r\n");
    EXPECT_TRUE(Files("wrm").empty());
    EXPECT_TRUE(Files("in").empty());
  }

  std::string out = d.Send(
      "MAIL FROM:<a@far.example.org>\r\nRCPT TO:<alice@mail.example.test>\r\nDATA\r\n"
      "Subject: small\r\n\r\nfits\r\n.\r\nQUIT\r\n");
  EXPECT_NE(out.find("250 OK, Submitted & queued"), std::string::npos) << out;
  EXPECT_EQ(Files("in").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Writes, FullDisk, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "OnTheWriterThread" : "AtOnce";
                         });

}  // namespace

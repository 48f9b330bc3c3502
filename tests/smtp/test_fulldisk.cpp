// A work file that cannot be written (the disk is full) costs only that message: the rest of its
// data is read, the final "." gets a temporary failure, no work file stays behind, and the
// session goes on to take the next message once there is room again.
#include <signal.h>
#include <sys/resource.h>

#include <string>

#include "smtp_fixture.h"

namespace {

TEST_F(SmtpTest, FullDiskDuringDataIsATemporaryFailureAndTheSessionGoesOn) {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  Driver d("127.0.0.1");
  std::string out = d.Send("HELO client.example.org\r\nMAIL FROM:<a@far.example.org>\r\n"
                           "RCPT TO:<alice@mail.example.test>\r\nDATA\r\n");
  ASSERT_NE(out.find("354 "), std::string::npos) << out;
  struct rlimit small = old;
  small.rlim_cur = 4096;  // every file: the work file cannot grow past it
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string body;
  for (int i = 0; i < 2000; i++) body += "a line of a message that will not fit\r\n";
  out = d.Send("Subject: big\r\n\r\n" + body + ".\r\n");
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_EQ(out, "452 Requested action not taken: insufficient system storage.\r\n");
  EXPECT_TRUE(Files("wrm").empty());
  EXPECT_TRUE(Files("in").empty());

  out = d.Send("MAIL FROM:<a@far.example.org>\r\nRCPT TO:<alice@mail.example.test>\r\nDATA\r\n"
               "Subject: small\r\n\r\nfits\r\n.\r\nQUIT\r\n");
  EXPECT_NE(out.find("250 OK, Submitted & queued"), std::string::npos) << out;
  EXPECT_EQ(Files("in").size(), 1u);
}

}  // namespace

// Bounces and notices: the bounce file line by line (null reverse-path envelope, the display
// name of a local addressee, a remote address repeated), the enclosed part (100 bytes whole,
// 20,000 cut to 8192, offset -1 skipping the envelope, an open handle left open), no bounce to
// the null sender, notices from root (local or remote addressee, a virtual domain's name) and the
// partial-message notice; and the generated headers parsed by Python's email package with
// policy=strict.
#include <gtest/gtest.h>

#include "fixture.h"
#include "server/core/log.h"
#include "server/msgfiles/bounce.h"
#include "server/msgfiles/envelope.h"
#include "server/msgfiles/headers.h"
#include "server/msgfiles/queuefile.h"
#include "tests/common/skip.h"

#ifndef MSGFILES_TEST_DIR
#define MSGFILES_TEST_DIR "."
#endif

namespace {

const char kDate[] = "Tue, 22 Dec 2026 03:18:21 +0000";
const char kEnv[] = "From: sender@remote.example.net\r\nTo: joe\r\nto: done@tv.test\r\n\r\n";

class Bounces : public MsgDirs {
 protected:
  std::string Queue(const std::string& message) {
    std::string path = in + "0000abcd.in";
    WriteWhole(path, kEnv + message);
    return path;
  }
  std::string Bounce(const char* to, const std::string& queue, int64_t offset, bool toIncoming,
                     int handle = -1) {
    char name[512] = "x";
    int rc = BounceMessage(id, to, "User nobody unknown at destination site.", queue.c_str(),
                           offset, toIncoming, name, sizeof name, handle);
    EXPECT_EQ(rc, BOUNCE_SENT);
    if (rc != BOUNCE_SENT) return std::string();
    EXPECT_EQ(DirOf(name), toIncoming ? in : out);
    return ReadWhole(name);
  }
  static std::string Enclosed(const std::string& bounce) {
    const char* sep = "------- Unsent message enclosed after this line -------\r\n";
    size_t p = bounce.find(sep);
    if (p == std::string::npos) return std::string();
    std::string rest = bounce.substr(p + std::strlen(sep));
    size_t r = rest.find("+0000\r\n");  // after the copy's own "Received:" line
    return r == std::string::npos ? rest : rest.substr(r + 7);
  }
};

TEST_F(Bounces, BounceFileLineByLine) {
  std::string message = "Subject: test\r\n\r\n" + std::string(83, 'm') + "\r\n";
  ASSERT_EQ(message.size(), 102u);
  std::string b = Bounce("joe", Queue(message), static_cast<int64_t>(std::strlen(kEnv)), true);
  std::string want = std::string("From: <>\r\nTo: joe\r\n\r\n") +
                     "Received: by localhost from mail.tv.test\r\n    (mail daemon,Torvane -Win16- V1.07beta1.6.s); " + kDate + "\r\n" +
                     "Date: " + kDate + "\r\n"
                     "From: Mailer-Daemon<MAILER-DAEMON@mail.tv.test>\r\n"
                     "To: Joe<joe@mail.tv.test>\r\n"
                     "Subject: Message rejected by system\r\n"
                     "\r\n"
                     "------------ Transcript of session follows ------------\r\n"
                     "\r\n"
                     "Reason: User nobody unknown at destination site.\r\n"
                     "\r\n"
                     "-----------------First 8192 bytes of-------------------\r\n"
                     "------- Unsent message enclosed after this line -------\r\n"
                     "Received: by localhost from mail.tv.test\r\n    (mail daemon,Torvane -Win16- V1.07beta1.6.s); " + kDate + "\r\n" +
                     message;
  EXPECT_EQ(b, want);
}

TEST_F(Bounces, EnclosedPartAndAddressee) {
  std::string small = "Subject: s\r\n\r\n" + std::string(86, 's');
  ASSERT_EQ(small.size(), 100u);
  std::string q = Queue(small);
  EXPECT_EQ(Enclosed(Bounce("sender@remote.example.net", q, static_cast<int64_t>(std::strlen(kEnv)), false)), small);
  // Offset -1: the envelope is skipped by finding its empty line.
  EXPECT_EQ(Enclosed(Bounce("sender@remote.example.net", q, -1, false)), small);
  // A big message: its first 8192 bytes.
  std::string big = "Subject: big\r\n\r\n";
  while (big.size() < 20000) big += "line " + std::to_string(big.size()) + "\r\n";
  q = Queue(big);
  EXPECT_EQ(Enclosed(Bounce("sender@remote.example.net", q, -1, false)), big.substr(0, 8192));
  // A remote addressee is repeated, as a quoted name.
  std::string b = Bounce("sender@remote.example.net", q, -1, false);
  EXPECT_NE(b.find("\r\nTo: \"sender@remote.example.net\"<sender@remote.example.net>\r\n"), std::string::npos);
  EXPECT_EQ(b.compare(0, 39, "From: <>\r\nTo: sender@remote.example.net"), 0);
  // A handle of the caller's is used and left open.
  int fd = FileOpenRead(q.c_str(), false);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Enclosed(Bounce("root", q, -1, true, fd)), big.substr(0, 8192));
  size_t got = 0;
  char c;
  EXPECT_TRUE(FileSeek(fd, 0, 0));
  EXPECT_TRUE(FileRead(fd, &c, 1, &got));
  EXPECT_EQ(got, 1u);
  FileClose(fd);
}

TEST_F(Bounces, NullSenderIsNeverBounced) {
  std::string q = Queue("Subject: s\r\n\r\nbody\r\n");
  for (const char* nobody : {"", "<>", " < > "}) {
    char name[512] = "x";
    EXPECT_EQ(BounceMessage(id, nobody, "reason", q.c_str(), -1, true, name, sizeof name),
              BOUNCE_SUPPRESSED);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(SendNoticeFromRoot(id, nobody, nullptr, "s", "t", name, sizeof name), BOUNCE_SUPPRESSED);
  }
  EXPECT_EQ(Files(in, "in").size(), 1u);
  EXPECT_TRUE(Files(out, "out").empty());
  // The bounces we write read back with the null sender, so a bounce of a bounce is suppressed.
  char name[512];
  ASSERT_EQ(BounceMessage(id, "joe", "r", q.c_str(), -1, true, name, sizeof name), BOUNCE_SENT);
  int fd = FileOpenRead(name, true);
  Envelope env;
  ASSERT_TRUE(ReadEnvelope(fd, env, EnvelopeIdentityFromServer()));
  FileClose(fd);
  EXPECT_TRUE(env.nullSender);
  EXPECT_EQ(BounceMessage(id, env.sender.c_str(), "r", name, env.messageOffset, true, nullptr, 0),
            BOUNCE_SUPPRESSED);
  // An addressee that would break the envelope is refused.
  EXPECT_EQ(BounceMessage(id, "joe\r\nTo: other", "r", q.c_str(), -1, true, name, sizeof name), 0);
}

TEST_F(Bounces, NoticesFromRoot) {
  char name[512];
  ASSERT_EQ(SendNoticeFromRoot(id, "Joe <joe@mail.tv.test>", nullptr, "Receipt for received message",
                               "Message delivered to user 'joe'.", name, sizeof name), BOUNCE_SENT);
  EXPECT_EQ(DirOf(name), in);
  EXPECT_EQ(ReadWhole(name), std::string("From: <>\r\nTo: joe@mail.tv.test\r\n\r\n"
                                         "From: root@mail.tv.test\r\nTo: joe@mail.tv.test\r\n"
                                         "Subject: Receipt for received message\r\nDate: ") + kDate +
                                 "\r\n\r\nMessage delivered to user 'joe'.\r\n");
  // A remote addressee: outgoing. A virtual domain's name stands for the node.
  ASSERT_EQ(SendNoticeFromRoot(id, "x@remote.example.net", "virtual.example.org", "System warning",
                               "text", name, sizeof name), BOUNCE_SENT);
  EXPECT_EQ(DirOf(name), out);
  EXPECT_NE(ReadWhole(name).find("\r\nFrom: root@virtual.example.org\r\n"), std::string::npos);
  // An addressee that cannot be parsed: no file.
  EXPECT_EQ(SendNoticeFromRoot(id, "<broken@remote.example.net", nullptr, "s", "t", name, sizeof name), 0);
  // A subject cannot add header lines.
  ASSERT_EQ(SendNoticeFromRoot(id, "joe", nullptr, "s\r\nBcc: everyone", "t", name, sizeof name), BOUNCE_SENT);
  EXPECT_EQ(ReadWhole(name).find("\r\nBcc:"), std::string::npos);
}

TEST_F(Bounces, PartialMessageNotice) {
  std::string partial = in + "00001234.wrm";
  WriteWhole(partial, "From: sender@remote.example.net\r\nTo: joe\r\n\r\nSubject: cut");
  char name[512];
  ASSERT_EQ(NotifyPartialMessage(id, partial.c_str(), name, sizeof name), BOUNCE_SENT);
  std::string n = ReadWhole(name);
  EXPECT_EQ(n.compare(0, 39, "From: <>\r\nTo: sender@remote.example.net"), 0);
  EXPECT_NE(n.find("Subject: Notice of partial message\r\n"), std::string::npos);
  EXPECT_NE(n.find("\r\n\r\nPartial message from you received by node 'mail.tv.test'.\r\n"), std::string::npos);
  bool logged = false;
  for (int i = 0; i < LogViewCount(); i++)
    if (std::string(LogViewLine(i)).find("to inform of partial message to 'sender@remote.example.net'.") != std::string::npos)
      logged = true;
  EXPECT_TRUE(logged);
  // A partial message from the null sender gets no notice.
  WriteWhole(partial, "From: <>\r\nTo: joe\r\n\r\nSubject: cut");
  EXPECT_EQ(NotifyPartialMessage(id, partial.c_str(), name, sizeof name), BOUNCE_SUPPRESSED);
}

// The headers the server generates, as Python's email package (policy=strict) reads them.
TEST_F(Bounces, GeneratedHeadersParseStrictlyInPython) {
  TV_NEED(access("/usr/bin/python3", X_OK) == 0, "no /usr/bin/python3");
  std::vector<std::string> args;
  std::string q = Queue("Subject: test\r\nTo: joe, jane, x@remote.example.net\r\n\r\nbody\r\n");
  char name[512];
  for (const char* to : {"joe", "jane", "root", "sender@remote.example.net", "Joe.Q@remote.example.net"}) {
    ASSERT_EQ(BounceMessage(id, to, "Fatal error sending message: 550 no\r\n\r\nSending message to x",
                            q.c_str(), -1, true, name, sizeof name), BOUNCE_SENT);
    args.push_back(name);
  }
  ASSERT_EQ(SendNoticeFromRoot(id, "joe", nullptr, "Notice of partial message", "text", name, sizeof name), BOUNCE_SENT);
  args.push_back(std::string("N:") + name);
  // A routed copy: the router's "Received:" line, the rewritten headers, the added Date,
  // From, Message-Id; with either year form.
  for (bool four : {true, false}) {
    std::string dst = dir + (four ? "copy4.txt" : "copy2.txt");
    int s = FileOpenRead(q.c_str(), true);
    int d = FileOpenWrite(dst.c_str(), true, false);
    CopyParams p;
    p.mailbox = true;
    p.sourceOffset = static_cast<int64_t>(std::strlen(kEnv));
    p.localNode = T_NODE;
    p.localIP = T_IP;
    p.configPath = cfg.c_str();
    p.sender = "sender@remote.example.net";
    p.recipient = "joe@tv.test";
    p.aliasList = T_ALIASES;
    p.outgoingAlias = T_ALIAS;
    p.fourDigitYear = four;
    p.messageIdTag = "0000abcd.in";
    ASSERT_TRUE(WriteReceivedLine(d, T_NODE, "client.example.net", "198.51.100.7",
                                  "mail daemon; unverified", TORVANE_VERSION_TITLE, four));
    ASSERT_TRUE(CopyMessage(p, s, d));
    FileClose(s);
    FileClose(d);
    args.push_back(dst);
  }
  std::string cmd = "/usr/bin/python3 " MSGFILES_TEST_DIR "/check_strict.py";
  for (const std::string& a : args) cmd += " '" + a + "'";
  EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
}

}  // namespace

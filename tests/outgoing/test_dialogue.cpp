// The SMTP client's dialogue with a scripted peer, driven through the outgoing scan with real
// queue files: the EHLO/HELO choice, SIZE, per-recipient answers, failures of MAIL, DATA and the
// final ".", refused greetings and garbled replies, dot-stuffing and the null sender. Each case
// checks what the peer was sent and how the queue file and its bounces ended.
#include <algorithm>
#include <map>

#include "platform/files.h"

#include "server/outgoing/outgoing.h"
#include "tests/outgoing/out_fixture.h"

namespace outtest {
namespace {

struct DialogueCase {
  const char* name;
  std::string greeting;
  std::string ehlo;
  std::map<std::string, std::string> replies;  // command (or "." ) -> reply
  bool forceEsmtp;
  std::string sender;
  std::vector<std::string> rcpts;
  std::string body;
  std::vector<std::string> sent;     // command lines that must be among those sent, in order
  std::vector<std::string> notSent;  // command prefixes that must not appear
  const char* outcome;               // "deleted", "our"
  int bounces;                       // bounce files in the incoming directory
  std::string bounceText;            // text every bounce contains
  std::vector<std::string> pending;  // recipients whose "To:" line stays in the retry file
};

const std::string kSender = "alice@mail.example.test";
const std::string kDefaultEhlo = "250-peer.test\n250-SIZE\n250 XTRN";

std::vector<DialogueCase> Cases() {
  return {
      {"HeloWithoutEsmtpLine", "220 peer.test ready", kDefaultEhlo, {}, false, kSender,
       {"bob@example.org"}, "hi\r\n", {"HELO mail.example.test", "MAIL FROM:<" + kSender + ">"},
       {"EHLO"}, "deleted", 0, "", {}},
      {"EsmtpLineGivesEhlo", "220-peer.test\n220 ESMTP spoken here", kDefaultEhlo, {}, false,
       kSender, {"bob@example.org"}, "hi\r\n", {"EHLO mail.example.test"}, {"HELO"}, "deleted", 0,
       "", {}},
      {"ForcedEsmtp", "220 peer.test ready", kDefaultEhlo, {}, true, kSender, {"bob@example.org"},
       "hi\r\n", {"EHLO mail.example.test"}, {"HELO"}, "deleted", 0, "", {}},
      {"SizeZeroMeansNoLimit", "220 peer.test", "250-peer.test\n250 SIZE 0", {}, true, kSender,
       {"bob@example.org"}, "hello\r\n", {"MAIL FROM:<" + kSender + "> SIZE=7"}, {}, "deleted", 0,
       "", {}},
      {"SizeWithoutNumber", "220 peer.test", "250-peer.test\n250 SIZE", {}, true, kSender,
       {"bob@example.org"}, "hello\r\n", {"MAIL FROM:<" + kSender + ">"}, {}, "deleted", 0, "", {}},
      {"TooBigIsNotOffered", "220 peer.test", "250-peer.test\n250 SIZE 10", {}, true, kSender,
       {"bob@example.org"}, std::string(100, 'x') + "\r\n", {}, {"MAIL"}, "deleted", 1,
       "Message to big: 102 > 10 allowed by host", {}},
      {"RcptAcceptRejectAccept", "220 peer.test", kDefaultEhlo, {{"RCPT TO:<b@example.org>", "550 no such user"}},
       true, kSender, {"a@example.org", "b@example.org", "c@example.org"}, "x\r\n",
       {"RCPT TO:<a@example.org>", "RCPT TO:<b@example.org>", "RCPT TO:<c@example.org>", "DATA"},
       {}, "deleted", 1, "User b@example.org unknown at destination site.", {}},
      {"Rcpt553RejectsOnlyThatOne", "220 peer.test", kDefaultEhlo, {{"RCPT TO:<b@example.org>", "553 bad mailbox"}},
       true, kSender, {"a@example.org", "b@example.org"}, "x\r\n", {"DATA"}, {}, "deleted", 1,
       "User b@example.org unknown", {}},
      {"Rcpt451StaysForLater", "220 peer.test", kDefaultEhlo, {{"RCPT TO:<b@example.org>", "451 try later"}},
       true, kSender, {"a@example.org", "b@example.org"}, "x\r\n", {"DATA"}, {}, "our", 0, "",
       {"b@example.org"}},
      {"Rcpt450IsTemporary", "220 peer.test", kDefaultEhlo, {{"RCPT TO:<b@example.org>", "450 mailbox busy"}},
       true, kSender, {"a@example.org", "b@example.org"}, "x\r\n", {"DATA"}, {}, "our", 0, "",
       {"b@example.org"}},
      {"Rcpt552IsTemporary", "220 peer.test", kDefaultEhlo, {{"RCPT TO:<b@example.org>", "552 mailbox full"}},
       true, kSender, {"a@example.org", "b@example.org"}, "x\r\n", {"DATA"}, {}, "our", 0, "",
       {"b@example.org"}},
      {"EveryRcptDeferred", "220 peer.test", kDefaultEhlo, {{"RCPT TO:<a@example.org>", "452 full"}},
       true, kSender, {"a@example.org"}, "x\r\n", {"RCPT TO:<a@example.org>"}, {"DATA"}, "our", 0,
       "", {"a@example.org"}},
      {"Data554FailsThePermanently", "220 peer.test", kDefaultEhlo, {{"DATA", "554 no thanks"}}, true,
       kSender, {"a@example.org"}, "x\r\n", {"DATA"}, {}, "deleted", 1,
       "Permanent error with Data: 554 no thanks", {}},
      {"Dot451RetriesLater", "220 peer.test", kDefaultEhlo, {{".", "451 disk full"}}, true, kSender,
       {"a@example.org"}, "x\r\n", {"DATA"}, {}, "our", 0, "", {"a@example.org"}},
      {"Dot552Bounces", "220 peer.test", kDefaultEhlo, {{".", "552 too much"}}, true, kSender,
       {"a@example.org"}, "x\r\n", {"DATA"}, {}, "deleted", 1,
       "Permanent error with transmission: 552 too much", {}},
      {"Mail451RetriesLater", "220 peer.test", kDefaultEhlo, {{"MAIL FROM:<" + kSender + ">", "451 later"}},
       true, kSender, {"a@example.org"}, "x\r\n", {}, {"RCPT"}, "our", 0, "", {"a@example.org"}},
      {"Mail552RetriesLater", "220 peer.test", kDefaultEhlo, {{"MAIL FROM:<" + kSender + ">", "552 over quota"}},
       true, kSender, {"a@example.org"}, "x\r\n", {}, {"RCPT"}, "our", 0, "", {"a@example.org"}},
      {"Mail501Bounces", "220 peer.test", kDefaultEhlo, {{"MAIL FROM:<" + kSender + ">", "501 bad sender"}},
       true, kSender, {"a@example.org"}, "x\r\n", {}, {"RCPT"}, "deleted", 1,
       "Permanent error with Mail From: 501 bad sender", {}},
      {"GarbledMailReplyQuits", "220 peer.test", kDefaultEhlo, {{"MAIL FROM:<" + kSender + ">", "hello there"}},
       true, kSender, {"a@example.org"}, "x\r\n", {"QUIT"}, {"RCPT", "550 Syntax"}, "our", 0, "",
       {"a@example.org"}},
      {"RefusedGreetingQuits", "554 go away", kDefaultEhlo, {}, true, kSender, {"a@example.org"},
       "x\r\n", {"QUIT"}, {"EHLO", "HELO", "550 Syntax"}, "our", 0, "", {"a@example.org"}},
      {"EhloRefusedFallsBackToHelo", "220 peer.test", kDefaultEhlo, {{"EHLO mail.example.test", "500 what is EHLO"}},
       true, kSender, {"a@example.org"}, "x\r\n", {"EHLO mail.example.test", "HELO mail.example.test", "DATA"},
       {}, "deleted", 0, "", {}},
      {"Rcpt421EndsTheConnection", "220 peer.test", kDefaultEhlo, {{"RCPT TO:<a@example.org>", "421 shutting down"}},
       true, kSender, {"a@example.org"}, "x\r\n", {"RCPT TO:<a@example.org>"}, {"DATA", "QUIT"}, "our",
       0, "", {"a@example.org"}},
      {"NullSender", "220 peer.test", kDefaultEhlo, {}, true, "<>", {"a@example.org"}, "x\r\n",
       {"MAIL FROM:<>"}, {}, "deleted", 0, "", {}},
      // A CR inside an envelope address never ends the command early.
      {"CrInEnvelopeAddresses", "220 peer.test", kDefaultEhlo, {}, true, "eve\rNOOP@mail.example.test",
       {"a\rNOOP@example.org"}, "x\r\n", {"DATA"}, {"NOOP"}, "deleted", 0, "", {}},
  };
}

class Dialogue : public OutTest, public ::testing::WithParamInterface<DialogueCase> {};

TEST_P(Dialogue, EndsAsExpected) {
  const DialogueCase& c = GetParam();
  StartPeer();
  peer.greeting = c.greeting;
  peer.ehlo = c.ehlo;
  peer.script = [&](PeerSession&, const std::string& cmd) -> std::string {
    auto it = c.replies.find(cmd);
    return it == c.replies.end() ? std::string("\x01") : it->second;
  };
  OutSettings s = Base();
  Init(s);
  SmtpClientSettings cs = SmtpClientConfig();
  cs.forceEsmtp = c.forceEsmtp;
  SmtpClientConfigure(cs);
  std::string path = WriteQueue("00000001.out", c.sender, c.rcpts, c.body);
  ASSERT_TRUE(ScanToEnd());

  std::vector<std::string> cmds = peer.AllCommands();
  size_t at = 0;
  for (const std::string& want : c.sent) {
    bool found = false;
    for (; at < cmds.size(); at++)
      if (cmds[at] == want) {
        found = true;
        at++;
        break;
      }
    EXPECT_TRUE(found) << "not sent (in order): " << want;
  }
  for (const std::string& bad : c.notSent)
    for (const std::string& cmd : cmds) EXPECT_NE(cmd.compare(0, bad.size(), bad), 0) << cmd;

  std::string our = outDir + "00000001.our";
  if (std::string(c.outcome) == "deleted") {
    EXPECT_FALSE(FileExists(path.c_str()));
    EXPECT_FALSE(FileExists(our.c_str()));
    EXPECT_EQ(RetryCount(), 0);
  } else {
    ASSERT_TRUE(FileExists(our.c_str()));
    EXPECT_FALSE(FileExists(path.c_str()));
    std::string text = Read(our);
    for (const std::string& r : c.rcpts) {
      bool pending = std::find(c.pending.begin(), c.pending.end(), r) != c.pending.end();
      EXPECT_EQ(text.find("To: " + r) != std::string::npos, pending) << r;
      EXPECT_EQ(text.find("to: " + r) != std::string::npos, !pending) << r;
    }
    EXPECT_EQ(RetryCount(), 1);
    ASSERT_NE(RetryHead(), nullptr);
    EXPECT_EQ(RetryHead()->host, "example.org");
  }
  std::vector<std::string> bounces = Files(inDir, "in");
  EXPECT_EQ(static_cast<int>(bounces.size()), c.bounces);
  for (const std::string& b : bounces) {
    std::string text = Read(inDir + b);
    EXPECT_NE(text.find(c.bounceText), std::string::npos) << text;
    EXPECT_EQ(text.compare(0, 9, "From: <>\r"), 0) << "bounces go out with the null sender";
  }
}

INSTANTIATE_TEST_SUITE_P(Client, Dialogue, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<DialogueCase>& i) { return i.param.name; });

// The body goes out dot-stuffed, with every line ending in CR LF, and ends with a lone ".".
TEST_F(OutTest, BodyIsDotStuffed) {
  StartPeer();
  Init(Base());
  WriteQueue("00000002.out", kSender, {"a@example.org"},
             "Subject: dots\r\n\r\n.hidden\r\n..two\r\n.\r\nbare lf\nlast without end");
  ASSERT_TRUE(ScanToEnd());
  std::vector<std::string> msgs = peer.AllMessages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], "Subject: dots\r\n\r\n..hidden\r\n...two\r\n..\r\nbare lf\r\nlast without end\r\n");
}

// A bare CR or LF in the queue file never reaches the wire: each becomes CR LF, and the line it
// starts is dot-stuffed. The peer here ends a line at a bare CR too (as some servers do), so a
// bare CR "." bare CR passed on as it stands would end the data early and smuggle a command.
struct BareCase {
  const char* name;
  std::string body;
  std::string arrives;
};

class BareLineEnds : public OutTest, public ::testing::WithParamInterface<BareCase> {};

TEST_P(BareLineEnds, BecomeCrLf) {
  const BareCase& c = GetParam();
  StartPeer();
  Init(Base());
  WriteQueue("00000003.out", kSender, {"a@example.org"}, c.body);
  ASSERT_TRUE(ScanToEnd());
  for (const std::string& cmd : peer.AllCommands())
    EXPECT_EQ(cmd.find("evil"), std::string::npos) << "smuggled: " << cmd;
  std::vector<std::string> msgs = peer.AllMessages();
  ASSERT_EQ(msgs.size(), 1u);
  // Long bodies: the first difference is shown, not the whole text.
  const std::string& got = msgs[0];
  size_t at = 0;
  while (at < got.size() && at < c.arrives.size() && got[at] == c.arrives[at]) at++;
  EXPECT_TRUE(got == c.arrives) << "sizes " << got.size() << " and " << c.arrives.size()
                                << ", first difference at " << at << ": "
                                << ::testing::PrintToString(got.substr(at, 40)) << " instead of "
                                << ::testing::PrintToString(c.arrives.substr(at, 40));
  EXPECT_TRUE(Files(outDir, "out").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Client, BareLineEnds,
    ::testing::Values(
        BareCase{"CrDotCr", "line1\r.\rMAIL FROM:<evil@x.test>\r\nRCPT TO:<evil@y.test>\r\n",
                 "line1\r\n..\r\nMAIL FROM:<evil@x.test>\r\nRCPT TO:<evil@y.test>\r\n"},
        BareCase{"CrBeforeCrLf", "a\r\r\nb\r\n", "a\r\n\r\nb\r\n"},
        BareCase{"LfDotLf", "a\n.\nMAIL FROM:<evil@x.test>\r\n", "a\r\n..\r\nMAIL FROM:<evil@x.test>\r\n"},
        BareCase{"CrLastByte", "x\r\ny\r", "x\r\ny\r\n"},
        // The CR is the last byte of the first read of the body: what follows decides. (The
        // first line's extra "." keeps that CR off the end of a full receive ring of the peer,
        // which would take it for a bare CR itself.)
        BareCase{"CrAtBufferEnd", ".\r\n" + std::string(65532, 'A') + "\r.\rMAIL FROM:<evil@x.test>\r\n",
                 "..\r\n" + std::string(65532, 'A') + "\r\n..\r\nMAIL FROM:<evil@x.test>\r\n"},
        BareCase{"CrLfAcrossBufferEnd", ".\r\n" + std::string(65532, 'B') + "\r\n.\r\n",
                 "..\r\n" + std::string(65532, 'B') + "\r\n..\r\n"}),
    [](const ::testing::TestParamInfo<BareCase>& i) { return i.param.name; });

// A long body crosses the send ring many times; a line longer than the read buffer passes whole.
TEST_F(OutTest, LargeBodyArrivesWhole) {
  StartPeer();
  Init(Base());
  std::string body;
  for (int i = 0; i < 20000; i++) body += "line " + std::to_string(i) + " of the large message\r\n";
  body += std::string(200000, 'y') + "\r\n";
  WriteQueue("00000003.out", kSender, {"a@example.org"}, body);
  ASSERT_TRUE(ScanToEnd(20000));
  std::vector<std::string> msgs = peer.AllMessages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].size(), body.size());
  EXPECT_TRUE(msgs[0] == body);
}

// Two files for one host go over one connection. A transaction that ended with the reply to "."
// needs no RSET; one that stopped at a refused DATA is cleared with RSET before the next file.
struct ReuseCase {
  const char* name;
  bool refuseFirstData;
  std::vector<std::string> verbs;
  size_t messages;
  size_t retryFiles;
};

class Reuse : public OutTest, public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(Reuse, RsetOnlyAfterAnOpenTransaction) {
  const ReuseCase& c = GetParam();
  int datas = 0;
  if (c.refuseFirstData)
    peer.script = [&datas](PeerSession&, const std::string& cmd) -> std::string {
      if (cmd == "DATA" && datas++ == 0) return "451 not now";
      return "\x01";
    };
  StartPeer();
  OutSettings s = Base();
  s.maxSessions = 1;
  Init(s);
  // Different domains, so that the first one's retry does not hold back the second.
  WriteQueue("00000004.out", kSender, {"a@example.org"}, "one\r\n");
  WriteQueue("00000005.out", kSender, {"b@example.net"}, "two\r\n");
  ASSERT_TRUE(ScanToEnd());
  ASSERT_EQ(peer.sessions.size(), 1u);
  std::vector<std::string> verbs;
  for (const std::string& cmd : peer.sessions[0]->commands) verbs.push_back(cmd.substr(0, 4));
  EXPECT_EQ(verbs, c.verbs);
  EXPECT_EQ(peer.AllMessages().size(), c.messages);
  EXPECT_TRUE(Files(outDir, "out").empty());
  EXPECT_EQ(Files(outDir, "our").size(), c.retryFiles);
  EXPECT_EQ(OutGetStats().reused, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Client, Reuse,
    ::testing::Values(
        ReuseCase{"BothDelivered", false,
                  {"EHLO", "MAIL", "RCPT", "DATA", "MAIL", "RCPT", "DATA", "QUIT"}, 2, 0},
        ReuseCase{"FirstDataRefused", true,
                  {"EHLO", "MAIL", "RCPT", "DATA", "RSET", "MAIL", "RCPT", "DATA", "QUIT"}, 1, 1}),
    [](const ::testing::TestParamInfo<ReuseCase>& i) { return i.param.name; });

// A connection left idle when a scan ends serves the next scan while its wait lasts, and is then
// ended with QUIT; without a wait every scan opens its own.
TEST_F(OutTest, IdleConnectionWaitsForTheNextScan) {
  struct Case {
    int keepIdleMs;
    size_t sessions;
  };
  StartPeer();
  int n = 10;
  for (const Case& c : {Case{0, 2}, Case{400, 1}}) {
    SCOPED_TRACE(c.keepIdleMs);
    OutShutdown();
    size_t before = peer.sessions.size();
    OutSettings s = Base();
    s.keepIdleMs = c.keepIdleMs;
    Init(s);
    WriteQueue("000000" + std::to_string(n++) + ".out", kSender, {"a@example.org"}, "one\r\n");
    ASSERT_TRUE(ScanToEnd());
    WriteQueue("000000" + std::to_string(n++) + ".out", kSender, {"b@example.org"}, "two\r\n");
    ASSERT_TRUE(ScanToEnd());
    EXPECT_EQ(peer.sessions.size() - before, c.sessions);
    // Whichever way, every connection ends with QUIT once nothing is left to send.
    ASSERT_TRUE(Run([this] {
      for (PeerSession* p : peer.sessions)
        if (!p->closed) return false;
      return true;
    }, 3000));
    for (size_t i = before; i < peer.sessions.size(); i++)
      EXPECT_EQ(peer.sessions[i]->commands.back(), "QUIT");
  }
  EXPECT_EQ(peer.AllMessages().size(), 4u);
  EXPECT_TRUE(Files(outDir, "out").empty());
}

// The smart-host list: when the first does not answer, the second takes the mail.
TEST_F(OutTest, SecondSmartHostIsTried) {
  StartPeer();
  OutSettings s = Base();
  s.smartHost = "127.0.0.2;127.0.0.1";  // nothing listens on 127.0.0.2 at the peer's port
  Init(s);
  WriteQueue("00000006.out", kSender, {"a@example.org", "b@example.net"}, "x\r\n");
  ASSERT_TRUE(ScanToEnd());
  EXPECT_EQ(peer.AllMessages().size(), 1u);
  EXPECT_TRUE(Files(outDir, "out").empty());
  EXPECT_TRUE(Files(outDir, "our").empty());
}

// No smart host at all: mail that needs one stays queued for a retry.
TEST_F(OutTest, NoSmartHostKeepsMail) {
  StartPeer();
  OutSettings s = Base();
  s.smartHost = "";
  Init(s);
  WriteQueue("00000007.out", kSender, {"a@example.org"}, "x\r\n");
  ASSERT_TRUE(ScanToEnd());
  EXPECT_TRUE(peer.sessions.empty());
  EXPECT_EQ(Files(outDir, "our").size(), 1u);
  EXPECT_TRUE(Files(inDir, "in").empty());
}

// A forced connection at start-up asks the smart host for held mail with XTRN, without files.
TEST_F(OutTest, ConnectAtStartReleasesMailWithXtrn) {
  StartPeer();
  OutSettings s = Base();
  s.connectAtStart = true;
  s.outgoingAlias = "alias.example.test";
  Init(s);
  ASSERT_TRUE(ScanToEnd());
  std::vector<std::string> want = {"EHLO mail.example.test", "XTRN mail.example.test",
                                   "XTRN alias.example.test", "QUIT"};
  EXPECT_EQ(peer.AllCommands(), want);
  // Only the first scan is forced.
  ASSERT_TRUE(ScanToEnd());
  EXPECT_EQ(peer.sessions.size(), 1u);
}

// A batch is 50 recipients: 120 recipients go in three sessions, each recipient once.
TEST_F(OutTest, RecipientsGoInBatchesOfFifty) {
  StartPeer();
  Init(Base());
  std::vector<std::string> rcpts;
  for (int i = 0; i < 120; i++) rcpts.push_back("u" + std::to_string(i) + "@example.org");
  WriteQueue("00000008.out", kSender, rcpts, "x\r\n");
  ASSERT_TRUE(ScanToEnd());
  std::map<std::string, int> seen;
  int datas = 0;
  for (const std::string& c : peer.AllCommands()) {
    if (c.compare(0, 8, "RCPT TO:") == 0) seen[c]++;
    if (c == "DATA") datas++;
  }
  EXPECT_EQ(seen.size(), 120u);
  for (auto& kv : seen) EXPECT_EQ(kv.second, 1) << kv.first;
  EXPECT_EQ(datas, 3);
  EXPECT_TRUE(Files(outDir, "out").empty());
}

}  // namespace
}  // namespace outtest

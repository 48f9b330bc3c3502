// Delivery by the router: every kind of recipient of one queue file, message bodies stored byte
// for byte with "From " quoting, files routed oldest first, many recipients in passes, handled
// recipients never delivered again, receipts, the null mailbox, unknown users and bad envelopes.
#include "tests/router/fixture.h"

#include "platform/files.h"
#include "platform/tick.h"

namespace {

// The file among `names` in `dir` whose text contains `needle` ("" when none).
std::string FindFile(const std::string& d, const char* ext, const std::string& needle) {
  for (const auto& n : FilesIn(d, ext)) {
    std::string text = ReadAll(d + n);
    if (text.find(needle) != std::string::npos) return text;
  }
  return "";
}

}  // namespace

TEST_F(RouterDirs, RoutesEveryKindOfRecipient) {
  std::string q = Queue("00000001", R_SENDER,
                        {"joe", "jo@" R_NODE, "<ann@rt.test>", "fwd", "nobody", "bob@remote.example",
                         "carol@other.example"},
                        Message("kinds", "hello\r\n"));
  EXPECT_EQ(ScanIncoming(), 1);  // the forward and the carbon copy went into incoming
  EXPECT_FALSE(FileExists(q.c_str()));

  // joe once, although named directly and through the alias; ann once.
  auto joe = MailboxMessages(Box("joe"));
  ASSERT_EQ(joe.size(), 1u);
  for (const auto& m : joe) {
    EXPECT_EQ(m.rfind("Received: by localhost from " R_NODE "\r\n", 0), 0u) << m;
    EXPECT_EQ(BodyOf(m), "hello\r\n");
  }
  ASSERT_EQ(MailboxMessages(Box("ann")).size(), 1u);
  EXPECT_EQ(Box("joe").rfind("\r\nFrom " R_SENDER " ", 0), 0u);

  // Forward and carbon copy wait in incoming, addressed to their targets.
  EXPECT_EQ(FilesIn(in, "in").size(), 2u);
  EXPECT_NE(FindFile(in, "in", "To: someone@remote.example\r\n\r\n"), "");
  EXPECT_NE(FindFile(in, "in", "To: copy@cc.example\r\n\r\n"), "");

  // The two remote recipients share one outgoing file; the unknown user was bounced.
  std::string remote = FindFile(out, "out", "To: bob@remote.example\r\n");
  ASSERT_NE(remote, "");
  EXPECT_NE(remote.find("From: " R_SENDER "\r\nTo: bob@remote.example\r\nTo: carol@other.example\r\n\r\n"),
            std::string::npos);
  std::string bounce = FindFile(out, "out", "User 'nobody' unknown");
  ASSERT_NE(bounce, "");
  EXPECT_NE(bounce.find("To: " R_SENDER "\r\n"), std::string::npos);
  EXPECT_EQ(FilesIn(out, "out").size(), 2u);

  // The next scans move the forward and the copy to the outgoing directory.
  ScanAll();
  EXPECT_TRUE(FilesIn(in, "in").empty());
  EXPECT_EQ(FilesIn(out, "out").size(), 4u);
  EXPECT_NE(FindFile(out, "out", "To: someone@remote.example\r\n"), "");
  EXPECT_EQ(MailboxMessages(Box("joe")).size(), 1u);
}

TEST_F(RouterDirs, BodiesAreStoredByteForByteWithFromQuoting) {
  std::string big, bigStored;
  for (int i = 0; i < 3000; i++) {
    std::string line = "line " + std::to_string(i) + " of a long message\r\n";
    big += line;
    bigStored += line;
    if (i % 500 == 0) {
      big += "\r\nFrom the middle\r\n>From quoted\r\n";
      bigStored += "\r\n>From the middle\r\n>From quoted\r\n";
    }
  }
  // Each body as sent and as the mailbox must store it, written out.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain\r\n", "plain\r\n"},
      {"From first line\r\n", ">From first line\r\n"},
      {"para\r\n\r\n>From x\r\n\r\nFrom y\r\nFrom z\r\n", "para\r\n\r\n>>From x\r\n\r\n>From y\r\nFrom z\r\n"},
      {"From: a header-looking line\r\nFromage\r\n\r\nFrom\r\n",
       "From: a header-looking line\r\nFromage\r\n\r\nFrom\r\n"},
      {".leading dot\r\n..two dots\r\n.\r\n", ".leading dot\r\n..two dots\r\n.\r\n"},
      {"caf\xc3\xa9 \xff\xfe\x80\r\n", "caf\xc3\xa9 \xff\xfe\x80\r\n"},
      {std::string(3000, 'x') + "\r\n", std::string(3000, 'x') + "\r\n"},
      {"", ""},
      {"\r\n\r\nFrom after blanks\r\n", "\r\n\r\n>From after blanks\r\n"},
      {big, bigStored},
  };
  std::vector<std::string> bodies;
  for (const auto& c : cases) bodies.push_back(c.first);
  for (size_t i = 0; i < bodies.size(); i++) {
    char stem[16];
    snprintf(stem, sizeof stem, "%08zx", 0x100 + i);
    std::string path = Queue(stem, R_SENDER, {"joe"}, Message("b" + std::to_string(i), bodies[i]));
    FileSetMTime(path.c_str(), 1000000 + (int64_t)i);
  }
  ScanAll();
  auto msgs = MailboxMessages(Box("joe"));
  ASSERT_EQ(msgs.size(), bodies.size());
  for (size_t i = 0; i < bodies.size(); i++) {
    EXPECT_NE(msgs[i].find("Subject: b" + std::to_string(i) + "\r\n"), std::string::npos) << i;
    EXPECT_EQ(BodyOf(msgs[i]), cases[i].second) << "body " << i;
  }
}

TEST_F(RouterDirs, FilesAreRoutedOldestFirst) {
  // Names run against age: the oldest file has the largest name.
  const int n = 30;
  for (int i = 0; i < n; i++) {
    char stem[16];
    snprintf(stem, sizeof stem, "%08x", 0x9000 - i);
    std::string path = Queue(stem, R_SENDER, {"joe"}, Message("m" + std::to_string(i), "x\r\n"));
    FileSetMTime(path.c_str(), 2000000 + i);
  }
  ScanAll();
  auto msgs = MailboxMessages(Box("joe"));
  ASSERT_EQ(msgs.size(), (size_t)n);
  for (int i = 0; i < n; i++)
    EXPECT_NE(msgs[i].find("Subject: m" + std::to_string(i) + "\r\n"), std::string::npos) << i;
  EXPECT_TRUE(FilesIn(in, "in").empty());
}

TEST_F(RouterDirs, ThreeHundredRecipientsGoOutInTwoPasses) {
  std::vector<std::string> rcpts;
  for (int i = 0; i < 300; i++) rcpts.push_back("r" + std::to_string(i) + "@remote.example");
  std::string q = Queue("00000002", R_SENDER, rcpts, Message("many", "x\r\n"));
  ScanIncoming();
  EXPECT_FALSE(FileExists(q.c_str()));
  auto outs = FilesIn(out, "out");
  ASSERT_EQ(outs.size(), 2u);
  std::vector<size_t> counts;
  std::string all;
  for (const auto& n : outs) {
    std::string text = ReadAll(out + n);
    counts.push_back(Count(text.substr(0, text.find("\r\n\r\n")), "\r\nTo: "));
    all += text;
  }
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<size_t>{50, 250}));
  for (int i = 0; i < 300; i++)
    EXPECT_EQ(Count(all, "To: r" + std::to_string(i) + "@remote.example\r\n"), 1u) << i;
}

TEST_F(RouterDirs, HandledRecipientsAreNotDeliveredAgain) {
  // As after a crash in the middle of a file: joe was handled, ann was not.
  std::string path = in + "00000003.in";
  WriteAll(path, "From: " R_SENDER "\r\nto: joe\r\nTo: ann\r\n\r\n" + Message("again", "x\r\n"));
  ScanIncoming();
  EXPECT_FALSE(FileExists((users + "joe.mbx").c_str()));
  EXPECT_EQ(MailboxMessages(Box("ann")).size(), 1u);
  EXPECT_FALSE(FileExists(path.c_str()));
}

TEST_F(RouterDirs, UnparseableRecipientIsBouncedAndOthersDelivered) {
  Queue("00000004", R_SENDER, {"a@b@" R_NODE, "joe"}, Message("parse", "x\r\n"));
  ScanIncoming();
  EXPECT_EQ(MailboxMessages(Box("joe")).size(), 1u);
  std::string bounce = FindFile(out, "out", "Unable to resolve name 'a@b@" R_NODE "'.");
  EXPECT_NE(bounce, "");
  EXPECT_TRUE(FilesIn(in, "in").empty());
}

TEST_F(RouterDirs, ReceiptForEveryLocalRecipient) {
  std::string msg = "From: " R_SENDER "\r\nReturn-receipt-to:  alice@far.example\r\nSubject: r\r\n\r\nx\r\n";
  Queue("00000005", R_SENDER, {"joe", "void"}, msg);
  ScanIncoming();
  EXPECT_NE(FindFile(out, "out", "Message delivered to user 'joe'."), "");
  EXPECT_NE(FindFile(out, "out", "Message delivered to user 'void'."), "");
  EXPECT_NE(FindFile(out, "out", "Subject: Receipt for received message"), "");
  EXPECT_EQ(MailboxMessages(Box("joe")).size(), 1u);
}

TEST_F(RouterDirs, NullMailboxDiscardsTheMessage) {
  std::string q = Queue("00000006", R_SENDER, {"void"}, Message("gone", "x\r\n"));
  ScanIncoming();
  EXPECT_FALSE(FileExists(q.c_str()));
  EXPECT_FALSE(FileExists((users + "null").c_str()));
  EXPECT_TRUE(FilesIn(out, "out").empty());
}

TEST_F(RouterDirs, UnknownUserWithAllowUnknownReachesTheUnknownEntry) {
  Start(true);
  std::string q = Queue("00000007", R_SENDER, {"nobody"}, Message("who", "x\r\n"));
  ScanIncoming();
  EXPECT_FALSE(FileExists(q.c_str()));
  EXPECT_EQ(MailboxMessages(Box("root")).size(), 1u);
  EXPECT_TRUE(FilesIn(out, "out").empty());
}

TEST_F(RouterDirs, BadEnvelopeGoesToRootAndTheFileIsDeleted) {
  std::string path = in + "00000008.in";
  WriteAll(path, "To: joe\r\n\r\nSubject: no sender\r\n\r\nx\r\n");
  ScanAll();
  EXPECT_FALSE(FileExists(path.c_str()));
  EXPECT_FALSE(FileExists((users + "joe.mbx").c_str()));
  auto root = MailboxMessages(Box("root"));
  ASSERT_EQ(root.size(), 1u);
  EXPECT_NE(root[0].find("Unable to determine envelope for 00000008.in."), std::string::npos);
}

TEST_F(RouterDirs, NullSenderBounceGoesToRoot) {
  // Mail from the null sender to an unknown user cannot be returned: root gets the bounce.
  Queue("00000009", "<>", {"nobody"}, Message("nul", "x\r\n"));
  ScanAll();
  auto root = MailboxMessages(Box("root"));
  ASSERT_EQ(root.size(), 1u);
  EXPECT_NE(root[0].find("User 'nobody' unknown"), std::string::npos);
  EXPECT_TRUE(FilesIn(in, "in").empty());
}

TEST_F(RouterDirs, ImmediateRoutingAsksForTheNextScan) {
  Queue("0000000a", R_SENDER, {"fwd"}, Message("f", "x\r\n"));
  EXPECT_EQ(ScanIncoming(), 1);
  EXPECT_EQ(ScanIncoming(), 0);  // the forward went out; nothing new arrived
  Start(false, false);
  Queue("0000000b", R_SENDER, {"fwd"}, Message("f", "x\r\n"));
  EXPECT_EQ(ScanIncoming(), 0);
  EXPECT_EQ(FilesIn(in, "in").size(), 1u);
}

TEST_F(RouterDirs, RouteQueueFileReportsAllDone) {
  std::string q = Queue("0000000c", R_SENDER, {"joe", "bob@remote.example"}, Message("q", "x\r\n"));
  bool more = true, done = false;
  ASSERT_TRUE(RouteQueueFile(q.c_str(), &more, &done, false));
  EXPECT_FALSE(more);
  EXPECT_TRUE(done);
  // RouteQueueFile marks; deleting is the scan's business.
  std::string text = ReadAll(q);
  EXPECT_NE(text.find("to: joe\r\nto: bob@remote.example\r\n"), std::string::npos) << text;
}

TEST_F(RouterDirs, ListMaintenanceFilesAreRoutedToo) {
  std::string path = in + "00010002.mla";
  WriteAll(path, "From: " R_SENDER "\r\nTo: joe\r\n\r\n" + Message("mla", "x\r\n"));
  ScanIncoming();
  EXPECT_FALSE(FileExists(path.c_str()));
  EXPECT_EQ(MailboxMessages(Box("joe")).size(), 1u);
}

TEST_F(RouterDirs, RecipientWithoutItsServiceStaysPending) {
  // Lists have no handler in the router itself: such a recipient waits, the others go on.
  WriteConfig("mylist=l;My List;" + users + "mylist.cfl;joe\r\n");
  std::string q = Queue("0000000d", R_SENDER, {"mylist", "joe"}, Message("list", "x\r\n"));
  ScanIncoming();
  ASSERT_TRUE(FileExists(q.c_str()));
  EXPECT_NE(ReadAll(q).find("\r\nTo: mylist\r\nto: joe\r\n\r\n"), std::string::npos);
  EXPECT_EQ(MailboxMessages(Box("joe")).size(), 1u);
  EXPECT_TRUE(FilesIn(out, "out").empty());  // not bounced
}

// A message requeued at start comes back through the router: its ".out" keeps the time it was
// first queued, so the retry warning and expiry do not start again at every restart.
TEST_F(RouterDirs, OutgoingCopyKeepsTheTimeTheMessageWasQueued) {
  std::string q = Queue("00000001", R_SENDER, {"bob@remote.example"}, "Subject: old\r\n\r\nold\r\n");
  const int64_t queued = WallClockNow() - 3 * 86400;
  ASSERT_TRUE(FileSetMTime(q.c_str(), queued));
  ScanAll();
  std::vector<std::string> outs = FilesIn(out, "out");
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(FileMTime((out + outs[0]).c_str()), queued);
}

// Posting to a list and its distribution through the real router: the table of who receives a
// copy for every letter combination, the rewritten headers with the loop guards, refusals
// (closed list, loops, automatic mail), the footer only in plain text, malformed member entries,
// moderation with approval, bulk files and the digest of a day's postings.
#include "tests/lists/fixture.h"

#include <signal.h>
#include <sys/resource.h>

#include "platform/tick.h"
#include "server/spine/spine.h"

namespace {

// Posts messages to the list "staff" and checks what reaches the mailboxes or stays in the
// incoming directory. StaffList builds the list with one member for each entry of this table, and
// Post submits a message. Tests about delivery then run ScanAll and count copies by subject, while
// tests about the outgoing text stop the router and read the queued files. The digest tests also
// set the wall clock, and one sets the tick, and both are cleared at the end.
const char* kLetters[] = {"", "r", "a", "ra", "m", "rm", "d", "dm", "am", "rd"};

// The position in kLetters ties everything together: entry i belongs to mem(i) in slot User(i+1).
// For example "d" is entry 6, so mem6 sits in User7.
class Posting_ : public ListDirs {
 protected:
  // A list whose members mem0..mem9 carry kLetters, plus the poster "sndr".
  std::string StaffList(const std::string& settings) {
    // Accounts and member slots are built in one loop so that they cannot drift apart.
    std::string ids, members;
    int n = 0;
    for (const char* l : kLetters) {
      std::string id = "mem" + std::to_string(n);
      ids += id + "=u;" + id + ";" + users + id + ".mbx;;\r\n";
      members += "User" + std::to_string(n + 1) + "=" + l + ";" + id + "@" R_NODE ";M\r\n";
      n++;
    }
    ids += "sndr=u;Sender;" + users + "sndr.mbx;;\r\n";
    // After ten entries n is 10, so the poster gets slot User11. Tests overwrite that key by name,
    // so another entry in kLetters would move the poster away from it.
    members += "User" + std::to_string(n + 1) + "=r;sndr@" R_NODE ";S\r\n";
    n++;
    return MakeList("staff", "root",
                    "[Configuration]\r\nListId=0001\r\n" + settings + "[Users]\r\nNumUsers=" +
                        std::to_string(n) + "\r\nActualUsers=" + std::to_string(n) + "\r\n" + members,
                    ids);
  }
  int Copies(const std::string& user, const std::string& subject) {
    int c = 0;
    // The line end belongs to the match, so a subject that merely starts with the text is not
    // counted. Each message counts once.
    for (const auto& m : MailboxMessages(Box(user.c_str())))
      if (m.find("Subject: " + subject + "\r\n") != std::string::npos) c++;
    return c;
  }
};

TEST_F(Posting_, WhoReceivesACopy) {
  struct Case {
    bool digested;
    const char* sender;  // the poster's letters
    bool senderCopy, senderAck;
  } cases[] = {
      {false, "", false, false}, {false, "r", true, false}, {false, "ra", true, true},
      {false, "am", false, false}, {false, "a", false, true}, {true, "rd", false, false},
      {true, "r", true, false},
  };
  int k = 0;
  for (const auto& c : cases) {
    std::string cfl = StaffList(c.digested ? "ListDigested=True\r\n" : "");
    // Slot 11 is rewritten to give the poster this case's letters; the other ten members stay the
    // same.
    WritePrivateProfileString("Users", "User11", (std::string(c.sender) + ";sndr@" R_NODE ";S").c_str(), cfl.c_str());
    // Each case has its own subject because the members' mailboxes keep the copies of earlier
    // cases.
    std::string subject = "case" + std::to_string(k++);
    std::string why;
    ASSERT_TRUE(Post("staff", "sndr@" R_NODE, Posting(subject, "hello\r\n", "", "Sender <sndr@" R_NODE ">"),
                     true, &why)) << why;
    ScanAll();
    for (int i = 0; i < 10; i++) {
      std::string l = kLetters[i];
      // Other members' copies depend on two letters only: "m" stops them, and "d" stops them if
      // the list has digests. So mem0 without letters still gets one, and mem6 with "d" gets one
      // on a plain list and none on a digested one.
      bool gets = l.find('m') == std::string::npos && !(c.digested && l.find('d') != std::string::npos);
      EXPECT_EQ(Copies("mem" + std::to_string(i), subject), gets ? 1 : 0) << subject << " letters " << l;
    }
    // For the poster "r" matters as well: without it no copy of the own posting comes back. "m"
    // also stops the acknowledgement, as the case "am" shows.
    EXPECT_EQ(Copies("sndr", subject), c.senderCopy ? 1 : 0) << subject;
    EXPECT_EQ(Copies("sndr", "Submission to list staff") > 0, c.senderAck) << subject;
    // Acknowledgements share one subject over all cases, so the one from "ra" would be counted
    // again for "am" if the mailbox were not emptied.
    WriteAll(users + "sndr.mbx", "");
  }
}

TEST_F(Posting_, HeadersOfTheDistributedCopy) {
  StaffList("");
  RouterStop();  // keep the copy in the incoming directory
  ASSERT_TRUE(Post("staff", "sndr@" R_NODE,
                   Posting("hdrs", "body\r\n", "received: from b.example; then\r\nSENDER: x@y.example\r\n"
                           "Precedence: bulk\r\nX-Empty:\r\nKeywords: a,\r\n\tb\r\n", "sndr@" R_NODE)));
  auto copies = Texts("in");
  // One queued file serves all recipients; they are listed in its envelope.
  ASSERT_EQ(copies.size(), 1u);
  const std::string& t = copies[0];
  size_t envEnd = t.find("\r\n\r\n");
  // The envelope sender is the owner- address, so bounces go to the owner and not back to the list
  // or the poster.
  EXPECT_EQ(t.rfind("From: owner-staff@" R_NODE "\r\n", 0), 0u);
  std::string msg = t.substr(envEnd + 4);
  // The list's own lines stand in a fixed order ahead of the first "Received:" line of the
  // posting.
  EXPECT_EQ(msg.rfind("To: Multiple recipients of list staff <staff@" R_NODE ">\r\n"
                      "Sender: owner-staff@" R_NODE "\r\nReply-To: staff@" R_NODE "\r\n"
                      "List-Id: <staff." R_NODE ">\r\nX-Loop: staff@" R_NODE "\r\nPrecedence: list\r\n"
                      "Received: from c.example by " R_NODE "; now\r\n", 0), 0u) << msg;
  // Earlier "Received:" lines stay, in their original spelling, since they are what the hop count
  // is taken from.
  EXPECT_NE(msg.find("received: from b.example; then\r\n"), std::string::npos);
  EXPECT_EQ(Count(msg, "Reply-To:"), 1u);
  // Field names are compared without letter case, so this spelling goes as well; the list has put
  // in its own "Sender:".
  EXPECT_EQ(msg.find("SENDER:"), std::string::npos);
  EXPECT_EQ(msg.find("Precedence: bulk"), std::string::npos);
  EXPECT_EQ(msg.find("\r\nTo: staff@"), std::string::npos);
  EXPECT_NE(msg.find("Cc: ann@" R_NODE "\r\nSubject: hdrs\r\n"), std::string::npos);
  // A field without a value and a folded field both pass unchanged, the continuation line
  // included.
  EXPECT_NE(msg.find("X-Empty:\r\nKeywords: a,\r\n\tb\r\n\r\nbody\r\n"), std::string::npos) << msg;

  // A message that ends inside its last header line still gets its empty line.
  for (const auto& n : FilesIn(in, "in")) unlink((in + n).c_str());
  ASSERT_TRUE(Post("staff", "sndr@" R_NODE, "From: sndr@" R_NODE "\r\nSubject: cut"));
  auto cut = Texts("in");
  ASSERT_EQ(cut.size(), 1u);
  const std::string end = "\r\nSubject: cut\r\n\r\n";
  // Without the added line end and empty line, a reader could not tell where the header ends.
  EXPECT_EQ(cut[0].substr(cut[0].size() - end.size()), end) << cut[0];
}

TEST_F(Posting_, RefusedPostings) {
  StaffList("");
  std::string loops;
  // These 41 lines are there to exceed the hop limit.
  for (int i = 0; i < 41; i++) loops += "Received: from h" + std::to_string(i) + "; x\r\n";
  // Each case breaks one rule, and the reason text shows which one refused it. "STAFF" in capitals
  // checks that the loop guard ignores letter case.
  struct Case {
    const char* name;
    std::string sender, extra, reason;
  } cases[] = {
      {"not a member", "stranger@far.example", "", "Cannot post to list staff as you are not a member"},
      {"own loop", "sndr@" R_NODE, "X-Loop: STAFF@" R_NODE "\r\n", "Mail loop"},
      {"auto reply", "sndr@" R_NODE, "Auto-Submitted: auto-replied\r\n", "Automatic mail"},
      {"too many hops", "sndr@" R_NODE, loops, "\"Received:\" lines"},
      {"bad field", "sndr@" R_NODE, "Subject:x\r\n", "Malformed header field"},
  };
  for (const auto& c : cases) {
    std::string why;
    std::string from = c.sender;
    EXPECT_FALSE(Post("staff", c.sender, Posting(c.name, "b\r\n", c.extra, from), true, &why)) << c.name;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
  }
  // A refusal must happen before anything is queued, so not even a partial distribution may
  // remain.
  EXPECT_TRUE(FilesIn(in, "in").empty());
  // Another list's loop guard and "Auto-Submitted: no" do not stop a posting.
  EXPECT_TRUE(Post("staff", "sndr@" R_NODE,
                   Posting("ok", "b\r\n", "X-Loop: other@far.example\r\nAuto-Submitted: no\r\n", "sndr@" R_NODE)));
}

TEST_F(Posting_, FooterOnlyIntoPlainTextAndOwnerToldOnce) {
  WriteAll(dir + "footer.txt", "-- \r\nthe footer\r\n");
  StaffList("SendFooter=True\r\nFooterFile=" + dir + "footer.txt\r\n");
  RouterStop();
  // The footer may go only where the end of the body is plain readable text. Encoded bodies are
  // left alone even when typed text/plain, and in a multipart body the footer would land behind
  // the closing boundary.
  struct Case {
    const char* name;
    std::string extra, body;
    bool footer;
  } cases[] = {
      {"plain", "", "text\r\n", true},
      {"plain-typed", "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n", "t\r\n", true},
      {"no-final-line-end", "", "text", true},
      {"base64", "Content-Type: text/plain\r\nContent-Transfer-Encoding: BASE64\r\n", "aGVsbG8=\r\n", false},
      {"qp", "Content-Transfer-Encoding: quoted-printable\r\n", "a=3Db\r\n", false},
      {"multipart", "Content-Type: multipart/mixed; boundary=x\r\n", "--x\r\n\r\nhi\r\n--x--\r\n", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Post("staff", "sndr@" R_NODE, Posting(c.name, c.body, c.extra, "sndr@" R_NODE))) << c.name;
    std::string copy;
    // Copies of earlier cases are still in the directory, so the one wanted is picked by its
    // subject.
    for (const auto& t : Texts("in"))
      if (t.find("Subject: " + std::string(c.name) + "\r\n") != std::string::npos) copy = t;
    ASSERT_FALSE(copy.empty()) << c.name;
    // The leading line end makes the test cover the body "text", which has none: the footer must
    // start on a line of its own.
    const std::string tail = "\r\n-- \r\nthe footer\r\n";
    // The length is checked first because the subtraction would wrap around for a copy shorter
    // than the tail.
    bool has = copy.size() >= tail.size() && copy.compare(copy.size() - tail.size(), tail.size(), tail) == 0;
    EXPECT_EQ(has, c.footer) << c.name << "\n" << copy;
  }
  // One notice to the owner for the three postings without the footer.
  int notices = 0;
  // Each comparison adds 0 or 1, so this counts files and not matches within a file.
  for (const auto& t : Texts("in")) notices += t.find("Footer not added on list staff") != std::string::npos;
  EXPECT_EQ(notices, 1);
  // A footer file that cannot be read refuses every posting.
  WritePrivateProfileString("Configuration", "FooterFile", (dir + "gone.txt").c_str(), (dir + "staff.cfl").c_str());
  EXPECT_FALSE(Post("staff", "sndr@" R_NODE, Posting("nofooter", "x\r\n", "", "sndr@" R_NODE)));
}

TEST_F(Posting_, MalformedMemberIsSkipped) {
  std::string cfl = StaffList("");
  // User3 is the slot of mem2.
  WritePrivateProfileString("Users", "User3", "no-separator-here", cfl.c_str());
  std::string why;
  ASSERT_TRUE(Post("staff", "sndr@" R_NODE, Posting("skip", "b\r\n", "", "sndr@" R_NODE), true, &why)) << why;
  ScanAll();
  // Slots before and after the broken one are served, so distribution goes on behind it instead of
  // stopping there.
  EXPECT_EQ(Copies("mem0", "skip"), 1);
  EXPECT_EQ(Copies("mem3", "skip"), 1);
  EXPECT_EQ(Copies("mem2", "skip"), 0);
}

TEST_F(Posting_, ModeratedPostingIsHeldThenDistributedOnce) {
  std::string cfl = StaffList("Moderated=True\r\nListStats=True\r\nListStatsFile=" + dir + "stats.txt\r\n"
                              "ListSendMods=True\r\n");
  // The poster gets "ra" so that both the own copy and the acknowledgement can be watched.
  WritePrivateProfileString("Users", "User11", "ra;sndr@" R_NODE ";S", cfl.c_str());
  ASSERT_TRUE(Post("staff", "sndr@" R_NODE, Posting("held", "b\r\n", "", "sndr@" R_NODE)));
  auto held = FilesIn(in, "ml");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].substr(0, 4), "0001");
  EXPECT_EQ(GetPrivateProfileLong("FilesPending", "NumFiles", 0, cfl.c_str()), 1);
  std::string text = ReadAll(in + held[0]);
  // The envelope of a held file has the bare local names, while the message behind it keeps full
  // addresses.
  EXPECT_EQ(text.rfind("From: sndr\r\nTo: staff\r\n\r\nReceived: by localhost from " R_NODE, 0), 0u) << text;
  ScanAll();
  EXPECT_EQ(Copies("mem0", "held"), 0);
  // The owner is told on submission, but the poster's acknowledgement waits until the posting is
  // distributed.
  EXPECT_EQ(Copies("root", "Message submitted to list staff"), 1);
  EXPECT_EQ(Copies("sndr", "Submission to list staff"), 0);
  // The owner approves: the file becomes ".mla" and the router distributes it, once.
  ASSERT_EQ(rename((in + held[0]).c_str(), (in + "0001beef.mla").c_str()), 0);
  // The second scan would distribute the posting again if the first had left the ".mla" file
  // behind.
  ScanAll();
  ScanAll();
  EXPECT_EQ(Copies("mem0", "held"), 1);
  EXPECT_EQ(Copies("sndr", "held"), 1);
  EXPECT_EQ(Copies("sndr", "Submission to list staff"), 1);
  EXPECT_TRUE(FilesIn(in, "ml").empty());
  EXPECT_TRUE(FilesIn(in, "mla").empty());
  std::string stats = ReadAll(dir + "stats.txt");
  EXPECT_EQ(Count(stats, "Needs approval\r\n"), 0u) << "only distributed postings are counted";
  EXPECT_EQ(Count(stats, "Approved\r\n"), 1u);
  // The first record starts with the list and the poster's address, so nothing was written for the
  // time the posting was held.
  EXPECT_EQ(stats.rfind("staff,sndr@" R_NODE ",", 0), 0u) << stats;
  // The owner's own posting is never held.
  ASSERT_TRUE(Post("staff", "root@" R_NODE, Posting("byowner", "b\r\n", "", "root@" R_NODE)));
  EXPECT_TRUE(FilesIn(in, "ml").empty());
}

TEST_F(Posting_, BulkCopiesWaitForTheDailyRelease) {
  StaffList("ListBulked=True\r\n");
  ASSERT_TRUE(Post("staff", "sndr@" R_NODE, Posting("bulk", "b\r\n", "", "sndr@" R_NODE)));
  // The finished copy is queued as ".blk" and not as ".in", which keeps it out of ordinary
  // delivery until the release.
  ASSERT_EQ(FilesIn(in, "blk").size(), 1u);
  EXPECT_TRUE(FilesIn(in, "in").empty());
  EXPECT_EQ(ReleaseBulkFilesIn(in.c_str()), 1);
  EXPECT_TRUE(FilesIn(in, "blk").empty());
  // The release only turns the file into ordinary queued mail; the scan then delivers it.
  ScanAll();
  EXPECT_EQ(Copies("mem0", "bulk"), 1);
}

TEST_F(Posting_, ThreePostingsMakeOneDigestNextDay) {
  std::string cfl = StaffList("ListDigested=True\r\nListName=Staff\r\n");
  WallClockSetOverride(1798675200);  // 2026-12-31 00:00 UTC
  ASSERT_TRUE(Post("staff", "sndr@" R_NODE, Posting("first", "one\r\n", "", "sndr@" R_NODE)));
  std::string nosubject = "From: sndr@" R_NODE "\r\nTo: staff\r\n\r\ntwo\r\n";
  ASSERT_TRUE(Post("staff", "sndr@" R_NODE, nosubject));
  ASSERT_TRUE(Post("staff", "sndr@" R_NODE, Posting("third", "three\r\n", "", "sndr@" R_NODE)));
  ScanAll();
  EXPECT_EQ(Copies("mem6", "first"), 0);  // d: the digest instead
  EXPECT_EQ(Copies("mem0", "first"), 1);
  // With the router stopped, the digest stays in the incoming directory, where its text can be
  // read.
  RouterStop();
  WallClockSetOverride(1798675200 + 86400);
  EXPECT_EQ(ScanDigestsIn(in.c_str(), out.c_str(), cfg.c_str(), R_NODE), 1);
  // The collected files go once the digest is written, or their articles would appear again in the
  // next one.
  EXPECT_TRUE(FilesIn(in, "md1").empty());
  EXPECT_TRUE(FilesIn(in, "md2").empty());
  auto digests = Texts("in");
  ASSERT_EQ(digests.size(), 1u);
  const std::string& d = digests[0];
  // To the members with d (m not consulted), from the list's owner address.
  EXPECT_EQ(d.rfind("From: owner-staff\r\nTo: mem6@" R_NODE "\r\nTo: mem7@" R_NODE "\r\nTo: mem9@" R_NODE "\r\n\r\n", 0), 0u) << d;
  // The list had neither number nor volume, so both start at 1.
  EXPECT_NE(d.find("Subject: Staff Digest - V01 #01\r\n"), std::string::npos);
  EXPECT_NE(d.find("Today's topics:\r\n     'first'\r\n     '<none>'\r\n     'third'\r\n\r\n" + std::string(70, '-')),
            std::string::npos) << d;
  // One such line follows each article. The rule of 70 dashes under the topics does not match
  // because the line ends stand directly around 30.
  EXPECT_EQ(Count(d, "\r\n------------------------------\r\n"), 3u);
  EXPECT_NE(d.find("End of Staff Digest V01 #01\r\n***************************\r\n"), std::string::npos);
  EXPECT_EQ(GetPrivateProfileLong("Configuration", "ListDigestNumber", 0, cfl.c_str()), 1);
  EXPECT_EQ(GetPrivateProfileLong("Configuration", "ListDigestVolume", 0, cfl.c_str()), 1);
  // Python's email reads it as one plain message.
  std::string file = dir + "digest.eml";
  // The envelope up to the first empty line is cut off, leaving the message as a mail program
  // would get it.
  WriteAll(file, d.substr(d.find("\r\n\r\n") + 4));
  std::string cmd = "/usr/bin/python3 " + std::string(TV_SOURCE_DIR) + "/tests/lists/check_digest.py '" +
                    file + "' 'Staff Digest - V01 #01' 3";
  EXPECT_EQ(system(cmd.c_str()), 0) << d;
  // A digest that cannot be written keeps the day's articles for the next run.
  ASSERT_TRUE(Post("staff", "sndr@" R_NODE, Posting("fourth", "four\r\n", "", "sndr@" R_NODE)));
  // Writes beyond 200 bytes fail (root included): the digest cannot be written.
  struct rlimit old, small = {200, 200};
  getrlimit(RLIMIT_FSIZE, &old);
  // The hard limit stays as it was, since an ordinary process could not raise it again afterwards.
  small.rlim_max = old.rlim_max;
  // The signal's default action would end the test process; ignored, the write just fails. This
  // has to come before the limit is set.
  signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  int built = ScanDigestsIn(in.c_str(), out.c_str(), cfg.c_str(), R_NODE);
  // The old limit comes back at once, because everything later in the process writes files too.
  setrlimit(RLIMIT_FSIZE, &old);
  // The result is 1 although no digest came out, so it does not count digests written. The files
  // below show the failure.
  EXPECT_EQ(built, 1);
  EXPECT_EQ(FilesIn(in, "md1").size(), 1u);
  EXPECT_EQ(FilesIn(in, "md2").size(), 1u);
  // The directory is read anew on each call, so the same question can be asked before and after
  // the second run.
  auto second = [&] {
    for (const auto& t : Texts("in"))
      if (t.find("Subject: Staff Digest - V01 #02\r\n") != std::string::npos) return true;
    return false;
  };
  EXPECT_FALSE(second());
  // A failed digest must not use up a number, or readers would see a gap.
  EXPECT_EQ(GetPrivateProfileLong("Configuration", "ListDigestNumber", 0, cfl.c_str()), 1);
  // The next run builds it, numbered on.
  ScanDigestsIn(in.c_str(), out.c_str(), cfg.c_str(), R_NODE);
  EXPECT_TRUE(FilesIn(in, "md1").empty());
  EXPECT_EQ(GetPrivateProfileLong("Configuration", "ListDigestNumber", 0, cfl.c_str()), 2);
  EXPECT_TRUE(second());
  WallClockClearOverride();
}

}  // namespace

namespace {

// The daily job of the running server: the day's postings become one digest once the date
// changes, and not before (the job's user-directory repair writes ListName, the digest's title).
TEST_F(Posting_, TheDailyJobBuildsTheDigestNextDay) {
  StaffList("ListDigested=True\r\nListName=Staff\r\n");
  WallClockSetOverride(1798675200);  // 2026-12-31 00:00 UTC
  // Both clocks are fixed before the timers are set up, so the job table measures its periods from
  // tick 1000.
  TickSetOverride(1000);
  SetQueuePeriods(300, 300, 0);
  TimerSetup(false);
  RunJobTable();  // the first run of the day: nothing collected yet
  for (const char* s : {"one", "two", "three"})
    ASSERT_TRUE(Post("staff", "sndr@" R_NODE, Posting(s, "text\r\n", "", "sndr@" R_NODE)));
  ScanAll();
  // This is one tick more than 300000 after the first run, so the period is over and only the
  // unchanged date can hold the digest back.
  TickSetOverride(1000 + 300001);
  RunJobTable();  // later the same day
  EXPECT_EQ(FilesIn(in, "md1").size(), 1u);
  WallClockSetOverride(1798675200 + 86400);
  // Again a full period later, now with the next date, so both conditions are met.
  TickSetOverride(1000 + 600002);
  RunJobTable();
  EXPECT_TRUE(FilesIn(in, "md1").empty());
  // The job only queues the digest; this scan brings it to the mailboxes.
  ScanAll();
  std::vector<std::string> digest;
  for (const auto& m : MailboxMessages(Box("mem6")))
    if (m.find(" Digest - V01 #01\r\n") != std::string::npos) digest.push_back(m);
  ASSERT_EQ(digest.size(), 1u) << Box("mem6");
  EXPECT_NE(digest[0].find("     'one'\r\n     'two'\r\n     'three'\r\n"), std::string::npos);
  // mem0 has no letters and gets the three postings singly; without "d" no digest may follow.
  EXPECT_EQ(MailboxMessages(Box("mem0")).size(), 3u) << "single messages only, no digest";
  WallClockClearOverride();
  TickClearOverride();
}

}  // namespace

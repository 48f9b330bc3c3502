// Each mailbox gets a message once per routing of its file: one recipient written several ways
// (case, alias, with the domain), carbon copies to oneself, to an alias of oneself, round a
// ring of users or to another recipient of the same file. Also mailboxes the administrator
// placed outside the user directory, recipient addresses as long as SMTP accepts, and separator
// lines that tell identical messages apart.
#include "tests/router/fixture.h"

#include "platform/files.h"

namespace {

// How many messages of each mailbox hold `needle`.
size_t Holding(const std::string& box, const std::string& needle) {
  size_t n = 0;
  for (const auto& m : MailboxMessages(box))
    if (m.find(needle) != std::string::npos) n++;
  return n;
}

}  // namespace

TEST_F(RouterDirs, EachMailboxGetsTheMessageOnce) {
  WriteConfig("bob=u;Bob;" + users + "bob.mbx;;\r\nrobert=a;bob\r\n"
              "self=u;Self;" + users + "self.mbx;;self\r\n"
              "me=u;Me;" + users + "me.mbx;;myself@" R_NODE "\r\nmyself=a;me\r\n"
              "ra=u;Ra;" + users + "ra.mbx;;rb\r\nrb=u;Rb;" + users + "rb.mbx;;rc@rt.test\r\n"
              "rc=u;Rc;" + users + "rc.mbx;;ra\r\n"
              "cp=u;Cp;" + users + "cp.mbx;;bob\r\n");
  struct Case {
    const char* what;
    std::vector<std::string> rcpts;
    std::vector<const char*> boxes;  // each gets exactly one copy
  } cases[] = {
      {"one user written three ways", {"bob", "BOB", "robert", "Bob@" R_NODE}, {"bob"}},
      {"a carbon copy to oneself", {"self"}, {"self"}},
      {"a carbon copy to an alias of oneself", {"me"}, {"me"}},
      {"a ring of carbon copies", {"ra"}, {"ra", "rb", "rc"}},
      {"into the ring from its middle, and its start too", {"rb", "ra"}, {"ra", "rb", "rc"}},
      {"a carbon copy to another recipient", {"cp", "bob"}, {"cp", "bob"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string subject = "once" + std::to_string(n);
    Queue("000000a" + std::to_string(n++), R_SENDER, c.rcpts, Message(subject, "x\r\n"));
    int runs = ScanAll(100);
    EXPECT_LT(runs, 20);
    EXPECT_TRUE(FilesIn(in, "in").empty());
    for (const char* b : c.boxes) EXPECT_EQ(Holding(Box(b), "Subject: " + subject), 1u) << b;
  }
  // Nobody was told of a mail loop.
  EXPECT_TRUE(FilesIn(out, "out").empty());
}

TEST_F(RouterDirs, MailboxOutsideTheUserDirectoryIsDelivered) {
  std::string elsewhere = dir + "elsewhere/";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  WriteConfig("far=u;Far;" + elsewhere + "far.mbx;;\r\n");
  std::string q = Queue("000000b0", R_SENDER, {"far"}, Message("far", "x\r\n"));
  ScanAll();
  EXPECT_FALSE(FileExists(q.c_str()));
  EXPECT_EQ(MailboxMessages(ReadAll(elsewhere + "far.mbx")).size(), 1u);
  EXPECT_TRUE(FilesIn(out, "out").empty());  // no "unknown" bounce
}

TEST_F(RouterDirs, RecipientsOfTwoHundredFiftySixCharactersAreRouted) {
  // A remote address and a local one (a source route through this node), 256 characters each.
  std::string host = ".remote.example";
  std::string remote = "bob@" + std::string(256 - 4 - host.size(), 'r') + host;
  // Hops of this node, in its full name and its first label, made up to exactly 256.
  const std::string tail = ":joe@" R_NODE, full = ",@" R_NODE, label = ",@mail";
  std::string local;
  for (size_t a = 0; a < 30 && local.empty(); a++)
    for (size_t b = 0; b < 60 && local.empty(); b++)
      if (full.size() - 1 + a * full.size() + b * label.size() + tail.size() == 256) {
        local = full.substr(1);
        for (size_t i = 0; i < a; i++) local += full;
        for (size_t i = 0; i < b; i++) local += label;
        local += tail;
      }
  ASSERT_EQ(remote.size(), 256u);
  ASSERT_EQ(local.size(), 256u);
  std::string q = Queue("000000c0", R_SENDER, {remote, local}, Message("long", "x\r\n"));
  ScanAll();
  EXPECT_FALSE(FileExists(q.c_str()));
  EXPECT_EQ(MailboxMessages(Box("joe")).size(), 1u);
  auto outs = FilesIn(out, "out");
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_NE(ReadAll(out + outs[0]).find("\r\nTo: " + remote + "\r\n"), std::string::npos);
}

TEST_F(RouterDirs, IdenticalMessagesGetSeparatorLinesOfTheirOwn) {
  // Readers take a message's id from its separator line and headers: identical messages, even
  // within one second, must still differ there, so that an id survives another's deletion.
  const std::string msg = Message("same", "x\r\n");
  for (int i = 0; i < 3; i++) Queue("000000d" + std::to_string(i), R_SENDER, {"joe"}, msg);
  ScanAll();
  std::string box = Box("joe");
  std::vector<std::string> separators;
  for (size_t p = box.find("\r\nFrom "); p != std::string::npos; p = box.find("\r\nFrom ", p + 1))
    separators.push_back(box.substr(p, box.find("\r\n", p + 2) - p));
  ASSERT_EQ(separators.size(), 3u);
  EXPECT_NE(separators[0], separators[1]);
  EXPECT_NE(separators[1], separators[2]);
  EXPECT_NE(separators[0], separators[2]);
  for (const std::string& s : separators) EXPECT_EQ(s.rfind("\r\nFrom " R_SENDER " ", 0), 0u) << s;
}

// Bulk additions and reports against a scratch user directory and list: the reading rules of a
// bulk file (line ends, lengths, comments, blank lines, the last line), the user and member
// lines with their messages, the users dialog's checks applied to them, the two reports, and the
// commands driven through the ui model with an uploaded file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/profile.h"
#include "platform/ui/ui.h"
#include "server/bulk/bulk.h"
#include "server/core/config.h"
#include "server/core/globals.h"
#include "server/users/users.h"

namespace {

// Runs the bulk additions and reports against real files in a temporary directory and compares
// messages, stored records and report text exactly. The fixture writes a small configuration and
// one list file, points the global settings at them and calls BulkInit; the tests then feed text
// straight to the Bulk functions or drive the same commands through dialogs. Profile and user
// caches outlive a single test, so they are flushed whenever files change behind them or a record
// must be read afresh. Some tests call TearDown and SetUp themselves to start again with an empty
// directory.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  // Binary mode keeps the CR LF pairs as written, and truncation lets a test replace a
  // configuration file whole. The temporary stream closes at the end of the statement, so the text
  // is on file before the next call reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string Base64(const std::string& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to unsigned char keep a byte above 0x7f from being sign-extended and spilling ones
    // over its neighbours. Three bytes make 24 bits, taken as four 6-bit digits from the top.
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += abc[(v >> k) & 63];
  }
  // One byte left over gives two digits and two pads: "a" is 0x61, whose bits split into 24 and
  // 16, so the result is "YQ==". Two bytes left over give three digits and one pad.
  if (i + 1 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    for (int k = 18; k >= 6; k -= 6) out += abc[(v >> k) & 63];
    out += "=";
  }
  return out;
}

class BulkTest : public ::testing::Test {
 protected:
  // Also called by hand inside tests, so it must work repeatedly in one process: each call makes a
  // new directory and resets every path that pointed into the old one.
  void SetUp() override {
    char tmpl[] = "/tmp/tv-bulk-XXXXXX";
    dir = std::string(mkdtemp(tmpl)) + "/";
    users = dir + "users/";
    std::filesystem::create_directories(users);
    std::filesystem::create_directories(dir + "in");
    cfg = dir + "torvane.ini";
    cfl = users + "staff.cfl";
    // NumUsers is 2 but only User2 is present, so slot 1 is empty; the members report later
    // expects the first added member ahead of this one. The mixed case of the address matters too,
    // as the report gives it in lower case.
    WriteAll(cfl, "[Configuration]\r\nListId=0001\r\n[Users]\r\nNumUsers=2\r\nActualUsers=1\r\n"
                  "User2=;Old@Member.Example;Old Member\r\n");
    // One entry of each kind: a user (u), a forward (f), a list (l) and an alias (a). The users
    // report and the duplicate checks depend on these exact records.
    WriteAll(cfg, "[Torvane]\r\nLocalNode=mail.bulk.test\r\nUserDirectory=" + users +
                      "\r\n[Users]\r\nroot=u;root;" + users + "root.mbx;;\r\nfwd=f;far@away.example\r\n"
                      "staff=l;Staff list;" + cfl + ";root\r\nalias=a;root\r\n");
    SetConfigPath(cfg);
    ServerGlobals& g = Srv();
    g.configPath = cfg;
    g.userDir = users;
    g.incomingDir = dir + "in/";
    // Incoming and outgoing share one directory, where the welcome test looks for the message it
    // expects.
    g.outgoingDir = dir + "in/";
    g.localNode = "mail.bulk.test";
    g.localIP = "127.0.0.1";
    // The caches may still hold records of the previous directory, so they are dropped before
    // BulkInit.
    ProfileFlushCache();
    UserCacheFlush();
    BulkInit("mail.bulk.test", "127.0.0.1", g.incomingDir.c_str(), g.outgoingDir.c_str());
  }
  void TearDown() override {
    UiResetWindow();
    std::filesystem::remove_all(dir);
  }
  BulkDirectory Primary() { return BulkDirectories().at(0); }
  // Gives the stored record of an ID, or an empty string when there is none. Both caches are
  // flushed first, so the answer reflects the configuration file and not an earlier lookup.
  std::string Record(const std::string& id) {
    char buf[400] = "";
    ProfileFlushCache();
    UserCacheFlush();
    return LookupRecord(id.c_str(), buf, sizeof buf, false, cfg.c_str()) ? buf : "";
  }
  std::string dir, users, cfg, cfl;
};

// Line callback for BulkReadText: stores "number:line", so a test checks the numbering and the
// text together. The return value 1 lets the reading go on.
int Collect(void* ctx, int number, const std::string& line, std::string&) {
  static_cast<std::vector<std::string>*>(ctx)->push_back(std::to_string(number) + ":" + line);
  return 1;
}

TEST(BulkRead, LineEndsLengthsAndTheLastLine) {
  struct Case {
    std::string text;
    int ok;
    std::vector<std::string> lines;
    std::string err;
  };
  std::string l99(99, 'x'), l100(100, 'y');
  const std::vector<Case> cases = {
      {"a\r\nb\r\n", 1, {"1:a", "2:b"}, ""},
      {"a\nb\n", 1, {"1:a", "2:b"}, ""},
      {"a\rb\r", 1, {"1:a", "2:b"}, ""},
      {"a\r\n\r\n  \t\r\n\tb", 1, {"1:a", "4:b"}, ""},    // blank lines count; the last line is read
      {"a\n\nb\x1a", 1, {"1:a", "3:b"}, ""},
      {std::string("a\n\0b\n", 5), 1, {"1:a"}, ""},  // a NUL where a line begins ends the text
      {l99 + "\r\n" + "z", 1, {"1:" + l99, "2:z"}, ""},
      {"a\r\n" + l100 + "\r\nb\r\n", 0, {"1:a"}, "Line 2: Line cannot be more than 100 characters."},
      {"   " + std::string(97, 'q') + "\n", 0, {}, "Line 1: Line cannot be more than 100 characters."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    std::string err;
    // Starts at -1, so the count must really be written, even when the first line fails and it is
    // 0.
    int count = -1;
    EXPECT_EQ(BulkReadText(c.text, Collect, &got, &count, err), c.ok) << c.text;
    EXPECT_EQ(got, c.lines) << c.text;
    EXPECT_EQ(count, static_cast<int>(c.lines.size())) << c.text;
    EXPECT_EQ(err, c.err) << c.text;
  }
  EXPECT_EQ(BulkStripComment("joe@H;Joe Bloggs  \t# from the old list"), "joe@H;Joe Bloggs");
  EXPECT_EQ(BulkStripComment("# only a comment"), "");
}

// The file of the additions: comments, blank lines, a 99-character line, and then a duplicate
// (first file) or a 100-character line (second file).
std::string UsersFile(const std::string& last, const char* eol) {
  // The part before the mailbox name is 27 characters; 68 letters and ".mbx" bring the line to 99,
  // the longest that is accepted.
  std::string line99 = "longname;pw-long;Long Name;";
  line99 += std::string(99 - line99.size() - 4, 'm') + ".mbx";
  EXPECT_EQ(line99.size(), 99u);
  return std::string("# new staff") + eol + eol + "ann;secret-1;Ann Example;ann.mbx   # first" + eol + "  \t" + eol +
         "bob;bob-pass;;bob.mbx" + eol + line99 + eol + last;
}

TEST_F(BulkTest, UsersFileGivesTheCountOrTheFirstError) {
  for (const char* eol : {"\r\n", "\n"}) {
    TearDown();  // a fresh directory for each kind of line end
    SetUp();
    std::string dup = "ann;other-pw;Ann Again;ann2.mbx";
    EXPECT_EQ(BulkAddUsersFromText(UsersFile(dup, eol), Primary()),
              "Line 7: User named 'ann' already exists.");
    // The mailbox was given as a bare name and is stored with the user directory in front. The
    // password field is computed with EncodePassword from the ID and password, instead of being
    // written out here.
    EXPECT_EQ(Record("ann"), "u;Ann Example;" + users + "ann.mbx;" + [&] {
      char s[64];
      EncodePassword("ann", "secret-1", s, sizeof s);
      return std::string(s);
    }() + ";");
    EXPECT_EQ(Record("bob").substr(0, 6), "u;bob;");  // no name given: the ID
    EXPECT_NE(Record("longname"), "");
    char clear[64] = "";
    ASSERT_TRUE(UserGetPasswordClear("bob", clear, sizeof clear, cfg.c_str()));
    EXPECT_STREQ(clear, "bob-pass");
  }
  TearDown();
  SetUp();
  // Without the duplicate, and the last line without its line end.
  EXPECT_EQ(BulkAddUsersFromText(UsersFile("carl;carl-pw;Carl;carl.mbx", "\n"), Primary()),
            "Number of items added: 4");
  TearDown();
  SetUp();
  EXPECT_EQ(BulkAddUsersFromText(UsersFile(std::string(100, 'z'), "\r\n"), Primary()),
            "Line 7: Line cannot be more than 100 characters.");
  EXPECT_NE(Record("longname"), "");  // the lines before it stay added
}

TEST_F(BulkTest, UserLinesMeetTheUsersDialogsChecks) {
  struct Case {
    std::string line;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"noseparator", "Line 1: Cannot find first separator."},
      {"a;b", "Line 1: Cannot find second separator."},
      {"a;b;c", "Line 1: Cannot find third separator."},
      {"root;pw-root;Root;r.mbx", "Line 1: User named 'root' already exists."},
      {"alias;pw-x;X;x.mbx", "Line 1: User named 'alias' already exists."},
      // The password is taken whole: seventeen characters are refused, not cut to sixteen.
      {"pat;0123456789abcdefg;Pat;pat.mbx",
       "Line 1: Error adding user name 'pat'. A password has 3 to 16 characters, none of them control characters."},
      {"pat;ab;Pat;pat.mbx",
       "Line 1: Error adding user name 'pat'. A password has 3 to 16 characters, none of them control characters."},
      {"a/b;pw-ab;AB;ab.mbx", "Line 1: Error adding user name 'a/b'."},
      {"rooty;pw-r;Rooty;root.mbx", "Line 1: Error adding user name 'rooty'. Mailbox already exists.  Please choose another."},
      {"nodir;pw-n;N;/nonexistent/dir/n.mbx",
       "Line 1: Error adding user name 'nodir'. Cannot access the directory in which the mailbox will reside."},
  };
  for (const Case& c : cases) {
    std::string got = BulkAddUsersFromText(c.line + "\r\n", Primary());
    // Only the beginning is compared, so a case may leave out further text, as the one for 'a/b'
    // does.
    EXPECT_EQ(got.substr(0, c.message.size()), c.message) << c.line;
  }
  EXPECT_EQ(Record("pat"), "");
  // The first sixteen characters of the refused password must not appear in the configuration
  // either, which would show that it had been cut and stored.
  EXPECT_EQ(ReadAll(cfg).find("0123456789abcdef"), std::string::npos);
  // A sixteen-character password is kept whole.
  EXPECT_EQ(BulkAddUsersFromText("pat;0123456789abcdef;Pat;pat.mbx", Primary()), "Number of items added: 1");
  char clear[64] = "";
  ASSERT_TRUE(UserGetPasswordClear("pat", clear, sizeof clear, cfg.c_str()));
  EXPECT_STREQ(clear, "0123456789abcdef");
}

TEST_F(BulkTest, MembersFileAndTheReports) {
  std::string text =
      "# from the old list\n\njoe@H.example;Joe Bloggs  # from the old list\n   \n"
      "Ann@Far.Example;\nnosemicolon-here\n";
  EXPECT_EQ(BulkAddMembersFromText(text, Primary(), "staff"), "Line 6: Cannot find first separator.");
  EXPECT_EQ(BulkAddMembersFromText("ann@far.example;Again\r\n", Primary(), "staff"),
            "Line 1: Error adding user 'ann@far.example' already exists.");
  EXPECT_EQ(BulkAddMembersFromText("new@x.example;New One", Primary(), "staff"), "Number of items added: 1");
  ProfileFlushCache();
  EXPECT_EQ(BulkMembersReport(cfl),
            "joe@h.example,Joe Bloggs\r\nold@member.example,Old Member\r\nann@far.example,\r\nnew@x.example,New One\r\n");
  // The first field is the kind of entry: 0 user, 1 alias, 2 forward, 3 list. The last is the
  // name, or the target for an alias, and is empty for the forward.
  EXPECT_EQ(BulkUsersReport(cfg), "0,root,root\r\n2,fwd,\r\n3,staff,Staff list\r\n1,alias,root\r\n");
  EXPECT_EQ(BulkListIds(cfg), std::vector<std::string>{"staff"});
}

TEST_F(BulkTest, CommandsThroughTheUiModel) {
  UiSetPersonPresent(true);
  // With a single directory there is no domain to choose, so the file dialog is expected at once.
  BulkAddUsers(0);
  UiDialog* d = UiTopDialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->caption, "Select bulk input file...");
  EXPECT_FALSE(d->Enabled(UI_IDOK));
  std::string file = UsersFile("ann;x-pw;Dup;dup.mbx", "\n");
  // An uploaded file is passed as its name, a line break and its content in Base64. OK, disabled
  // until now, can then be clicked.
  ASSERT_TRUE(UiSetControlText(d->handle, 9111, "users.txt\n" + Base64(file)));
  ASSERT_TRUE(UiClick(d->handle, UI_IDOK));
  EXPECT_EQ(UiLastQuestionText(), "Line 7: User named 'ann' already exists.");
  // Closes the message before the next command runs.
  for (const UiQuestion* q : UiQuestions()) UiAnswer(q->id, UI_IDOK);

  // The users report is offered for download.
  ReportUsers(0);
  std::vector<UiAction> actions = UiActionsSince(0);
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.back().kind, "download");
  std::string name, bytes;
  // The download number follows the first ten characters of the action's argument.
  ASSERT_TRUE(UiDownload(std::stoull(actions.back().arg.substr(10)), &name, &bytes));
  EXPECT_EQ(name, "users.txt");
  EXPECT_NE(bytes.find("0,ann,Ann Example\r\n"), std::string::npos);

  // Members: the list is chosen first ("Select User Id...").
  BulkAddMembers(0);
  d = UiTopDialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->number, 2500);
  EXPECT_EQ(d->ItemText(2501, 0), "staff");
  ASSERT_TRUE(UiDoubleClick(d->handle, 2501, 0));
  // The choice of the list is followed by the file dialog, so the top dialog must be fetched
  // again; the old pointer belongs to the list choice.
  d = UiTopDialog();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(UiSetControlText(d->handle, 9111, "m.txt\n" + Base64("a@b.example;A B\r\n")));
  ASSERT_TRUE(UiClick(d->handle, UI_IDOK));
  EXPECT_EQ(UiLastQuestionText(), "Number of items added: 1");
  UiSetPersonPresent(false);
}

}  // namespace

namespace {

TEST_F(BulkTest, SecondaryDomainsAreOfferedFirst) {
  // The second domain has its own file beside the primary one, holding a single forward that the
  // primary lacks, so the report shows which domain was read.
  WriteAll(dir + "Win0001.Vsd", "[Torvane]\r\nUserDirectory=" + users + "\r\n[Users]\r\nvfwd=f;x@y.example\r\n");
  WriteAll(cfg, ReadAll(cfg) + "[VirtualDomains]\r\nNumDomains=1\r\nNumActualDomains=1\r\nDomain1=Second;v.example\r\n");
  ProfileFlushCache();
  UserCacheFlush();
  // The configuration has changed since SetUp, so the module is set up again after the flushes.
  // The primary domain must come first, as Primary() takes entry 0.
  BulkInit("mail.bulk.test", "127.0.0.1", Srv().incomingDir.c_str(), Srv().outgoingDir.c_str());
  std::vector<BulkDirectory> dirs = BulkDirectories();
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[1].cfg, dir + "Win0001.Vsd");
  EXPECT_EQ(dirs[1].domain, "v.example");
  UiSetPersonPresent(true);
  ReportUsers(0);
  UiDialog* d = UiTopDialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->number, 2500);
  ASSERT_EQ(d->Count(2501), 2);
  EXPECT_EQ(d->ItemText(2501, 0), "Primary Domain");
  EXPECT_EQ(d->ItemText(2501, 1), "Second");
  ASSERT_TRUE(UiDoubleClick(d->handle, 2501, 1));
  std::vector<UiAction> actions = UiActionsSince(0);
  ASSERT_FALSE(actions.empty());
  std::string bytes;
  ASSERT_TRUE(UiDownload(std::stoull(actions.back().arg.substr(10)), nullptr, &bytes));
  // Exactly one line: none of the primary domain's entries may be mixed in.
  EXPECT_EQ(bytes, "2,vfwd,\r\n");
  // Cancelling the choice ends the command silently.
  BulkAddUsers(0);
  d = UiTopDialog();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(UiClick(d->handle, UI_IDCANCEL));
  EXPECT_EQ(UiTopDialog(), nullptr);
  EXPECT_EQ(UiLastQuestionText(), "");
  UiSetPersonPresent(false);
}

}  // namespace

namespace {

TEST_F(BulkTest, NewMembersGetTheListsWelcomeFile) {
  WriteAll(users + "welcome.txt", "Welcome to the staff list.\nRead the rules.\n");
  // Replaces the list from SetUp with an empty one that has the welcome file switched on.
  WriteAll(cfl, "[Configuration]\r\nListId=0001\r\nSendWelcome=True\r\nWelcomeFile=" + users +
                    "welcome.txt\r\n[Users]\r\nNumUsers=0\r\n");
  ProfileFlushCache();
  EXPECT_EQ(BulkAddMembersFromText("new@x.example;New One\n", Primary(), "staff"), "Number of items added: 1");
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir + "in"))
    if (e.path().extension() == ".in") files.push_back(ReadAll(e.path().string()));
  ASSERT_EQ(files.size(), 1u);
  // The part before the first empty line holds just the sender and the recipient; the subject is
  // looked for separately. The welcome text was written with LF and must arrive with CR LF.
  EXPECT_EQ(files[0].substr(0, files[0].find("\r\n\r\n")), "From: root@mail.bulk.test\r\nTo: new@x.example");
  EXPECT_NE(files[0].find("Subject: Welcome File\r\n"), std::string::npos);
  EXPECT_NE(files[0].find("Welcome to the staff list.\r\nRead the rules.\r\n"), std::string::npos);
  // A welcome file that cannot be read stops the file at that line.
  std::filesystem::remove(users + "welcome.txt");
  EXPECT_EQ(BulkAddMembersFromText("other@x.example;Other\n", Primary(), "staff"),
            "Line 1: Unable to send the welcome file to 'other@x.example'.");
}

}  // namespace

// The users dialog's operations: add, modify and delete with their checks and messages, the
// questions they ask, the list number of a new list, and loading an entry for display.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "server/core/log.h"
#include "server/users/useradmin.h"

namespace {

// Drives UserAdd, UserModify, UserDelete and UserLoadFields against a real configuration file in a
// scratch directory. Each Admin test starts from the same three entries, builds field sets with
// Entry, passes them on with ctx, and then checks the result, the text in msg and the stored
// record. ctx names the file and directory and carries a callback, through which Asker records the
// questions and gives a preset answer in place of a person. Table rows run in order on one file,
// so accepted rows set the scene for later ones.
struct Asker {
  int answer = IDYES;
  std::vector<std::string> asked;
  // Static so that it can be passed as a plain function pointer; ctx brings back the Asker that
  // SetUp registered.
  static int Fn(void* ctx, const char* q) {
    Asker* a = static_cast<Asker*>(ctx);
    a->asked.push_back(q);
    return a->answer;
  }
};

class Admin : public UsersDir {
 protected:
  void SetUp() override {
    // The base must run first: it creates the directory and sets dir and cfg, which the following
    // lines use.
    UsersDir::SetUp();
    // Only the records are written. root.mbx and info.cfr do not exist on disk until a test makes
    // them.
    Users("root=u;root user;" + dir + "root.mbx;;\r\npostmaster=a;root\r\n"
          "info=r;Info;" + dir + "info.cfr\r\n");
    ctx = {cfg.c_str(), dir.c_str(), &Asker::Fn, &asker, 0};
  }
  // The meaning of t1 and t3 depends on the kind. t1 is the display name of a user, list or
  // responder but the target of an alias or forward; t3 is a user's carbon copy address or a
  // list's owner.
  UserEntryFields Entry(int kind, const char* id, const char* t1, const char* file = "",
                        const char* t3 = "", const char* pw = "") {
    UserEntryFields f;
    // Clears the fields that Entry does not set, keepPassword among them, so that an empty pw
    // means no password rather than keeping an old one.
    memset(&f, 0, sizeof f);
    f.kind = kind;
    strcpy(f.id, id);
    strcpy(f.text1, t1);
    strcpy(f.file, file);
    strcpy(f.text3, t3);
    strcpy(f.password, pw);
    return f;
  }
  std::string P(const char* name) { return dir + name; }
  // Fetches the message by number, so the expectations follow the program's own text instead of
  // repeating it.
  std::string Text(unsigned id) {
    char buf[300];
    ResolveText(id, buf, sizeof buf);
    return buf;
  }
  Asker asker;
  UserAdminContext ctx;
  char msg[400];
};

TEST_F(Admin, AddChecks) {
  // nodir is never created, so a mailbox inside it cannot be made and the row expects 5145.
  std::string joe = P("joe.mbx"), sub = P("nodir/x.mbx");
  // A mailbox the administrator places outside the user directory is valid.
  std::string outside = dir.substr(0, dir.size() - 1) + "-outside/";
  // The directory lies beside dir, not in it, as /tmp/x-outside/ does to /tmp/x/. TearDown deletes
  // only dir, so this test has to remove it itself.
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  std::string ext = outside + "ext.mbx";
  struct Case {
    UserEntryFields f;
    bool ok;
    // Empty means that the text is not compared; a refused row must still leave some message.
    std::string message;
  } cases[] = {
      {Entry(USER_KIND_USER, "Joe", "Joe Smith", joe.c_str(), "", "pass1"), true, ""},
      {Entry(USER_KIND_USER, "joe", "Again", P("joe2.mbx").c_str()), false, Text(5144)},
      {Entry(USER_KIND_USER, "ann", "Ann", joe.c_str()), false, Text(5146)},
      {Entry(USER_KIND_USER, "bob", "Bob", sub.c_str()), false, Text(5145)},
      {Entry(USER_KIND_USER, "eve", "Eve", "/nonexistent-tv-dir/eve.mbx"), false, Text(5145)},
      {Entry(USER_KIND_USER, "ext", "Ext", ext.c_str()), true, ""},
      {Entry(USER_KIND_USER, "ext2", "Ext", (P("../") + outside.substr(outside.rfind('/', outside.size() - 2) + 1) + "ext.mbx").c_str()),
       false, Text(5146)},  // the same file, written another way
      {Entry(USER_KIND_USER, "pw", "Short", P("pw.mbx").c_str(), "", "ab"), false, Text(5149)},
      {Entry(USER_KIND_USER, "nul", "Discard", "null"), true, ""},
      {Entry(USER_KIND_ALIAS, "self", "self"), false, Text(5148)},
      {Entry(USER_KIND_ALIAS, "js", "JOE"), true, ""},
      {Entry(USER_KIND_FORWARD, "fw", "joe"), false, Text(5149)},
      {Entry(USER_KIND_FORWARD, "fw", "joe@far.org"), true, ""},
      {Entry(USER_KIND_LIST, "club", "Club", P("club.cfl").c_str(), "info"), false, Text(5149)},
      {Entry(USER_KIND_LIST, "club", "Club", P("club.cfl").c_str(), "joe"), true, ""},
      {Entry(USER_KIND_RESPONDER, "help", "Help", "/tmp/help.cfr"), false, ""},
      {Entry(USER_KIND_USER, "../x", "X", P("x.mbx").c_str()), false, ""},
      {Entry(USER_KIND_USER, "a;b", "X", P("x.mbx").c_str()), false, ""},
      {Entry(USER_KIND_USER, "nm", "Semi;colon", P("nm.mbx").c_str()), false, ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(UserAdd(&c.f, &ctx, msg, sizeof msg), c.ok ? 1 : 0) << c.f.id << " " << c.f.file;
    if (!c.message.empty()) { EXPECT_EQ(msg, c.message) << c.f.id; }
    if (!c.ok) { EXPECT_STRNE(msg, "") << c.f.id; }
  }
  // A search with rfind from position 0 tests for a prefix; what follows is the stored password,
  // whose form is left open.
  EXPECT_EQ(Record("joe").rfind("u;Joe Smith;" + joe + ";", 0), 0u);
  EXPECT_EQ(Record("ext").rfind("u;Ext;" + ext + ";", 0), 0u);
  char box[300] = "";
  EXPECT_TRUE(UserMailboxPath("ext", box, sizeof box, cfg.c_str()));
  EXPECT_EQ(std::string(box), ext);
  // The file goes first because rmdir fails on a directory that is not empty. The file may not
  // exist, so the result of unlink is not checked.
  unlink(ext.c_str());
  rmdir(outside.c_str());
  // The password was set on joe and is checked through the alias js.
  EXPECT_EQ(UserCheckPassword("js", "pass1", cfg.c_str()), USER_PASS_OK);
  EXPECT_FALSE(FileExists(joe.c_str()));  // created to prove it can be, then removed
  EXPECT_EQ(Record("club"), "l;Club;" + P("club.cfl") + ";joe");
  // A refused entry must leave no record behind; Record gives "" for a missing key.
  EXPECT_EQ(Record("eve"), "");
  EXPECT_EQ(Record("nm"), "");
  char id[20];
  GetPrivateProfileString("Configuration", "ListId", "", id, sizeof id, P("club.cfl").c_str());
  EXPECT_STREQ(id, "0001");
  EXPECT_EQ(Mode(), 0600);
}

TEST_F(Admin, AddAsksBeforeReusingFiles) {
  std::string mbx = P("old.mbx");
  std::ofstream(mbx) << "From x\r\n";
  UserEntryFields u = Entry(USER_KIND_USER, "old", "Old", mbx.c_str());
  asker.answer = IDNO;
  EXPECT_FALSE(UserAdd(&u, &ctx, msg, sizeof msg));
  ASSERT_EQ(asker.asked.size(), 1u);
  EXPECT_EQ(asker.asked[0], "Mailbox currently exists.  Are you sure that you wish to use it?");
  // A No ends the operation before anything is written, so the ID remains unknown.
  EXPECT_EQ(GetUserKind("old", cfg.c_str()), USER_KIND_NONE);
  asker.answer = IDYES;
  EXPECT_TRUE(UserAdd(&u, &ctx, msg, sizeof msg));
  EXPECT_TRUE(FileExists(mbx.c_str()));  // an existing mailbox is kept

  // A responder whose file another entry already names: the question 5277.
  UserEntryFields r = Entry(USER_KIND_RESPONDER, "info2", "Info 2", P("info.cfr").c_str());
  // Emptied so that the count below covers this one call.
  asker.asked.clear();
  asker.answer = IDNO;
  // info.cfr is not on disk at this point; the record of info that names it is enough to raise the
  // question.
  EXPECT_FALSE(UserAdd(&r, &ctx, msg, sizeof msg));
  ASSERT_EQ(asker.asked.size(), 1u);
  EXPECT_EQ(asker.asked[0], Text(5277));
  asker.answer = IDYES;
  EXPECT_TRUE(UserAdd(&r, &ctx, msg, sizeof msg));
  // A stray file that no entry names is not overwritten.
  std::ofstream(P("stray.cfl")) << "[Configuration]\r\n";
  UserEntryFields l = Entry(USER_KIND_LIST, "stray", "Stray", P("stray.cfl").c_str(), "root");
  // The answer is still Yes from above, so the refusal does not come from a No.
  EXPECT_FALSE(UserAdd(&l, &ctx, msg, sizeof msg));
  EXPECT_EQ(msg, Text(5278));
}

// A new list takes the lowest free number, not the one after the highest: with 0001 to 0003 given
// out and l2 deleted, l4 receives 0002.
TEST_F(Admin, ListNumbersSkipThoseInUse) {
  for (const char* id : {"l1", "l2", "l3"}) {
    std::string file = P((std::string(id) + ".cfl").c_str());
    UserEntryFields l = Entry(USER_KIND_LIST, id, id, file.c_str(), "root");
    ASSERT_TRUE(UserAdd(&l, &ctx, msg, sizeof msg)) << msg;
  }
  char id[20];
  GetPrivateProfileString("Configuration", "ListId", "", id, sizeof id, P("l3.cfl").c_str());
  EXPECT_STREQ(id, "0003");
  UserEntryFields d = {};
  ASSERT_TRUE(UserDelete("l2", &ctx, msg, sizeof msg));
  UserEntryFields l = Entry(USER_KIND_LIST, "l4", "l4", P("l4.cfl").c_str(), "root");
  ASSERT_TRUE(UserAdd(&l, &ctx, msg, sizeof msg));
  GetPrivateProfileString("Configuration", "ListId", "", id, sizeof id, P("l4.cfl").c_str());
  EXPECT_STREQ(id, "0002");
  (void)d;
}

TEST_F(Admin, ModifyChecks) {
  // The order matters: an alias needs an existing target, so joe comes before a, and a before b.
  UserEntryFields joe = Entry(USER_KIND_USER, "joe", "Joe", P("joe.mbx").c_str(), "", "pass1");
  ASSERT_TRUE(UserAdd(&joe, &ctx, msg, sizeof msg));
  UserEntryFields a = Entry(USER_KIND_ALIAS, "a", "joe");
  ASSERT_TRUE(UserAdd(&a, &ctx, msg, sizeof msg));
  UserEntryFields b = Entry(USER_KIND_ALIAS, "b", "a");
  ASSERT_TRUE(UserAdd(&b, &ctx, msg, sizeof msg));

  struct Case { UserEntryFields f; bool ok; std::string message; } cases[] = {
      {Entry(USER_KIND_USER, "ghost", "G", P("g.mbx").c_str()), false, Text(5150)},
      {Entry(USER_KIND_ALIAS, "joe", "root"), false, Text(5151)},
      {Entry(USER_KIND_USER, "joe", "Joe", P("root.mbx").c_str()), false, Text(5153)},
      {Entry(USER_KIND_USER, "joe", "Joe", "/nonexistent-tv-dir/joe.mbx"), false, Text(5152)},
      {Entry(USER_KIND_ALIAS, "a", "nobody"), false, Text(5148)},
      {Entry(USER_KIND_ALIAS, "a", "b"), false, ""},  // would loop a -> b -> a
      {Entry(USER_KIND_USER, "joe", "Joe Q", P("joe.mbx").c_str(), "cc@x.org", "pass2"), true, ""},
      {Entry(USER_KIND_RESPONDER, "info", "Info", P("other.cfr").c_str()), true, ""},
  };
  // An ID keeps its kind, so turning joe into an alias is refused with 5151, and root.mbx is
  // refused with 5153 because root's entry holds it.
  for (auto& c : cases) {
    EXPECT_EQ(UserModify(&c.f, &ctx, msg, sizeof msg), c.ok ? 1 : 0) << c.f.id << " " << c.f.text1;
    if (!c.message.empty()) { EXPECT_EQ(msg, c.message) << c.f.id; }
  }
  // Both refused changes to a, the unknown target and the loop, left its record as it was.
  EXPECT_EQ(Record("a"), "a;joe");
  EXPECT_TRUE(FileExists(P("joe.mbx").c_str()));  // Modify creates and keeps the mailbox
  // b leads to a and a to joe, so the new password is found two steps away.
  EXPECT_EQ(UserCheckPassword("b", "pass2", cfg.c_str()), USER_PASS_OK);
  char buf[100];
  ASSERT_TRUE(GetCarbonCopy("joe", buf, sizeof buf, cfg.c_str()));
  EXPECT_STREQ(buf, "cc@x.org");
  // The responder was pointed at a file that did not exist; accepting the change created it.
  EXPECT_TRUE(FileExists(P("other.cfr").c_str()));
}

TEST_F(Admin, DeleteChecks) {
  UserEntryFields joe = Entry(USER_KIND_USER, "joe", "Joe", "null");
  ASSERT_TRUE(UserAdd(&joe, &ctx, msg, sizeof msg));
  UserEntryFields js = Entry(USER_KIND_ALIAS, "js", "joe");
  ASSERT_TRUE(UserAdd(&js, &ctx, msg, sizeof msg));
  // js still points to joe, and deleting him would leave that alias without a target. The refusal
  // joins two texts with a line break.
  EXPECT_FALSE(UserDelete("joe", &ctx, msg, sizeof msg));
  EXPECT_EQ(msg, Text(5156) + "\n" + Text(5157));
  // root and postmaster are in the file and still refused, the latter in any letter case; the
  // other names have no entry here.
  for (const char* id : {"root", "Postmaster", "listserver", "unknown", "mail-daemon", "ghost"})
    EXPECT_FALSE(UserDelete(id, &ctx, msg, sizeof msg)) << id;
  // With the alias gone, joe can be deleted, and the ID may be typed in capitals.
  ASSERT_TRUE(UserDelete("js", &ctx, msg, sizeof msg));
  ASSERT_TRUE(UserDelete("JOE", &ctx, msg, sizeof msg));
  EXPECT_EQ(GetUserKind("joe", cfg.c_str()), USER_KIND_NONE);
  // A responder's file goes too when the answer is Yes.
  std::ofstream(P("info.cfr")) << "[Files]\r\n";
  asker.answer = IDYES;
  ASSERT_TRUE(UserDelete("info", &ctx, msg, sizeof msg));
  EXPECT_FALSE(FileExists(P("info.cfr").c_str()));
  // Only the last question is looked at, since earlier deletions may have asked some as well.
  EXPECT_EQ(asker.asked.back(), "Should the configuration file for this account be deleted as well?");
}

TEST_F(Admin, LoadFieldsForDisplay) {
  UserEntryFields joe = Entry(USER_KIND_USER, "joe", "Joe", "null", "cc@x.org", "pass1");
  ASSERT_TRUE(UserAdd(&joe, &ctx, msg, sizeof msg));
  UserEntryFields f;
  ASSERT_TRUE(UserLoadFields("JOE", &f, &ctx, msg, sizeof msg));
  EXPECT_STREQ(f.password, "");  // never handed to the dialog
  // Stands in for the withheld password: an empty password together with this flag tells
  // UserModify to leave the stored one alone.
  EXPECT_TRUE(f.keepPassword);
  EXPECT_STREQ(f.text3, "cc@x.org");
  EXPECT_STREQ(msg, "");
  // Modify with the loaded fields keeps the password; typing a new one replaces it.
  strcpy(f.text1, "Joe Renamed");
  ASSERT_TRUE(UserModify(&f, &ctx, msg, sizeof msg)) << msg;
  EXPECT_EQ(UserCheckPassword("joe", "pass1", cfg.c_str()), USER_PASS_OK);
  strcpy(f.password, "pass2");
  // keepPassword is still set here, so a password that was typed in takes precedence over the
  // flag.
  ASSERT_TRUE(UserModify(&f, &ctx, msg, sizeof msg)) << msg;
  EXPECT_EQ(UserCheckPassword("joe", "pass2", cfg.c_str()), USER_PASS_OK);
  f.password[0] = 0;
  // With no password and no flag the stored password is removed, and the check then reports
  // USER_PASS_EMPTY rather than a wrong password.
  f.keepPassword = 0;
  ASSERT_TRUE(UserModify(&f, &ctx, msg, sizeof msg)) << msg;
  EXPECT_EQ(UserCheckPassword("joe", "pass2", cfg.c_str()), USER_PASS_EMPTY);
  // Stored directly, without EncodePassword, so it cannot be decoded. Loading still succeeds but
  // warns with 5143, and the flag is off so that the unreadable value is not carried on.
  ASSERT_TRUE(WriteUserRecord("bad", "Bad", "null", "garbage", "", cfg.c_str()));
  ASSERT_TRUE(UserLoadFields("bad", &f, &ctx, msg, sizeof msg));
  EXPECT_STREQ(f.password, "");
  EXPECT_FALSE(f.keepPassword);
  EXPECT_EQ(msg, Text(5143));
  char file[200];
  ASSERT_TRUE(UserDefaultFile(USER_KIND_LIST, "VeryLongListName", &ctx, file, sizeof file));
  // The default name is the ID in lower case, cut to its first 8 characters, with the kind's
  // extension.
  EXPECT_EQ(std::string(file), P("verylong.cfl"));
}

}  // namespace

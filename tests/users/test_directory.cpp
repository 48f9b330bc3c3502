// Look-ups over a real configuration file: names before "@", alias chains (followed, bounded,
// looping), forwards, the kinds' fields, listing, reload after a change by hand (also one that
// keeps size and time), the file mode across rewrites, built-in entries and the repair, password checks for the services.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "server/core/log.h"
#include "platform/tick.h"
#include "server/users/rights.h"
#include "server/users/users.h"

namespace {

using Directory = UsersDir;

// Runs the look-up, listing, writing, repair and password functions against a real configuration
// file. A test usually stores its [Users] lines with Users(), which also drops the profile cache,
// and then calls the functions without a path, so that they read the file SetUp made the
// ConfigFile. Lines written this way bypass the checks of the writing functions, which is how
// loops, broken records and odd IDs get in. Tests of the writers go the other way and read the raw
// line back with Record().
TEST_F(Directory, LooksUpThePartBeforeTheAt) {
  Users("joe=u;Joe Smith;" + dir + "joe.mbx;;\r\n");
  char buf[200];
  // The domain after the "@" plays no part, and the rest is matched without regard to case:
  // Joe@Elsewhere finds joe.
  ASSERT_TRUE(GetDisplayName("Joe@Elsewhere", buf, sizeof buf));
  EXPECT_STREQ(buf, "Joe Smith");
  EXPECT_EQ(GetUserKind("JOE"), USER_KIND_USER);
  EXPECT_EQ(GetUserKind("nobody"), USER_KIND_NONE);
  EXPECT_FALSE(GetDisplayName("", buf, sizeof buf));
}

TEST_F(Directory, AliasChainsResolveToTheirEnd) {
  Users("a=a;b\r\nb=a;C\r\nc=u;Cee;" + dir + "c.mbx;" + "" + ";cc@x.org\r\n"
        "out=a;joe@elsewhere.org\r\nbang=a;host!joe\r\n");
  char buf[200];
  // a leads to b, and b to C, which matches the key c despite its case. The result is the ID at
  // the end of the chain.
  ASSERT_TRUE(ResolveUserId("a", buf, sizeof buf));
  EXPECT_STREQ(buf, "c");
  ASSERT_TRUE(GetMailboxPath("a", buf, sizeof buf, true));
  EXPECT_EQ(std::string(buf), dir + "c.mbx");
  // The last argument decides whether aliases are followed. Without it a is judged by its own
  // record, which has no mailbox.
  EXPECT_FALSE(GetMailboxPath("a", buf, sizeof buf, false));
  ASSERT_TRUE(GetCarbonCopy("a", buf, sizeof buf));
  EXPECT_STREQ(buf, "cc@x.org");
  // Success with an empty string means that the user exists but has no password; a kind that
  // cannot have one makes the call fail, as the list in FieldsOfEachKind shows.
  ASSERT_TRUE(GetStoredPassword("a", buf, sizeof buf));
  EXPECT_STREQ(buf, "");
  // This goes one step only, so it gives b and not c.
  ASSERT_TRUE(GetAliasTarget("a", buf, sizeof buf));
  EXPECT_STREQ(buf, "b");
  // An alias to an outside address is not local.
  EXPECT_FALSE(ResolveUserId("out", buf, sizeof buf));
  EXPECT_FALSE(ResolveUserId("bang", buf, sizeof buf));
  EXPECT_FALSE(UserExists("out"));
  // The kind comes from the record itself, while UserExists needs a chain that ends at a local
  // entry. That is why out has a kind but does not exist.
  EXPECT_EQ(GetUserKind("out"), USER_KIND_ALIAS);
}

TEST_F(Directory, AliasLoopsAndLongChainsStop) {
  std::string lines = "x=a;y\r\ny=a;z\r\nz=a;x\r\nself=a;self\r\n";
  // A chain one step longer than the bound, ending in a real user.
  for (int i = 0; i <= USER_ALIAS_DEPTH; ++i)
    lines += "n" + std::to_string(i) + "=a;n" + std::to_string(i + 1) + "\r\n";
  // The aliases n0 to n(USER_ALIAS_DEPTH) lead here, so from n0 it takes USER_ALIAS_DEPTH + 1
  // steps, one too many.
  lines += "n" + std::to_string(USER_ALIAS_DEPTH + 1) + "=u;End;" + dir + "end.mbx;;\r\n";
  // One step to n2 and USER_ALIAS_DEPTH - 1 more to the user make exactly the bound, which must
  // still resolve.
  lines += "short=a;n2\r\n";
  Users(lines);
  char buf[200];
  // A loop has no end to report, so the look-up gives up and fails, whether the loop has three
  // members or one.
  EXPECT_FALSE(ResolveUserId("x", buf, sizeof buf));
  EXPECT_FALSE(ResolveUserId("self", buf, sizeof buf));
  EXPECT_FALSE(GetMailboxPath("z", buf, sizeof buf, true));
  EXPECT_FALSE(UserExists("y"));
  EXPECT_FALSE(ResolveUserId("n0", buf, sizeof buf));
  ASSERT_TRUE(ResolveUserId("short", buf, sizeof buf));
  EXPECT_EQ(std::string(buf), "n" + std::to_string(USER_ALIAS_DEPTH + 1));
}

TEST_F(Directory, FieldsOfEachKind) {
  Users("fwd=f;\"a;b\"@x.org\r\nlist=l;Friends;" + dir + "friends.cfl;Joe\r\n"
        "info=r;Info Desk;" + dir + "info.cfr\r\nfax=d;Fax Box;2\r\njoe=u;Joe;null;;\r\n"
        "al=a;list\r\nbroken=zzz\r\n");
  char buf[200];
  // A forward has a single field, so everything after "f;" belongs to the address, semicolons
  // included.
  ASSERT_TRUE(GetForwardAddress("fwd", buf, sizeof buf));
  EXPECT_STREQ(buf, "\"a;b\"@x.org");
  EXPECT_FALSE(GetDisplayName("fwd", buf, sizeof buf));
  // al is an alias, so the owner comes from the list it points to.
  ASSERT_TRUE(GetListOwner("al", buf, sizeof buf));
  EXPECT_STREQ(buf, "Joe");
  ASSERT_TRUE(GetConfigFile("info", buf, sizeof buf));
  EXPECT_EQ(std::string(buf), dir + "info.cfr");
  // For a list the path is that of its configuration file, since it has no mailbox.
  ASSERT_TRUE(GetMailboxPath("list", buf, sizeof buf, false));
  EXPECT_EQ(std::string(buf), dir + "friends.cfl");
  EXPECT_EQ(GetPluginNumber("fax"), 2);
  // -1 marks an entry that is not of the plug-in kind; it is not a valid number.
  EXPECT_EQ(GetPluginNumber("joe"), -1);
  EXPECT_FALSE(GetStoredPassword("list", buf, sizeof buf));
  EXPECT_FALSE(GetConfigFile("joe", buf, sizeof buf));
  // An unknown kind letter is treated like a missing entry.
  EXPECT_EQ(GetUserKind("broken"), USER_KIND_NONE);
  ASSERT_TRUE(UserMailboxPath("joe", buf, sizeof buf));
  // The word null is handed back as it stands and not joined to the user directory like a relative
  // path.
  EXPECT_STREQ(buf, "null");
  ASSERT_TRUE(LookupRecord("al", buf, sizeof buf, true));
  // With aliases followed, the raw record of the target comes back, not the alias line.
  EXPECT_EQ(std::string(buf), "l;Friends;" + dir + "friends.cfl;Joe");
}

TEST_F(Directory, MailboxPathsTheAdministratorWroteAreTakenAsWritten) {
  // Relative paths lie in the user directory; absolute ones may lie anywhere.
  Users("joe=u;Joe;" + dir + "joe.mbx;;\r\nfar=u;Far;/var/spool/far.mbx;;\r\n"
        "dots=u;Dots;" + dir + "sub/../../x.mbx;;\r\nrel=u;Rel;rel.mbx;;\r\n"
        "root=u;Root;/;;\r\n");
  // Starting the search at size - 2 skips the closing slash, so /tmp/x/ gives /tmp/. The dots
  // entry must land there: "sub/.." cancels out, although sub does not exist, and the second ".."
  // leaves the user directory.
  std::string parent = dir.substr(0, dir.rfind('/', dir.size() - 2) + 1);
  struct Case { const char* id; bool found; std::string path; } cases[] = {
      {"joe", true, dir + "joe.mbx"},
      {"far", true, "/var/spool/far.mbx"},
      {"dots", true, parent + "x.mbx"},
      {"rel", true, dir + "rel.mbx"},
      {"root", false, ""},
  };
  for (const Case& c : cases) {
    char buf[300] = "";
    // "/" is the one path refused, since it names no file.
    EXPECT_EQ(UserMailboxPath(c.id, buf, sizeof buf) != 0, c.found) << c.id;
    if (c.found) { EXPECT_EQ(std::string(buf), c.path) << c.id; }
  }
}

TEST_F(Directory, LocalRecipients) {
  Users("joe=u;Joe;null;;\r\nunknown=a;root\r\nroot=u;root;null;;\r\n"
        "friends=l;Friends;x.cfl;joe\r\ninfo=r;Info;x.cfr\r\nout=a;x@y.org\r\n");
  // An owner- name stands for the owner of that list, so owner-friends gives joe, while owner-info
  // fails because a responder has no owner. With allowUnknown, a name that is not found becomes
  // the ID unknown itself, not the root it points to; without it, even the name unknown is
  // refused.
  struct Case { const char* name; bool allowUnknown; bool local; const char* id; } cases[] = {
      {"Joe@here", false, true, "joe"},
      {"unknown", false, false, ""},
      {"owner-friends", false, true, "joe"},
      {"owner-info", false, false, ""},
      {"nobody", false, false, ""},
      {"nobody", true, true, "unknown"},
      {"out", false, false, ""},
  };
  for (const auto& c : cases) {
    char buf[100];
    EXPECT_EQ(UserIsLocal(c.name, c.allowUnknown, buf, sizeof buf), c.local) << c.name;
    // buf is not initialised, so a refused name must still set it to an empty string.
    EXPECT_STREQ(buf, c.id) << c.name;
  }
}

TEST_F(Directory, ListingSkipsBrokenEntriesAndOutsideAliases) {
  Users("Root=u;root user;null;;\r\nbad=nonsense\r\nout=a;x@y.org\r\npm=a;root\r\nfwd=f;a@b.c\r\n");
  // The list belongs to the caller, who steps through it until NextUserKey returns 0 and then
  // releases it with FreeUserKeys.
  UserKeyList* list = ReadUserKeys();
  std::vector<std::string> seen;
  char id[100], name[100];
  int kind;
  while (NextUserKey(list, id, sizeof id, &kind, name, sizeof name))
    seen.push_back(std::string(id) + ":" + std::to_string(kind) + ":" + name);
  FreeUserKeys(list);
  // Entries keep the order of the file and IDs come in lower case. An alias shows the display name
  // of its target, as pm does, and a forward shows none.
  EXPECT_EQ(seen, (std::vector<std::string>{"root:0:root user", "pm:1:root user", "fwd:2:"}));
}

TEST_F(Directory, IdsWithBytesAbove127AreRefusedEverywhere) {
  // Written by hand: neither found, listed nor local, and the load says so in the log.
  Users("j\xc3\xb6rg=u;Joerg;" + dir + "joerg.mbx;;\r\nJ\xC3\x96RG2=a;root\r\nroot=u;root;null;;\r\n");
  EXPECT_EQ(GetUserKind("j\xc3\xb6rg"), USER_KIND_NONE);
  char buf[300];
  EXPECT_FALSE(UserIsLocal("j\xc3\xb6rg", false, buf, sizeof buf));
  EXPECT_FALSE(UserMailboxPath("j\xc3\xb6rg", buf, sizeof buf));
  UserKeyList* list = ReadUserKeys();
  std::vector<std::string> seen;
  char id[100];
  int kind;
  while (NextUserKey(list, id, sizeof id, &kind)) seen.push_back(id);
  FreeUserKeys(list);
  EXPECT_EQ(seen, (std::vector<std::string>{"root"}));
  int logged = 0;
  for (int i = 0; i < LogViewCount(); i++)
    if (std::string(LogViewLine(i)).find("other than plain ASCII; the entry is ignored.") != std::string::npos)
      logged++;
  // Two IDs are refused, so at least two lines are expected; more are allowed, because a repeated
  // load may log them again.
  EXPECT_GE(logged, 2);
  // No writer takes such an ID, nor a password for it.
  EXPECT_FALSE(WriteUserRecord("j\xc3\xb6rg", "n", "null", "", ""));
  EXPECT_FALSE(WriteAliasRecord("\xe9", "root"));
  char err[200];
  EXPECT_FALSE(UserSetPassword("j\xc3\xb6rg", "s3cret!", err, sizeof err));
}

TEST_F(Directory, ASectionTooLargeToListIsEmpty) {
  std::string lines;
  // Each line takes 19 bytes, so the section reaches about 114,000 bytes.
  for (int i = 0; i < 6000; ++i) lines += "user" + std::to_string(100000 + i) + "=a;root\r\n";
  lines += "root=u;root;null;;\r\n";
  Users(lines);
  UserKeyList* list = ReadUserKeys();
  char id[100];
  int kind;
  // A section that does not fit yields no entries at all rather than a list cut short, which a
  // caller could mistake for the complete one.
  EXPECT_FALSE(NextUserKey(list, id, sizeof id, &kind));
  FreeUserKeys(list);
  // Look-ups still see every entry.
  EXPECT_TRUE(UserExists("user105999"));
}

TEST_F(Directory, SeesChangesMadeByHand) {
  Users("joe=u;Joe;null;;\r\n");
  EXPECT_EQ(GetUserKind("joe"), USER_KIND_USER);
  // The new text has a different length, so the change can be noticed at once, with no wait.
  Users("joe=a;root\r\nroot=u;root;null;;\r\n");
  EXPECT_EQ(GetUserKind("joe"), USER_KIND_ALIAS);
  Users("");
  EXPECT_EQ(GetUserKind("joe"), USER_KIND_NONE);
}

// An edit that keeps the size within the same second leaves nothing to compare: a recently
// changed file is parsed again once the last parse is 100 ms old (also across the tick wrap).
TEST_F(Directory, SeesASameSizeEditOfARecentFile) {
  // The second start lies 64 ticks before the 32-bit wrap, so advancing by 100 ends at 36. The age
  // must come from an unsigned subtraction, which still gives 100; comparing the two values
  // directly would take the parse to be in the future.
  for (uint32_t start : {1000u, 0xFFFFFFC0u}) {
    // Set before the first look-up, so that the time of that parse is taken from the controlled
    // clock.
    TickSetOverride(start);
    Users("joe=u;Joe;null;;\r\n");
    EXPECT_EQ(GetUserKind("joe"), USER_KIND_USER);
    // Both lines have 16 characters before the line end, so the size gives nothing away.
    Users("joe=f;ab@cd.efgh\r\n");  // the same size
    TickAdvance(100);
    EXPECT_EQ(GetUserKind("joe"), USER_KIND_FORWARD) << start;
    // The real clock must be back before the next test, and the flush drops the state that was
    // recorded under the false one.
    TickClearOverride();
    UserCacheFlush();
  }
}

TEST_F(Directory, SeesChangesToAnOlderFile) {
  Users("joe=u;Joe;null;;\r\n");
  // The time is moved back before the first look-up, so the file does not count as recently
  // changed and the 100 ms rule of the previous test does not apply.
  ASSERT_TRUE(FileSetMTime(cfg.c_str(), WallClockNow() - 3600));
  EXPECT_EQ(GetUserKind("joe"), USER_KIND_USER);  // parsed once, trusted while unchanged
  EXPECT_EQ(GetUserKind("joe"), USER_KIND_USER);
  Users("joe=a;root\r\nroot=u;root;null;;\r\n");
  // Half an hour ago is still old but differs from the hour seen before, so the change shows
  // without any wait.
  ASSERT_TRUE(FileSetMTime(cfg.c_str(), WallClockNow() - 1800));
  EXPECT_EQ(GetUserKind("joe"), USER_KIND_ALIAS);
}

TEST_F(Directory, WritesKeepTheFileModeAndLowerCaseIds) {
  ASSERT_EQ(Mode(), 0600);
  ASSERT_TRUE(WriteUserRecord("Joe", "Joe Smith", "null", "", ""));
  ASSERT_TRUE(WriteAliasRecord("JS", "JOE"));
  ASSERT_TRUE(WriteForwardRecord("far", "x;y@z.org"));
  std::string l1 = dir + "l1.cfl";
  ASSERT_TRUE(WriteListRecord("l1", "List", l1.c_str(), "Joe"));
  ASSERT_TRUE(WriteResponderRecord("r1", "Resp", ""));
  ASSERT_TRUE(WritePluginRecord("d1", "Box", 4));
  // Each write changes the whole file's content, so a writer that replaced the file without
  // carrying over its mode would show here.
  EXPECT_EQ(Mode(), 0600);
  EXPECT_EQ(Record("joe"), "u;Joe Smith;null;;");
  // Both the ID and the target of an alias are stored in lower case, as is a list's owner below;
  // display names keep their case.
  EXPECT_EQ(Record("js"), "a;joe");
  EXPECT_EQ(Record("far"), "f;x;y@z.org");
  EXPECT_EQ(Record("l1"), "l;List;" + dir + "l1.cfl;joe");
  EXPECT_EQ(Record("d1"), "d;Box;4");
  char buf[100];
  ASSERT_TRUE(ResolveUserId("js", buf, sizeof buf));
  EXPECT_STREQ(buf, "joe");
  ASSERT_TRUE(DeleteRecord("JS"));
  EXPECT_EQ(GetUserKind("js"), USER_KIND_NONE);
  EXPECT_EQ(Mode(), 0600);
}

TEST_F(Directory, WritesRefuseUnsafeIdsAndFields) {
  // These characters would break the file or a path built from the ID: a slash leaves the
  // directory, "=" would end the key early and "[" would look like a section header.
  EXPECT_FALSE(WriteUserRecord("../x", "n", "null", "", ""));
  EXPECT_FALSE(WriteUserRecord("a=b", "n", "null", "", ""));
  EXPECT_FALSE(WriteAliasRecord("[x]", "root"));
  // A semicolon separates fields, so in a display name it would shift the ones behind it.
  EXPECT_FALSE(WriteUserRecord("joe", "Joe;Smith", "null", "", ""));
  // The line breaks would end the record and start a second [Torvane] section.
  EXPECT_FALSE(WriteForwardRecord("joe", "a@b\r\n[Torvane]\r\nX=1"));
  EXPECT_FALSE(WriteForwardRecord("joe", std::string(400, 'x').c_str()));
  // Three of the refused calls were for joe, and none may have left a part of a record.
  EXPECT_EQ(GetUserKind("joe"), USER_KIND_NONE);
}

TEST_F(Directory, BuiltInUsersAtStartAndAtSupportLayer) {
  ASSERT_TRUE(EnsureBuiltInUsers("here.org", false));
  EXPECT_EQ(Record("root"), "u;root user;" + dir + "root.mbx;;");
  EXPECT_EQ(Record("postmaster"), "a;root");
  EXPECT_EQ(Record("unknown"), "a;root");
  EXPECT_EQ(Record("mail-daemon"), "a;root");
  EXPECT_EQ(Record("listserver"), "r;;");
  EXPECT_EQ(Mode(), 0600);
  // The support-layer form keeps root but writes the list server's responder name.
  ASSERT_TRUE(EnsureBuiltInUsers("here.org", true));
  // Entries that already exist are kept, so root still has the name from the first call.
  EXPECT_EQ(Record("root"), "u;root user;" + dir + "root.mbx;;");
  EXPECT_EQ(Record("listserver"), "r;ListServer;");
  // ... and leaves a list called listserver alone.
  ASSERT_TRUE(WriteListRecord("listserver", "L", "", "root"));
  ASSERT_TRUE(EnsureBuiltInUsers("here.org", true));
  EXPECT_EQ(Record("listserver"), "l;L;;root");
  // A secondary domain gets root as a forward.
  std::string vsd = dir + "Win0001.Vsd";
  ASSERT_TRUE(EnsureBuiltInUsersIn(dir.c_str(), vsd.c_str(), "here.org", true, false));
  char buf[200];
  // Read directly, because Record() looks only in cfg and not in the file of the secondary domain.
  GetPrivateProfileString("Users", "root", "", buf, sizeof buf, vsd.c_str());
  EXPECT_STREQ(buf, "f;root@here.org");
}

TEST_F(Directory, SupportLayerFormOnAnEmptyDirectory) {
  ASSERT_TRUE(EnsureBuiltInUsers("here.org", true));
  // On an empty directory this form names the user plain root, where the other form writes "root
  // user".
  EXPECT_EQ(Record("root"), "u;root;" + dir + "root.mbx;;");
  EXPECT_EQ(Record("postmaster"), "a;root");
  EXPECT_EQ(Record("listserver"), "r;ListServer;");
}

TEST_F(Directory, RepairMendsBrokenAliasesAndOwnerlessLists) {
  std::string cfl = dir + "friends.cfl", cfl2 = dir + "club.cfl";
  Users("root=u;root;null;;\r\njoe=a;gone\r\nfriends=l;Friends;" + cfl + ";joe\r\n"
        "club=l;Club;" + cfl2 + ";nobody\r\nweird=a;../x\r\n");
  UserKindCounts counts;
  ASSERT_TRUE(RepairUserDirectory(0, &counts));
  // joe's line stays as it is; the missing target is added as an alias to root, so the chain is
  // complete again.
  EXPECT_EQ(Record("gone"), "a;root");
  // ../x is not a permitted ID, so no entry is created for it.
  EXPECT_EQ(Record("../x"), "");
  // nobody does not exist, so root takes over the list, while friends keeps its owner joe, who now
  // resolves.
  EXPECT_EQ(Record("club"), "l;Club;" + cfl2 + ";root");
  char name[100];
  GetPrivateProfileString("Configuration", "ListName", "", name, sizeof name, cfl.c_str());
  // The repair also writes the list's ID into its own file, in lower case and not as the display
  // name Friends.
  EXPECT_STREQ(name, "friends");
  EXPECT_EQ(counts.count[USER_KIND_USER], 1);
  EXPECT_EQ(counts.count[USER_KIND_ALIAS], 2);
  EXPECT_EQ(counts.count[USER_KIND_LIST], 2);
  char buf[100];
  ASSERT_TRUE(ResolveUserId("joe", buf, sizeof buf));
  EXPECT_STREQ(buf, "root");
}

TEST_F(Directory, PasswordChecksForTheServices) {
  char enc[64];
  ASSERT_TRUE(EncodePassword("joe", "s3cret!", enc, sizeof enc));
  Users(std::string("joe=u;Joe;") + dir + "joe.mbx;" + enc + ";\r\nj=a;joe\r\n"
        "nopw=u;No;" + dir + "nopw.mbx;;\r\nfwd=f;a@b.org\r\n"
        "[UserExtra]\r\njoe=16;;\r\n");
  // Comes after the file is written, so that the [UserExtra] line is there to be read.
  ReadAccessRightsFrom(nullptr);
  struct Case { const char* name; const char* pw; int result; } cases[] = {
      {"joe", "s3cret!", USER_PASS_OK}, {"J@here", "s3cret!", USER_PASS_OK},
      {"joe", "S3cret!", USER_PASS_WRONG}, {"joe", "", USER_PASS_WRONG},
      {"nopw", "anything", USER_PASS_EMPTY}, {"nopw", "", USER_PASS_EMPTY},
      {"fwd", "x", USER_PASS_NO_RECORD}, {"ghost", "x", USER_PASS_NO_RECORD},
  };
  // An empty stored password is reported as such whatever was typed, even an empty one, so it can
  // never serve as a match. A forward and an unknown name both count as having no record.
  for (const auto& c : cases) EXPECT_EQ(UserCheckPassword(c.name, c.pw), c.result) << c.name;
  char buf[200];
  // joe's rights are finger only: the POP3 login is refused after the password check.
  EXPECT_EQ(UserPopLogin("joe", "s3cret!", buf, sizeof buf), USER_PASS_NO_ACCESS);
  // The wrong password is reported even for a user without access, so the lack of rights shows
  // only to someone who knows the password.
  EXPECT_EQ(UserPopLogin("joe", "wrong", buf, sizeof buf), USER_PASS_WRONG);
  Users(std::string("joe=u;Joe;") + dir + "joe.mbx;" + enc + ";\r\nj=a;joe\r\n");
  // The new file has no [UserExtra] line for joe, so the restriction is gone and the same password
  // now opens the mailbox through the alias.
  ASSERT_EQ(UserPopLogin("j", "s3cret!", buf, sizeof buf), USER_PASS_OK);
  EXPECT_EQ(std::string(buf), dir + "joe.mbx");
  // The stored form can be turned back into clear text, unlike a one-way hash.
  ASSERT_TRUE(UserGetPasswordClear("j", buf, sizeof buf));
  EXPECT_STREQ(buf, "s3cret!");
  ASSERT_TRUE(CheckPassword("J", "s3cret!", enc));
  // A new password keeps the other fields; an invalid one changes nothing.
  char err[200];
  // Given the alias j, the change is made in joe's record, as the next check shows.
  ASSERT_TRUE(UserSetPassword("j", "n3w-pass", err, sizeof err));
  EXPECT_EQ(UserCheckPassword("joe", "n3w-pass"), USER_PASS_OK);
  EXPECT_FALSE(UserSetPassword("joe", "no", err, sizeof err));
  EXPECT_EQ(UserCheckPassword("joe", "n3w-pass"), USER_PASS_OK);
  EXPECT_EQ(Record("joe").rfind("u;Joe;" + dir + "joe.mbx;", 0), 0u);
  // The password must not appear in the file as it was typed.
  EXPECT_EQ(Record("joe").find("n3w-pass"), std::string::npos);
  EXPECT_EQ(Mode(), 0600);
  // A mailbox the administrator placed outside the user directory is the one POP3 opens.
  char far[64];
  // EncodePassword is given the ID as well, so far gets an encoding of its own instead of sharing
  // joe's.
  ASSERT_TRUE(EncodePassword("far", "s3cret!", far, sizeof far));
  Users(std::string("far=u;F;/var/spool/far.mbx;") + far + ";\r\njoe=u;Joe;" + dir + "joe.mbx;" + enc + ";\r\n");
  ASSERT_EQ(UserPopLogin("far", "s3cret!", buf, sizeof buf), USER_PASS_OK);
  EXPECT_STREQ(buf, "/var/spool/far.mbx");
}

}  // namespace

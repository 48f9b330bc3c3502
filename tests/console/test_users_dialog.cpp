// The System Users dialog through the model: labels that follow the kind, Add and Modify enabled
// by the fields, a refused Add with its message, the mailbox question answered on the page (No
// refuses, Yes adds), the delete question of a responder, and the user's access rights dialog;
// a password field left empty keeps the password, clearing it is its own check box (never for
// root), new mailbox files are 0600, and port fields take 1 to 65535 only.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/files.h"
#include "server/core/globals.h"
#include "server/users/rights.h"
#include "server/users/useradmin.h"
#include "server/users/users.h"
#include "server/users/users_dialogs.h"
#include "tests/console/fixture.h"

namespace {
// Picks the kind by its shown text, so the order of the list does not matter. A failed ASSERT
// leaves only this helper; it is recorded, but the calling test goes on.
void Choose(UiDialog* d, const char* kind) {
  ASSERT_TRUE(UiSelect(d->handle, SU_KIND, d->FindText(SU_KIND, kind)));
}
}  // namespace

// One dialog is carried through a refused alias, a declined and then an accepted user, and the
// access rights dialog. The fields keep their contents between the steps, so the order matters.
TEST_F(ConsoleTest, UsersDialogAddsAfterTheMailboxQuestion) {
  WriteConfig("", "[Users]\r\nroot=u;root user;" + dir + "users/root.mbx;;\r\npostmaster=a;root\r\n");
  uint32_t h = OpenUsersDialog();
  UiDialog* d = UiFindDialog(h);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->caption, "System Users");
  EXPECT_GE(d->FindText(SU_USERS, "root"), 0);
  // The configuration lists root first, yet postmaster is the entry shown, so do not rely on the
  // order of the file.
  EXPECT_EQ(d->Text(SU_ID), "postmaster") << "the first entry is shown";
  EXPECT_FALSE(d->Enabled(SU_DELETE)) << "built-in entries cannot be deleted";

  ASSERT_TRUE(UiSetControlText(h, SU_ID, "alice"));
  Choose(d, "Alias");
  EXPECT_EQ(d->Ctl(SU_TEXT1)->label, "A&liased To:");
  EXPECT_FALSE(d->Visible(SU_PASSWORD));
  // No such user is defined, but the field is filled in, so Add is enabled; whether the target
  // exists is checked on the click.
  ASSERT_TRUE(UiSetControlText(h, SU_TEXT1, "nobody"));
  EXPECT_TRUE(d->Enabled(SU_ADD));
  EXPECT_FALSE(d->Enabled(SU_MODIFY));
  ASSERT_TRUE(UiClick(h, SU_ADD));
  EXPECT_EQ(Question(), "Aliased user does not exist.");
  Answer(UI_IDOK);

  Choose(d, "User");
  EXPECT_EQ(d->Ctl(SU_FILE)->label, "&Mailbox:");
  // The default file follows from the typed id and the kind, so choosing User after typing "alice"
  // fills in the path.
  EXPECT_EQ(d->Text(SU_FILE), dir + "users/alice.mbx") << "the kind's default file";
  ASSERT_TRUE(UiSetControlText(h, SU_TEXT1, "Alice"));
  ASSERT_TRUE(UiSetControlText(h, SU_PASSWORD, "ab"));
  EXPECT_FALSE(d->Enabled(SU_ADD)) << "a password that is not valid";
  ASSERT_TRUE(UiSetControlText(h, SU_PASSWORD, "alice-pw"));
  EXPECT_TRUE(d->Enabled(SU_ADD));
  // Puts a file where the mailbox would go, which is what makes Add ask its question. The
  // temporary stream closes at once, so the file is there before the click.
  std::ofstream(dir + "users/alice.mbx") << "old mail\n";
  ASSERT_TRUE(UiClick(h, SU_ADD));
  EXPECT_EQ(Question(), "Mailbox currently exists.  Are you sure that you wish to use it?");
  // No leads to a second box that reports the failed add, and both must be answered before the
  // dialog takes further actions.
  Answer(UI_IDNO);
  EXPECT_EQ(Question(), "Unable to perform the add operation.");
  Answer(UI_IDOK);
  EXPECT_EQ(GetUserKind("alice"), USER_KIND_NONE);

  // Add is pressed again without retyping, since the refusal left the fields as they were.
  ASSERT_TRUE(UiClick(h, SU_ADD));
  Answer(UI_IDYES);
  EXPECT_TRUE(UiQuestions().empty()) << UiLastQuestionText();
  // Flushed so that the checks read the stored entry and not a record cached before the add.
  UserCacheFlush();
  EXPECT_EQ(GetUserKind("alice"), USER_KIND_USER);
  EXPECT_EQ(UserCheckPassword("alice", "alice-pw"), USER_PASS_OK);
  EXPECT_EQ(d->ItemText(SU_USERS, d->Sel(SU_USERS)), "alice") << "the new entry is selected";
  EXPECT_TRUE(d->Enabled(SU_MODIFY));
  EXPECT_FALSE(d->Enabled(SU_ADD));

  // User Options... opens the user's access rights over the users dialog.
  ASSERT_TRUE(UiClick(h, SU_OPTIONS));
  UiDialog* a = Top();
  ASSERT_EQ(a->number, 133);
  // The rights dialog lies over its owner and takes the actions until it closes, so the clicks
  // below use its handle and not h.
  EXPECT_EQ(a->owner, h);
  ASSERT_TRUE(UiSelect(a->handle, UA_ATTRIBUTE, 4));  // Finger Access
  EXPECT_TRUE(a->Visible(UA_FILE));
  EXPECT_FALSE(a->Visible(UA_ADDRESS));
  // The right may start on or off. Turning it off first, if needed, makes the next click turn it
  // on in either case.
  if (a->Checked(UA_ENABLED)) {
    ASSERT_TRUE(UiClick(a->handle, UA_ENABLED));
  }
  ASSERT_TRUE(UiClick(a->handle, UA_ENABLED));
  ASSERT_TRUE(UiSetControlText(a->handle, UA_FILE, dir + "alice.plan"));
  // Leaves Finger Access before OK, to show that its check box and file name are remembered when
  // another attribute is shown.
  ASSERT_TRUE(UiSelect(a->handle, UA_ATTRIBUTE, 0));
  ASSERT_TRUE(UiClick(a->handle, UI_IDOK));
  EXPECT_EQ(Question(), "Access methods enabled or disabled will not take effect until the program is restarted.");
  Answer(UI_IDOK);
  EXPECT_EQ(Top(), d);
  // The rights are bits in one number, so the Finger bit is tested by itself and the others may
  // have any value.
  EXPECT_TRUE(GetUserAccess("alice") & SVC_FINGER);
  char file[300];
  GetUserExtraText("alice", 1, file, sizeof file);
  EXPECT_EQ(std::string(file), dir + "alice.plan");
}

TEST_F(ConsoleTest, UsersDialogAsksBeforeDeletingAResponderAndKeepsItsFileOnNo) {
  std::string cfr = dir + "users/helper.cfr";
  std::ofstream(cfr) << "[Configuration]\r\n";
  WriteConfig("", "[Users]\r\nroot=u;root user;" + dir + "users/root.mbx;;\r\nhelper=r;Helper;" + cfr + "\r\n");
  uint32_t h = OpenUsersDialog();
  UiDialog* d = UiFindDialog(h);
  ASSERT_TRUE(UiSelect(h, SU_USERS, d->FindText(SU_USERS, "helper")));
  EXPECT_EQ(d->Ctl(SU_TEXT1)->label, "&Responder Name:");
  EXPECT_EQ(d->Ctl(SU_FILE)->label, "R&esponder Configuration:");
  EXPECT_TRUE(d->Enabled(SU_DELETE));
  ASSERT_TRUE(UiClick(h, SU_DELETE));
  EXPECT_EQ(Question(), "Should the configuration file for this account be deleted as well?");
  // No keeps only the file: the entry itself is still deleted, as the checks below show.
  Answer(UI_IDNO);
  UserCacheFlush();
  EXPECT_EQ(GetUserKind("helper"), USER_KIND_NONE);
  EXPECT_TRUE(FileExists(cfr.c_str()));
  // FindText returns a negative number when the text is not in the list.
  EXPECT_LT(d->FindText(SU_USERS, "helper"), 0);
}

TEST_F(ConsoleTest, UsersDialogWarnsOfACarbonCopyToOneself) {
  Srv().localNode = "mail.example.test";
  WriteConfig("", "[Users]\r\nroot=u;root user;" + dir + "users/root.mbx;;\r\n"
                  "bob=u;Bob;" + dir + "users/bob.mbx;;\r\nrobert=a;bob\r\n");
  uint32_t h = OpenUsersDialog();
  UiDialog* d = UiFindDialog(h);
  ASSERT_TRUE(UiSelect(h, SU_USERS, d->FindText(SU_USERS, "bob")));
  struct Case { const char* cc; bool warned; } cases[] = {
      {"bob@mail.example.test", true},
      {"Robert", true},  // an alias of bob
      {"bob@far.example", false},
      {"root", false},
  };
  // All rows go through the same open dialog, each Modify building on the last. The trace adds the
  // address to any failure message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cc);
    ASSERT_TRUE(UiSetControlText(h, SU_TEXT3, c.cc));
    ASSERT_TRUE(UiClick(h, SU_MODIFY));
    if (c.warned) {
      EXPECT_EQ(Question(), "The carbon copy goes to this user's own mailbox, which gets each message "
                            "once: no copy will be sent.");
      Answer(UI_IDOK);
    }
    // For a row without a warning this shows that no box came up; for the others, that the warning
    // was the only one.
    EXPECT_TRUE(UiQuestions().empty()) << UiLastQuestionText();
    UserCacheFlush();
    char cc[200] = "";
    ASSERT_TRUE(GetCarbonCopy("bob", cc, sizeof cc));
    // Compared exactly as typed: "Robert" is stored with its capital, although it was matched to
    // the alias robert.
    EXPECT_STREQ(cc, c.cc) << "the copy is stored all the same";
  }
  // A new user with a copy to itself is warned too.
  ASSERT_TRUE(UiSetControlText(h, SU_ID, "carl"));
  ASSERT_TRUE(UiSetControlText(h, SU_TEXT1, "Carl"));
  ASSERT_TRUE(UiSetControlText(h, SU_FILE, dir + "users/carl.mbx"));
  // The user does not exist yet, so the warning has to compare the copy address with the id being
  // added.
  ASSERT_TRUE(UiSetControlText(h, SU_TEXT3, "carl"));
  ASSERT_TRUE(UiClick(h, SU_ADD));
  EXPECT_EQ(Question(), "The carbon copy goes to this user's own mailbox, which gets each message "
                        "once: no copy will be sent.");
  Answer(UI_IDOK);
  UserCacheFlush();
  EXPECT_EQ(GetUserKind("carl"), USER_KIND_USER);
}

TEST_F(ConsoleTest, SystemAccessKeepsEachServiceAndWritesOnOk) {
  uint32_t h = OpenSystemAccess();
  UiDialog* d = UiFindDialog(h);
  EXPECT_EQ(d->caption, "System Access Options");
  // The value 63 has its six lowest bits set, so each of the services 0 to 5 starts out
  // accessible.
  EXPECT_TRUE(d->Checked(SA_ACCESSIBLE)) << "63 proposed when SysAccess is missing";
  // Typed while the first service is shown; the test returns to it later to see that the port was
  // kept.
  ASSERT_TRUE(UiSetControlText(h, SA_PORT, "1110"));
  ASSERT_TRUE(UiSelect(h, SA_OPTION, 3));  // Remote Mail Checking Protocol: all disabled
  EXPECT_FALSE(d->Enabled(SA_ACCESSIBLE));
  EXPECT_FALSE(d->Enabled(SA_PORT));
  ASSERT_TRUE(UiSelect(h, SA_OPTION, 4));  // Finger Access
  EXPECT_EQ(d->Ctl(SA_EXTRA1)->label, "No User File:");
  EXPECT_TRUE(d->Visible(SA_BROWSE1));
  // The box starts checked, so this click switches Finger Access off.
  ASSERT_TRUE(UiClick(h, SA_ACCESSIBLE));
  ASSERT_TRUE(UiSetControlText(h, SA_PORT, "79x"));
  // Leaving a service checks its port. The bad "79x" brings up the message, but the selection
  // still moves on to the new service.
  ASSERT_TRUE(UiSelect(h, SA_OPTION, 6));  // Forced Connection: bits fixed
  EXPECT_EQ(Question(), "The port must be a whole number from 1 to 65535.");
  Answer(UI_IDOK);
  EXPECT_FALSE(d->Enabled(SA_ACCESSIBLE));
  EXPECT_FALSE(d->Visible(SA_BROWSE1));
  ASSERT_TRUE(UiSelect(h, SA_OPTION, 0));
  EXPECT_EQ(d->Text(SA_PORT), "1110");
  ASSERT_TRUE(UiClick(h, UI_IDOK));
  EXPECT_EQ(Key("SysOptPop"), "1110");
  // Only Finger Access, number 4 in the list, was switched off: its bit is 16, and 63 - 16 = 47.
  EXPECT_EQ(Key("SysAccess"), "47");
  EXPECT_EQ(Key("SysOptFngr"), "79") << "a port that is not a whole number is not taken";
}

// Follows one password through being kept, replaced and cleared, then shows that root's cannot be
// removed, neither in the dialog nor by a direct call.
TEST_F(ConsoleTest, AnEmptyPasswordFieldKeepsThePasswordAndClearingIsExplicit) {
  WriteConfig("", "[Users]\r\nroot=u;root user;" + dir + "users/root.mbx;;\r\n");
  ASSERT_TRUE(UserSetPassword("root", "Root-pw1", nullptr, 0));
  UiSetPersonPresent(true);
  uint32_t h = OpenUsersDialog();
  UiDialog* d = UiFindDialog(h);
  ASSERT_TRUE(UiSetControlText(h, SU_ID, "bob"));
  Choose(d, "User");
  ASSERT_TRUE(UiSetControlText(h, SU_TEXT1, "Bob"));
  ASSERT_TRUE(UiSetControlText(h, SU_PASSWORD, "bob-pw1"));
  ASSERT_TRUE(UiClick(h, SU_ADD));
  ASSERT_TRUE(UiQuestions().empty()) << UiLastQuestionText();
  UserCacheFlush();
  ASSERT_EQ(UserCheckPassword("bob", "bob-pw1"), USER_PASS_OK);
  EXPECT_EQ(d->Text(SU_PASSWORD), "") << "the clear password is never shown";
  EXPECT_TRUE(d->Visible(SU_CLEAR_PASSWORD));
  EXPECT_TRUE(d->Enabled(SU_CLEAR_PASSWORD));

  // Untouched, and typed into and emptied again: both keep the password.
  for (bool touch : {false, true}) {
    // An emptied field must count the same as an untouched one; the dialog must not take "was
    // edited" to mean "remove".
    if (touch) {
      ASSERT_TRUE(UiSetControlText(h, SU_PASSWORD, "x"));
      ASSERT_TRUE(UiSetControlText(h, SU_PASSWORD, ""));
    }
    // The name changes in both rounds, so that each Modify has something to write and the password
    // is kept through a real update.
    ASSERT_TRUE(UiSetControlText(h, SU_TEXT1, touch ? "Bob B." : "Bob A."));
    ASSERT_TRUE(UiClick(h, SU_MODIFY));
    EXPECT_TRUE(UiQuestions().empty()) << UiLastQuestionText();
    UserCacheFlush();
    EXPECT_EQ(UserCheckPassword("bob", "bob-pw1"), USER_PASS_OK) << (touch ? "emptied" : "untouched");
  }
  // A new password replaces it; Clear Password removes it.
  ASSERT_TRUE(UiSetControlText(h, SU_PASSWORD, "bob-pw2"));
  ASSERT_TRUE(UiClick(h, SU_MODIFY));
  UserCacheFlush();
  // Confirms the replacement before clearing, so that the empty result below cannot come from a
  // password that was never stored.
  EXPECT_EQ(UserCheckPassword("bob", "bob-pw2"), USER_PASS_OK);
  ASSERT_TRUE(UiClick(h, SU_CLEAR_PASSWORD));
  ASSERT_TRUE(UiClick(h, SU_MODIFY));
  UserCacheFlush();
  // Filled with "x" beforehand, so an empty string afterwards must have been written by the call.
  char stored[USER_RECORD_MAX] = "x";
  ASSERT_TRUE(GetStoredPassword("bob", stored, sizeof stored));
  EXPECT_STREQ(stored, "");
  // Left checked, the box would remove the next password given to this user on a later Modify.
  EXPECT_FALSE(d->Checked(SU_CLEAR_PASSWORD)) << "the choice does not outlive the Modify";

  // root: the check box is never offered, and Modify cannot remove its password either way.
  ASSERT_TRUE(UiSelect(h, SU_USERS, d->FindText(SU_USERS, "root")));
  EXPECT_FALSE(d->Enabled(SU_CLEAR_PASSWORD));
  // A click on a disabled control is refused by the model, so the choice cannot be forced past the
  // dialog.
  EXPECT_FALSE(UiClick(h, SU_CLEAR_PASSWORD));
  ASSERT_TRUE(UiSetControlText(h, SU_PASSWORD, "x"));
  ASSERT_TRUE(UiSetControlText(h, SU_PASSWORD, ""));
  ASSERT_TRUE(UiClick(h, SU_MODIFY));
  UserCacheFlush();
  EXPECT_EQ(UserCheckPassword("root", "Root-pw1"), USER_PASS_OK);
  // Calls UserModify without the dialog. The zeroed fields leave the password empty and
  // keepPassword is 0, which together ask for its removal; the refusal must therefore also be in
  // UserModify and not just in the disabled check box.
  UserEntryFields f = {};
  f.kind = USER_KIND_USER;
  snprintf(f.id, sizeof f.id, "root");
  snprintf(f.text1, sizeof f.text1, "root user");
  snprintf(f.file, sizeof f.file, "%s", (dir + "users/root.mbx").c_str());
  f.keepPassword = 0;
  UserAdminContext ctx{nullptr, nullptr, nullptr, nullptr, 0};
  char msg[300] = "";
  EXPECT_FALSE(UserModify(&f, &ctx, msg, sizeof msg));
  EXPECT_NE(std::string(msg).find("root's password cannot be removed"), std::string::npos) << msg;
  UserCacheFlush();
  EXPECT_EQ(UserCheckPassword("root", "Root-pw1"), USER_PASS_OK);
}

TEST_F(ConsoleTest, MailboxFilesTheDialogCreatesArePrivate) {
  WriteConfig("", "[Users]\r\nroot=u;root user;" + dir + "users/root.mbx;;\r\n");
  // With no mask, the mode seen at the end is the one the file was created or set with. A usual
  // mask could hide a mode that is too wide.
  mode_t old = umask(0);
  uint32_t h = OpenUsersDialog();
  ASSERT_TRUE(UiSetControlText(h, SU_ID, "carol"));
  Choose(UiFindDialog(h), "User");
  ASSERT_TRUE(UiSetControlText(h, SU_TEXT1, "Carol"));
  ASSERT_TRUE(UiClick(h, SU_ADD));
  ASSERT_TRUE(UiClick(h, SU_MODIFY));  // Modify creates the missing mailbox and keeps it
  // The mask belongs to the whole process, so the old one is put back once the file exists.
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat((dir + "users/carol.mbx").c_str(), &st), 0);
  // The mask 0777 drops the file type bits; 0600 means that the owner may read and write, and
  // nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConsoleTest, PortFieldsTakeOneTo65535WithAMessage) {
  UiSetPersonPresent(true);
  uint32_t h = OpenSystemAccess();
  UiDialog* d = UiFindDialog(h);
  for (const char* bad : {"0", "65536", "110x", "", "-1"}) {
    // Puts a valid port in first, so that each bad text, the empty one included, is a real change
    // from a value that would be accepted.
    ASSERT_TRUE(UiSetControlText(h, SA_PORT, "1"));
    ASSERT_TRUE(UiSetControlText(h, SA_PORT, bad));
    ASSERT_TRUE(UiClick(h, UI_IDOK));
    EXPECT_EQ(Question(), "The port must be a whole number from 1 to 65535.") << bad;
    Answer(UI_IDOK);
    // The refused OK leaves the dialog open, which is why the loop can go on with the same handle.
    EXPECT_EQ(Top(), d) << "OK stays in the dialog for " << bad;
  }
  // None of the five refused attempts may have written the key.
  EXPECT_EQ(Key("SysOptPop"), "");
  // The highest valid port, next to the refused 65536. It is accepted in the same dialog, so the
  // earlier errors leave nothing behind that blocks OK.
  ASSERT_TRUE(UiSetControlText(h, SA_PORT, "65535"));
  ASSERT_TRUE(UiClick(h, UI_IDOK));
  EXPECT_EQ(Top(), nullptr);
  EXPECT_EQ(Key("SysOptPop"), "65535");
}

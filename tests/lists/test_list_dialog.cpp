// Dialog 1300 through the ui model, opened from the users dialog for a list entry: filled from
// the ".cfl" file, the file fields and OK following their boxes, the digest volume's rules, the
// question for a missing footer file ("No" keeps the dialog open), and every key written on OK.
#include <fstream>
#include <string>

#include "platform/profile.h"
#include "server/lists/lists.h"
#include "server/lists/lists_dialogs.h"
#include "server/users/users.h"
#include "server/users/users_dialogs.h"
#include "tests/console/fixture.h"

namespace {

std::string Read(const std::string& cfl, const char* key) {
  char buf[300] = "";
  GetPrivateProfileString("Configuration", key, "", buf, sizeof buf, cfl.c_str());
  return buf;
}

TEST_F(ConsoleTest, ListDialogFromTheUsersDialogWritesEveryKey) {
  std::string cfl = dir + "staff.cfl";
  std::ofstream(cfl, std::ios::binary) << "[Configuration]\r\nListId=0007\r\nListName=staff\r\nListBulked=True\r\n"
                                          "ListDigestNumber=4\r\n[Users]\r\nNumUsers=0\r\n";
  WriteConfig("", "[Users]\r\nroot=u;root user;" + dir + "users/root.mbx;;\r\nstaff=l;Staff;" + cfl + ";root\r\n");
  uint32_t users = OpenUsersDialog();
  UiDialog* u = UiFindDialog(users);
  ASSERT_NE(u, nullptr);
  ASSERT_TRUE(UiSelect(users, SU_USERS, u->FindText(SU_USERS, "staff")));
  ASSERT_TRUE(UiClick(users, SU_CONFIGURE));
  UiDialog* d = Top();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->number, 1300);
  uint32_t h = d->handle;
  EXPECT_EQ(d->caption, "Configure Mailing List...");

  // Filled from the file, with the defaults for what it lacks.
  EXPECT_TRUE(d->Checked(ML_CLOSED));
  EXPECT_TRUE(d->Checked(ML_BULK));
  EXPECT_TRUE(d->Checked(ML_REPRO));
  EXPECT_FALSE(d->Checked(ML_MODERATED));
  EXPECT_EQ(d->Text(ML_VOLUME), "0001");
  EXPECT_TRUE(d->Checked(ML_VERIFY));
  for (int field : {ML_REJECT_FILE, ML_STATS_FILE, ML_WELCOME_FILE, ML_FOOTER_FILE, ML_VOLUME, ML_DEFDIGEST})
    EXPECT_FALSE(d->Enabled(field)) << field;
  EXPECT_TRUE(d->Enabled(UI_IDOK));

  // A checked box with a file field wants a name before OK.
  ASSERT_TRUE(UiClick(h, ML_FOOTER));
  EXPECT_TRUE(d->Enabled(ML_FOOTER_FILE) && d->Enabled(ML_FOOTER_BROWSE));
  EXPECT_FALSE(d->Enabled(UI_IDOK));
  ASSERT_TRUE(UiSetControlText(h, ML_FOOTER_FILE, dir + "footer.txt"));
  EXPECT_TRUE(d->Enabled(UI_IDOK));

  // The digest volume: digits only, "Increase Volume" adds one.
  ASSERT_TRUE(UiClick(h, ML_DIGEST));
  EXPECT_TRUE(d->Enabled(ML_VOLUME) && d->Enabled(ML_INCVOL) && d->Enabled(ML_DEFDIGEST));
  ASSERT_TRUE(UiSetControlText(h, ML_VOLUME, "12a"));
  EXPECT_FALSE(d->Enabled(UI_IDOK));
  EXPECT_FALSE(d->Enabled(ML_INCVOL));
  ASSERT_TRUE(UiSetControlText(h, ML_VOLUME, "0012"));
  ASSERT_TRUE(UiClick(h, ML_INCVOL));
  EXPECT_EQ(d->Text(ML_VOLUME), "0013");
  ASSERT_TRUE(UiClick(h, ML_MODERATED));

  // The footer file does not exist: "No" keeps the dialog open and writes nothing.
  ASSERT_TRUE(UiClick(h, UI_IDOK));
  EXPECT_EQ(Question(), "Footer file does not exist.  Okay to proceed?");
  Answer(UI_IDNO);
  ASSERT_EQ(UiFindDialog(h), d);
  ProfileFlushCache();
  EXPECT_EQ(Read(cfl, "Moderated"), "");
  ASSERT_TRUE(UiClick(h, UI_IDOK));
  Answer(UI_IDYES);
  EXPECT_EQ(UiFindDialog(h), nullptr);
  ProfileFlushCache();
  EXPECT_EQ(Read(cfl, "Moderated"), "True");
  EXPECT_EQ(Read(cfl, "SendFooter"), "True");
  EXPECT_EQ(Read(cfl, "FooterFile"), dir + "footer.txt");
  EXPECT_EQ(Read(cfl, "ListDigested"), "True");
  EXPECT_EQ(Read(cfl, "ListDigestVolume"), "13");
  EXPECT_EQ(Read(cfl, "ListDigestNumber"), "4");
  EXPECT_EQ(Read(cfl, "ListId"), "0007");
  for (const char* key : {"ClosedList", "ModeratedAdd", "SendWelcome", "WelcomeFile", "SendCopyToOwner",
                          "ListOnlyOwner", "ListSendMods", "ListAutoReject", "ListAutoRejectFile", "ListStats",
                          "ListStatsFile", "ListRepro", "ListAck", "ListConceal", "ListDefDigest"}) {
    char buf[8] = "?";
    GetPrivateProfileString("Configuration", key, "?", buf, sizeof buf, cfl.c_str());
    EXPECT_STRNE(buf, "?") << key << " is written";
  }
  UiCloseAllDialogs();
}

TEST_F(ConsoleTest, ListDialogGivesANewListItsNumber) {
  std::string a = dir + "a.cfl", b = dir + "b.cfl";
  std::ofstream(a, std::ios::binary) << "[Configuration]\r\nListId=0001\r\n";
  std::ofstream(b, std::ios::binary) << "";
  WriteConfig("", "[Users]\r\nla=l;A;" + a + ";root\r\nlb=l;B;" + b + ";root\r\n");
  ASSERT_NE(OpenListConfigDialog(0, "lb", b.c_str()), 0u);
  ProfileFlushCache();
  EXPECT_EQ(ReadListConfig(b.c_str()).listId, "0002");
  UiCloseAllDialogs();
}

}  // namespace

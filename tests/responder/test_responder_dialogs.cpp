// Dialogs 1900 and 1200 through the ui model, opened from the users dialog for a responder
// entry: 1900 filled from the ".cfr" file (a missing listing key shown as off), the enabling of
// OK by the copied user and the log path, the question for a missing log file ("No" writes
// nothing), every key written on OK; 1200 adding, modifying and deleting [Files] keys with the
// enabling of its buttons; and the list server refused.
#include <fstream>
#include <string>

#include "platform/profile.h"
#include "server/responder/responder.h"
#include "server/users/users.h"
#include "server/users/users_dialogs.h"
#include "tests/console/fixture.h"

namespace {

std::string Read(const std::string& cfr, const char* key, const char* section = "Configuration") {
  char buf[300] = "";
  GetPrivateProfileString(section, key, "", buf, sizeof buf, cfr.c_str());
  return buf;
}

class ResponderDialogs : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    cfr = dir + "files.cfr";
    std::ofstream(cfr, std::ios::binary) << "[Configuration]\r\nSendAsAttachment=False\r\n[Files]\r\nmanual=" << dir
                                         << "Manual.TXT\r\n";
    std::ofstream(dir + "Manual.TXT") << "m\r\n";
    WriteConfig("", "[Users]\r\nroot=u;root user;" + dir + "users/root.mbx;;\r\nbob=u;Bob;" + dir +
                        "users/bob.mbx;;\r\nboss=a;root\r\nfiles=r;Files;" + cfr + "\r\nlistserver=r;List server;\r\n");
  }
  // Opens the users dialog, picks `id` and presses Configure...
  UiDialog* Configure(const char* id) {
    uint32_t users = OpenUsersDialog();
    UiDialog* u = UiFindDialog(users);
    EXPECT_NE(u, nullptr);
    EXPECT_TRUE(UiSelect(users, SU_USERS, u->FindText(SU_USERS, id)));
    EXPECT_TRUE(UiClick(users, SU_CONFIGURE));
    return Top();
  }
  std::string cfr;
};

TEST_F(ResponderDialogs, ConfigureWritesEveryKey) {
  UiDialog* d = Configure("files");
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->number, 1900);
  uint32_t h = d->handle;
  EXPECT_EQ(d->caption, "Configure Autoresponder...");
  EXPECT_TRUE(d->Checked(AR_ONREQUEST));
  EXPECT_FALSE(d->Checked(AR_ATTACH));
  EXPECT_FALSE(d->Checked(AR_LISTING)) << "this dialog shows a missing listing key as off";
  EXPECT_TRUE(d->Checked(AR_VERIFY));
  EXPECT_TRUE(d->Enabled(UI_IDOK));

  ASSERT_TRUE(UiClick(h, AR_ONREQUEST));
  EXPECT_FALSE(d->Enabled(AR_ATTACH)) << "only while files go on request";
  ASSERT_TRUE(UiClick(h, AR_ONREQUEST));
  ASSERT_TRUE(UiClick(h, AR_ATTACH));

  // The copied user must be a user, alias or forward.
  ASSERT_TRUE(UiClick(h, AR_COPY));
  EXPECT_FALSE(d->Enabled(UI_IDOK));
  struct Case {
    const char* name;
    bool ok;
  } users[] = {{"nobody", false}, {"files", false}, {"boss", true}, {"Bob", true}};
  for (const auto& c : users) {
    ASSERT_TRUE(UiSetControlText(h, AR_COPIED, c.name));
    EXPECT_EQ(d->Enabled(UI_IDOK), c.ok) << c.name;
  }
  // Logging wants a path; a missing file is asked about, and "No" writes nothing.
  ASSERT_TRUE(UiClick(h, AR_LOG));
  EXPECT_FALSE(d->Enabled(UI_IDOK));
  ASSERT_TRUE(UiSetControlText(h, AR_LOGFILE, "answers.log"));
  EXPECT_TRUE(d->Enabled(UI_IDOK));
  ASSERT_TRUE(UiClick(h, AR_LISTING));
  ASSERT_TRUE(UiClick(h, UI_IDOK));
  EXPECT_EQ(Question(), "Log file does not exist.  Okay to proceed?");
  Answer(UI_IDNO);
  ASSERT_EQ(UiFindDialog(h), d);
  EXPECT_EQ(Read(cfr, "CopiedUser"), "");
  ASSERT_TRUE(UiClick(h, UI_IDOK));
  Answer(UI_IDYES);
  EXPECT_EQ(UiFindDialog(h), nullptr);
  ProfileFlushCache();
  EXPECT_EQ(Read(cfr, "SendOnRequest"), "True");
  EXPECT_EQ(Read(cfr, "SendAsAttachment"), "True");
  EXPECT_EQ(Read(cfr, "CopyToUser"), "True");
  EXPECT_EQ(Read(cfr, "CopiedUser"), "Bob");
  EXPECT_EQ(Read(cfr, "DoAutoResponseLog"), "True");
  EXPECT_EQ(Read(cfr, "AutoResponseLog"), "answers.log");
  EXPECT_EQ(Read(cfr, "AllowArListing"), "True");
  EXPECT_EQ(Read(cfr, "manual", "Files"), dir + "Manual.TXT") << "[Files] untouched";
}

TEST_F(ResponderDialogs, ItemsAddModifyDelete) {
  UiDialog* d = Configure("files");
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(UiClick(d->handle, AR_ITEMS));
  UiDialog* s = Top();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->number, 1200);
  uint32_t h = s->handle;
  EXPECT_EQ(s->caption, "Configure Auto Responder...");
  EXPECT_EQ(s->Text(AS_NAME), "files");
  ASSERT_EQ(s->Count(AS_FILES), 1);
  EXPECT_FALSE(s->Enabled(AS_ADD) || s->Enabled(AS_MODIFY) || s->Enabled(AS_DELETE));

  ASSERT_TRUE(UiSetControlText(h, AS_ID, "Price-List"));
  EXPECT_FALSE(s->Enabled(AS_ADD)) << "both fields are needed";
  ASSERT_TRUE(UiSetControlText(h, AS_PATH, dir + "Prices.TXT"));
  EXPECT_TRUE(s->Enabled(AS_ADD));
  EXPECT_FALSE(s->Enabled(AS_MODIFY));
  ASSERT_TRUE(UiClick(h, AS_ADD));
  ProfileFlushCache();
  EXPECT_EQ(Read(cfr, "price-list", "Files"), dir + "Prices.TXT") << "the identifier in lower case, the path as given";
  EXPECT_EQ(s->Count(AS_FILES), 2);

  // An identifier that is a key: Modify, not Add.
  ASSERT_TRUE(UiSetControlText(h, AS_ID, "MANUAL"));
  EXPECT_FALSE(s->Enabled(AS_ADD));
  EXPECT_TRUE(s->Enabled(AS_MODIFY));
  ASSERT_TRUE(UiClick(h, AS_MODIFY));
  ProfileFlushCache();
  EXPECT_EQ(Read(cfr, "manual", "Files"), dir + "Prices.TXT");

  // Selecting fills both fields; Delete removes the key.
  ASSERT_TRUE(UiSelect(h, AS_FILES, s->FindText(AS_FILES, "price-list")));
  EXPECT_EQ(s->Text(AS_ID), "price-list");
  EXPECT_EQ(s->Text(AS_PATH), dir + "Prices.TXT");
  EXPECT_TRUE(s->Enabled(AS_DELETE));
  ASSERT_TRUE(UiClick(h, AS_DELETE));
  ProfileFlushCache();
  EXPECT_EQ(Read(cfr, "price-list", "Files"), "");
  EXPECT_EQ(ResponderFileIds(cfr.c_str()), std::vector<std::string>{"manual"});

  // A key that would break the file is refused.
  ASSERT_TRUE(UiSetControlText(h, AS_ID, "a=b"));
  ASSERT_TRUE(UiSetControlText(h, AS_PATH, dir + "x"));
  ASSERT_TRUE(UiClick(h, AS_ADD));
  EXPECT_NE(Question(), "");
  Answer(UI_IDOK);
  EXPECT_EQ(ResponderFileIds(cfr.c_str()).size(), 1u);
  ASSERT_TRUE(UiClick(h, UI_IDOK));
  EXPECT_EQ(UiFindDialog(h), nullptr);
}

TEST_F(ResponderDialogs, TheListServerIsRefused) {
  UiDialog* u = Configure("listserver");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->number, 300) << "no responder dialog opens";
  EXPECT_EQ(Question(), "Listserver cannot be configured.  Please refer to the specific list for specific configuration.");
}

}  // namespace

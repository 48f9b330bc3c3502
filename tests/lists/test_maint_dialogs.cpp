// List maintenance through the ui model, from the main menu's "&Mailing List Maintenance": the
// counts of dialog 1400 and its rescan, approving and rejecting pending members (1500, the member
// added before the pending entry goes), the buttons and edits of the members dialog (1700), and
// the held postings (1800): approve to ".mla", reject with a reason as a bounce, delete, forward.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/profile.h"
#include "server/core/globals.h"
#include "server/lists/lists.h"
#include "server/lists/lists_dialogs.h"
#include "server/spine/mainwnd.h"
#include "tests/console/fixture.h"

namespace {

// Works the list maintenance dialogs through the ui model and compares what the controls show with
// what the files hold. Open writes two list files and a configuration that names them, creates the
// main window and returns the handle of dialog 1400. From there each test clicks its way on, to
// dialog 1500, 1700 or 1800 where it needs one. Cfl, Incoming and ReadIn look at the disk after a
// click, so a change that reached only the controls is noticed.
class MaintTest : public ConsoleTest {
 protected:
  // The base set-up runs first because the paths below are built from its directory. They point
  // the server's globals at this test's own directories, which is where Incoming looks for queued
  // mail.
  void SetUp() override {
    ConsoleTest::SetUp();
    ServerGlobals& g = Srv();
    g.configPath = cfg;
    g.incomingDir = dir + "in/";
    g.outgoingDir = dir + "out/";
    g.localNode = "mail.example.test";
    g.localIP = "127.0.0.1";
  }
  // Lists "staff" and "other" with the given ".cfl" texts; opens 1400 from the menu.
  uint32_t Open(const std::string& staff, const std::string& other = "[Users]\r\nNumUsers=0\r\n") {
    std::ofstream(dir + "staff.cfl", std::ios::binary) << staff;
    std::ofstream(dir + "other.cfl", std::ios::binary) << other;
    // Both lists name root in their last field, the owner. The forwarding test relies on this when
    // it expects root as the sender.
    WriteConfig("", "[Users]\r\nroot=u;root user;" + dir + "users/root.mbx;;\r\nstaff=l;Staff;" + dir +
                        "staff.cfl;root\r\nann=u;Ann;" + dir + "users/ann.mbx;;\r\nother=l;Other;" + dir +
                        "other.cfl;root\r\n");
    MainWindowCreate();
    EXPECT_TRUE(UiMenuCommand(IDM_LISTMAINT));
    UiDialog* d = Top();
    // This is an EXPECT because an ASSERT returns without a value and cannot stand in a function
    // that returns one. Without a dialog the handle is 0.
    EXPECT_TRUE(d && d->number == 1400);
    return d ? d->handle : 0;
  }
  // The cache is dropped first so that the value comes from the file. A missing key and an empty
  // value both give "".
  std::string Cfl(const char* section, const char* key) {
    ProfileFlushCache();
    char v[300] = "";
    GetPrivateProfileString(section, key, "", v, sizeof v, (dir + "staff.cfl").c_str());
    return v;
  }
  std::vector<std::string> Incoming(const char* ext) {
    std::vector<std::string> names;
    ListFilesByExt((dir + "in/").c_str(), ext, names);
    return names;
  }
  std::string ReadIn(const std::string& name) {
    std::string t;
    FileReadAll((dir + "in/" + name).c_str(), t);
    return t;
  }
  // Dialog 2200 has two possible text fields and shows the one that suits the question, so the
  // visible one is filled. A failed ASSERT leaves only this helper; the calling test goes on.
  void AnswerText(const std::string& text) {
    UiDialog* a = Top();
    ASSERT_TRUE(a && a->number == 2200);
    int field = a->Visible(2202) ? 2202 : 2204;
    ASSERT_TRUE(UiSetControlText(a->handle, field, text));
    ASSERT_TRUE(UiClick(a->handle, UI_IDOK));
  }
};

TEST_F(MaintTest, CountsFollowTheSettingsAndRescanRepairsThem) {
  // The stored counts are wrong on purpose: 7 members against two slots, and 3 held files where
  // none exist. Opening the dialog must show the stored figures, and only the rescan may count.
  uint32_t h = Open("[Configuration]\r\nListId=0001\r\n[Users]\r\nNumUsers=2\r\nActualUsers=7\r\nUser1=r;a@x.test;A\r\n"
                    "User2=r;b@x.test;B\r\n[AddUsers]\r\nNumUsers=1\r\nActualUsers=1\r\nUser1=r;c@x.test;C\r\n"
                    "[FilesPending]\r\nNumFiles=3\r\n");
  UiDialog* d = UiFindDialog(h);
  EXPECT_EQ(d->Count(MLM_LISTS), 2);
  EXPECT_EQ(d->ItemText(MLM_LISTS, d->Sel(MLM_LISTS)), "staff");
  // No moderated join: the pending field is empty and its button off, whatever [AddUsers] holds.
  EXPECT_EQ(d->Text(MLM_PENDING_SUBS), "");
  EXPECT_FALSE(d->Enabled(MLM_PROCESS_SUBS));
  EXPECT_EQ(d->Text(MLM_PENDING_MSGS), "3");
  // Held postings keep their button although the list is not moderated, unlike the pending members
  // above.
  EXPECT_TRUE(d->Enabled(MLM_PROCESS_MSGS));
  EXPECT_EQ(d->Text(MLM_MEMBERS), "7");
  // The setting is changed behind the open dialog, so the rescan has to read the file again.
  WritePrivateProfileString("Configuration", "Moderated", "True", (dir + "staff.cfl").c_str());
  ASSERT_TRUE(UiClick(h, MLM_RESCAN));
  EXPECT_EQ(d->Text(MLM_MEMBERS), "2");
  // No ".ml" file exists, so 3 drops to 0, and a count of 0 turns the button off even on a
  // moderated list.
  EXPECT_EQ(d->Text(MLM_PENDING_MSGS), "0");
  EXPECT_FALSE(d->Enabled(MLM_PROCESS_MSGS));
  ASSERT_TRUE(UiSelect(h, MLM_LISTS, 1));
  EXPECT_EQ(d->Text(MLM_MEMBERS), "0");
}

TEST_F(MaintTest, ApprovingAddsTheMemberBeforeThePendingEntryGoes) {
  // The three pending entries take the three paths: one is new, one is a member already and one
  // gets rejected.
  uint32_t h = Open("[Configuration]\r\nListId=0001\r\nModeratedAdd=True\r\n[Users]\r\nNumUsers=1\r\nActualUsers=1\r\n"
                    "User1=r;dup@x.test;Dup\r\n[AddUsers]\r\nNumUsers=3\r\nActualUsers=3\r\n"
                    "User1=r;new@x.test;New\r\nUser2=r;dup@x.test;Again\r\nUser3=r;no@x.test;No\r\n");
  UiDialog* d = UiFindDialog(h);
  EXPECT_EQ(d->Text(MLM_PENDING_SUBS), "3");
  ASSERT_TRUE(UiClick(h, MLM_PROCESS_SUBS));
  UiDialog* p = Top();
  ASSERT_EQ(p->number, 1500);
  uint32_t ph = p->handle;
  // Nothing is selected yet, so there is nothing to approve.
  EXPECT_FALSE(p->Enabled(MLP_APPROVE));
  // An edited name is stored.
  ASSERT_TRUE(UiSelect(ph, MLP_LIST, p->FindText(MLP_LIST, "new@x.test")));
  EXPECT_EQ(p->Text(MLP_NAME), "New");
  ASSERT_TRUE(UiSetControlText(ph, MLP_NAME, "New Name"));
  ASSERT_TRUE(UiClick(ph, MLP_APPROVE));
  // The new member goes to slot 2, behind the one already there, under the name typed into the
  // field and not the pending one.
  EXPECT_EQ(Cfl("Users", "User2"), "r;new@x.test;New Name");
  EXPECT_EQ(Cfl("AddUsers", "User1"), "");
  // Already a member: the addition fails and the pending entry stays.
  ASSERT_TRUE(UiSelect(ph, MLP_LIST, p->FindText(MLP_LIST, "dup@x.test")));
  ASSERT_TRUE(UiClick(ph, MLP_APPROVE));
  EXPECT_NE(Question().find("already registered"), std::string::npos) << Question();
  Answer(UI_IDOK);
  // Adding comes before deleting for this case: the other way round, a failed addition would lose
  // the request.
  EXPECT_EQ(Cfl("AddUsers", "User2"), "r;dup@x.test;Again");
  EXPECT_GE(p->FindText(MLP_LIST, "dup@x.test"), 0);
  // Rejected: gone, and told.
  ASSERT_TRUE(UiSelect(ph, MLP_LIST, p->FindText(MLP_LIST, "no@x.test")));
  ASSERT_TRUE(UiClick(ph, MLP_REJECT));
  // Slot 3 was the last, so the count shrinks to 2. Approving slot 1 had left it at 3.
  EXPECT_EQ(Cfl("AddUsers", "NumUsers"), "2");
  int accepted = 0, rejected = 0;
  for (const auto& n : Incoming("in")) {
    std::string t = ReadIn(n);
    // The notice is marked as an automatic reply, the kind of mail a list refuses as a posting.
    if (t.find("To: new@x.test\r\nSubject: Submission for addition to list staff accepted.\r\n"
               "Auto-Submitted: auto-replied\r\n\r\n"
               "Submission to list staff has been accepted by listowner.\r\n") != std::string::npos)
      accepted++;
    if (t.find("Submission to list staff has been rejected by listowner.\r\n") != std::string::npos) rejected++;
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(rejected, 1);
  ASSERT_TRUE(UiClick(ph, UI_IDCANCEL));
  // The first dialog shows new figures once 1500 closes: 3 pending less one approved and one
  // rejected, and 1 member plus one.
  EXPECT_EQ(d->Text(MLM_PENDING_SUBS), "1");
  EXPECT_EQ(d->Text(MLM_MEMBERS), "2");
}

TEST_F(MaintTest, MemberButtonsFollowTheSearchOfTheAddress) {
  uint32_t h = Open("[Configuration]\r\nListId=0001\r\nListAck=True\r\n[Users]\r\nNumUsers=2\r\nActualUsers=2\r\n"
                    "User1=r;Bob@Far.Test;Bob\r\nUser2=rm;ann;Ann\r\n");
  ASSERT_TRUE(UiClick(h, MLM_EDIT));
  UiDialog* m = Top();
  ASSERT_EQ(m->number, 1700);
  uint32_t mh = m->handle;
  // With no member selected the boxes show the list's defaults, here with ListAck. The digest box
  // is off because the list has no digests.
  EXPECT_TRUE(m->Checked(MLE_REPRO) && m->Checked(MLE_ACK));
  EXPECT_FALSE(m->Enabled(MLE_DIGEST));
  // Another letter case of a member: no Add.
  ASSERT_TRUE(UiSetControlText(mh, MLE_ADDRESS, "bob@far.test"));
  EXPECT_FALSE(m->Enabled(MLE_ADD));
  // Typing the address of a member is not enough for Modify or Delete; they need the entry
  // selected in the list.
  EXPECT_FALSE(m->Enabled(MLE_MODIFY));
  ASSERT_TRUE(UiSelect(mh, MLE_LIST, 0));
  // Selecting fills the field with the stored spelling, not the one typed before.
  EXPECT_EQ(m->Text(MLE_ADDRESS), "Bob@Far.Test");
  EXPECT_TRUE(m->Enabled(MLE_MODIFY) && m->Enabled(MLE_DELETE));
  // Auto Search off: an edit turns the buttons off until "Search List".
  ASSERT_TRUE(UiClick(mh, MLE_AUTOSEARCH));
  ASSERT_TRUE(UiSetControlText(mh, MLE_ADDRESS, "carl@far.test"));
  EXPECT_FALSE(m->Enabled(MLE_ADD));
  ASSERT_TRUE(UiClick(mh, MLE_SEARCH));
  EXPECT_TRUE(m->Enabled(MLE_ADD));
  ASSERT_TRUE(UiClick(mh, MLE_AUTOSEARCH));
  ASSERT_TRUE(UiSetControlText(mh, MLE_NAME, "Carl"));
  ASSERT_TRUE(UiClick(mh, MLE_CONCEAL));
  ASSERT_TRUE(UiClick(mh, MLE_ADD));
  // The boxes still hold Bob's options, with conceal added.
  EXPECT_EQ(Cfl("Users", "User3"), "rc;carl@far.test;Carl");
  // The new member is selected, which lets the changes below go ahead without another selection.
  EXPECT_EQ(m->ItemText(MLE_LIST, m->Sel(MLE_LIST)), "carl@far.test");
  // Modify rewrites the slot with the options from the boxes; a ";" is refused.
  ASSERT_TRUE(UiSetControlText(mh, MLE_NAME, "Carl; Evil"));
  ASSERT_TRUE(UiClick(mh, MLE_MODIFY));
  // The refusal waits as a message that has to be answered before the dialog can be used again.
  Answer(UI_IDOK);
  EXPECT_EQ(Cfl("Users", "User3"), "rc;carl@far.test;Carl");
  ASSERT_TRUE(UiSetControlText(mh, MLE_NAME, "Carl Smith"));
  ASSERT_TRUE(UiClick(mh, MLE_NOMAIL));
  ASSERT_TRUE(UiClick(mh, MLE_MODIFY));
  EXPECT_EQ(Cfl("Users", "User3"), "rcm;carl@far.test;Carl Smith");
  ASSERT_TRUE(UiClick(mh, MLE_DELETE));
  EXPECT_EQ(Cfl("Users", "NumUsers"), "2");
  EXPECT_EQ(m->Count(MLE_LIST), 2);
  // The deleted entry was the last row, so the selection moves to the row now at the end, index 1.
  EXPECT_EQ(m->Sel(MLE_LIST), 1);
}

TEST_F(MaintTest, HeldPostingsAreApprovedRejectedDeletedAndForwarded) {
  // A held file has two header blocks. The lines up to the first empty line are the envelope, and
  // the message with its own header follows.
  std::string held = "From: poster@far.test\r\nTo: staff\r\n\r\nReceived: by localhost\r\nSubject: held\r\n\r\nbody\r\n";
  // The first four digits of a name are the list number. 0002eeee.ml belongs to another list and
  // must be neither shown nor touched.
  for (const char* n : {"0001aaaa.ml", "0001bbbb.ml", "0001cccc.ml", "0001dddd.ml", "0002eeee.ml"})
    std::ofstream(dir + "in/" + n, std::ios::binary) << held;
  uint32_t h = Open("[Configuration]\r\nListId=0001\r\nModerated=True\r\n[Users]\r\nNumUsers=0\r\n"
                    "[FilesPending]\r\nNumFiles=4\r\n");
  ASSERT_TRUE(UiClick(h, MLM_PROCESS_MSGS));
  UiDialog* m = Top();
  ASSERT_EQ(m->number, 1800);
  uint32_t mh = m->handle;
  EXPECT_EQ(m->Count(MLH_LIST), 4);
  EXPECT_FALSE(m->Enabled(MLH_APPROVE));
  ASSERT_TRUE(UiSelect(mh, MLH_LIST, m->FindText(MLH_LIST, "0001aaaa.ml")));
  // The envelope is left out of the text shown.
  EXPECT_EQ(m->Text(MLH_TEXT), "Received: by localhost\r\nSubject: held\r\n\r\nbody\r\n");
  ASSERT_TRUE(UiClick(mh, MLH_APPROVE));
  std::vector<std::string> mla = Incoming("mla");
  ASSERT_EQ(mla.size(), 1u);
  EXPECT_EQ(mla[0].substr(0, 4), "0001");
  // Approval passes the file on under a new name with the same list number, byte for byte, so the
  // envelope is still there for the distribution.
  EXPECT_EQ(ReadIn(mla[0]), held);
  EXPECT_EQ(Cfl("FilesPending", "NumFiles"), "3");

  ASSERT_TRUE(UiSelect(mh, MLH_LIST, m->FindText(MLH_LIST, "0001bbbb.ml")));
  ASSERT_TRUE(UiClick(mh, MLH_REJECT));
  AnswerText("off topic");
  EXPECT_FALSE(FileExists((dir + "in/0001bbbb.ml").c_str()));
  bool bounced = false;
  // The bounce goes to the sender named in the envelope. The typed reason follows the fixed
  // sentence directly, without a space.
  for (const auto& n : Incoming("in"))
    if (ReadIn(n).find("To: poster@far.test") != std::string::npos &&
        ReadIn(n).find("Submission to list rejected by listowner.off topic") != std::string::npos)
      bounced = true;
  EXPECT_TRUE(bounced);

  ASSERT_TRUE(UiSelect(mh, MLH_LIST, m->FindText(MLH_LIST, "0001cccc.ml")));
  ASSERT_TRUE(UiClick(mh, MLH_DELETE));
  // Deleting asks first, and answering no must leave the file in place.
  Answer(UI_IDNO);
  EXPECT_TRUE(FileExists((dir + "in/0001cccc.ml").c_str()));
  ASSERT_TRUE(UiClick(mh, MLH_DELETE));
  Answer(UI_IDYES);
  EXPECT_FALSE(FileExists((dir + "in/0001cccc.ml").c_str()));

  ASSERT_TRUE(UiSelect(mh, MLH_LIST, m->FindText(MLH_LIST, "0001dddd.ml")));
  ASSERT_TRUE(UiClick(mh, MLH_FORWARD));
  AnswerText("editor@far.test");
  EXPECT_FALSE(FileExists((dir + "in/0001dddd.ml").c_str()));
  bool forwarded = false;
  // Matching at position 0 fixes the whole start: the new envelope, a new header with the same
  // addresses, then the held message, whose own header has become part of the body. The old
  // envelope must not appear.
  for (const auto& n : Incoming("in"))
    if (ReadIn(n).rfind("From: root\r\nTo: editor@far.test\r\n\r\nFrom: root\r\nTo: editor@far.test\r\n"
                        "Subject: Message forwarded from mailing list 'staff'\r\n\r\nReceived: by localhost\r\n", 0) == 0)
      forwarded = true;
  EXPECT_TRUE(forwarded);
  // Each of the four actions lowered the count by one, from 4 to 0.
  EXPECT_EQ(Cfl("FilesPending", "NumFiles"), "0");
  EXPECT_EQ(m->Count(MLH_LIST), 0);
  EXPECT_TRUE(FileExists((dir + "in/0002eeee.ml").c_str()));
}

}  // namespace

// The core dialogs driven through the ui model as a person would: System Options' OK rule, its
// questions (router off, a missing directory) and its closing message; System Timings applying
// the queue periods at once; the text-entry dialog's OK following its multi-line field; the
// logging options applied at once and automatic log switching written as chosen.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "platform/files.h"
#include "server/core/log.h"
#include "server/core/log_dialogs.h"
#include "server/spine/spine.h"
#include "server/spine/system_dialogs.h"
#include "tests/console/fixture.h"

namespace {

// Checks dialogs from opening to stored result: a test writes keys, opens a dialog, edits controls
// by id, presses a button, then reads the keys or the live settings back. OK may first raise a
// question, and the dialog's work goes on only when Answer settles it, so the order of Question
// and Answer calls is part of what is tested. The handle is the way to ask whether a dialog is
// still open, since UiFindDialog gives null once it has closed.
const char* const kRouterQuestion =
    "Router is turned off. This means that all routing operations must be performed by an outside router.  "
    "Is this okay?";

}  // namespace

// MaxEsmtpSize, UseTorvaneRouter and IncomingAlias come from the test's keys, the node name and
// directory from the fixture's. Forwarding is disabled here because the router is stored as off.
TEST_F(ConsoleTest, SystemOptionsOpensWithTheStoredValues) {
  WriteConfig("MaxEsmtpSize=5000\r\nUseTorvaneRouter=False\r\nIncomingAlias=a.test;b.test\r\n");
  uint32_t h = OpenSystemOptions();
  UiDialog* d = UiFindDialog(h);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->number, 200);
  EXPECT_EQ(d->caption, "System Options");
  EXPECT_EQ(d->Text(SO_LOCAL_NODE), "mail.example.test");
  EXPECT_EQ(d->Text(SO_INCOMING_DIR), dir + "in/");
  EXPECT_EQ(d->Text(SO_SIZE), "5000");
  EXPECT_EQ(d->Text(SO_IN_ALIAS), "a.test;b.test");
  EXPECT_FALSE(d->Checked(SO_ROUTER));
  EXPECT_TRUE(d->Checked(SO_USE_ESMTP)) << "an absent key shows its default";
  EXPECT_FALSE(d->Enabled(SO_FORWARD_LOCAL));
  EXPECT_TRUE(d->Enabled(UI_IDOK));
  EXPECT_EQ(d->Ctl(SO_IN_ALIAS)->maxLen, 400);
  EXPECT_EQ(d->Ctl(SO_SIZE)->label, "Size:");
}

// The size must be all digits and lie from 1000 to 100000000, both ends included: 999 and
// 100000001 fail by one. The smart host and the outgoing alias may be empty, the other text fields
// tried here may not.
TEST_F(ConsoleTest, SystemOptionsOkFollowsTheSizeAndTheRequiredFields) {
  struct Case {
    int id;
    const char* text;
    bool ok;
  } cases[] = {
      {SO_SIZE, "999", false},           {SO_SIZE, "100000001", false}, {SO_SIZE, "1000", true},
      {SO_SIZE, "100000000", true},      {SO_SIZE, "", false},          {SO_SIZE, "12x4", false},
      {SO_SIZE, "-1000", false},         {SO_LOCAL_NODE, "", false},    {SO_LOCAL_IP, "", false},
      {SO_SMART_HOST, "", true},        {SO_NAME_SERVER, "", false},   {SO_SYSTEM_DIR, "", false},
      {SO_INCOMING_DIR, "", false},      {SO_OUTGOING_DIR, "", false},  {SO_OUT_ALIAS, "", true},
  };
  for (const Case& c : cases) {
    uint32_t h = OpenSystemOptions();
    ASSERT_TRUE(UiSetControlText(h, c.id, c.text));
    EXPECT_EQ(UiFindDialog(h)->Enabled(UI_IDOK), c.ok) << c.id << " = '" << c.text << "'";
    EXPECT_EQ(UiClick(h, UI_IDOK), c.ok) << "a disabled OK cannot be pressed";
    // An accepted change leaves the restart message unanswered, so dialogs and window are reset
    // before the next row; a leftover would block or confuse it.
    UiCloseAllDialogs();
    UiResetWindow();
  }
}

TEST_F(ConsoleTest, SystemOptionsAsksBeforeTheRouterIsTurnedOff) {
  uint32_t h = OpenSystemOptions();
  // The router key is absent and its default is on, so this one click turns it off.
  ASSERT_TRUE(UiClick(h, SO_ROUTER));
  ASSERT_TRUE(UiSetControlText(h, SO_LOCAL_NODE, "other.example.test"));
  ASSERT_TRUE(UiClick(h, UI_IDOK));
  EXPECT_EQ(Question(), kRouterQuestion);
  Answer(UI_IDNO);
  ASSERT_NE(UiFindDialog(h), nullptr) << "No keeps the dialog open";
  EXPECT_EQ(Key("LocalNode"), "mail.example.test") << "nothing written";

  // The edits survived the No, so the same OK asks the router question again and this time goes on
  // to save both changes.
  ASSERT_TRUE(UiClick(h, UI_IDOK));
  Answer(UI_IDYES);
  EXPECT_EQ(Question(), "Changes will not take effect until the program is restarted.");
  Answer(UI_IDOK);
  EXPECT_EQ(UiFindDialog(h), nullptr);
  EXPECT_EQ(Key("UseTorvaneRouter"), "False");
  EXPECT_EQ(Key("LocalNode"), "other.example.test");
  EXPECT_EQ(Key("UseEsmtpProtocol"), "True");
  // The test never set this key: OK writes fields that were left alone too, here with the default
  // the dialog showed.
  EXPECT_EQ(Key("MaxEsmtpSize"), "100000000");
  EXPECT_EQ(Key("SystemIncoming"), dir + "in/");
}

// With the router on, the directories present and no value changed, OK has nothing to ask and
// nothing to announce.
TEST_F(ConsoleTest, SystemOptionsUnchangedClosesWithoutTheRestartMessage) {
  uint32_t h = OpenSystemOptions();
  ASSERT_TRUE(UiClick(h, UI_IDOK));
  EXPECT_TRUE(UiQuestions().empty());
  EXPECT_EQ(UiFindDialog(h), nullptr);
}

// The path is two levels deep and neither level exists, so Yes has to create the parent "new" as
// well. The question shows the path without its trailing slash, while the key is stored with one.
TEST_F(ConsoleTest, SystemOptionsCreatesAMissingDirectoryOnlyWhenTold) {
  std::string missing = dir + "new/queue";
  uint32_t h = OpenSystemOptions();
  ASSERT_TRUE(UiSetControlText(h, SO_INCOMING_DIR, missing + "/"));
  ASSERT_TRUE(UiClick(h, UI_IDOK));
  EXPECT_EQ(Question(), "Directory " + missing + " does not exist. Create?");
  // Declining gives the same message as a failed creation, and OK is abandoned before any key is
  // written.
  Answer(UI_IDNO);
  EXPECT_EQ(Question(), "Unable to create directory.");
  Answer(UI_IDOK);
  EXPECT_NE(UiFindDialog(h), nullptr) << "the dialog stays";
  EXPECT_FALSE(DirExists(missing.c_str()));
  EXPECT_EQ(Key("SystemIncoming"), dir + "in/");

  // The field still holds the missing path, so pressing OK again repeats the question.
  ASSERT_TRUE(UiClick(h, UI_IDOK));
  Answer(UI_IDYES);
  EXPECT_TRUE(DirExists(missing.c_str()));
  EXPECT_EQ(Question(), "Changes will not take effect until the program is restarted.");
  Answer(UI_IDOK);
  EXPECT_EQ(UiFindDialog(h), nullptr);
  EXPECT_EQ(Key("SystemIncoming"), missing + "/") << "written with a trailing slash";
}

TEST_F(ConsoleTest, SystemOptionsStaysWhenADirectoryCannotBeCreated) {
  std::ofstream(dir + "plainfile") << "x";  // a directory cannot be made below a file, even by root
  uint32_t h = OpenSystemOptions();
  ASSERT_TRUE(UiSetControlText(h, SO_OUTGOING_DIR, dir + "plainfile/out"));
  ASSERT_TRUE(UiClick(h, UI_IDOK));
  Answer(UI_IDYES);
  EXPECT_EQ(Question(), "Unable to create directory.");
  Answer(UI_IDOK);
  EXPECT_NE(UiFindDialog(h), nullptr);
  // The stored directory is unchanged, so the failed creation stopped the save.
  EXPECT_EQ(Key("SystemOutgoing"), dir + "out/");
}

TEST_F(ConsoleTest, TimingsApplyTheQueuePeriodsAtOnce) {
  WriteConfig("InQueueTime=60\r\nOutQueueTime=120\r\nConnectionTime=300\r\n");
  // The live connect period of 77 seconds differs on purpose from the 300 in the file; otherwise
  // the later check could not tell a period left alone from one applied again.
  SetQueuePeriods(60, 120, 77);
  uint32_t h = OpenSystemTimings();
  UiDialog* d = UiFindDialog(h);
  EXPECT_EQ(d->caption, "System Timings...");
  EXPECT_EQ(d->Text(ST_IN_TEXT), "1:00");
  EXPECT_EQ(d->Text(ST_OUT_TEXT), "2:00");
  EXPECT_EQ(d->Text(ST_CONN_TEXT), "5:00");
  // A bar position stands for five seconds: 1 is 0:05 and 60 is 5:00, so the stored 60 seconds
  // start at position 12.
  EXPECT_EQ(d->Ctl(ST_IN_BAR)->min, 1);
  EXPECT_EQ(d->Ctl(ST_IN_BAR)->max, 60);

  struct Step {
    int bar, code, pos;
    const char* text;
  } steps[] = {
      {ST_IN_BAR, UI_SB_THUMBPOSITION, 1, "0:05"}, {ST_IN_BAR, UI_SB_LINEUP, 0, "0:05"},
      {ST_IN_BAR, UI_SB_LINEDOWN, 0, "0:10"},      {ST_IN_BAR, UI_SB_PAGEDOWN, 0, "0:30"},
      {ST_OUT_BAR, UI_SB_BOTTOM, 0, "5:00"},       {ST_OUT_BAR, UI_SB_PAGEUP, 0, "4:40"},
      {ST_CONN_BAR, UI_SB_THUMBTRACK, 99, "5:00"},
  };
  // The rows build on each other. The incoming bar goes to 1, stays there on a line up, then moves
  // to 2 (0:10) and, by a page of four, to 6 (0:30). The outgoing bar goes to 60 and a page back
  // to 56, which is 280 seconds or 4:40. A thumb at 99 is held to 60.
  for (const Step& s : steps) {
    ASSERT_TRUE(UiScroll(h, s.bar, s.code, s.pos));
    // Relies on each bar's text control having the id just below the bar's.
    EXPECT_EQ(d->Text(s.bar - 1), s.text) << s.bar << " code " << s.code;
  }
  ASSERT_TRUE(UiClick(h, UI_IDOK));
  EXPECT_EQ(UiFindDialog(h), nullptr);
  EXPECT_EQ(IncomingPeriodMs(), 30000u);
  EXPECT_EQ(OutgoingPeriodMs(), 280000u);
  EXPECT_EQ(ConnectPeriodMs(), 77000u) << "the connect period stays";
  EXPECT_EQ(Key("InQueueTime"), "30");
  EXPECT_EQ(Key("OutQueueTime"), "280");
  // The connection time is saved to the file even though the running period above did not take it.
  EXPECT_EQ(Key("ConnectionTime"), "300");

  h = OpenSystemTimings();
  // Defaults changes only what the dialog shows; the periods would follow on OK, which is not
  // pressed here.
  ASSERT_TRUE(UiClick(h, ST_DEFAULTS));
  for (int text : {ST_IN_TEXT, ST_OUT_TEXT, ST_CONN_TEXT}) EXPECT_EQ(UiFindDialog(h)->Text(text), "1:00");
  ASSERT_TRUE(UiClick(h, UI_IDCANCEL));
  EXPECT_EQ(IncomingPeriodMs(), 30000u) << "Cancel applies nothing";
}

TEST_F(ConsoleTest, TextEntryOkFollowsTheMultiLineField) {
  bool ok = false;
  std::string got;
  int calls = 0;
  // The callback writes to locals by reference, so the dialog must finish before they go out of
  // scope. The call counter shows that neither the refused OK nor Help reports a result.
  AskText(0, "Reject Reason...", "Please enter the reason:", "too long", 8, true,
          [&](bool o, const std::string& t) { ok = o; got = t; calls++; });
  UiDialog* d = Top();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->number, 2200);
  EXPECT_EQ(d->caption, "Reject Reason...");
  EXPECT_EQ(d->Text(2201), "Please enter the reason:");
  EXPECT_TRUE(d->Visible(2202));
  EXPECT_TRUE(d->Enabled(2202));
  EXPECT_FALSE(d->Visible(2204));
  EXPECT_FALSE(d->Enabled(2204));
  EXPECT_EQ(d->focus, 2202);
  // The starting text has eight characters, one more than a maximum of 8 leaves room for beside
  // the terminator, yet it is shown uncut.
  EXPECT_EQ(d->Text(2202), "too long");
  EXPECT_TRUE(d->Enabled(UI_IDOK));
  uint32_t h = d->handle;
  ASSERT_TRUE(UiSetControlText(h, 2202, ""));
  EXPECT_FALSE(d->Enabled(UI_IDOK));
  EXPECT_FALSE(UiClick(h, UI_IDOK));
  ASSERT_TRUE(UiSetControlText(h, 2202, "spam!"));
  EXPECT_TRUE(d->Enabled(UI_IDOK));
  EXPECT_TRUE(UiClick(h, 2307)) << "Help does nothing";
  ASSERT_TRUE(UiClick(h, UI_IDOK));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, "spam!");

  // Cut to fit a buffer of the maximum including its terminator.
  AskText(0, "T", "P", "", 4, true, [&](bool o, const std::string& t) { ok = o; got = t; });
  h = Top()->handle;
  EXPECT_FALSE(Top()->Enabled(UI_IDOK)) << "an empty start disables OK";
  ASSERT_TRUE(UiSetControlText(h, 2202, "abcdef"));
  ASSERT_TRUE(UiClick(h, UI_IDOK));
  EXPECT_EQ(got, "abc");
}

TEST_F(ConsoleTest, TextEntrySingleLineStartsEmptyAndCancelKeepsTheBuffer) {
  // Starts as true so that the final check proves the callback ran and reported the cancel.
  bool ok = true;
  std::string got;
  AskText(0, "Test Match Items...", "Enter a string to test the match:", "kept", 100, false,
          [&](bool o, const std::string& t) { ok = o; got = t; });
  UiDialog* d = Top();
  EXPECT_TRUE(d->Visible(2204));
  EXPECT_FALSE(d->Visible(2202));
  // The initial text is not shown in single-line mode, but Cancel hands it back in place of what
  // was typed. An empty single-line field also leaves OK enabled, unlike the multi-line one.
  EXPECT_EQ(d->Text(2204), "");
  EXPECT_TRUE(d->Enabled(UI_IDOK));
  ASSERT_TRUE(UiSetControlText(d->handle, 2204, "typed"));
  ASSERT_TRUE(UiClick(d->handle, UI_IDCANCEL));
  EXPECT_FALSE(ok);
  EXPECT_EQ(got, "kept");
}

TEST_F(ConsoleTest, LoggingOptionsKeepEachScopeAndApplyAtOnce) {
  // The first mask is for the viewer, the second for the file: 0x41 sets bits 0 and 6, 0x8 sets
  // bit 3. The dialog lists them the other way round, LogFile first.
  LogSetOptions(0x41, 0x8);
  uint32_t h = OpenLoggingOptions();
  UiDialog* d = UiFindDialog(h);
  EXPECT_EQ(d->ItemText(LO_SCOPE, 0), "LogFile");
  EXPECT_EQ(d->ItemText(LO_SCOPE, 1), "Viewer");
  EXPECT_TRUE(d->Checked(LO_FIRST_BIT + 3)) << "LogFile shows SMTP General";
  EXPECT_FALSE(d->Checked(LO_FIRST_BIT + 0));
  ASSERT_TRUE(UiClick(h, LO_FIRST_BIT + 1));  // LogFile: + Routing Information
  // Changing the scope loads the other mask into the same check boxes, and the unsaved LogFile
  // edit has to survive that.
  ASSERT_TRUE(UiSelect(h, LO_SCOPE, 1));
  EXPECT_TRUE(d->Checked(LO_FIRST_BIT + 0));
  EXPECT_TRUE(d->Checked(LO_FIRST_BIT + 6));
  ASSERT_TRUE(UiClick(h, LO_FIRST_BIT + 6));  // Viewer: - General Debug
  ASSERT_TRUE(UiClick(h, UI_IDOK));
  uint32_t w = 0, f = 0;
  LogGetOptions(&w, &f);
  // The viewer drops bit 6, so 0x41 becomes 0x1; the file gains bit 1, so 0x8 becomes 0xA, which
  // the key stores in decimal as 10.
  EXPECT_EQ(w, 0x1u);
  EXPECT_EQ(f, 0xAu);
  EXPECT_EQ(Key("LogWindowOptions"), "1");
  EXPECT_EQ(Key("LogFileOptions"), "10");
  // The fixture does not call LogSetOptions, so the test turns all options back on itself.
  LogSetOptions(LOG_ALL, LOG_ALL);
}

TEST_F(ConsoleTest, AutomaticLogSwitchingWritesTheThreeChoices) {
  WriteConfig("AutoLogWhich=1\r\nAutoLogDuration=2\r\n");
  uint32_t h = OpenAutoLogSwitching();
  UiDialog* d = UiFindDialog(h);
  EXPECT_TRUE(d->Checked(AL_MAIN_ONLY));
  // A button's offset from its group's NEVER button is the stored duration, so 2 checks the third
  // one. The absent AutoLogOtherDur counts as 0, never.
  EXPECT_TRUE(d->Checked(AL_MAIN_NEVER + 2));
  EXPECT_TRUE(d->Checked(AL_OTHER_NEVER));
  ASSERT_TRUE(UiClick(h, AL_ALL));
  ASSERT_TRUE(UiClick(h, AL_OTHER_NEVER + 3));
  // The buttons of a group exclude each other, so choosing offset 3 clears never and is saved as
  // "3".
  EXPECT_FALSE(d->Checked(AL_OTHER_NEVER));
  ASSERT_TRUE(UiClick(h, UI_IDOK));
  EXPECT_EQ(Key("AutoLogWhich"), "0");
  EXPECT_EQ(Key("AutoLogDuration"), "2");
  EXPECT_EQ(Key("AutoLogOtherDur"), "3");
}

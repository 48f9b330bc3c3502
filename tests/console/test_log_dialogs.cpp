// The log menu's file-choice steps through the model: the manual switch proposes the next backup
// name, confirms replacing a file that exists and reports its outcome; Edit Log hands the chosen
// file to the page as a view (a missing file is an error 2); with no account keeping a log,
// Switch Other Log File says so. Every choice is limited to the log files in the log's directory
// (never another file, never through a link), and a folder opens in a choice without a limit.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/files.h"
#include "server/core/log.h"
#include "server/core/log_dialogs.h"
#include "server/spine/mainwnd.h"
#include "tests/console/fixture.h"

namespace {
class LogMenuTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    log = dir + "maillog.txt";
    WriteConfig("LogFile=" + log + "\r\n");
    char err[200] = "";
    ASSERT_TRUE(LogOpen(cfg.c_str(), err, sizeof err)) << err;
    ASSERT_TRUE(MainWindowCreate());
    UiSetPersonPresent(true);
  }
  void TearDown() override {
    LogClose();
    ConsoleTest::TearDown();
  }
  std::string log;
};
}  // namespace

TEST_F(LogMenuTest, ManualSwitchProposesTheNextBackupNameAndConfirmsAReplacement) {
  std::ofstream(dir + "maillog.000") << "old\n";
  ASSERT_TRUE(UiMenuCommand(IDM_SWITCH_MAIN));
  UiDialog* d = Top();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->caption, "Enter name of new file...");
  EXPECT_EQ(d->Text(UI_FILE_NAME), dir + "maillog.001");
  EXPECT_GE(d->FindText(UI_FILE_LIST, "maillog.000"), 0);
  ASSERT_TRUE(UiSelect(d->handle, UI_FILE_LIST, d->FindText(UI_FILE_LIST, "maillog.000")));
  EXPECT_EQ(d->Text(UI_FILE_NAME), dir + "maillog.000");
  ASSERT_TRUE(UiClick(d->handle, UI_IDOK));
  EXPECT_EQ(Question(), dir + "maillog.000 already exists.\nDo you want to replace it?");
  Answer(UI_IDNO);
  ASSERT_NE(Top(), nullptr) << "No goes back to the choice";
  ASSERT_TRUE(UiSetControlText(Top()->handle, UI_FILE_NAME, "maillog.001"));
  ASSERT_TRUE(UiClick(Top()->handle, UI_IDOK));
  EXPECT_EQ(Question(), "Log file changed successfully.");
  Answer(UI_IDOK);
  EXPECT_TRUE(FileExists((dir + "maillog.001").c_str())) << "a bare name is taken in the proposed directory";
  EXPECT_TRUE(FileExists(log.c_str()));
}

TEST_F(LogMenuTest, EditLogHandsTheChosenFileToThePage) {
  ASSERT_TRUE(UiMenuCommand(IDM_EDIT_LOG));
  EXPECT_EQ(Top()->Text(UI_FILE_NAME), log);
  ASSERT_TRUE(UiClick(Top()->handle, UI_IDOK));
  auto actions = UiActionsSince(0);
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.back().kind, "open");
  ASSERT_EQ(actions.back().arg.rfind("/view/", 0), 0u);
  EXPECT_EQ(LogViewPath(static_cast<uint32_t>(std::stoul(actions.back().arg.substr(6)))), log);
  EXPECT_EQ(LogViewPath(999999), "");

  ASSERT_TRUE(UiMenuCommand(IDM_PRINT_LOG));
  ASSERT_TRUE(UiSetControlText(Top()->handle, UI_FILE_NAME, dir + "maillog.005"));
  ASSERT_TRUE(UiClick(Top()->handle, UI_IDOK));
  EXPECT_EQ(Question(), "Error 2 while loading file");
}

TEST_F(LogMenuTest, SwitchOtherWithoutAccountLogsSaysSo) {
  ASSERT_TRUE(UiMenuCommand(IDM_SWITCH_OTHER));
  EXPECT_EQ(Question(), "No logs for accounts to back up.");
  EXPECT_EQ(Top(), nullptr);
}

TEST_F(LogMenuTest, LogChoicesNameOnlyTheLogFilesInTheLogsDirectory) {
  ASSERT_EQ(mkdir((dir + "sub").c_str(), 0700), 0);
  std::ofstream(dir + "maillog.000") << "old\n";
  std::ofstream(dir + "sub/maillog.txt") << "elsewhere\n";
  ASSERT_EQ(symlink(cfg.c_str(), (dir + "maillog.001").c_str()), 0);
  struct Case {
    std::string path;
    int choice;
    bool ok;
  } cases[] = {
      {log, LOG_CHOICE_VIEW, true},
      {dir + "maillog.000", LOG_CHOICE_VIEW, true},
      {dir + "./maillog.000", LOG_CHOICE_VIEW, true},
      {dir + "maillog.00a", LOG_CHOICE_VIEW, true},   // missing: the view reports error 2
      {dir + "maillog.001", LOG_CHOICE_VIEW, false},  // a link to the configuration
      {cfg, LOG_CHOICE_VIEW, false},
      {"/etc/passwd", LOG_CHOICE_VIEW, false},
      {dir + "sub/maillog.txt", LOG_CHOICE_VIEW, false},
      {dir + "sub/../torvane.ini", LOG_CHOICE_VIEW, false},
      {dir + "maillog.0x1", LOG_CHOICE_VIEW, false},
      {dir + "maillog.", LOG_CHOICE_VIEW, false},
      {dir, LOG_CHOICE_VIEW, false},
      {dir + "maillog.002", LOG_CHOICE_MAIN_BACKUP, true},
      {dir + "maillog.000", LOG_CHOICE_MAIN_BACKUP, true},  // replaced after the question
      {log, LOG_CHOICE_MAIN_BACKUP, false},
      {dir + "maillog.001", LOG_CHOICE_MAIN_BACKUP, false},
      {cfg, LOG_CHOICE_MAIN_BACKUP, false},
      {dir + "users/maillog.002", LOG_CHOICE_MAIN_BACKUP, false},
  };
  for (const Case& c : cases) EXPECT_EQ(LogChoiceAllowed(c.path, c.choice), c.ok) << c.path << " " << c.choice;
  EXPECT_TRUE(LogChoiceAllowed(dir + "users/list.005", LOG_CHOICE_ACCOUNT_BACKUP, dir + "users/list.log"));
  EXPECT_FALSE(LogChoiceAllowed(dir + "users/list.log", LOG_CHOICE_ACCOUNT_BACKUP, dir + "users/list.log"));
  EXPECT_FALSE(LogChoiceAllowed(dir + "list.005", LOG_CHOICE_ACCOUNT_BACKUP, dir + "users/list.log"));

  // Through the dialogs: Edit Log lists only the log files and refuses any other name typed in.
  ASSERT_TRUE(UiMenuCommand(IDM_EDIT_LOG));
  UiDialog* d = Top();
  EXPECT_GE(d->FindText(UI_FILE_LIST, "maillog.000"), 0);
  EXPECT_LT(d->FindText(UI_FILE_LIST, "torvane.ini"), 0);
  EXPECT_LT(d->FindText(UI_FILE_LIST, "maillog.001"), 0);
  EXPECT_LT(d->FindText(UI_FILE_LIST, "[sub]"), 0) << "no folders where only the log files may be chosen";
  size_t actions = UiActionsSince(0).size();
  for (const std::string& bad : {cfg, std::string("/etc/passwd"), dir + "maillog.001"}) {
    ASSERT_TRUE(UiSetControlText(d->handle, UI_FILE_NAME, bad));
    ASSERT_TRUE(UiClick(d->handle, UI_IDOK));
    EXPECT_EQ(Question(), kLogChoiceRefused) << bad;
    Answer(UI_IDOK);
    EXPECT_EQ(Top(), d) << "the choice stays open";
  }
  EXPECT_EQ(UiActionsSince(0).size(), actions) << "nothing was handed to the page";
  ASSERT_TRUE(UiClick(d->handle, UI_IDCANCEL));

  // The main switch never replaces a file that is not a backup of the log.
  ASSERT_TRUE(UiMenuCommand(IDM_SWITCH_MAIN));
  ASSERT_TRUE(UiSetControlText(Top()->handle, UI_FILE_NAME, cfg));
  ASSERT_TRUE(UiClick(Top()->handle, UI_IDOK));
  EXPECT_EQ(Question(), kLogChoiceRefused);
  Answer(UI_IDOK);
  ASSERT_TRUE(UiClick(Top()->handle, UI_IDCANCEL));
  std::string text;
  ASSERT_TRUE(FileReadAll(cfg.c_str(), text));
  EXPECT_NE(text.find("[Torvane]"), std::string::npos) << "the configuration is untouched";
}

TEST_F(LogMenuTest, AFolderOpensInAFileChoiceWithoutALimit) {
  ASSERT_EQ(mkdir((dir + "plans").c_str(), 0700), 0);
  std::ofstream(dir + "plans/alice.plan") << "plan\n";
  std::string chosen;
  UiChooseFile(0, "Select name of finger file...", dir + "x.txt", false,
               [&chosen](bool ok, const std::string& path) { chosen = ok ? path : "-"; });
  UiDialog* d = Top();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ItemText(UI_FILE_LIST, 0), "[..]") << "folders come first";
  int plans = d->FindText(UI_FILE_LIST, "[plans]");
  ASSERT_GE(plans, 0);
  EXPECT_LT(plans, d->FindText(UI_FILE_LIST, "torvane.ini"));
  ASSERT_TRUE(UiDoubleClick(d->handle, UI_FILE_LIST, plans));
  EXPECT_EQ(d->Text(UI_FILE_DIR), dir + "plans/");
  int file = d->FindText(UI_FILE_LIST, "alice.plan");
  ASSERT_GE(file, 0);
  ASSERT_TRUE(UiDoubleClick(d->handle, UI_FILE_LIST, file));
  EXPECT_EQ(chosen, dir + "plans/alice.plan");
  // A folder typed into the name field opens too; "[..]" goes up.
  UiChooseFile(0, "t", dir + "plans/alice.plan", false, [&chosen](bool, const std::string& p) { chosen = p; });
  d = Top();
  ASSERT_TRUE(UiDoubleClick(d->handle, UI_FILE_LIST, d->FindText(UI_FILE_LIST, "[..]")));
  EXPECT_EQ(d->Text(UI_FILE_DIR), dir);
  ASSERT_TRUE(UiSetControlText(d->handle, UI_FILE_NAME, dir + "plans"));
  ASSERT_TRUE(UiClick(d->handle, UI_IDOK));
  EXPECT_EQ(Top(), d);
  EXPECT_EQ(d->Text(UI_FILE_DIR), dir + "plans/");
  ASSERT_TRUE(UiClick(d->handle, UI_IDCANCEL));
  EXPECT_EQ(chosen, "");
}

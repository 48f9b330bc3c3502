// The log menu's file-choice steps through the model: the manual switch proposes the next backup
// name, confirms replacing a file that exists and reports its outcome; Edit Log hands the chosen
// file to the page as a view (a missing file is an error 2); with no account keeping a log,
// Switch Other Log File says so.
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
  ASSERT_TRUE(UiSetControlText(Top()->handle, UI_FILE_NAME, dir + "missing.txt"));
  ASSERT_TRUE(UiClick(Top()->handle, UI_IDOK));
  EXPECT_EQ(Question(), "Error 2 while loading file");
}

TEST_F(LogMenuTest, SwitchOtherWithoutAccountLogsSaysSo) {
  ASSERT_TRUE(UiMenuCommand(IDM_SWITCH_OTHER));
  EXPECT_EQ(Question(), "No logs for accounts to back up.");
  EXPECT_EQ(Top(), nullptr);
}

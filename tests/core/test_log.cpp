// The log: the category filter, outside text made visible and never used as a format, text
// resolution, the view's 300 lines, the file's lines, backup names, switching the main log,
// the automatic maintenance, account-log backups, and the tracked allocator's lines and counts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/profile.h"
#include "platform/tick.h"
#include "server/core/alloc.h"
#include "server/core/config.h"
#include "server/core/log.h"
#include "tests/core/test_util.h"

namespace {

// Checks the log through its two outputs, the in-memory view and the file on disk. Most tests open
// a log with the fixture, write lines, and look at the newest view line through this helper, which
// drops the 18-character time prefix. The file is read back after LogClose. View, options, current
// configuration and wall clock are shared by the process, so the fixture puts options and clock
// back after each test. The allocator is tested here as well because it reports through the log.
std::string LastViewLine() {
  const char* line = LogViewLine(LogViewCount() - 1);
  return line ? std::string(line).substr(18) : std::string();  // without the time prefix
}

class CoreLogTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string ini;
  void SetUp() override {
    ini = dir / "torvane.ini";
    LogSetShown(false);
  }
  // Runs after a failed test too, so a log left open, narrowed options or a fixed clock don't
  // reach the next test.
  void TearDown() override {
    LogClose();
    LogSetOptions(LOG_ALL, LOG_ALL);
    WallClockClearOverride();
  }
  // The order matters: the file is written, the cache flushed and the path set before LogOpen
  // reads its settings. LogOpen returns true even when the log file can't be opened, so
  // LogFileIsOpen is checked separately. A failed ASSERT leaves only this helper, not the test
  // that called it.
  void Open(std::initializer_list<std::string> lines) {
    WriteFile(ini, Ini(lines));
    ProfileFlushCache();
    SetConfigPath(ini);
    char err[200] = "";
    ASSERT_TRUE(LogOpen(ini.c_str(), err, sizeof err));
    ASSERT_TRUE(LogFileIsOpen()) << err;
  }
};

TEST(CoreLogFilter, FirstRuleThatHoldsWins) {
  struct Case {
    uint32_t options, categories;
    bool written;
  } cases[] = {
      {0x1, 0x40, false},                              // All Options leaves General Debug out
      {0x41, 0x40, true},                              // unless it is chosen
      {0x1, 0x80, false},                              // MX Debug likewise
      {0x80, 0x80, true},       {0x100, 0x104, true},  // POP3 Debug chosen
      {0x1, 0x104, false},                          // a debug bit in the line keeps All Options from applying
      {0x4, 0x104, true},                           // but a shared ordinary bit still writes it
      {0x1, 0x8, true},         {0x8, 0x18, true},  // SMTP General alone, line with SMTP General + Progress
      {0x10, 0x8, false},       {0x0, 0x80000000u, true},  // always
      {0x0, 0x80000040u, true}, {0x0, 0x1, false},        {0x0, 0x0, false}, {0x1, 0x0, true},
  };
  // Options 0x10 and categories 0x8 share no bit, so that line is dropped, while 0x4 and 0x104
  // share 0x4 and it is written. A line with the top bit set is written even when no option is
  // chosen.
  for (const Case& c : cases) {
    EXPECT_EQ(LogFilter(c.options, c.categories), c.written) << std::hex << c.options << " " << c.categories;
  }
}

TEST(CoreLogVisible, ControlCharactersAreShownNotWritten) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"plain", "plain"},
               {"bell\x07", "bell^G"},
               {"a\r\nb", "a^M^Jb"},
               {"tab\there", "tab^Ihere"},
               {"esc\x1b[2J", "esc^[[2J"},
               {"del\x7f", "del^?"},
               {"caf\xc3\xa9", "caf\xc3\xa9"}};
  for (const Case& c : cases) {
    char out[64];
    // A control character becomes a caret and the character 0x40 away: 0x07 gives G (0x47), and
    // 0x7f gives the question mark (0x3f). Bytes above 0x7f pass unchanged, which keeps UTF-8 text
    // whole.
    LogMakeVisible(c.in, out, sizeof out);
    EXPECT_STREQ(out, c.out);
  }
  // Room for three characters and the terminator: "a^A" just fits, while "ab^A" would need five
  // bytes, so the caret pair is dropped whole.
  char small[4];
  LogMakeVisible("a\x01z", small, sizeof small);  // a control character is never cut in half
  EXPECT_STREQ(small, "a^A");
  LogMakeVisible("ab\x01", small, sizeof small);
  EXPECT_STREQ(small, "ab");
}

TEST_F(CoreLogTest, OutsideTextIsAnArgumentAndIsMadeVisible) {
  Open({});
  // Used as a format, these percent sequences would read or write through arguments that were
  // never passed.
  const char* outside = "HELO %s%n%x\r\nRCPT TO:<x>\x07";
  LogWrite(LOG_ALWAYS, "%04x: %s", 0x12, outside);
  EXPECT_EQ(LastViewLine(), "0012: HELO %s%n%x^M^JRCPT TO:<x>^G");
  LogClose();
  std::string file = ReadFile(dir / "maillog.txt");
  EXPECT_NE(file.find("0012: HELO %s%n%x^M^JRCPT TO:<x>^G\r\n"), std::string::npos);
  // Every line of the file is one line.
  size_t lines = 0;
  for (size_t i = 0; i + 1 < file.size(); i++) lines += file[i] == '\r' && file[i + 1] == '\n';
  size_t newlines = 0;
  for (char ch : file) newlines += ch == '\n';
  // Equal counts mean that no line feed stands without its carriage return.
  EXPECT_EQ(lines, newlines);
}

TEST_F(CoreLogTest, TextsResolveByIdWithAFallback) {
  Open({});
  // An unknown id still produces a line that names the id, so the event isn't lost; the argument
  // is ignored.
  LogWrite(LOG_ALWAYS, 5999u, "ignored");
  EXPECT_EQ(LastViewLine(), "Unknown string resource: 5999");
  LogWrite(LOG_ALWAYS, 5004u, "node.test");
  EXPECT_EQ(LastViewLine(), "Local Node: node.test");
  char buf[64];
  int n = FormatText(buf, sizeof buf, 5203u, 3);
  // The result is the length actually stored, not the length of the uncut text that snprintf would
  // return.
  EXPECT_EQ(n, static_cast<int>(strlen(buf)));
  EXPECT_EQ(strlen(buf), sizeof buf - 1);  // cut to the buffer
  EXPECT_EQ(std::string(buf).rfind("There are 3 connections", 0), 0u);
  ResolveText(5999u, buf, sizeof buf);
  EXPECT_STREQ(buf, "Unknown string resource: 5999");
  // The answer passed in comes back and the question goes to the log, so the test waits for
  // nobody.
  EXPECT_EQ(LogBox(0, 5203u, nullptr, MB_YESNO, IDNO, 2), IDNO);
  EXPECT_EQ(LastViewLine(), "Torvane: There are 2 connections still open.  Are you sure you wish to close?");
  std::string longText(500, 'x');
  LogWrite(LOG_ALWAYS, "%s", longText.c_str());
  // The 500 characters are cut to 399, not counting the time prefix.
  EXPECT_EQ(LastViewLine().size(), 399u);
}

TEST_F(CoreLogTest, ViewKeepsTheLast300Lines) {
  LogSetOptions(LOG_ALL, LOG_ALL);
  // Writes 301 lines, numbered 0 to 300, so exactly one falls out; index 0 is the oldest line
  // still kept.
  for (int i = 0; i < 301; i++) LogWrite(LOG_ALWAYS, "line %d", i);
  EXPECT_EQ(LogViewCount(), 300);
  EXPECT_EQ(std::string(LogViewLine(0)).substr(18), "line 1");
  EXPECT_EQ(LastViewLine(), "line 300");
}

TEST_F(CoreLogTest, FileLinesFollowTheirOwnOptions) {
  // 65 is 0x41, All Options plus General Debug, for the view; 8 lets only SMTP General into the
  // file.
  Open({"LogWindowOptions=65", "LogFileOptions=8"});
  uint32_t w, f;
  LogGetOptions(&w, &f);
  EXPECT_EQ(w, 0x41u);
  EXPECT_EQ(f, 0x8u);
  // One shared category is enough: the file's options hold 0x8 but not the progress bit, and the
  // line is still written.
  LogWrite(LOG_SMTP | LOG_SMTP_PROGRESS, "smtp line");
  LogWrite(LOG_DEBUG, "debug line");
  EXPECT_EQ(LastViewLine(), "debug line");
  LogWrite(LOG_ROUTING, "routing line");
  // With both sets of options empty, only a line marked LOG_ALWAYS can still get through.
  LogSetOptions(0, 0);
  LogWrite(LOG_ALWAYS, "always line");
  LogSetOptions(LOG_ALL, LOG_ALL);
  LogClose();
  std::string file = ReadFile(dir / "maillog.txt");
  // Position 18 is right behind the time prefix, so this is the very first line of the file.
  EXPECT_EQ(file.find("Program Started.\r\n"), 18u);
  EXPECT_NE(file.find("smtp line\r\n"), std::string::npos);
  EXPECT_EQ(file.find("debug line"), std::string::npos);
  EXPECT_EQ(file.find("routing line"), std::string::npos);
  EXPECT_NE(file.find("always line\r\n"), std::string::npos);
  EXPECT_NE(file.find("Program Stopped.\r\n"), std::string::npos);
  LogWrite(LOG_ALWAYS, "after close");  // reaches the view only
  EXPECT_EQ(ReadFile(dir / "maillog.txt"), file);
}

TEST_F(CoreLogTest, UnopenableFileLeavesTheLogViewOnly) {
  WriteFile(ini, Ini({"LogFile=" + dir.path + "missing/dir/log.txt"}));
  ProfileFlushCache();
  char err[200] = "";
  // A log file that can't be opened is reported in err but isn't a failure of LogOpen, so logging
  // goes on in the view.
  EXPECT_TRUE(LogOpen(ini.c_str(), err, sizeof err));
  EXPECT_FALSE(LogFileIsOpen());
  EXPECT_STREQ(err, "Unable to open file for writing.");
  LogWrite(LOG_ALWAYS, "view only");
  EXPECT_EQ(LastViewLine(), "view only");
}

TEST(CoreLogBackupName, FirstFreeName) {
  struct Case {
    const char* name;
    std::vector<std::string> present;
    const char* expected;
  } cases[] = {
      {"maillog.txt", {}, "maillog.000"},
      {"maillog.txt", {"maillog.000", "maillog.001"}, "maillog.002"},
      {"maillog.txt", {"maillog.000", "maillog.002"}, "maillog.001"},
      {"maillog", {}, "maillog.000"},
      {"d.x/maillog", {}, "d.x/maillog.000"},  // a dot in a directory is no extension
      {"a.b.c", {}, "a.b.000"},
      {"list.log", {"list.000", "list.00a"}, "list.001"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    MakeDir((dir / "d.x").c_str(), 0700);
    for (const std::string& p : c.present) WriteFile(dir / p, "x");
    char out[512];
    // The lowest free number wins, so a gap is filled: with .000 and .002 present the result is
    // .001. The number replaces the last extension only, or is added where there is none.
    ASSERT_TRUE(LogBackupName((dir / c.name).c_str(), out, sizeof out)) << c.name;
    EXPECT_EQ(std::string(out), dir / c.expected) << c.name;
  }
}

TEST(CoreLogBackupName, GrowsToFourDigitsAfterFFF) {
  TempDir dir;
  char name[64];
  // Creates all 4096 names from m.000 to m.fff; the suffix counts in hexadecimal, so the next is
  // m.1000.
  for (unsigned i = 0; i <= 0xfff; i++) {
    snprintf(name, sizeof name, "m.%03x", i);
    WriteFile(dir / name, "");
  }
  char out[512];
  ASSERT_TRUE(LogBackupName((dir / "m.txt").c_str(), out, sizeof out));
  EXPECT_EQ(std::string(out), dir / "m.1000");
  char tiny[8];
  EXPECT_FALSE(LogBackupName((dir / "m.txt").c_str(), tiny, sizeof tiny));  // does not fit
}

TEST_F(CoreLogTest, AutomaticSwitchMovesTheLogToTheNextBackup) {
  WriteFile(dir / "maillog.000", "old0");
  WriteFile(dir / "maillog.001", "old1");
  Open({});
  LogWrite(LOG_ALWAYS, "before switch");
  char msg[200];
  // With .000 and .001 taken, the current log becomes .002 and a new maillog.txt is started under
  // the old name.
  ASSERT_TRUE(SwitchMainLog(true, msg, sizeof msg));
  EXPECT_STREQ(msg, "Log file changed successfully.");
  LogWrite(LOG_ALWAYS, "after switch");
  LogClose();
  EXPECT_NE(ReadFile(dir / "maillog.002").find("before switch"), std::string::npos);
  std::string fresh = ReadFile(dir / "maillog.txt");
  EXPECT_EQ(fresh.find("before switch"), std::string::npos);
  EXPECT_NE(fresh.find("after switch"), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "maillog.000"), "old0");
}

TEST_F(CoreLogTest, FailedRenameKeepsLoggingIntoTheOldFile) {
  Open({});
  char msg[200];
  // The target's directory doesn't exist, so the rename fails and logging must carry on in
  // maillog.txt.
  EXPECT_FALSE(SwitchMainLogTo((dir / "no/such/dir/x.000").c_str(), msg, sizeof msg));
  EXPECT_STREQ(msg, "Unable to rename log file.");
  EXPECT_FALSE(SwitchMainLogTo(LogFileName(), msg, sizeof msg));  // never deletes the log itself
  EXPECT_TRUE(LogFileIsOpen());
  LogWrite(LOG_ALWAYS, "still logged");
  LogClose();
  EXPECT_NE(ReadFile(dir / "maillog.txt").find("still logged"), std::string::npos);
}

TEST_F(CoreLogTest, WeeklyMaintenanceSwitchesOncePerWeek) {
  WallClockSetOverride(1700000000);  // a Tuesday
  Open({"AutoLogWhich=1", "AutoLogDuration=2"});
  LogMaintenance();  // no stored stamp yet: switches
  EXPECT_TRUE(FileExists((dir / "maillog.000").c_str()));
  // The switch leaves a stamp in the INI file under AutoLogCheck; the later calls are judged
  // against it.
  EXPECT_NE(CfgText("AutoLogCheck", "", 10), "");
  WallClockSetOverride(1700000000 + 86400);
  LogMaintenance();  // same week
  EXPECT_FALSE(FileExists((dir / "maillog.001").c_str()));
  // Seven days on is again a Tuesday, so the weekday alone can't tell the two weeks apart.
  WallClockSetOverride(1700000000 + 7 * 86400);
  LogMaintenance();
  EXPECT_TRUE(FileExists((dir / "maillog.001").c_str()));
  LogClose();
  // The line after a switch starts the fresh file, which the second switch moved to .001.
  EXPECT_NE(ReadFile(dir / "maillog.001").find("Backed up main log file."), std::string::npos);
}

TEST_F(CoreLogTest, AccountLogBackups) {
  Open({});
  std::string list = dir / "staff.cfl";
  WriteFile(list, Ini({"ListStats=True", "ListStatsFile=" + dir.path + "staff.log"}, "Configuration"));
  std::string quiet = dir / "quiet.cfl";
  WriteFile(quiet, Ini({"ListStats=False", "ListStatsFile=" + dir.path + "quiet.log"}, "Configuration"));
  std::string resp = dir / "info.cfr";
  WriteFile(resp,
            Ini({"DoAutoResponseLog=Yes", "AutoResponseLog=" + dir.path + "info.log"}, "Configuration"));
  WriteFile(dir / "staff.log", "s");
  WriteFile(dir / "quiet.log", "q");
  WriteFile(dir / "info.log", "i");
  ProfileFlushCache();
  char msg[200];
  // Kind 3 reads the ListStats keys and kind 4 the AutoResponse keys. Without a target name the
  // next free backup name is used, here staff.000.
  EXPECT_TRUE(BackupAccountLog("staff", 3, list.c_str(), nullptr, msg, sizeof msg));
  EXPECT_STREQ(msg, "Backup log file for 'staff' created.");
  EXPECT_EQ(ReadFile(dir / "staff.000"), "s");
  // Logging is switched off for this list, so the call succeeds without moving its file.
  EXPECT_TRUE(BackupAccountLog("quiet", 3, quiet.c_str(), nullptr, msg, sizeof msg));
  EXPECT_TRUE(FileExists((dir / "quiet.log").c_str()));
  EXPECT_TRUE(BackupAccountLog("info", 4, resp.c_str(), (dir / "chosen.bak").c_str(), msg, sizeof msg));
  EXPECT_EQ(ReadFile(dir / "chosen.bak"), "i");
  EXPECT_TRUE(BackupAccountLog("staff", 2, list.c_str(), nullptr, msg, sizeof msg));  // other kinds: nothing
  EXPECT_STREQ(msg, "");
}

TEST_F(CoreLogTest, AllocatorCountsZeroFillsAndLogsUnderGeneralDebug) {
  // Allocator lines belong to General Debug, so the view must have that category chosen for them
  // to appear.
  LogSetOptions(LOG_DEBUG, 0);
  // Other code in the process may hold tracked memory, so the checks compare with this starting
  // count, not with zero.
  uint32_t before = MemInUse();
  auto* p = static_cast<unsigned char*>(MemAlloc(10));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(LastViewLine().rfind("Alloc: ", 0), 0u);
  for (int i = 0; i < 10; i++) EXPECT_EQ(p[i], 0);
  EXPECT_EQ(MemInUse(), before + 10);
  // Filling the old bytes lets the checks below show that growing the block keeps its contents and
  // zeroes only bytes 10 to 99.
  memset(p, 0xab, 10);
  p = static_cast<unsigned char*>(MemRealloc(p, 100));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(LastViewLine().rfind("ReAlloc: ", 0), 0u);
  EXPECT_EQ(p[9], 0xab);
  for (int i = 10; i < 100; i++) EXPECT_EQ(p[i], 0) << i;
  EXPECT_EQ(MemInUse(), before + 100);
  MemFree(p);
  EXPECT_EQ(LastViewLine().rfind("Free: ", 0), 0u);
  // The size is logged in hexadecimal: 100 is 0x64.
  EXPECT_NE(LastViewLine().find("(64)"), std::string::npos);  // the block's size, 100
  EXPECT_EQ(MemInUse(), before);
  MemFree(nullptr);
  EXPECT_EQ(MemAlloc(0xFFFFFFFFu), nullptr);
  void* q = MemRealloc(nullptr, 4);
  // Exactly four bytes more also shows that freeing null and the refused allocation left the count
  // alone.
  EXPECT_EQ(MemInUse(), before + 4);
  MemFree(q);
}

}  // namespace

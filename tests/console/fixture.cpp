// The scratch configuration and model of the console tests.
#include "tests/console/fixture.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/profile.h"
#include "server/core/config.h"
#include "server/core/globals.h"
#include "server/spine/services.h"
#include "server/spine/mainwnd.h"
#include "server/users/users.h"

// Gives each console test its own temporary directory, configuration file and reset ui model, and
// removes the directory afterwards. The trailing slash in dir lets paths be joined by plain
// concatenation. WriteConfig drops the cached profile and users after writing, so a test may call
// it again midway and Key then reads the new file.
void ConsoleTest::SetUp() {
  char tmpl[] = "/tmp/tv-console-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir = std::string(tmpl) + "/";
  cfg = dir + "torvane.ini";
  for (const char* sub : {"users", "in", "out"}) ASSERT_EQ(mkdir((dir + sub).c_str(), 0700), 0);
  Srv() = ServerGlobals();
  Srv().programDir = dir;
  Srv().userDir = dir + "users/";
  WriteConfig("");
  SetConfigPath(cfg);
  UserCacheFlush();
  MainWindowReset();
  InstallServices();
  UiSetPersonPresent(false);
}

void ConsoleTest::TearDown() {
  MainWindowReset();
  UserCacheFlush();
  ProfileFlushCache();
  std::string cmd = "rm -rf '" + dir + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
}

// The rest text follows the DomainServer line directly, so its keys stay in [Torvane] until it
// opens another section.
void ConsoleTest::WriteConfig(const std::string& keys, const std::string& rest) {
  // The first match wins: the test's own keys come first.
  std::string text = "[Torvane]\r\n" + keys + "UserDirectory=" + dir + "users/\r\nSystemIncoming=" + dir +
                     "in/\r\nSystemOutgoing=" + dir + "out/\r\nLocalNode=mail.example.test\r\nLocalIP=127.0.0.1\r\n"
                     "SmartHost=smart.example.test\r\nDomainServer=127.0.0.1\r\n" + rest;
  std::ofstream(cfg, std::ios::binary | std::ios::trunc) << text;
  chmod(cfg.c_str(), 0600);
  ProfileFlushCache();
  UserCacheFlush();
}

std::string ConsoleTest::Key(const char* key, const char* section) {
  char buf[600] = "";
  GetPrivateProfileString(section, key, "", buf, sizeof buf, cfg.c_str());
  return buf;
}

// Two or more pending questions also give "", so a stacked message fails the comparison too.
std::string ConsoleTest::Question() {
  auto q = UiQuestions();
  return q.size() == 1 ? q[0]->text : std::string();
}

// A failed assertion ends only this helper; the calling test runs on.
void ConsoleTest::Answer(int button) {
  auto q = UiQuestions();
  ASSERT_EQ(q.size(), 1u);
  ASSERT_TRUE(UiAnswer(q[0]->id, button));
}

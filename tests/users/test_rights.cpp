// Service access rights: defaults at start-up and in the dialog, per-user sets and texts,
// ports, and what the dialogs write back.
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "server/users/rights.h"

namespace {

using Rights = UsersDir;

// Follows access rights from the settings text through the readers to the answers for users and
// ports, then back through the writers the dialogs use. A user's own entry in UserExtra wins over
// the default set, and a port that is missing or unusable falls back to the built-in one. The
// tests share a fixture that supplies the settings file, and they check results by reading the
// settings again after a write.
TEST_F(Rights, DefaultsWithoutSettings) {
  uint32_t bits = 0;
  char err[100];
  ASSERT_TRUE(ReadAccessRights(&bits, err, sizeof err));
  EXPECT_EQ(bits, 19u);
  EXPECT_EQ(GetDefaultAccess(), 19u);
  EXPECT_EQ(GetUserAccess("anyone"), 19u);
  struct { uint32_t bit; unsigned port; } ports[] = {
      {SVC_POP3, 110}, {SVC_PASSWORD, 106}, {SVC_CONTROL, 107}, {SVC_RMCP, 50},
      {SVC_FINGER, 79}, {SVC_REMOTE_FINGER, 79}, {SVC_FORCE, 79}, {3, 0}, {0, 0}, {128, 0}};
  // The three finger bits share port 79. A value that combines bits, such as 3, or that names no
  // service gives 0.
  for (const auto& p : ports) EXPECT_EQ(GetServicePort(p.bit), p.port) << p.bit;
  SystemAccessSettings s;
  LoadSystemAccessSettings(&s);
  // Without settings the dialog starts from 63, not from the 19 used at start-up, so the two
  // defaults must be kept apart.
  EXPECT_EQ(s.access, 63u);
  EXPECT_EQ(s.accessDefault, 63u);
}

TEST_F(Rights, SettingsAndPerUserSets) {
  // SysAccess and SysAccessDef differ so that a mix-up shows. Of the ports only 1110 is usable; 0
  // and "junk" must give the built-in 79 and 107.
  Write("[Torvane]\r\nSysAccess=5\r\nSysAccessDef=4\r\nSysOptPop=1110\r\nSysOptFngr=0\r\n"
        "SysOptCtrl=junk\r\n[Users]\r\nroot=u;root;null;;\r\npm=a;root\r\nroot2=u;r;null;;\r\n"
        "[UserExtra]\r\nroot=16;;/m/root.fgr\r\nroot2=16x;a@b;c\r\nempty=\r\n"
        "al=33;fingers@x.org;/m/al.fgr\r\n");
  EXPECT_EQ(ReadAccessRightsFrom(nullptr), 5u);
  EXPECT_EQ(GetServicePort(SVC_POP3), 1110u);
  EXPECT_EQ(GetServicePort(SVC_FINGER), 79u);
  EXPECT_EQ(GetServicePort(SVC_CONTROL), 107u);
  struct Case { const char* id; uint32_t bits; const char* addr; const char* file; } cases[] = {
      {"root", 16, "", "/m/root.fgr"},
      {"pm", 16, "", "/m/root.fgr"},  // the key is the ID with aliases resolved
      {"root2", 4, "a@b", "c"},       // a number followed by a letter: the default set
      {"empty", 4, "", ""},
      {"nobody", 4, "", ""},
      {"al", 33, "fingers@x.org", "/m/al.fgr"},
  };
  for (const auto& c : cases) {
    // "16x" is not read as 16: root2 gets the default 4, yet its address and file still count.
    // "al" has a set of its own without any Users record.
    EXPECT_EQ(GetUserAccess(c.id), c.bits) << c.id;
    char buf[300];
    ASSERT_TRUE(GetUserExtraText(c.id, 0, buf, sizeof buf));
    EXPECT_STREQ(buf, c.addr) << c.id;
    ASSERT_TRUE(GetUserExtraText(c.id, 1, buf, sizeof buf));
    EXPECT_STREQ(buf, c.file) << c.id;
  }
}

TEST_F(Rights, DialogsWriteBack) {
  Users("root=u;root;null;;\r\npm=a;root\r\n");
  char err[100];
  ASSERT_TRUE(WriteUserAccess("pm", 17, "me@x.org", "/m/f.txt", err, sizeof err));
  // The set was written for the alias pm but is stored under root, the ID it resolves to.
  EXPECT_EQ(GetUserAccess("root"), 17u);
  char buf[100];
  GetPrivateProfileString("UserExtra", "root", "", buf, sizeof buf, cfg.c_str());
  EXPECT_STREQ(buf, "17;me@x.org;/m/f.txt");
  EXPECT_FALSE(WriteUserAccess("root", 1, "a;b", "", err, sizeof err));
  // A semicolon would shift the fields of the entry, and a line break could open a new section.
  EXPECT_FALSE(WriteUserAccess("root", 1, "", "x\r\n[Torvane]", err, sizeof err));
  EXPECT_FALSE(WriteUserAccess("../x", 1, "", "", err, sizeof err));
  SystemAccessSettings s;
  LoadSystemAccessSettings(&s);
  s.access = 7;
  s.accessDefault = 3;
  s.port[0] = 0;  // 0 means the default port
  // Index 0 is the POP3 port and index 1 the password port, as the checks below show.
  s.port[1] = 2106;
  ASSERT_TRUE(SaveSystemAccessSettings(&s, err, sizeof err));
  EXPECT_EQ(ReadAccessRightsFrom(nullptr), 7u);
  EXPECT_EQ(GetDefaultAccess(), 3u);
  EXPECT_EQ(GetServicePort(SVC_POP3), 110u);
  EXPECT_EQ(GetServicePort(SVC_PASSWORD), 2106u);
  EXPECT_EQ(Mode(), 0600);
}

}  // namespace

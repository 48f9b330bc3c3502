// The no-response patterns: a table of addresses and patterns for the matching rules (a final
// star, a star lined up with the end, a pattern without star that matches every address that
// begins with it), MayAutoRespond over the INI's items or the built-in pattern, and the dialog
// through the ui model: opened from the main menu, Add and Delete with their enabling, Test, and
// OK writing the items.
#include <fstream>
#include <string>

#include "platform/profile.h"
#include "server/responder/responder.h"
#include "server/spine/mainwnd.h"
#include "tests/console/fixture.h"

namespace {

TEST(NoResponsePattern, MatchingRules) {
  struct Case {
    const char* address;
    const char* pattern;
    bool match;
  } cases[] = {
      {"MAILER-DAEMON@host.example", "mailer-daemon@*", true},
      {"mailer-daemon@", "mailer-daemon@*", true},
      {"postmaster@host.example", "mailer-daemon@*", false},
      {"x-daemonz", "*daemon*", true},        // daemon then one more character at the end
      {"mailer-daemon@x", "*daemon*", false},  // the text after the star is lined up with the end
      {"daemon", "*daemon*", false},          // too short for "daemon*"
      {"rootkit@x", "root", true},             // the pattern ends: the rest does not matter
      {"roo", "root", false},
      {"anything@at.all", "*", true},
      {"", "*", true},
      {"ab", "*abc", false},                   // shorter than the text after the star
      {"xxabc", "*abc", true},
      {"owner-list@x", "owner-*@x", true},
      {"owner-list@y", "owner-*@x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchNoResponsePattern(c.address, c.pattern), c.match) << c.address << " ~ " << c.pattern;
}

TEST_F(ConsoleTest, MayAutoRespondUsesItemsOrTheBuiltInPattern) {
  char daemon[] = "Mailer-Daemon@Far.Example";
  EXPECT_FALSE(MayAutoRespond(daemon, cfg.c_str()));
  EXPECT_STREQ(daemon, "mailer-daemon@far.example") << "lower-cased in the caller's buffer";
  char postmaster[] = "postmaster@far.example";
  EXPECT_TRUE(MayAutoRespond(postmaster, cfg.c_str()));
  WriteConfig("", "[NoResponding]\r\nNumItems=2\r\nNoRespond1=\r\nNoRespond2=*@x.example\r\nNoRespond3=post*\r\n");
  char bounces[] = "List-Bounces@X.example";
  EXPECT_FALSE(MayAutoRespond(bounces, cfg.c_str()));
  char again[] = "mailer-daemon@far.example";
  EXPECT_TRUE(MayAutoRespond(again, cfg.c_str())) << "the built-in pattern only stands in for no items";
  char beyond[] = "postmaster@far.example";
  EXPECT_TRUE(MayAutoRespond(beyond, cfg.c_str())) << "keys beyond NumItems are not read";
}

TEST_F(ConsoleTest, NoResponseDialogFromTheMainMenu) {
  ASSERT_TRUE(MainWindowCreate());
  ASSERT_TRUE(UiMenuCommand(IDM_NORESPOND));
  UiDialog* d = Top();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->caption, "Edit Responder No Response List...");
  uint32_t h = d->handle;
  ASSERT_EQ(d->Count(NR_LIST), 1);
  EXPECT_EQ(d->Text(NR_PATTERN), "mailer-daemon@*");
  EXPECT_FALSE(d->Enabled(NR_ADD)) << "already listed";
  ASSERT_TRUE(UiSetControlText(h, NR_PATTERN, "MAILER-DAEMON@*"));
  EXPECT_FALSE(d->Enabled(NR_ADD)) << "compared without regard to case";
  ASSERT_TRUE(UiSetControlText(h, NR_PATTERN, "*daemon*"));
  ASSERT_TRUE(UiClick(h, NR_ADD));
  ASSERT_TRUE(UiSetControlText(h, NR_PATTERN, "root"));
  ASSERT_TRUE(UiClick(h, NR_ADD));
  EXPECT_EQ(d->Count(NR_LIST), 3);

  // Test: a text that matches one of the patterns, then one that matches none.
  ASSERT_TRUE(UiClick(h, NR_TEST));
  UiDialog* ask = Top();
  ASSERT_NE(ask, d);
  EXPECT_EQ(ask->caption, "Test Match Items...");
  for (auto& c : ask->controls)
    if (c.kind == UiKind::Edit && c.visible) UiSetControlText(ask->handle, c.id, "rootkit@far.example");
  ASSERT_TRUE(UiClick(ask->handle, UI_IDOK));
  EXPECT_EQ(Question(), "Test string matched.");
  Answer(UI_IDOK);
  ASSERT_TRUE(UiClick(h, NR_TEST));
  ask = Top();
  for (auto& c : ask->controls)
    if (c.kind == UiKind::Edit && c.visible) UiSetControlText(ask->handle, c.id, "postmaster@far.example");
  ASSERT_TRUE(UiClick(ask->handle, UI_IDOK));
  EXPECT_EQ(Question(), "Test string did not match.");
  Answer(UI_IDOK);

  // Delete the first; OK writes the rest in list order.
  ASSERT_TRUE(UiSelect(h, NR_LIST, 0));
  ASSERT_TRUE(UiClick(h, NR_DELETE));
  EXPECT_EQ(d->Count(NR_LIST), 2);
  EXPECT_EQ(d->Sel(NR_LIST), 0);
  ASSERT_TRUE(UiClick(h, UI_IDOK));
  EXPECT_EQ(UiFindDialog(h), nullptr);
  ProfileFlushCache();
  EXPECT_EQ(Key("NumItems", "NoResponding"), "2");
  EXPECT_EQ(Key("NoRespond1", "NoResponding"), "*daemon*");
  EXPECT_EQ(Key("NoRespond2", "NoResponding"), "root");
  char mailer[] = "mailer-daemon@far.example";
  EXPECT_TRUE(MayAutoRespond(mailer, cfg.c_str()));
  char x[] = "x-daemonz";
  EXPECT_FALSE(MayAutoRespond(x, cfg.c_str()));
}

}  // namespace

// The main window's model: the title as SetStatus builds it with the node name and the counters,
// the node list lines and their removal, the divider's clamps on load and while dragging (saved
// as Border), the menu table's messages and the help topics.
#include <string>

#include "console/console_internal.h"
#include "server/core/log.h"
#include "server/core/status.h"
#include "server/spine/mainwnd.h"
#include "server/spine/system_dialogs.h"
#include "tests/console/fixture.h"

// Drives the main window without a screen: a test creates the window, feeds it status codes,
// connection counts, node updates, mouse events or menu commands, and reads back the model or the
// saved key. Creation loads the border, so keys must be written before MainWindowCreate, and a
// reload needs MainWindowReset first. A pending question or an open dialog blocks menu commands,
// which fixes the order of steps in the menu test.
TEST_F(ConsoleTest, TitleShowsTheNodeNameAndTheCounters) {
  ASSERT_TRUE(MainWindowCreate());
  const std::string version = "Torvane -Win16- V1.07beta1.6.s";
  EXPECT_EQ(MainWindowTitle(), version);
  SetStatus(5050u);
  EXPECT_EQ(MainWindowTitle(), version + " - Getting local node name");
  SetTitleNode("mail.example.test");
  SetStatus(0u);
  EXPECT_EQ(MainWindowTitle(), version + " (mail.example.test)");
  CountConnections(1, 0);
  EXPECT_EQ(MainWindowTitle(), version + " (mail.example.test) - In:1 Out:0");
  EXPECT_EQ(UiMainWindow().title, MainWindowTitle());
  // The arguments are changes, not totals: one incoming plus two outgoing makes 3, and the
  // negative call brings both back to zero, where the counters leave the title.
  CountConnections(0, 2);
  EXPECT_EQ(TotalConnections(), 3);
  CountConnections(-1, -2);
  EXPECT_EQ(MainWindowTitle(), version + " (mail.example.test)");
  SetShowActivity(false);
  CountConnections(1, 0);
  EXPECT_EQ(MainWindowTitle(), version + " (mail.example.test)") << "ShowActivity off";
}

TEST_F(ConsoleTest, NodeListLinesAreReplacedInPlaceAndRemoved) {
  ASSERT_TRUE(MainWindowCreate());
  EXPECT_EQ(NodeListUpdate("relay.example.org", 0x12, false, 0, 1), 1);
  EXPECT_EQ(NodeListUpdate("mx.example.net", 0x1a3, true, 0, 1), 2);
  NodeListUpdate("relay.example.org", 0x12, false, 3, 1);
  EXPECT_EQ(NodeListLine(0), "0012I relay.example.org Receiving (1)");
  EXPECT_EQ(NodeListLine(1), "01a3O mx.example.net Connecting");
  NodeListUpdate("mx.example.net", 0x1a3, true, 2, 1);
  EXPECT_EQ(NodeListLine(1), "01a3O mx.example.net Sending (1)");
  NodeListUpdate("relay.example.org", 0x12, false, 5, 1);
  EXPECT_EQ(NodeListLine(0), "0012I relay.example.org Closing");
  EXPECT_GT(NodeListUpdate("relay.example.org", 0x12, false, 6, 1), 0);
  EXPECT_EQ(NodeListCount(), 1);
  // Counting the view's lines before the call proves that the failed removal logs exactly one
  // message.
  int before = LogViewCount();
  EXPECT_EQ(NodeListUpdate("relay.example.org", 0x12, false, 6, 1), 0) << "a second removal";
  ASSERT_EQ(LogViewCount(), before + 1);
  EXPECT_NE(std::string(LogViewLine(LogViewCount() - 1)).find("not detected"), std::string::npos);
  // State 5 for an unknown node returns 0 and adds no line, whereas state 0 added one above.
  EXPECT_EQ(NodeListUpdate("x", 0x99, false, 5, 1), 0);
  EXPECT_EQ(NodeListCount(), 1);
}

// The border is kept between 5 and XLoc + XSize - 9. In the fourth row x counts as 0, so the limit
// is 0 + 1000 - 9 = 991; with -50 it would be 941.
TEST_F(ConsoleTest, BorderIsClampedOnLoad) {
  struct Case {
    const char* keys;
    int border;
  } cases[] = {
      {"Border=2\r\n", 5},
      {"Border=1000\r\n", 391},  // XLoc + XSize (200 + 200) less 9
      {"Border=150\r\nXLoc=0\r\nXSize=1000\r\n", 150},
      {"Border=995\r\nXLoc=-50\r\nXSize=1000\r\n", 991},  // a negative x becomes 0
      {"", kDefaultBorder},  // wide enough for a node list line, not the old window's 100
  };
  for (const Case& c : cases) {
    WriteConfig(c.keys);
    MainWindowReset();
    ASSERT_TRUE(MainWindowCreate());
    EXPECT_EQ(MainWindowBorder(), c.border) << c.keys;
  }
}

// In a client area 800 wide the bar stops at 800 - 9 = 791 on the right and at 5 on the left.
// Positions outside the area are ignored, not clamped, so 900 leaves the bar at 5.
TEST_F(ConsoleTest, DraggingTheDividerStopsNinePixelsShortAndSavesBorder) {
  ASSERT_TRUE(MainWindowCreate());
  UiWindowSize(800, 600);
  UiWindow& w = UiMainWindow();
  UiWindowMouse(UiMouse::Down, kDefaultBorder, 10);
  EXPECT_TRUE(w.dragging);
  EXPECT_EQ(w.bar, kDefaultBorder) << "the bar starts at the border";
  UiWindowMouse(UiMouse::Move, 799, 10);
  EXPECT_EQ(w.bar, 791);
  UiWindowMouse(UiMouse::Move, 2, 10);
  EXPECT_EQ(w.bar, 5);
  UiWindowMouse(UiMouse::Move, 900, 10);
  EXPECT_EQ(w.bar, 5) << "outside the client area the bar stays";
  UiWindowMouse(UiMouse::Up, 799, 10);
  EXPECT_FALSE(w.dragging);
  EXPECT_EQ(w.border, 791);
  EXPECT_EQ(Key("Border"), "791");

  UiWindowMouse(UiMouse::Down, 791, 10);
  UiWindowMouse(UiMouse::Up, 1200, 10);
  EXPECT_EQ(w.border, 791) << "released outside: unchanged";
  MainWindowReset();
  ASSERT_TRUE(MainWindowCreate());
  // The default position and size would limit the border to 391, so 791 can only survive if the
  // second creation knows the wider window.
  EXPECT_EQ(MainWindowBorder(), 791) << "the saved border survives the next start's clamp";
}

TEST_F(ConsoleTest, MenuCommandsAndHelp) {
  ASSERT_TRUE(MainWindowCreate());
  UiSetPersonPresent(true);
  ConsoleInstallHelp();
  const UiWindow& w = UiMainWindow();
  ASSERT_EQ(w.menu.size(), 4u);
  EXPECT_EQ(w.menu[0].text, "&System");
  EXPECT_EQ(w.menu[3].text, "&Help");
  for (int id : {100, 101, 125, 111, 107, 106, 133, 102, 134, 132, 103, 110, 124, 126, 127, 128, 123, 121, 120,
                 122, 130, 131, 112, 113, 114, 135, 136, 104})
    EXPECT_TRUE(w.FindCommand(id)) << id;

  ASSERT_TRUE(UiMenuCommand(IDM_RETRIES));
  EXPECT_EQ(Question(), "The daemon is not currently retrying any messages.");
  EXPECT_FALSE(UiMenuCommand(IDM_ABOUT)) << "the box is in the way";
  Answer(UI_IDOK);
  ASSERT_TRUE(UiMenuCommand(IDM_ABOUT));
  EXPECT_EQ(Question(), "Torvane -Win16- V1.07beta1.6.s");
  Answer(UI_IDOK);
  ASSERT_TRUE(UiMenuCommand(IDM_MODE));
  ASSERT_NE(UiTopDialog(), nullptr);
  EXPECT_EQ(UiTopDialog()->caption, "System Mode");
  // An open System Mode dialog would make the next menu command fail.
  UiCloseAllDialogs();
  ASSERT_TRUE(UiMenuCommand(IDM_LISTMAINT));
  EXPECT_EQ(Question(), "This feature is not available yet.");
  Answer(UI_IDOK);

  uint64_t seen = 0;
  // Leaves the number of the last action so far, so the next query returns only what the help
  // command adds.
  for (const UiAction& a : UiActionsSince(0)) seen = a.seq;
  ASSERT_TRUE(UiMenuCommand(IDM_TROUBLESHOOTING));
  auto actions = UiActionsSince(seen);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].arg, "/help/9000");
  EXPECT_TRUE(UiQuestions().empty());
  EXPECT_FALSE(UiHelp(0, "4242"));
  EXPECT_EQ(Question(), "Unable to invoke help topic.");
  Answer(UI_IDOK);

  ASSERT_TRUE(UiMenuCommand(IDM_SYSTEM));
  ASSERT_NE(Top(), nullptr);
  EXPECT_FALSE(UiMenuCommand(IDM_TIMING)) << "a dialog is open";
  ASSERT_TRUE(UiClick(Top()->handle, SO_HELP));
  // The old mark is used again, so the list also holds the earlier help action; the last entry is
  // the one from this dialog.
  actions = UiActionsSince(seen);
  EXPECT_EQ(actions.back().arg, "/help/700");
}

// The connection-mode dialogs through the ui model, as a person uses them: System Mode shows the
// stored settings (every offered period among them), enables its dial-up and local-node controls
// by the mode, edits the local nodes through the text-entry dialog and writes and reloads what it
// shows.
#include <string>

#include "platform/ui/ui.h"
#include "server/core/config.h"
#include "server/outgoing/mode_dialog.h"
#include "server/outgoing/outgoing.h"
#include "tests/outgoing/out_fixture.h"

namespace outtest {
namespace {

enum : int {
  MD_ALWAYS = 2301, MD_DIALUP = 2302, MD_AT_START = 2303, MD_PERIOD = 2304, MD_TYPE = 2305,
  MD_NODES = 2306, MD_ADD = 2307, MD_DELETE = 2308, MD_ROUTE_LOCAL = 2309,
};
enum : int { ASK_FIELD = 2204 };

class ModeDialogs : public OutTest {
 protected:
  void SetUp() override {
    OutTest::SetUp();
    UiResetWindow();
  }
  void TearDown() override {
    UiCloseAllDialogs();
    UiResetWindow();
    OutTest::TearDown();
  }
  static void Set(const char* key, const char* value) { CfgWriteText(key, value); }
  // Answers the text-entry dialog on top with `text`.
  static void Answer(const std::string& text) {
    UiDialog* ask = UiTopDialog();
    ASSERT_NE(ask, nullptr);
    ASSERT_EQ(ask->number, 2200);
    ASSERT_TRUE(UiSetControlText(ask->handle, ASK_FIELD, text));
    ASSERT_TRUE(UiClick(ask->handle, UI_IDOK));
  }
};

TEST_F(ModeDialogs, SystemModeShowsEditsAndReloadsTheDialUpSettings) {
  Set("NetAlwaysPresent", "False");
  Set("ForceConnectionTimeout", "720");
  Set("RouteToLocal", "True");
  Set("NumLocalNodes", "3");
  Set("LocalNode01", "a.test");
  Set("LocalNode02", "b.test");
  Set("LocalNode03", "stale.test");
  uint32_t h = OpenSystemMode();
  UiDialog* d = UiFindDialog(h);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->number, 2300);
  EXPECT_TRUE(d->Checked(MD_DIALUP));
  EXPECT_FALSE(d->Checked(MD_ALWAYS));
  EXPECT_EQ(d->Count(MD_PERIOD), 13);
  EXPECT_EQ(d->ItemText(MD_PERIOD, d->Sel(MD_PERIOD)), "Every 12 hours");
  EXPECT_EQ(d->ItemText(MD_TYPE, d->Sel(MD_TYPE)), "Use XTRN command");
  ASSERT_EQ(d->Count(MD_NODES), 3);

  // Which controls are usable in which mode.
  struct {
    bool dialup, routeLocal, selected;
    bool atStart, nodes, add, del;
  } cases[] = {
      {false, true, true, false, false, false, false},
      {true, false, false, true, false, false, false},
      {true, false, true, true, false, false, true},
      {true, true, false, true, true, true, false},
      {true, true, true, true, true, true, true},
  };
  for (auto c : cases) {
    d->SetCheck(MD_ROUTE_LOCAL, c.routeLocal);
    d->SetSel(MD_NODES, c.selected ? 0 : -1);
    ASSERT_TRUE(UiClick(h, c.dialup ? MD_DIALUP : MD_ALWAYS));  // the enabling follows the choice
    std::string what = std::string(c.dialup ? "dial-up" : "always") + (c.routeLocal ? ", local" : "") +
                       (c.selected ? ", selected" : "");
    EXPECT_EQ(d->Enabled(MD_AT_START), c.atStart) << what;
    EXPECT_EQ(d->Enabled(MD_PERIOD), c.atStart) << what;
    EXPECT_EQ(d->Enabled(MD_TYPE), c.atStart) << what;
    EXPECT_EQ(d->Enabled(MD_NODES), c.nodes) << what;
    EXPECT_EQ(d->Enabled(MD_ADD), c.add) << what;
    EXPECT_EQ(d->Enabled(MD_DELETE), c.del) << what;
  }

  // Dial-up with local nodes: add one, add a listed one again in other case, delete two: the
  // numbered keys are rewritten from 1 and the last one left over is removed.
  ASSERT_TRUE(UiClick(h, MD_ADD));
  Answer("c.test");
  ASSERT_TRUE(UiClick(h, MD_ADD));
  Answer("A.TEST");
  EXPECT_EQ(d->Count(MD_NODES), 4);
  for (const char* gone : {"b.test", "stale.test"}) {
    ASSERT_TRUE(UiSelect(h, MD_NODES, d->FindText(MD_NODES, gone)));
    ASSERT_TRUE(UiClick(h, MD_DELETE));
  }
  ASSERT_TRUE(UiSelect(h, MD_PERIOD, 12));
  ASSERT_TRUE(UiSelect(h, MD_TYPE, 1));
  ASSERT_TRUE(UiClick(h, UI_IDOK));
  EXPECT_EQ(UiFindDialog(h), nullptr);

  EXPECT_EQ(CfgText("NetAlwaysPresent", "", 10), "False");
  EXPECT_EQ(CfgText("ForceConnectionTimeout", "", 10), "1440");
  EXPECT_EQ(CfgText("ForceConnectionMode", "", 10), "1");
  EXPECT_EQ(CfgText("NumLocalNodes", "", 10), "2");
  EXPECT_EQ(CfgText("LocalNode01", "", 100), "a.test");
  EXPECT_EQ(CfgText("LocalNode02", "", 100), "c.test");
  EXPECT_EQ(CfgText("LocalNode03", "gone", 100), "gone");
  // Reloaded at once.
  EXPECT_TRUE(IsDialupLocalNode("host.c.test"));
  EXPECT_FALSE(IsDialupLocalNode("host.b.test"));
  EXPECT_EQ(ConnModeForceMode(), 1);
  EXPECT_EQ(ConnModeReadInterval(), 1440);
}

}  // namespace
}  // namespace outtest

// The connection-mode dialogs through the ui model, as a person uses them: System Mode shows the
// stored settings (every offered period among them), enables its dial-up and local-node controls
// by the mode, edits the local nodes through the text-entry dialog and writes and reloads what it
// shows; Connection Modes lists the valid exceptions, adds, deletes and edits them through Other
// Options..., and on OK alone writes them, the global routing and the record limit, which the
// exception readers and the routing in force then follow.
#include <string>
#include <vector>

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
enum : int {
  RM_SETTING = 601, RM_GLOBAL = 602, RM_LIST = 603, RM_NAME = 604, RM_ADD = 605, RM_DELETE = 606,
  RM_OPTIONS = 607, RM_LIMIT = 608,
};
enum : int {
  RO_SMART = 701, RO_FIRST = 702, RO_ALL = 703, RO_DEFAULT = 704, RO_FAILS = 705, RO_RETRY_1 = 713,
  RO_RETRY_3 = 715, RO_CONSTANT = 716, RO_KEEP_ASKED = 721, RO_KEEP_TIME = 722, RO_KEEP_LIST = 723,
  RO_TIME_DEFAULT = 731, RO_TIME_BAR = 732, RO_TIME_TEXT = 733, RO_USE_GATEWAY = 741, RO_GATEWAY = 742,
};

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

std::vector<std::string> Items(const UiDialog* d, int id) {
  std::vector<std::string> out;
  for (int i = 0; i < d->Count(id); i++) out.push_back(d->ItemText(id, i));
  return out;
}

class RoutingDialog : public ModeDialogs {
 protected:
  void SetUp() override {
    ModeDialogs::SetUp();
    CfgWriteText("b.test", "3,1,1,1,gw.test,0,45,0,1,90", "Exceptions");
    CfgWriteText("a.test", "2", "Exceptions");  // too short for a mode: not listed
    CfgWriteText("c.test", "2,", "Exceptions");  // the other fields missing: their defaults
    CfgWriteText("bad.test", "9,1,0,0,,1,60,0,0,10", "Exceptions");
    CfgWriteText("del.test", "5,-1,0,0,,1,60,0,0,10", "Exceptions");
    Set("LimitMxRecords", "30");
    StartPeer();
    Init(Base());  // routing mode 1, retry start level 1
  }
  // Opens Other Options... with `button` and returns it.
  UiDialog* OpenOptions(uint32_t h, int button) {
    EXPECT_TRUE(UiClick(h, button));
    UiDialog* o = UiTopDialog();
    EXPECT_NE(o, nullptr);
    if (o) {
      EXPECT_EQ(o->number, 700);
    }
    return o;
  }
};

TEST_F(RoutingDialog, EditsExceptionsAndGlobalRoutingOnlyOnOk) {
  uint32_t h = OpenConnectionModes();
  UiDialog* d = UiFindDialog(h);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Text(RM_SETTING), "Routing: SmartHost, Retry: every 15 minutes");
  EXPECT_EQ(Items(d, RM_LIST), (std::vector<std::string>{"b.test", "c.test", "del.test"}));
  EXPECT_EQ(d->ItemText(RM_LIMIT, d->Sel(RM_LIMIT)), "50 records in memory");

  // A listed name cannot be added again; a name not listed cannot be deleted.
  struct {
    int button;
    const char* name;
    const char* question;  // "" when none
  } steps[] = {
      {RM_ADD, "B.TEST", "Node name already in table.  Use the Options button if you want to change an existing item."},
      {RM_DELETE, "nope.test", "Node name not in table.  Use the add button to insert a new item into the table."},
      {RM_ADD, "new.test", ""},
      {RM_DELETE, "del.test", ""},
  };
  for (auto st : steps) {
    ASSERT_TRUE(UiSetControlText(h, RM_NAME, st.name));
    ASSERT_TRUE(UiClick(h, st.button));
    EXPECT_EQ(UiLastQuestionText(), st.question) << st.name;
    for (const UiQuestion* q : UiQuestions()) UiAnswer(q->id, UI_IDOK);
  }
  EXPECT_EQ(Items(d, RM_LIST), (std::vector<std::string>{"(d)del.test", "b.test", "c.test", "new.test"}));

  // One exception's options: shown from its fields, changed, a broken gateway name refused.
  ASSERT_TRUE(UiSelect(h, RM_LIST, d->FindText(RM_LIST, "b.test")));
  UiDialog* o = OpenOptions(h, RM_OPTIONS);
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(o->Checked(RO_FIRST));
  EXPECT_FALSE(o->Checked(RO_FAILS));
  EXPECT_TRUE(o->Enabled(RO_FAILS));
  EXPECT_TRUE(o->Checked(RO_RETRY_1));
  EXPECT_TRUE(o->Checked(RO_CONSTANT));
  EXPECT_TRUE(o->Checked(RO_KEEP_TIME));
  EXPECT_EQ(o->ItemText(RO_KEEP_LIST, o->Sel(RO_KEEP_LIST)), "Keep for 1:30");
  EXPECT_FALSE(o->Checked(RO_TIME_DEFAULT));
  EXPECT_EQ(o->Text(RO_TIME_TEXT), "0:45");
  EXPECT_TRUE(o->Checked(RO_USE_GATEWAY));
  EXPECT_EQ(o->Text(RO_GATEWAY), "gw.test");
  ASSERT_TRUE(UiClick(o->handle, RO_SMART));
  EXPECT_FALSE(o->Enabled(RO_FAILS));
  ASSERT_TRUE(UiClick(o->handle, RO_ALL));
  ASSERT_TRUE(UiClick(o->handle, RO_FAILS));
  ASSERT_TRUE(UiScroll(o->handle, RO_TIME_BAR, UI_SB_LINEDOWN, 0));
  EXPECT_EQ(o->Text(RO_TIME_TEXT), "0:50");
  ASSERT_TRUE(UiSetControlText(o->handle, RO_GATEWAY, "gw.test,9"));
  ASSERT_TRUE(UiClick(o->handle, UI_IDOK));
  ASSERT_FALSE(UiQuestions().empty()) << "a comma would break the record";
  for (const UiQuestion* q : UiQuestions()) UiAnswer(q->id, UI_IDOK);
  ASSERT_TRUE(UiSetControlText(o->handle, RO_GATEWAY, "gw2.test"));
  ASSERT_TRUE(UiClick(o->handle, UI_IDOK));
  EXPECT_EQ(UiTopDialog(), d);

  // The global settings: no "Use Default" for routing, no queuing, time-out or gateway.
  o = OpenOptions(h, RM_GLOBAL);
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(o->Checked(RO_SMART));
  for (int id : {RO_DEFAULT, RO_KEEP_ASKED, RO_KEEP_TIME, RO_TIME_DEFAULT, RO_USE_GATEWAY, RO_GATEWAY})
    EXPECT_FALSE(o->Enabled(id)) << id;
  ASSERT_TRUE(UiClick(o->handle, RO_FIRST));
  ASSERT_TRUE(UiClick(o->handle, RO_FAILS));
  ASSERT_TRUE(UiClick(o->handle, RO_RETRY_3));
  ASSERT_TRUE(UiClick(o->handle, UI_IDOK));
  EXPECT_EQ(d->Text(RM_SETTING), "Routing: First, SmartHost, Retry: every 2 hours");
  // Nothing is written before OK.
  EXPECT_EQ(CfgText("b.test", "", 100, "Exceptions"), "3,1,1,1,gw.test,0,45,0,1,90");
  EXPECT_EQ(OutCfg().routingMode, 1);
  ASSERT_TRUE(UiSelect(h, RM_LIMIT, 4));
  ASSERT_TRUE(UiClick(h, UI_IDOK));

  EXPECT_EQ(CfgText("b.test", "", 100, "Exceptions"), "4,1,1,1,gw2.test,0,50,0,1,90");
  EXPECT_EQ(CfgText("c.test", "", 100, "Exceptions"), "2,-1,0,0,,1,60,0,0,10");
  EXPECT_EQ(CfgText("new.test", "", 100, "Exceptions"), "0,-1,0,0,,1,60,0,0,10");
  EXPECT_EQ(CfgText("del.test", "gone", 100, "Exceptions"), "gone");
  EXPECT_EQ(CfgText("bad.test", "", 100, "Exceptions"), "9,1,0,0,,1,60,0,0,10");
  EXPECT_EQ(CfgText("RoutingMode", "", 10), "2");
  EXPECT_EQ(CfgText("RetryLevelStart", "", 10), "3");
  EXPECT_EQ(CfgText("LimitMxRecords", "", 10), "400");
  EXPECT_EQ(OutCfg().routingMode, 2);
  EXPECT_EQ(OutCfg().retryLevelStart, 3);
  char gw[201] = "";
  EXPECT_EQ(ExceptionMode("host.b.test"), 4);
  EXPECT_TRUE(ExceptionGateway("host.b.test", gw, sizeof gw));
  EXPECT_STREQ(gw, "gw2.test");
  EXPECT_EQ(ExceptionTimeout("host.b.test"), 50);
}

TEST_F(RoutingDialog, CancelKeepsEverything) {
  uint32_t h = OpenConnectionModes();
  ASSERT_TRUE(UiSetControlText(h, RM_NAME, "b.test"));
  ASSERT_TRUE(UiClick(h, RM_DELETE));
  ASSERT_TRUE(UiSetControlText(h, RM_NAME, "other.test"));
  ASSERT_TRUE(UiClick(h, RM_ADD));
  ASSERT_TRUE(UiClick(h, UI_IDCANCEL));
  EXPECT_EQ(UiFindDialog(h), nullptr);
  EXPECT_EQ(CfgText("b.test", "", 100, "Exceptions"), "3,1,1,1,gw.test,0,45,0,1,90");
  EXPECT_EQ(CfgText("other.test", "none", 100, "Exceptions"), "none");
}

}  // namespace
}  // namespace outtest

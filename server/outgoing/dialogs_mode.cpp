// The "System Mode" dialog (2300, FSMTPMODE_DIALOG): network always present or dial-up, and in
// dial-up mode the forced connection at start, the force-connection period and type, and the
// local nodes that are sent to directly while dialled out. "OK" writes NetAlwaysPresent,
// ConnectAtStart, ForceConnectionTimeout, ForceConnectionMode, RouteToLocal, NumLocalNodes and
// LocalNode01.. (the old numbered keys past the new count are removed), then reloads the local
// nodes and the forced connection's type; the rest takes effect at the next start.
#include <memory>
#include <string>

#include "platform/format.h"
#include "server/core/config.h"
#include "server/outgoing/mode_dialog.h"
#include "server/outgoing/outgoing.h"

namespace {

// Lets the operator edit the network mode settings, with the controls themselves holding the
// unsaved state. OnInit fills them from the configuration, OnCommand answers clicks and
// selections, and Enable works out again which controls are usable after a change. Settings are
// written in Save, reached through OK, so leaving by Cancel changes none of them. The ids below
// tie the controls in kModeDialog to the code in ModeProc.
enum : int {
  MD_ALWAYS = 2301, MD_DIALUP = 2302, MD_AT_START = 2303, MD_PERIOD = 2304, MD_TYPE = 2305,
  MD_NODES = 2306, MD_ADD = 2307, MD_DELETE = 2308, MD_ROUTE_LOCAL = 2309, MD_HELP = 2310,
};

// Runs parallel to the array from ConnModePeriods: entry i names period i. A period added, removed
// or moved there needs the same change here, as OnInit indexes these 13 names by that array's
// count.
const char* const kPeriodNames[] = {
    "Every 5 minutes", "Every 15 minutes", "Every 30 minutes", "Every 1 hour", "Every 2 hours",
    "Every 3 hours",   "Every 4 hours",    "Every 5 hours",    "Every 6 hours", "Every 7 hours",
    "Every 8 hours",   "Every 12 hours",   "Every 24 hours",
};

class ModeProc : public UiDialogProc {
 public:
  void OnInit(UiDialog& dlg) override {
    bool always = CfgBool("NetAlwaysPresent", true);
    dlg.SetCheck(MD_ALWAYS, always);
    dlg.SetCheck(MD_DIALUP, !always);
    dlg.SetCheck(MD_AT_START, CfgBool("ConnectAtStart", false));
    size_t n = 0;
    const int* periods = ConnModePeriods(&n);
    int current = ConnModeReadInterval();
    for (size_t i = 0; i < n; i++) {
      dlg.AddItem(MD_PERIOD, kPeriodNames[i], periods[i]);
      // Items are added in order, so i is also the line's index. A stored interval that matches no
      // period selects nothing here.
      if (periods[i] == current) dlg.SetSel(MD_PERIOD, static_cast<int>(i));
    }
    // The line's index, 0 or 1, is itself the ForceConnectionMode value; Save reads the index, so
    // the order of these two matters.
    dlg.AddItem(MD_TYPE, "Use XTRN command", 0);
    dlg.AddItem(MD_TYPE, "Use TCP/IP port", 1);
    dlg.SetSel(MD_TYPE, CfgIntRange("ForceConnectionMode", 0, 0, 1));
    int count = CfgIntRange("NumLocalNodes", 0, 0, 999);
    for (int i = 1; i <= count; i++) {
      char key[32];
      Format(key, sizeof key, "LocalNode%02d", i);
      std::string v = CfgText(key, "", 99);
      // Empty and repeated entries are dropped, so keys holding "a", nothing and "a" show one
      // line, and the next Save closes the gap.
      if (!v.empty() && dlg.FindText(MD_NODES, v) < 0) dlg.AddItem(MD_NODES, v);
    }
    dlg.SetCheck(MD_ROUTE_LOCAL, CfgBool("RouteToLocal", false));
    Enable(dlg);
  }

  bool OnCommand(UiDialog& dlg, int id, UiNote note) override {
    switch (id) {
      case MD_ALWAYS:
      case MD_DIALUP:
      case MD_ROUTE_LOCAL:
      // Selecting a line matters too, because the Delete button depends on there being a
      // selection.
      case MD_NODES:
        Enable(dlg);
        return true;
      case MD_ADD:
        if (note == UiNote::Clicked) Add(dlg);
        return true;
      case MD_DELETE:
        if (note == UiNote::Clicked && dlg.Sel(MD_NODES) >= 0) {
          dlg.DeleteItem(MD_NODES, dlg.Sel(MD_NODES));
          Enable(dlg);
        }
        return true;
      case MD_HELP:
        UiHelp(dlg.handle, "2300");
        return true;
      case UI_IDOK:
        if (note != UiNote::Clicked) return false;
        // Save reads the controls, so it runs before the dialog ends.
        Save(dlg);
        dlg.End(UI_IDOK);
        return true;
      default:
        return false;
    }
  }

 private:
  // Derives each state afresh from the current checks and selection, so it can be called after any
  // change, in any order. The node list and Add need both dial-up mode and the local routing
  // check.
  static void Enable(UiDialog& dlg) {
    bool dialup = dlg.Checked(MD_DIALUP);
    bool local = dialup && dlg.Checked(MD_ROUTE_LOCAL);
    for (int id : {MD_AT_START, MD_PERIOD, MD_TYPE, MD_ROUTE_LOCAL}) dlg.Enable(id, dialup);
    dlg.Enable(MD_NODES, local);
    dlg.Enable(MD_ADD, local);
    dlg.Enable(MD_DELETE, dialup && dlg.Sel(MD_NODES) >= 0);
  }

  static void Add(UiDialog& dlg) {
    uint32_t h = dlg.handle;
    // The answer arrives in a callback, by which time this dialog may be gone. The callback
    // therefore keeps the handle, not the reference, and looks the dialog up again.
    AskText(h, "Add node to list...",
            "Please specify the full or partial name of a node to match to an existing node name:", "", 101,
            false, [h](bool ok, const std::string& name) {
              UiDialog* d = UiFindDialog(h);
              if (d == nullptr || !ok || name.empty()) return;
              if (d->FindText(MD_NODES, name) < 0) d->AddItem(MD_NODES, name);
              Enable(*d);
            });
  }

  // Writes the dial-up values even when their controls are disabled, so they survive a switch to
  // always present and back.
  static void Save(UiDialog& dlg) {
    CfgWriteText("NetAlwaysPresent", dlg.Checked(MD_ALWAYS) ? "True" : "False");
    CfgWriteText("ConnectAtStart", dlg.Checked(MD_AT_START) ? "True" : "False");
    int sel = dlg.Sel(MD_PERIOD);
    // Without a selected period the stored timeout is left as it is.
    if (sel >= 0) CfgWriteText("ForceConnectionTimeout", std::to_string(dlg.ItemData(MD_PERIOD, sel)).c_str());
    int type = dlg.Sel(MD_TYPE) == 1 ? 1 : 0;
    CfgWriteText("ForceConnectionMode", std::to_string(type).c_str());
    CfgWriteText("RouteToLocal", dlg.Checked(MD_ROUTE_LOCAL) ? "True" : "False");
    // Has to be read before NumLocalNodes is overwritten below, or the surplus keys could not be
    // found.
    int old = CfgIntRange("NumLocalNodes", 0, 0, 999);
    int count = dlg.Count(MD_NODES);
    CfgWriteText("NumLocalNodes", std::to_string(count).c_str());
    // Runs to the larger count: with 3 nodes before and 1 now, LocalNode01 is written and
    // LocalNode02 and LocalNode03 are removed. Keys count from 1, list lines from 0.
    for (int i = 1; i <= (count > old ? count : old); i++) {
      char key[32];
      Format(key, sizeof key, "LocalNode%02d", i);
      if (i <= count) CfgWriteText(key, dlg.ItemText(MD_NODES, i - 1).c_str());
      else CfgWriteText(key, nullptr);
    }
    // Comes after the writes so that the reload finds the new node keys.
    LocalNodesLoad();
    OutSetForceMode(type);
  }
};

}  // namespace

// The two combos and the node list have no lines here; OnInit adds them at each opening.
const UiDialogDef kModeDialog = {
    2300,
    "System Mode",
    {
        {MD_ALWAYS, UiKind::Radio, "Network Always Present", 0, 0, nullptr, 1},
        {MD_DIALUP, UiKind::Radio, "Dialup To Network", 0, 0, nullptr, 1},
        {MD_AT_START, UiKind::Check, "Force Connect To Smarthost At Startup", 0, 0, "Dialup Options"},
        {MD_PERIOD, UiKind::Combo, "Force Connection", 0, 0, "Dialup Options"},
        {MD_TYPE, UiKind::Combo, "Force Connection Type", 0, 0, "Dialup Options"},
        {MD_NODES, UiKind::List, "Local Nodes:", 0, 0, "Local Nodes"},
        {MD_ADD, UiKind::Button, "Add To Local Nodes List...", 0, 0, "Local Nodes"},
        {MD_DELETE, UiKind::Button, "Delete From Local Nodes List", 0, 0, "Local Nodes"},
        {MD_ROUTE_LOCAL, UiKind::Check, "Send To Local Nodes If Dialup Mode", 0, 0, "Local Nodes"},
        {UI_IDOK, UiKind::Button, "OK", 0, UI_DEFAULT},
        {UI_IDCANCEL, UiKind::Button, "Cancel"},
        {MD_HELP, UiKind::Button, "Help"},
    },
    2300,
};

uint32_t OpenSystemMode(uint32_t owner) {
  // Each opening gets its own ModeProc, handed over to the dialog, so the settings are read afresh
  // every time.
  return UiOpenDialog(kModeDialog, std::make_unique<ModeProc>(), owner);
}

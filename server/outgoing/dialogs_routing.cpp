// The "Connection Modes" dialog (600, ROUTINGOPTIONSDLGPROC) and its "Other Options..." dialog
// (700, ROUTINGSUBOPTIONSDLGPROC): the global routing mode, retry start level and retry constant,
// the resolver's record limit (LimitMxRecords), and the per-destination [Exceptions] records in
// their ten-field form "mode,retry start,retry constant,use gateway,gateway,default time-out,
// time-out,keep until asked,keep until time,keep minutes". Entries are added with defaults,
// marked "(d)" when deleted, and edited in the sub-dialog; nothing reaches the file (or the
// routing in force) before "OK" of the main dialog. A gateway name that would break the record
// (a comma, a blank or a line break in it) is refused.
#include <cstdlib>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

#include "platform/format.h"
#include "platform/profile.h"
#include "server/core/config.h"
#include "server/core/log.h"
#include "server/outgoing/mode_dialog.h"
#include "server/outgoing/outgoing.h"

namespace {

enum : int {
  RM_SETTING = 601, RM_GLOBAL = 602, RM_LIST = 603, RM_NAME = 604, RM_ADD = 605, RM_DELETE = 606,
  RM_OPTIONS = 607, RM_LIMIT = 608, RM_HELP = 609,
};
// Level i of the retry start sits at RO_RETRY_0 + i, and level -1 (use default) lands on
// RO_RETRY_DEFAULT, 712 - 1 = 711. The loops in OnInit and OnCommand of the sub-dialog rely on
// these five numbers staying consecutive.
enum : int {
  RO_SMART = 701, RO_FIRST = 702, RO_ALL = 703, RO_DEFAULT = 704, RO_FAILS = 705,
  RO_RETRY_DEFAULT = 711, RO_RETRY_0 = 712, RO_RETRY_1 = 713, RO_RETRY_2 = 714, RO_RETRY_3 = 715,
  RO_CONSTANT = 716, RO_KEEP_ASKED = 721, RO_KEEP_TIME = 722, RO_KEEP_LIST = 723,
  RO_TIME_DEFAULT = 731, RO_TIME_BAR = 732, RO_TIME_TEXT = 733, RO_USE_GATEWAY = 741, RO_GATEWAY = 742,
};

// Indexed by the mode digit. Modes 2 and 4 are modes 3 and 5 with the SmartHost as fallback, which
// is how the sub-dialog splits a mode into a radio button and a check box.
const char* const kModeNames[] = {"Default", "SmartHost", "First, SmartHost", "First", "All, SmartHost", "All"};
const char* const kRetryNames[] = {"every 3 minutes", "every 15 minutes", "every hour", "every 2 hours"};
const int kKeepMinutes[] = {10, 15, 20, 25, 30, 35, 40, 45, 60, 90, 120, 150, 180, 210, 240};
// Runs parallel to kLimitNames, entry by entry; -1 stands for no limit. The loops over both tables
// count to 5, so a new entry needs a change there as well.
const int kLimits[] = {-1, 50, 100, 200, 400};
const char* const kLimitNames[] = {"Unlimited (expires naturally)", "50 records in memory", "100 records in memory",
                                   "200 records in memory", "400 records in memory"};

// The edited form of one exception. The initial values are also what a newly added name gets: mode
// 0 and level -1 both mean "use default", and timeout counts seconds.
struct Record {
  std::string name;
  int mode = 0;
  int retryStart = -1;
  bool retryConstant = false;
  bool useGateway = false;
  std::string gateway;
  bool defaultTimeout = true;
  int timeout = 60;
  bool keepAsked = false;
  bool keepTime = false;
  int keepMinutes = 10;
  bool deleted = false;
};

// The whole field has to be a number: a missing or empty field, or one with trailing text such as
// "12x", yields def.
int Number(const std::vector<std::string>& f, size_t i, int def) {
  if (i >= f.size() || f[i].empty()) return def;
  char* end = nullptr;
  long v = strtol(f[i].c_str(), &end, 10);
  return end && *end == '\0' ? static_cast<int>(v) : def;
}

// A record of [Exceptions] whose first field is a mode 0..5 followed by ",".
bool ParseRecord(const std::string& name, const std::string& value, Record* r) {
  // The same test as in ExceptionMode: a digit 0..5 directly followed by a comma. A bare "2" is
  // refused. Fields missing after the mode are filled with defaults, so a short value such as "3,"
  // still gives a full record.
  if (value.size() < 2 || value[0] < '0' || value[0] > '5' || value[1] != ',') return false;
  std::vector<std::string> f = ExceptionFields(value);
  r->name = name;
  r->mode = value[0] - '0';
  int start = Number(f, 1, -1);
  r->retryStart = start >= 0 && start <= 3 ? start : -1;
  r->retryConstant = f.size() > 2 && f[2] != "0" && !f[2].empty();
  r->useGateway = f.size() > 3 && f[3] == "1";
  r->gateway = f.size() > 4 ? f[4] : "";
  // Only an explicit "0" turns the default time-out off; an absent field leaves it on.
  r->defaultTimeout = !(f.size() > 5 && f[5] == "0");
  int t = Number(f, 6, 60);
  // Held to 5..300 seconds and rounded down to a multiple of 5, because the scroll bar works in
  // steps of 5 seconds: 62 becomes 60, 3 becomes 5 and 999 becomes 300.
  r->timeout = t < 5 ? 5 : t > 300 ? 300 : t - t % 5;
  r->keepAsked = f.size() > 7 && f[7] == "1";
  r->keepTime = f.size() > 8 && f[8] != "0" && !f[8].empty();
  int k = Number(f, 9, 10);
  // Only the range is enforced here; a value between the offered periods, such as 50, stays as it
  // is.
  r->keepMinutes = k < 10 ? 10 : k > 240 ? 240 : k;
  return true;
}

// Writes the fields in the order ParseRecord reads them. A new record with nothing edited gives
// "0,-1,0,0,,1,60,0,0,10", where the empty fifth field is the gateway.
std::string RecordText(const Record& r) {
  char text[400];
  Format(text, sizeof text, "%d,%d,%d,%d,%s,%d,%d,%d,%d,%d", r.mode, r.retryStart, r.retryConstant ? 1 : 0,
         r.useGateway ? 1 : 0, r.gateway.c_str(), r.defaultTimeout ? 1 : 0, r.timeout, r.keepAsked ? 1 : 0,
         r.keepTime ? 1 : 0, r.keepMinutes);
  return text;
}

std::vector<std::string> ExceptionKeys() {
  std::vector<char> buf(65536);
  // A null key asks for the names of all keys in the section. They come back one after another,
  // each closed by a zero byte, and n counts the characters copied.
  int n = GetPrivateProfileString("Exceptions", nullptr, "", buf.data(), static_cast<int>(buf.size()),
                                  ConfigPath().c_str());
  std::vector<std::string> keys;
  for (int i = 0; i < n;) {
    std::string k(&buf[static_cast<size_t>(i)]);
    if (k.empty()) break;
    keys.push_back(k);
    // Steps over the name and its closing zero: after "a.com" at offset 0 the next name starts at
    // 6.
    i += static_cast<int>(k.size()) + 1;
  }
  return keys;
}

// The gateway is stored unquoted between commas, so a comma in it would shift every later field.
// An empty name passes, since a record need not have a gateway.
bool GatewayNameSound(const std::string& g) {
  for (char c : g)
    if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') return false;
  return true;
}

// ---- Other Options... -----------------------------------------------------------------------

class OptionsProc : public UiDialogProc {
 public:
  // Edits *record in place, but only when OK is accepted, so Cancel needs no undo. With global
  // set, the record carries just the routing and retry fields, and the controls for the rest are
  // disabled.
  OptionsProc(Record* record, bool global) : record_(record), global_(global) {}

  void OnInit(UiDialog& dlg) override {
    const Record& r = *record_;
    int mode = r.mode;
    dlg.SetCheck(RO_DEFAULT, mode == 0);
    dlg.SetCheck(RO_SMART, mode == 1);
    dlg.SetCheck(RO_FIRST, mode == 2 || mode == 3);
    dlg.SetCheck(RO_ALL, mode == 4 || mode == 5);
    // The box is checked for the two fallback modes: mode 4 shows "Check All Records" with the box
    // set, mode 5 the same without it.
    dlg.SetCheck(RO_FAILS, mode == 2 || mode == 4);
    int level = r.retryStart;
    // The global setting has no further default to fall back on, so a negative level is shown as
    // level 0, every 3 minutes.
    if (global_ && level < 0) level = 0;
    for (int i = -1; i <= 3; i++) dlg.SetCheck(RO_RETRY_0 + i, level == i);
    dlg.SetCheck(RO_CONSTANT, r.retryConstant);
    dlg.SetCheck(RO_KEEP_ASKED, r.keepAsked);
    dlg.SetCheck(RO_KEEP_TIME, r.keepTime);
    for (size_t i = 0; i < sizeof kKeepMinutes / sizeof kKeepMinutes[0]; i++) {
      char text[40];
      Format(text, sizeof text, "Keep for %d:%02d", kKeepMinutes[i] / 60, kKeepMinutes[i] % 60);
      // The minutes travel as item data, so OK reads the number back without parsing the text; 90
      // is shown as "Keep for 1:30".
      dlg.AddItem(RO_KEEP_LIST, text, kKeepMinutes[i]);
      if (kKeepMinutes[i] == r.keepMinutes) dlg.SetSel(RO_KEEP_LIST, static_cast<int>(i));
    }
    if (dlg.Sel(RO_KEEP_LIST) < 0) dlg.SetSel(RO_KEEP_LIST, 0);
    dlg.SetCheck(RO_TIME_DEFAULT, r.defaultTimeout);
    dlg.SetRange(RO_TIME_BAR, 1, 60);
    // The bar holds units of 5 seconds: 60 seconds is position 12 of 60, shown as "1:00".
    SetTime(dlg, r.timeout / 5);
    dlg.SetCheck(RO_USE_GATEWAY, r.useGateway);
    dlg.SetText(RO_GATEWAY, r.gateway);
    if (global_)
      for (int id : {RO_DEFAULT, RO_KEEP_ASKED, RO_KEEP_TIME, RO_KEEP_LIST, RO_TIME_DEFAULT, RO_TIME_BAR,
                     RO_USE_GATEWAY, RO_GATEWAY})
        dlg.Enable(id, false);
    // Has to come after the radio buttons are set, because it reads them to decide.
    EnableFails(dlg);
  }

  void OnScroll(UiDialog& dlg, int id, int code, int pos) override {
    if (id != RO_TIME_BAR) return;
    // Line and page moves start from the present position, whereas a thumb move brings its own in
    // pos. A page is 6 steps, or 30 seconds.
    int p = dlg.Pos(id);
    switch (code) {
      case UI_SB_LINEUP: p -= 1; break;
      case UI_SB_LINEDOWN: p += 1; break;
      case UI_SB_PAGEUP: p -= 6; break;
      case UI_SB_PAGEDOWN: p += 6; break;
      case UI_SB_THUMBPOSITION:
      case UI_SB_THUMBTRACK: p = pos; break;
      case UI_SB_TOP: p = 1; break;
      case UI_SB_BOTTOM: p = 60; break;
      default: break;
    }
    SetTime(dlg, p);
  }

  bool OnCommand(UiDialog& dlg, int id, UiNote note) override {
    if (note != UiNote::Clicked) return false;
    if (id == RO_SMART || id == RO_FIRST || id == RO_ALL || id == RO_DEFAULT) {
      EnableFails(dlg);
      return true;
    }
    if (id != UI_IDOK) return false;
    std::string gateway = dlg.Text(RO_GATEWAY);
    // Checked before any field of the record is written, so a refused name leaves the record
    // untouched and the dialog open.
    if (!GatewayNameSound(gateway)) {
      UiMessageBox(dlg.handle, "A gateway name cannot hold a comma or a blank.", nullptr,
                   UI_MB_OK | UI_MB_ICONEXCLAMATION, UI_IDOK);
      return true;
    }
    Record& r = *record_;
    // Counts only with the First and All buttons: First with the box gives 2 and without it 3,
    // while SmartHost and default ignore a check left in the disabled box.
    bool fails = dlg.Checked(RO_FAILS);
    if (dlg.Checked(RO_SMART)) r.mode = 1;
    else if (dlg.Checked(RO_FIRST)) r.mode = fails ? 2 : 3;
    else if (dlg.Checked(RO_ALL)) r.mode = fails ? 4 : 5;
    else r.mode = 0;
    for (int i = -1; i <= 3; i++)
      if (dlg.Checked(RO_RETRY_0 + i)) r.retryStart = i;
    r.retryConstant = dlg.Checked(RO_CONSTANT);
    // For the global setting these controls were disabled, so their fields keep the values they
    // had.
    if (!global_) {
      r.keepAsked = dlg.Checked(RO_KEEP_ASKED);
      r.keepTime = dlg.Checked(RO_KEEP_TIME);
      int sel = dlg.Sel(RO_KEEP_LIST);
      if (sel >= 0) r.keepMinutes = static_cast<int>(dlg.ItemData(RO_KEEP_LIST, sel));
      r.defaultTimeout = dlg.Checked(RO_TIME_DEFAULT);
      r.timeout = dlg.Pos(RO_TIME_BAR) * 5;
      r.useGateway = dlg.Checked(RO_USE_GATEWAY);
      r.gateway = gateway;
    }
    dlg.End(UI_IDOK);
    return true;
  }

 private:
  static void SetTime(UiDialog& dlg, int p) {
    dlg.SetPos(RO_TIME_BAR, p);
    // The position is read back from the bar, so the text shows what the bar holds and not what
    // was asked for.
    int seconds = dlg.Pos(RO_TIME_BAR) * 5;
    char text[20];
    Format(text, sizeof text, "%d:%02d", seconds / 60, seconds % 60);
    dlg.SetText(RO_TIME_TEXT, text);
  }
  static void EnableFails(UiDialog& dlg) {
    dlg.Enable(RO_FAILS, dlg.Checked(RO_FIRST) || dlg.Checked(RO_ALL));
  }

  // Not owned: it points at global_ or at an element of records_ in the main dialog's RoutingProc,
  // and must stay valid while this dialog is open.
  Record* record_;
  bool global_;
};

const UiDialogDef kOptionsDialog = {
    700,
    "Other Options...",
    {
        {RO_SMART, UiKind::Radio, "Send To SmartHost", 0, 0, "&Routing", 1},
        {RO_FIRST, UiKind::Radio, "Check First Record", 0, 0, "&Routing", 1},
        {RO_ALL, UiKind::Radio, "Check All Records", 0, 0, "&Routing", 1},
        {RO_DEFAULT, UiKind::Radio, "Use Default", 0, 0, "&Routing", 1},
        {RO_FAILS, UiKind::Check, "&Send To SmartHost If Fails", 0, 0, "&Routing"},
        {RO_RETRY_DEFAULT, UiKind::Radio, "Use Default", 0, 0, "R&etry Timeouts", 2},
        {RO_RETRY_0, UiKind::Radio, "Every 3 minutes", 0, 0, "R&etry Timeouts", 2},
        {RO_RETRY_1, UiKind::Radio, "Every 15 minutes", 0, 0, "R&etry Timeouts", 2},
        {RO_RETRY_2, UiKind::Radio, "Every hour", 0, 0, "R&etry Timeouts", 2},
        {RO_RETRY_3, UiKind::Radio, "Every two hours", 0, 0, "R&etry Timeouts", 2},
        {RO_CONSTANT, UiKind::Check, "Retry Constant", 0, 0, "R&etry Timeouts"},
        {RO_KEEP_ASKED, UiKind::Check, "Keep Messages Until Asked", 0, 0, "Queuing Options"},
        {RO_KEEP_TIME, UiKind::Check, "Keep Until Specified Time", 0, 0, "Queuing Options"},
        {RO_KEEP_LIST, UiKind::Combo, "", 0, 0, "Queuing Options"},
        {RO_TIME_DEFAULT, UiKind::Check, "Use Default", 0, 0, "Timeouts"},
        {RO_TIME_BAR, UiKind::Scroll, "", 0, 0, "Timeouts"},
        {RO_TIME_TEXT, UiKind::Static, "", 0, 0, "Timeouts"},
        {RO_USE_GATEWAY, UiKind::Check, "Use Gateway", 0, 0, "Gateways"},
        {RO_GATEWAY, UiKind::Edit, "Gateway Name:", 200, 0, "Gateways"},
        {UI_IDOK, UiKind::Button, "OK", 0, UI_DEFAULT},
        {UI_IDCANCEL, UiKind::Button, "Cancel"},
    },
};

// ---- Connection Modes ----------------------------------------------------------------------

class RoutingProc : public UiDialogProc {
 public:
  void OnInit(UiDialog& dlg) override {
    const OutSettings& cfg = OutCfg();
    // Edits go to this copy of the settings in force; Save hands it back on OK.
    global_.mode = cfg.routingMode;
    global_.retryStart = cfg.retryLevelStart;
    global_.retryConstant = cfg.retryConstant;
    ShowSetting(dlg);
    for (const std::string& key : ExceptionKeys()) {
      Record r;
      // Keys that differ only in case are listed once, with the first usable one kept. An entry
      // that does not parse is not listed, so Save leaves it alone.
      if (Find(key) < 0 && ParseRecord(key, CfgText(key.c_str(), "", 600, "Exceptions"), &r)) records_.push_back(r);
    }
    // The list is sorted, so a row number says nothing about the place in records_. The item data
    // carries that index, and every lookup from a row goes through it.
    for (size_t i = 0; i < records_.size(); i++) dlg.AddItem(RM_LIST, records_[i].name, static_cast<intptr_t>(i));
    std::string limit = CfgText("LimitMxRecords", "", 20);
    int sel = 0;
    if (!limit.empty()) {
      long v = strtol(limit.c_str(), nullptr, 10);
      // Values other than -1 are pulled into 50..400 before the table is searched: 20 selects 50
      // records and 1000 selects 400.
      if (v != -1) v = v < 50 ? 50 : v > 400 ? 400 : v;
      for (size_t i = 0; i < 5; i++)
        if (kLimits[i] == v) sel = static_cast<int>(i);
    }
    for (size_t i = 0; i < 5; i++) dlg.AddItem(RM_LIMIT, kLimitNames[i], kLimits[i]);
    dlg.SetSel(RM_LIMIT, sel);
    Enable(dlg);
  }

  bool OnCommand(UiDialog& dlg, int id, UiNote note) override {
    if (id == RM_NAME) {
      Enable(dlg);
      return true;
    }
    if (id == RM_LIST) {
      int sel = dlg.Sel(RM_LIST);
      // Takes the name from the record and not from the row, so a "(d)" mark never gets into the
      // edit field.
      if (sel >= 0) dlg.SetText(RM_NAME, records_[static_cast<size_t>(dlg.ItemData(RM_LIST, sel))].name);
      Enable(dlg);
      if (note == UiNote::DblClk) Options(dlg, false);
      return true;
    }
    if (note != UiNote::Clicked) return false;
    switch (id) {
      case RM_ADD: Add(dlg); return true;
      case RM_DELETE: Delete(dlg); return true;
      case RM_OPTIONS: Options(dlg, false); return true;
      case RM_GLOBAL: Options(dlg, true); return true;
      case RM_HELP: UiHelp(dlg.handle, "600"); return true;
      case UI_IDOK:
        // Save reads the record limit from the dialog's controls, so it runs before the dialog
        // ends.
        Save(dlg);
        dlg.End(UI_IDOK);
        return true;
      default: return false;
    }
  }

 private:
  // Ignores case, and also finds records marked as deleted, since those stay in records_.
  int Find(const std::string& name) const {
    for (size_t i = 0; i < records_.size(); i++)
      if (strcasecmp(records_[i].name.c_str(), name.c_str()) == 0) return static_cast<int>(i);
    return -1;
  }

  void ShowSetting(UiDialog& dlg) const {
    char text[200];
    // Protects the two name tables: a mode or level outside its table is shown as entry 0.
    int level = global_.retryStart < 0 || global_.retryStart > 3 ? 0 : global_.retryStart;
    int mode = global_.mode < 0 || global_.mode > 5 ? 0 : global_.mode;
    FormatText(text, sizeof text, 5187u, kModeNames[mode], kRetryNames[level]);
    dlg.SetText(RM_SETTING, text);
  }

  void Enable(UiDialog& dlg) const {
    std::string name = dlg.Text(RM_NAME);
    dlg.Enable(RM_ADD, !name.empty());
    // Delete works from a typed name or from a selected row, while Options needs a row.
    dlg.Enable(RM_DELETE, !name.empty() || dlg.Sel(RM_LIST) >= 0);
    dlg.Enable(RM_OPTIONS, dlg.Sel(RM_LIST) >= 0);
  }

  void Add(UiDialog& dlg) {
    std::string name = dlg.Text(RM_NAME);
    if (name.empty()) return;
    char text[300];
    if (Find(name) >= 0) {
      ResolveText(5184u, text, sizeof text);
      UiMessageBox(dlg.handle, text, nullptr, UI_MB_OK | UI_MB_ICONEXCLAMATION, UI_IDOK);
      return;
    }
    Record r;
    r.name = name;
    records_.push_back(r);
    // The record is appended first, so its index is size - 1. AddItem returns the row where the
    // sorted list placed it, and that row is selected.
    int at = dlg.AddItem(RM_LIST, name, static_cast<intptr_t>(records_.size() - 1));
    dlg.SetSel(RM_LIST, at);
    Enable(dlg);
  }

  void Delete(UiDialog& dlg) {
    std::string name = dlg.Text(RM_NAME);
    int i = name.empty() ? -1 : Find(name);
    // A typed name takes precedence; the selected row counts only when the edit field is empty.
    if (name.empty() && dlg.Sel(RM_LIST) >= 0) i = static_cast<int>(dlg.ItemData(RM_LIST, dlg.Sel(RM_LIST)));
    if (i < 0) {
      char text[300];
      ResolveText(5186u, text, sizeof text);
      UiMessageBox(dlg.handle, text, nullptr, UI_MB_OK | UI_MB_ICONEXCLAMATION, UI_IDOK);
      return;
    }
    Record& r = records_[static_cast<size_t>(i)];
    // A second Delete does nothing, which keeps the row from gaining another "(d)".
    if (r.deleted) return;
    // The record is marked and not erased: erasing would shift the indexes held by the other rows,
    // and Save still needs the name to clear the key.
    r.deleted = true;
    int at = dlg.FindData(RM_LIST, i);
    if (at >= 0) {
      dlg.DeleteItem(RM_LIST, at);
      // The row is added anew under its marked text with the same index i, and the sorted list may
      // place it elsewhere.
      dlg.SetSel(RM_LIST, dlg.AddItem(RM_LIST, "(d)" + r.name, i));
    }
    Enable(dlg);
  }

  void Options(UiDialog& dlg, bool global) {
    Record* r = &global_;
    if (!global) {
      int sel = dlg.Sel(RM_LIST);
      if (sel < 0) return;
      r = &records_[static_cast<size_t>(dlg.ItemData(RM_LIST, sel))];
    }
    uint32_t h = dlg.handle;
    // The callback runs when the sub-dialog closes, so it looks the main dialog up by handle
    // instead of keeping a reference to it, and does nothing if that dialog is gone.
    UiOpenDialog(kOptionsDialog, std::make_unique<OptionsProc>(r, global), h, [this, h](int) {
      if (UiDialog* d = UiFindDialog(h)) ShowSetting(*d);
    });
  }

  void Save(UiDialog& dlg) {
    // Puts the global mode and retry values in force; the writes that follow store the same three
    // values.
    OutSetRouting(global_.mode, global_.retryStart, global_.retryConstant);
    CfgWriteText("RoutingMode", std::to_string(global_.mode).c_str());
    CfgWriteText("RetryLevelStart", std::to_string(global_.retryStart).c_str());
    CfgWriteText("RetryConstant", global_.retryConstant ? "True" : "False");
    int sel = dlg.Sel(RM_LIMIT);
    CfgWriteText("LimitMxRecords", std::to_string(sel >= 0 ? dlg.ItemData(RM_LIMIT, sel) : -1).c_str());
    // Every record that is not deleted is rewritten, edited or not, so values adjusted by
    // ParseRecord replace the stored ones: a time-out of 62 is saved as 60.
    for (const Record& r : records_) {
      if (r.deleted) {
        CfgWriteText(r.name.c_str(), nullptr, "Exceptions");
      } else if (!CfgWriteText(r.name.c_str(), RecordText(r).c_str(), "Exceptions")) {
        // A failed write is logged and the loop goes on with the remaining records.
        LogWrite(LOG_ALWAYS, "Unable to write the exception for '%s'.", r.name.c_str());
      }
    }
  }

  Record global_;
  // Grows but never shrinks while the dialog is open, which keeps the indexes in the list rows
  // valid.
  std::vector<Record> records_;
};

}  // namespace

const UiDialogDef kRoutingDialog = {
    600,
    "Connection Modes",
    {
        {RM_SETTING, UiKind::Static, "Setting:"},
        {RM_GLOBAL, UiKind::Button, "Options...", 0, UI_BESIDE},
        {RM_LIST, UiKind::List, "&Exceptions", 0, UI_SORTED},
        {RM_NAME, UiKind::Edit, "&Node Name:", 100},
        {RM_ADD, UiKind::Button, "&Add"},
        {RM_DELETE, UiKind::Button, "&Delete"},
        {RM_OPTIONS, UiKind::Button, "Options..."},
        {RM_LIMIT, UiKind::Combo, "Keep Number Of Address Records:"},
        {UI_IDOK, UiKind::Button, "OK", 0, UI_DEFAULT},
        {UI_IDCANCEL, UiKind::Button, "Cancel"},
        {RM_HELP, UiKind::Button, "Help"},
    },
    600,
};

// Gives other files access to the sub-dialog's template, which has no name outside this file.
const UiDialogDef& RoutingOptionsDialog() { return kOptionsDialog; }

// Each call creates a new RoutingProc and passes its ownership on, so nothing edited in an
// earlier, cancelled dialog carries over.
uint32_t OpenConnectionModes(uint32_t owner) {
  return UiOpenDialog(kRoutingDialog, std::make_unique<RoutingProc>(), owner);
}

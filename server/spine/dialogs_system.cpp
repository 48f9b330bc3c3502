// The System Options dialog (200) and the System Timings dialog (800). System Options shows the
// central settings, keeps OK disabled until the required fields are filled and the size is a
// number from 1000 to 100000000, asks before the router is switched off and before a missing
// directory is created, writes every key and says that the changes wait for a restart. System
// Timings edits the three queue periods with scroll bars of 5-second steps and applies the
// incoming and outgoing periods at once.
#include <cctype>
#include <memory>
#include <string>

#include "platform/files.h"
#include "platform/format.h"
#include "server/core/config.h"
#include "server/core/defaults.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/spine/spine.h"
#include "server/spine/system_dialogs.h"

namespace {

// Two dialog handlers driven by tables that tie control ids to configuration keys, so loading and
// saving walk the same lists. In System Options, OK passes through a chain of questions before
// anything is written: the router first, then each missing directory, then the save. Each question
// is answered in a callback, which looks the dialog up again by its handle and goes no further if
// it is gone. In System Timings, every change of a bar goes through one setter that also rewrites
// the time shown beside it, and nothing is stored until OK.
struct BoolKey {
  int id;
  const char* key;
  bool def;
};

// The default counts only while loading. Save writes every box, so after the first completed OK
// each of these keys has an explicit value.
const BoolKey kBoolKeys[] = {
    {SO_VERIFY_INCOMING, "VerifyIncoming", true}, {SO_EXPN_VRFY, "DoExpnAndVrfy", true},
    {SO_FORWARD_REPLY, "ReplyWithForward", false}, {SO_SUBNETS, "EvaluateSubnets", true},
    {SO_SHOW_ACTIVITY, "ShowActivity", true},      {SO_USE_ESMTP, "UseEsmtpProtocol", true},
    {SO_VERIFY_NODE, "VerifyNode", true},          {SO_ESMTP_SIZE, "DoEsmtpSize", true},
    {SO_BROADCAST_SIZE, "BroadcastSize", true},    {SO_FORCE_ESMTP, "ForceEsmtpProtocol", true},
    {SO_UNKNOWN, "AllowUnknown", false},           {SO_FROM_FIELD, "UseFromField", true},
    {SO_FORWARD_LOCAL, "ForwardToSmarthost", false}, {SO_FOUR_DIGIT, "UseFourDigitYear", true},
    {SO_ROUTER, "UseTorvaneRouter", true},         {SO_DISABLE_SMARTHOST, "DisableSmarthost", false},
    {SO_NOTIFY_PARTIAL, "NotifyPartialRcv", false}, {SO_3D, "Use3dControls", true},
    {SO_BAD_ARS, "DontSendPosArs", false},
};

// The maximum is the limit handed to CfgText when the dialog is filled; saving does not use it.
struct TextKey {
  int id;
  const char* key;
  size_t max;
};

const TextKey kTextKeys[] = {
    {SO_LOCAL_NODE, "LocalNode", 200},   {SO_LOCAL_IP, "LocalIP", 30},
    {SO_SMART_HOST, "SmartHost", 200},   {SO_NAME_SERVER, "DomainServer", 200},
    {SO_OUT_ALIAS, "OutgoingAlias", 200}, {SO_IN_ALIAS, "IncomingAlias", 500},
};

// These two arrays run in parallel: the same index names the field and its key. The loops over
// them count to 3, so a further directory needs both arrays and those loops changed.
const int kDirIds[] = {SO_SYSTEM_DIR, SO_INCOMING_DIR, SO_OUTGOING_DIR};
const char* const kDirKeys[] = {"UserDirectory", "SystemIncoming", "SystemOutgoing"};
// The smart host is not required: its built-in default is "none" (an empty field), so a fresh
// configuration must still be able to press OK.
const int kRequired[] = {SO_LOCAL_NODE, SO_LOCAL_IP, SO_NAME_SERVER,
                         SO_SYSTEM_DIR, SO_INCOMING_DIR, SO_OUTGOING_DIR};

std::string Message(unsigned id) {
  char text[400];
  ResolveText(id, text, sizeof text);
  return text;
}

// Stops at one character, so "/" remains the root instead of becoming empty, while "/mail//"
// becomes "/mail".
std::string WithoutSlash(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// The size field holds a whole decimal number from 1000 to 100000000 (blanks around allowed).
bool SizeValid(const std::string& text, long* value) {
  size_t i = 0, end = text.size();
  while (i < end && text[i] == ' ') i++;
  while (end > i && text[end - 1] == ' ') end--;
  // Nine digits are enough for the upper limit of 100000000, and the largest nine-digit number,
  // 999999999, still fits a 32-bit long, so the sum below cannot overflow. Leading zeros count
  // too: "0000001000" has ten characters and is refused.
  if (i == end || end - i > 9) return false;
  long v = 0;
  for (size_t k = i; k < end; k++) {
    // Signs, decimal points and blanks between digits all end here. The cast is needed because
    // isdigit is undefined for negative char values.
    if (!isdigit(static_cast<unsigned char>(text[k]))) return false;
    v = v * 10 + (text[k] - '0');
  }
  if (v < 1000 || v > 100000000) return false;
  // The caller's variable is touched only on success, and callers that want just the verdict pass
  // null.
  if (value) *value = v;
  return true;
}

class SystemOptionsProc : public UiDialogProc {
 public:
  void OnInit(UiDialog& dlg) override {
    for (const TextKey& k : kTextKeys) dlg.SetText(k.id, CfgText(k.key, "", k.max));
    // An empty setting is shown as its built-in value, and that value is then written on OK like
    // typed text.
    if (dlg.Text(SO_SMART_HOST).empty()) dlg.SetText(SO_SMART_HOST, BuiltInSmartHost());
    if (dlg.Text(SO_NAME_SERVER).empty()) dlg.SetText(SO_NAME_SERVER, BuiltInNameServer());
    for (int i = 0; i < 3; i++) {
      std::string dir = CfgText(kDirKeys[i], "", 200);
      // A directory that is not configured is shown as the program directory, which also keeps the
      // required field from starting out empty.
      dlg.SetText(kDirIds[i], dir.empty() ? Srv().programDir : dir);
    }
    for (const BoolKey& b : kBoolKeys) dlg.SetCheck(b.id, CfgBool(b.key, b.def));
    char size[32];
    Format(size, sizeof size, "%ld", CfgLongRange("MaxEsmtpSize", 100000000, 1000, 100000000));
    dlg.SetText(SO_SIZE, size);
    // The box is disabled but still belongs to kBoolKeys, so it is loaded above and OK writes its
    // state back with the others.
    dlg.Enable(SO_FORWARD_LOCAL, false);
    // Must follow the filling of the fields, since the state of the OK button is worked out from
    // their present text.
    UpdateOk(dlg);
    dlg.SetFocus(SO_LOCAL_NODE);
  }

  bool OnCommand(UiDialog& dlg, int id, UiNote note) override {
    if (note == UiNote::Changed) {
      UpdateOk(dlg);
      return true;
    }
    if (note != UiNote::Clicked) return false;
    if (id == SO_HELP) {
      UiHelp(dlg.handle, "700");
      return true;
    }
    if (id == UI_IDOK) {
      // The same test that enables the button is made again, so an OK command that arrives with
      // unfinished fields is swallowed without effect.
      if (!OkAllowed(dlg)) return true;
      if (!dlg.Checked(SO_ROUTER)) {
        uint32_t h = dlg.handle;
        UiMessageBox(h,
                     "Router is turned off. This means that all routing operations must be performed by an "
                     "outside router.  Is this okay?",
                     nullptr, MB_YESNO | MB_ICONQUESTION, IDNO, [this, h](int answer) {
                       // Any answer but Yes leaves the dialog open with nothing written. The
                       // handle is checked before the member call because the dialog may have
                       // closed while the question was up.
                       if (answer == IDYES && UiFindDialog(h)) CheckDirectory(h, 0);
                     });
        return true;
      }
      CheckDirectory(dlg.handle, 0);
      return true;
    }
    return false;
  }

 private:
  static bool OkAllowed(const UiDialog& dlg) {
    for (int id : kRequired)
      if (dlg.Text(id).empty()) return false;
    return SizeValid(dlg.Text(SO_SIZE), nullptr);
  }

  static void UpdateOk(UiDialog& dlg) { dlg.Enable(UI_IDOK, OkAllowed(dlg)); }

  // Step 2 of OK, one directory at a time: a missing one is created on Yes.
  void CheckDirectory(uint32_t h, int index) {
    UiDialog* dlg = UiFindDialog(h);
    if (dlg == nullptr) return;
    // The loop is spread over several questions. It leaves at the first missing directory, and the
    // answer's callback enters again one index further. If only the second directory is missing,
    // index 0 passes, index 1 asks with next = 2, and after a Yes the third is checked and the
    // save follows.
    for (; index < 3; index++) {
      std::string dir = WithoutSlash(dlg->Text(kDirIds[index]));
      if (DirExists(dir.c_str())) continue;
      char question[600];
      FormatText(question, sizeof question, 5176u, dir.c_str());
      int next = index + 1;
      // The directory is captured by value, so the one created is the one the question named.
      UiMessageBox(h, question, nullptr, MB_YESNO | MB_ICONQUESTION, IDNO, [this, h, dir, next](int answer) {
        if (UiFindDialog(h) == nullptr) return;
        char err[300] = "";
        // No and a failed creation end alike: message 5177 appears, the chain stops and no key is
        // written. Directories created for earlier questions remain.
        if (answer == IDYES && MakeDirTree(WithSlash(dir), err, sizeof err)) {
          CheckDirectory(h, next);
          return;
        }
        UiMessageBox(h, Message(5177u), nullptr, MB_OK | MB_ICONSTOP, IDOK);
      });
      return;
    }
    Save(*dlg);
  }

  // Steps 3 and 4 of OK.
  static void Save(UiDialog& dlg) {
    for (const TextKey& k : kTextKeys) CfgWriteText(k.key, dlg.Text(k.id).c_str());
    // Trailing slashes are stripped and one is put back, so "/mail/in" and "/mail/in//" are both
    // stored as "/mail/in/", and "/" stays "/".
    for (int i = 0; i < 3; i++) CfgWriteText(kDirKeys[i], WithSlash(WithoutSlash(dlg.Text(kDirIds[i]))).c_str());
    for (const BoolKey& b : kBoolKeys) CfgWriteBool(b.key, dlg.Checked(b.id));
    long size = 0;
    // Parsed again because OkAllowed asks only whether the text is valid and drops the number.
    SizeValid(dlg.Text(SO_SIZE), &size);
    CfgWriteLong("MaxEsmtpSize", size);
    // The keys are already written at this point; the flag only decides whether the notice is
    // shown before the dialog closes.
    if (!dlg.changed) {
      dlg.End(IDOK);
      return;
    }
    uint32_t h = dlg.handle;
    UiMessageBox(h, Message(5178u), nullptr, MB_OK | MB_ICONINFORMATION, IDOK, [h](int) {
      if (UiDialog* d = UiFindDialog(h)) d->End(IDOK);
    });
  }
};

// ---- System Timings -------------------------------------------------------------------------
struct Bar {
  int bar;
  int text;
  const char* key;
};
// The order matters: OK passes the first two periods by index to SetQueuePeriods as incoming and
// outgoing.
const Bar kBars[] = {{ST_IN_BAR, ST_IN_TEXT, "InQueueTime"},
                     {ST_OUT_BAR, ST_OUT_TEXT, "OutQueueTime"},
                     {ST_CONN_BAR, ST_CONN_TEXT, "ConnectionTime"}};

class TimingsProc : public UiDialogProc {
 public:
  void OnInit(UiDialog& dlg) override {
    for (const Bar& b : kBars) {
      dlg.SetRange(b.bar, 1, 60);
      // One position stands for 5 seconds, so 5..300 seconds map onto 1..60. The division drops a
      // remainder: a stored 62 gives position 12, is shown as 1:00, and becomes 60 on OK.
      Set(dlg, b, CfgIntRange(b.key, 60, 5, 300) / 5);
    }
  }

  void OnScroll(UiDialog& dlg, int id, int code, int pos) override {
    for (const Bar& b : kBars) {
      if (b.bar != id) continue;
      int p = dlg.Pos(id);
      switch (code) {
        case UI_SB_LINEUP: p -= 1; break;
        case UI_SB_LINEDOWN: p += 1; break;
        // A page is 4 positions, or 20 seconds.
        case UI_SB_PAGEUP: p -= 4; break;
        case UI_SB_PAGEDOWN: p += 4; break;
        case UI_SB_THUMBPOSITION:
        // Only the two thumb codes use the position that came with the event; the line and page
        // codes move relative to where the bar stands.
        case UI_SB_THUMBTRACK: p = pos; break;
        case UI_SB_TOP: p = 1; break;
        case UI_SB_BOTTOM: p = 60; break;
        default: break;
      }
      Set(dlg, b, p);
    }
  }

  bool OnCommand(UiDialog& dlg, int id, UiNote note) override {
    if (note != UiNote::Clicked) return false;
    if (id == ST_DEFAULTS) {
      // Position 12 is 60 seconds, the same value OnInit falls back on. Only the bars and their
      // texts change until OK is pressed.
      for (const Bar& b : kBars) Set(dlg, b, 12);
      return true;
    }
    if (id == ST_HELP) {
      UiHelp(dlg.handle, "1000");
      return true;
    }
    if (id == UI_IDOK) {
      int seconds[3];
      for (int i = 0; i < 3; i++) {
        seconds[i] = dlg.Pos(kBars[i].bar) * 5;
        CfgWriteLong(kBars[i].key, seconds[i]);
      }
      // The connection period is only written to the configuration; -1 is passed in its place.
      SetQueuePeriods(seconds[0], seconds[1], -1);
      dlg.End(IDOK);
      return true;
    }
    return false;
  }

 private:
  static void Set(UiDialog& dlg, const Bar& b, int pos) {
    dlg.SetPos(b.bar, pos);
    // The position is read back from the bar instead of taken from the argument, because a step
    // from either end can ask for 0 or 61. The text thus shows what the bar really holds, which is
    // also what OK will save.
    int seconds = dlg.Pos(b.bar) * 5;
    char text[16];
    // Position 13 is 65 seconds and reads "1:05"; the padding keeps it from reading "1:5".
    Format(text, sizeof text, "%01d:%02d", seconds / 60, seconds % 60);
    dlg.SetText(b.text, text);
  }
};

}  // namespace

// The ids link each control to the tables above. A new check box or text setting needs an entry
// here and one in kBoolKeys or kTextKeys, through which it is loaded and saved.
const UiDialogDef kSystemOptionsDialog = {
    200,
    "System Options",
    {
        {SO_LOCAL_NODE, UiKind::Edit, "Local &Node:", 200},
        {SO_LOCAL_IP, UiKind::Edit, "Local &IP:", 200},
        {SO_SMART_HOST, UiKind::Edit, "&Smart Host:", 200},
        {SO_NAME_SERVER, UiKind::Edit, "N&ame Server:", 200},
        {SO_SYSTEM_DIR, UiKind::Edit, "S&ystem:", 200, 0, "Directories"},
        {SO_INCOMING_DIR, UiKind::Edit, "&Incoming:", 200, 0, "Directories"},
        {SO_OUTGOING_DIR, UiKind::Edit, "&Outgoing:", 200, 0, "Directories"},
        {SO_VERIFY_INCOMING, UiKind::Check, "&Verify Incoming Hosts"},
        {SO_EXPN_VRFY, UiKind::Check, "Do E&XPND and VRFY"},
        {SO_FORWARD_REPLY, UiKind::Check, "Use Proper &Forward Reply"},
        {SO_SUBNETS, UiKind::Check, "Check For Mail S&ubnets"},
        {SO_SHOW_ACTIVITY, UiKind::Check, "Show A&ctivity"},
        {SO_USE_ESMTP, UiKind::Check, "Use &ESMTP protocol"},
        {SO_VERIFY_NODE, UiKind::Check, "Ve&rify Node At Startup"},
        {SO_ESMTP_SIZE, UiKind::Check, "Use ESMTP SI&ZE option"},
        {SO_SIZE, UiKind::Edit, "Size:", 299},
        {SO_BROADCAST_SIZE, UiKind::Check, "Broadcast ESMTP Size"},
        {SO_FORCE_ESMTP, UiKind::Check, "Force ESMTP Connect"},
        {SO_UNKNOWN, UiKind::Check, "Reroute Unknown Users"},
        {SO_FROM_FIELD, UiKind::Check, "Use Message From Field"},
        {SO_FORWARD_LOCAL, UiKind::Check, "Forward Local Users", 0, UI_DISABLED},
        {SO_FOUR_DIGIT, UiKind::Check, "Use 4 Digit Year"},
        {SO_ROUTER, UiKind::Check, "Use Torvane Router"},
        {SO_DISABLE_SMARTHOST, UiKind::Check, "Disable Smarthost"},
        {SO_NOTIFY_PARTIAL, UiKind::Check, "Notify Incomplete Sender"},
        {SO_3D, UiKind::Check, "Use 3D Controls"},
        {SO_BAD_ARS, UiKind::Check, "Only Send Bad Auto-Responder Replies"},
        {SO_OUT_ALIAS, UiKind::Edit, "Outgoing:", 200, 0, "Aliases"},
        {SO_IN_ALIAS, UiKind::Edit, "Incoming:", 400, 0, "Aliases"},
        {UI_IDOK, UiKind::Button, "OK", 0, UI_DEFAULT},
        {UI_IDCANCEL, UiKind::Button, "Cancel"},
        {SO_HELP, UiKind::Button, "Help"},
    },
    700,
};

// The static texts start empty because OnInit fills them through Set, right after giving each bar
// its range.
const UiDialogDef kSystemTimingsDialog = {
    800,
    "System Timings...",
    {
        {ST_IN_BAR, UiKind::Scroll, "&Incoming Queue:"},
        {ST_IN_TEXT, UiKind::Static, ""},
        {ST_OUT_BAR, UiKind::Scroll, "&Outgoing Queue:"},
        {ST_OUT_TEXT, UiKind::Static, ""},
        {ST_CONN_BAR, UiKind::Scroll, "&Connections:"},
        {ST_CONN_TEXT, UiKind::Static, ""},
        {UI_IDOK, UiKind::Button, "OK", 0, UI_DEFAULT},
        {UI_IDCANCEL, UiKind::Button, "Cancel"},
        {ST_DEFAULTS, UiKind::Button, "&Defaults"},
        {ST_HELP, UiKind::Button, "Help"},
    },
    1000,
};

// Each opening gets a handler of its own, handed over with the dialog. The question callbacks hold
// a plain pointer to that handler, which is why they look for the dialog first.
uint32_t OpenSystemOptions(uint32_t owner) {
  return UiOpenDialog(kSystemOptionsDialog, std::make_unique<SystemOptionsProc>(), owner);
}

uint32_t OpenSystemTimings(uint32_t owner) {
  return UiOpenDialog(kSystemTimingsDialog, std::make_unique<TimingsProc>(), owner);
}

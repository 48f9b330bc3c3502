// The log dialogs: Logging Options (130: the option sets of the log file and the viewer, applied
// at once), Setup Automatic Logfile Changing (2400), the manual switch of the main log file
// through the file-choice dialog, Switch Other Log File ("Select User Id...", 2500) for lists and
// responders that keep a log, and Edit Log / Print Log, which hand a chosen file to the page to
// show or print. Every file choice is limited to the log files (LogChoiceAllowed). Messages of
// the switches appear in message boxes.
#include <cctype>
#include <map>
#include <memory>
#include <string>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/profile.h"
#include "server/core/config.h"
#include "server/core/log.h"
#include "server/core/log_dialogs.h"
#include "tallow/tallow.h"

// Passed as the last argument of the three UiChooseFile calls below, beside a validator that asks
// LogChoiceAllowed.
const char* const kLogChoiceRefused =
    "Only the log file, its backups and the account logs in the log's directory can be chosen.";

namespace {

const char* const kNewFileTitle = "Enter name of new file...";

// A path without a slash comes back whole; one that ends in a slash gives "", which
// LogChoiceAllowed refuses.
std::string NamePart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RealDir(const std::string& path) { return RealDirOf(path); }

// A path that names no symbolic link and no special file (or nothing yet, when `mayBeMissing`).
bool PlainFile(const std::string& path, bool mayBeMissing) {
  if (FileIsPlain(path.c_str())) return true;
  return mayBeMissing && PathIsFree(path.c_str());
}

// ---- Logging Options ----------------------------------------------------------------------
class LoggingOptionsProc : public UiDialogProc {
 public:
  void OnInit(UiDialog& dlg) override {
    // LogGetOptions fills the window's options first, so the viewer set, index 1, is passed before
    // the log file set, index 0.
    LogGetOptions(&sets_[1], &sets_[0]);
    dlg.AddItem(LO_SCOPE, "LogFile", 0);
    dlg.AddItem(LO_SCOPE, "Viewer", 1);
    dlg.SetSel(LO_SCOPE, 0);
    // The item data holds the index into sets_. The combo is sorted, so the position of an entry
    // must not be used as that index.
    shown_ = static_cast<int>(dlg.ItemData(LO_SCOPE, 0));
    ShowBits(dlg);
  }

  bool OnCommand(UiDialog& dlg, int id, UiNote note) override {
    if (id == LO_SCOPE && note == UiNote::SelChange) {
      // The boxes still show the old scope here, so they are stored before shown_ moves on; in the
      // other order the old ticks would land in the newly chosen set.
      StoreBits(dlg);
      int sel = dlg.Sel(LO_SCOPE);
      if (sel >= 0) shown_ = static_cast<int>(dlg.ItemData(LO_SCOPE, sel));
      ShowBits(dlg);
      return true;
    }
    if (note != UiNote::Clicked) return false;
    if (id == LO_HELP) {
      UiHelp(dlg.handle, "2000");
      return true;
    }
    if (id == UI_IDOK) {
      // Takes in the scope on screen; the other one was stored when the scope changed. Until this
      // point the edits live in sets_ alone, so leaving without OK changes neither the
      // configuration nor the running log.
      StoreBits(dlg);
      CfgWriteLong("LogWindowOptions", static_cast<long>(sets_[1]));
      CfgWriteLong("LogFileOptions", static_cast<long>(sets_[0]));
      // Applies the sets to the running log, which otherwise reads its options from the
      // configuration in LogOpen.
      LogSetOptions(sets_[1], sets_[0]);
      dlg.End(IDOK);
      return true;
    }
    return false;
  }

 private:
  // Bit n belongs to control LO_FIRST_BIT + n, so bit 3 is box 3004, "SMTP General".
  void ShowBits(UiDialog& dlg) {
    for (int bit = 0; bit < 9; bit++) dlg.SetCheck(LO_FIRST_BIT + bit, (sets_[shown_] >> bit) & 1);
  }
  void StoreBits(UiDialog& dlg) {
    // Clears the nine bits that have a box and keeps the higher ones. A set of 0x205 with just box
    // 3002 ticked becomes 0x202.
    uint32_t v = sets_[shown_] & ~0x1FFu;
    for (int bit = 0; bit < 9; bit++)
      if (dlg.Checked(LO_FIRST_BIT + bit)) v |= 1u << bit;
    sets_[shown_] = v;
  }

  // The initial values are overwritten by OnInit before the boxes are filled.
  uint32_t sets_[2] = {LOG_ALL, LOG_ALL};  // 0: log file, 1: viewer
  // Index in sets_ of the scope whose bits the boxes show.
  int shown_ = 0;
};

// ---- Automatic log switching --------------------------------------------------------------
class AutoLogProc : public UiDialogProc {
 public:
  void OnInit(UiDialog& dlg) override {
    // The stored number is the offset from the first radio of its group, so an AutoLogDuration of
    // 2 checks 2405, "Every Week". The control ids in a group must therefore stay consecutive.
    dlg.SetCheck(AL_ALL + CfgIntRange("AutoLogWhich", 0, 0, 1), true);
    dlg.SetCheck(AL_MAIN_NEVER + CfgIntRange("AutoLogDuration", 0, 0, 3), true);
    dlg.SetCheck(AL_OTHER_NEVER + CfgIntRange("AutoLogOtherDur", 0, 0, 3), true);
  }

  bool OnCommand(UiDialog& dlg, int id, UiNote note) override {
    if (note != UiNote::Clicked) return false;
    if (id == AL_HELP) {
      UiHelp(dlg.handle, "1700");
      return true;
    }
    if (id == UI_IDOK) {
      // LogMaintenance reads these keys afresh on each run, so the new choice needs no further
      // call to take effect.
      CfgWriteLong("AutoLogWhich", Chosen(dlg, AL_ALL, 2));
      CfgWriteLong("AutoLogDuration", Chosen(dlg, AL_MAIN_NEVER, 4));
      CfgWriteLong("AutoLogOtherDur", Chosen(dlg, AL_OTHER_NEVER, 4));
      dlg.End(IDOK);
      return true;
    }
    return false;
  }

 private:
  // Returns the offset of the first checked radio, the form OnInit reads back. With none checked
  // it gives 0, which means all files or never, depending on the group.
  static long Chosen(const UiDialog& dlg, int first, int count) {
    for (int i = 0; i < count; i++)
      if (dlg.Checked(first + i)) return i;
    return 0;
  }
};

// ---- Switch Other Log File ----------------------------------------------------------------
struct Account {
  std::string id;
  // 3 for a mailing list, 4 for an auto-responder.
  int kind;
  std::string config;
};

// The log file an account keeps ("" when it keeps none).
std::string AccountLogFile(const Account& a) {
  // Kinds other than 3 fall through to the responder keys, so callers filter the kind first.
  // BackupAccountLog reads the same keys and the two must stay in step.
  const char* flag = a.kind == 3 ? "ListStats" : "DoAutoResponseLog";
  const char* key = a.kind == 3 ? "ListStatsFile" : "AutoResponseLog";
  if (!GETPRIVATEPROFILEBOOLEAN("Configuration", flag, 0, a.config.c_str())) return std::string();
  // Room for 200 characters and the NUL, the same limit BackupAccountLog uses for this path.
  char file[201] = "";
  GetPrivateProfileString("Configuration", key, "", file, sizeof file, a.config.c_str());
  return file;
}

// Callback for LogForEachAccount; ctx must point to a vector of Account. Null texts become "", and
// accounts that keep no log are left out of the list the user sees.
void Collect(const char* account, int kind, const char* configFile, void* ctx) {
  auto* out = static_cast<std::vector<Account>*>(ctx);
  if (kind != 3 && kind != 4) return;
  Account a{account ? account : "", kind, configFile ? configFile : ""};
  if (!AccountLogFile(a).empty()) out->push_back(a);
}

// Like Collect, but ctx is a vector of strings that receives the log paths for LogChoiceAllowed.
void CollectLogFile(const char* account, int kind, const char* configFile, void* ctx) {
  auto* out = static_cast<std::vector<std::string>*>(ctx);
  if (kind != 3 && kind != 4) return;
  std::string file = AccountLogFile(Account{account ? account : "", kind, configFile ? configFile : ""});
  if (!file.empty()) out->push_back(file);
}

class SelectAccountProc : public UiDialogProc {
 public:
  explicit SelectAccountProc(std::vector<Account> accounts) : accounts_(std::move(accounts)) {}

  void OnInit(UiDialog& dlg) override {
    // The index into accounts_ travels as item data, so OnCommand can find the account from the
    // selected row; accounts_ must keep its order while the dialog is open.
    for (size_t i = 0; i < accounts_.size(); i++)
      dlg.AddItem(SU_LIST, accounts_[i].id, static_cast<intptr_t>(i));
    if (!accounts_.empty()) dlg.SetSel(SU_LIST, 0);
  }

  bool OnCommand(UiDialog& dlg, int id, UiNote note) override {
    if ((id == SU_LIST && note == UiNote::DblClk) || (id == UI_IDOK && note == UiNote::Clicked)) {
      int sel = dlg.Sel(SU_LIST);
      // With no row selected the command counts as handled and the dialog stays open.
      if (sel < 0) return true;
      // A copy, so that Backup does not depend on this object after End.
      Account a = accounts_[static_cast<size_t>(dlg.ItemData(SU_LIST, sel))];
      dlg.End(IDOK);
      Backup(a);
      return true;
    }
    return false;
  }

 private:
  static void Backup(const Account& a) {
    std::string file = AccountLogFile(a);
    char proposed[512] = "";
    // For "news.log" the proposal is "news.000", or "news.001" when that name is taken.
    if (!file.empty()) LogBackupName(file.c_str(), proposed, sizeof proposed);
    UiChooseFile(
        0, kNewFileTitle, proposed, true,
        [a, file](bool ok, const std::string& path) {
          // The answer is tested again, as the disk may have changed since the validator ran. An
          // existing plain file with a backup name passes, and the rename then replaces it.
          if (!ok || !LogChoiceAllowed(path, LOG_CHOICE_ACCOUNT_BACKUP, file)) return;
          char msg[400] = "";
          BackupAccountLog(a.id.c_str(), a.kind, a.config.c_str(), path.c_str(), msg, sizeof msg);
          // The message stays empty when the account no longer keeps a log or its file does not
          // exist; no box appears then.
          if (msg[0]) UiMessageBox(0, msg, nullptr, MB_OK | MB_ICONINFORMATION, IDOK);
        },
        [file](const std::string& path) { return LogChoiceAllowed(path, LOG_CHOICE_ACCOUNT_BACKUP, file); },
        kLogChoiceRefused);
  }

  std::vector<Account> accounts_;
};

// ---- Edit Log and Print Log -----------------------------------------------------------------
std::map<uint32_t, std::string>& Views() {
  static std::map<uint32_t, std::string> views;
  return views;
}

}  // namespace

// The check boxes must follow the order of the option bits, because ShowBits and StoreBits derive
// the control id from the bit number.
const UiDialogDef kLoggingOptionsDialog = {
    130,
    "Logging Options...",
    {
        {LO_SCOPE, UiKind::Combo, "Logging Scope:", 0, UI_SORTED},
        {LO_FIRST_BIT + 0, UiKind::Check, "All Options Enabled"},
        {LO_FIRST_BIT + 1, UiKind::Check, "Routing Information"},
        {LO_FIRST_BIT + 2, UiKind::Check, "POP3 Sessions"},
        {LO_FIRST_BIT + 3, UiKind::Check, "SMTP General"},
        {LO_FIRST_BIT + 4, UiKind::Check, "SMTP Session Progress"},
        {LO_FIRST_BIT + 5, UiKind::Check, "SMTP Extended Progress"},
        {LO_FIRST_BIT + 6, UiKind::Check, "General Debug"},
        {LO_FIRST_BIT + 7, UiKind::Check, "MX Debug"},
        {LO_FIRST_BIT + 8, UiKind::Check, "POP3 Debug"},
        {UI_IDOK, UiKind::Button, "OK", 0, UI_DEFAULT},
        {UI_IDCANCEL, UiKind::Button, "Cancel"},
        {LO_HELP, UiKind::Button, "Help"},
    },
    2000,
};

// The position of a period radio in its group is the value stored, and LogMaintenance uses it as
// index into its stamp patterns: 1 compares the day of the year, 2 the week, 3 the month, and 0
// skips the switch.
const UiDialogDef kAutoLogDialog = {
    2400,
    "Setup Automatic Logfile Changing",
    {
        {AL_ALL, UiKind::Radio, "Change All Log Files", 0, 0, "Files", 1},
        {AL_MAIN_ONLY, UiKind::Radio, "Change Main Log File Only", 0, 0, "Files", 1},
        {AL_MAIN_NEVER + 0, UiKind::Radio, "Never", 0, 0, "Main Log File", 2},
        {AL_MAIN_NEVER + 1, UiKind::Radio, "Every Day", 0, 0, "Main Log File", 2},
        {AL_MAIN_NEVER + 2, UiKind::Radio, "Every Week", 0, 0, "Main Log File", 2},
        {AL_MAIN_NEVER + 3, UiKind::Radio, "Every Month", 0, 0, "Main Log File", 2},
        {AL_OTHER_NEVER + 0, UiKind::Radio, "Never", 0, 0, "Other Log Files", 3},
        {AL_OTHER_NEVER + 1, UiKind::Radio, "Every Day", 0, 0, "Other Log Files", 3},
        {AL_OTHER_NEVER + 2, UiKind::Radio, "Every Week", 0, 0, "Other Log Files", 3},
        {AL_OTHER_NEVER + 3, UiKind::Radio, "Every Month", 0, 0, "Other Log Files", 3},
        {UI_IDOK, UiKind::Button, "OK", 0, UI_DEFAULT},
        {UI_IDCANCEL, UiKind::Button, "Cancel"},
        {AL_HELP, UiKind::Button, "Help"},
    },
    1700,
};

const UiDialogDef kSelectUserIdDialog = {
    2500,
    "Select User Id...",
    {
        {SU_LIST, UiKind::List, "User Id:"},
        {UI_IDOK, UiKind::Button, "OK", 0, UI_DEFAULT},
        {UI_IDCANCEL, UiKind::Button, "Cancel"},
    },
};

uint32_t OpenLoggingOptions(uint32_t owner) {
  return UiOpenDialog(kLoggingOptionsDialog, std::make_unique<LoggingOptionsProc>(), owner);
}

uint32_t OpenAutoLogSwitching(uint32_t owner) {
  return UiOpenDialog(kAutoLogDialog, std::make_unique<AutoLogProc>(), owner);
}

void StartSwitchMainLog() {
  char proposed[512] = "";
  // With a log named "maillog.txt" this proposes "maillog.000" or the next free number.
  LogBackupName(LogFileName(), proposed, sizeof proposed);
  UiChooseFile(
      0, kNewFileTitle, proposed, true,
      [](bool ok, const std::string& path) {
        if (!ok || !LogChoiceAllowed(path, LOG_CHOICE_MAIN_BACKUP)) return;
        char msg[400] = "";
        // Removes a file that already has the chosen name, renames the log to it and opens a new
        // log under the old name. Success and failure both leave a text in msg.
        SwitchMainLogTo(path.c_str(), msg, sizeof msg);
        if (msg[0]) UiMessageBox(0, msg, nullptr, MB_OK | MB_ICONINFORMATION, IDOK);
      },
      [](const std::string& path) { return LogChoiceAllowed(path, LOG_CHOICE_MAIN_BACKUP); }, kLogChoiceRefused);
}

void StartSwitchOtherLog() {
  std::vector<Account> accounts;
  // The accounts are gathered before the dialog opens, so an empty result leads to a message
  // instead of an empty list.
  LogForEachAccount(Collect, &accounts);
  if (accounts.empty()) {
    UiMessageBox(0, "No logs for accounts to back up.", nullptr, MB_OK | MB_ICONINFORMATION, IDOK);
    return;
  }
  UiOpenDialog(kSelectUserIdDialog, std::make_unique<SelectAccountProc>(std::move(accounts)), 0);
}

void StartOpenLog(bool print) {
  UiChooseFile(
      0, kNewFileTitle, LogFileName(), false,
      [print](bool ok, const std::string& path) {
    if (!ok) return;
    // A refused path and a missing file get the same error text.
    if (!LogChoiceAllowed(path, LOG_CHOICE_VIEW) || !FileExists(path.c_str())) {
      char msg[100];
      FormatText(msg, sizeof msg, "Error %d while loading file", 2);
      UiMessageBox(0, msg, nullptr, MB_OK | MB_ICONSTOP, IDOK);
      return;
    }
    static uint32_t next = 0;
    uint32_t number = ++next;
    Views()[number] = path;
    // Keeps the latest 64 views. The map is ordered by number, so begin() is the oldest: adding
    // number 65 drops number 1.
    if (Views().size() > 64) Views().erase(Views().begin());
    char where[64];
    Format(where, sizeof where, "/view/%u", number);
    UiPushAction(print ? "print" : "open", where);
      },
      [](const std::string& path) { return LogChoiceAllowed(path, LOG_CHOICE_VIEW); }, kLogChoiceRefused);
}

// Accepts the names LogBackupName can form: the log's name up to its last dot, then at least three
// hex digits. For "maillog.txt", "maillog.00a" and "maillog.1000" pass, while "maillog.0a" is too
// short and "maillog.txt" has letters that are not hex digits.
bool LogIsBackupName(const std::string& name, const std::string& logName) {
  size_t dot = logName.rfind('.');
  std::string stem = dot == std::string::npos ? logName + "." : logName.substr(0, dot + 1);
  if (name.size() < stem.size() + 3 || name.compare(0, stem.size(), stem) != 0) return false;
  // The cast is needed because isxdigit is undefined for negative char values.
  for (size_t i = stem.size(); i < name.size(); i++)
    if (!isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// Decides by directory first, then by name and file type. It refuses everything while the main log
// has no name, and a path without a slash.
bool LogChoiceAllowed(const std::string& path, int choice, const std::string& accountLog) {
  std::string log = LogFileName();
  if (path.empty() || log.empty() || path.find('/') == std::string::npos) return false;
  std::string name = NamePart(path);
  std::string dir = RealDir(path);
  if (name.empty() || name == "." || name == ".." || dir.empty()) return false;
  // An account's backup must lie beside that account's own log, which may be outside the main
  // log's directory; hence this case comes before the directory test below.
  if (choice == LOG_CHOICE_ACCOUNT_BACKUP) {
    return !accountLog.empty() && dir == RealDir(accountLog) && LogIsBackupName(name, NamePart(accountLog)) &&
           PlainFile(path, true);
  }
  if (dir != RealDir(log)) return false;
  std::string logName = NamePart(log);
  if (choice == LOG_CHOICE_MAIN_BACKUP) return LogIsBackupName(name, logName) && PlainFile(path, true);
  // A missing log name is allowed here: opening it then fails with the old platform's error 2.
  if (!PlainFile(path, true)) return false;
  // The main log and its backups are settled here, which spares reading the account
  // configurations.
  if (name == logName || LogIsBackupName(name, logName)) return true;
  std::vector<std::string> accounts;
  LogForEachAccount(CollectLogFile, &accounts);
  for (const std::string& a : accounts) {
    // An account log kept in another directory gives no permission here, even if the names match.
    if (RealDir(a) != dir) continue;
    if (name == NamePart(a) || LogIsBackupName(name, NamePart(a))) return true;
  }
  return false;
}

// Also returns "" for a number whose entry StartOpenLog has since dropped.
std::string LogViewPath(uint32_t number) {
  auto it = Views().find(number);
  return it == Views().end() ? std::string() : it->second;
}

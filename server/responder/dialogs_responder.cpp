// The responder's dialogs. 1900 "Configure Autoresponder..." shows the switches of a ".cfr"
// file's [Configuration] with the copied user and the response log; OK (enabled only while a
// copied user, when copying is on, names a user, alias or forward, and a log path is given when
// logging is on) writes every key, after asking about a missing log file while the program-wide
// verify switch is on. "Copy From Existing Responder..." takes the switches and fields of another
// ".cfr" file; "Edit Responder Items..." opens 1200 "Configure Auto Responder...", where file
// identifiers of [Files] are added, modified (written at once, the identifier in lower case) and
// deleted.
#include <memory>
#include <string>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/profile.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/responder/responder.h"
#include "server/users/users.h"
#include "tallow/tallow.h"

namespace {

// Edits a responder's ".cfr" file through two dialogs that store their changes at different times.
// ResponderProc keeps its changes in the controls until OK, which goes through Ok, perhaps a
// question, and then Save; ResponderFilesProc writes each added, changed or deleted identifier at
// once and reloads its list from the file. In both, Refresh derives the enabled buttons from the
// current contents, and the handlers test those buttons before acting. File choosers and questions
// answer through callbacks, which look the dialog up again by its handle. The verify switch is
// shared by all responders and lives only in memory.
bool g_verify = true;  // "Verify Existance Of Response File": program-wide, on at start

// The length test comes first, so the subtraction cannot wrap. The path must be longer than the
// extension: "a.CFR" passes, ".cfr" alone does not.
bool IsCfr(const std::string& path) {
  return path.size() > 4 && TextEqualsNoCase(std::string_view(path).substr(path.size() - 4), ".cfr");
}

// Handles the main dialog. It is handed over together with the dialog, so callbacks must find the
// dialog by handle before they touch a member.
class ResponderProc : public UiDialogProc {
 public:
  ResponderProc(std::string responder, std::string cfr, std::string cfg)
      : responder_(std::move(responder)), cfr_(std::move(cfr)), cfg_(std::move(cfg)) {}

  void OnInit(UiDialog& dlg) override {
    ResponderConfig c = ReadResponderConfig(cfr_.c_str());
    dlg.SetCheck(AR_ONREQUEST, c.sendOnRequest);
    dlg.SetCheck(AR_ATTACH, c.sendAsAttachment);
    dlg.SetCheck(AR_COPY, c.copyToUser);
    dlg.SetText(AR_COPIED, c.copiedUser);
    dlg.SetCheck(AR_LOG, c.doAutoResponseLog);
    dlg.SetText(AR_LOGFILE, c.autoResponseLog);
    // This dialog shows a missing listing key as off.
    dlg.SetCheck(AR_LISTING, GETPRIVATEPROFILEBOOLEAN("Configuration", "AllowArListing", 0, cfr_.c_str()) != 0);
    dlg.SetCheck(AR_VERIFY, g_verify);
    Refresh(dlg);
  }

  bool OnCommand(UiDialog& dlg, int id, UiNote note) override {
    (void)note;
    switch (id) {
      // Takes effect at once for every responder, and Cancel does not bring the old value back.
      case AR_VERIFY: g_verify = dlg.Checked(AR_VERIFY); break;
      case AR_BROWSE: Browse(dlg); return true;
      case AR_COPYFROM: CopyFrom(dlg); return true;
      // Opens the identifier dialog on the same ".cfr" file. What is changed there is stored
      // independently of OK or Cancel here.
      case AR_ITEMS: OpenResponderFilesDialog(dlg.handle, responder_.c_str(), cfr_.c_str()); return true;
      // Returns without closing, because Save ends the dialog, possibly after a question has been
      // answered.
      case UI_IDOK: Ok(dlg); return true;
      default: break;
    }
    Refresh(dlg);
    return id != UI_IDOK && id != UI_IDCANCEL;
  }

 private:
  // Turns the empty string back into the null pointer that OpenResponderDialog may have been given
  // for the user configuration.
  const char* Cfg() const { return cfg_.empty() ? nullptr : cfg_.c_str(); }

  // Sets which controls are usable and whether OK is. Both conditions must hold: with copying on
  // and an unknown user, OK stays off even if the log path is filled in. A condition whose switch
  // is off is not checked.
  void Refresh(UiDialog& dlg) {
    dlg.Enable(AR_ATTACH, dlg.Checked(AR_ONREQUEST));
    dlg.Enable(AR_COPIED, dlg.Checked(AR_COPY));
    dlg.Enable(AR_LOGFILE, dlg.Checked(AR_LOG));
    dlg.Enable(AR_BROWSE, dlg.Checked(AR_LOG));
    bool ok = true;
    if (dlg.Checked(AR_COPY)) {
      // The name is folded to lower case for the lookup only; the field keeps what was typed, and
      // Save stores that.
      int kind = GetUserKind(TextLower(dlg.Text(AR_COPIED)).c_str(), Cfg());
      ok = kind == USER_KIND_USER || kind == USER_KIND_ALIAS || kind == USER_KIND_FORWARD;
    }
    if (dlg.Checked(AR_LOG) && dlg.Text(AR_LOGFILE).empty()) ok = false;
    dlg.Enable(UI_IDOK, ok);
  }

  void Browse(UiDialog& dlg) {
    uint32_t h = dlg.handle;
    UiChooseFile(h, "Select name of response file...", dlg.Text(AR_LOGFILE), false,
                 [this, h](bool ok, const std::string& path) {
                   UiDialog* d = UiFindDialog(h);
                   if (!ok || !d) return;
                   // Cut to the limit of the edit field, since text set from code does not come
                   // from typing. The Refresh that follows may enable OK, now that a path is
                   // present.
                   d->SetText(AR_LOGFILE, path.substr(0, RESPONDER_PATH_MAX));
                   Refresh(*d);
                 });
  }

  // Fills the controls from another responder's file. Nothing is stored until OK, so Cancel still
  // discards the copied values.
  void CopyFrom(UiDialog& dlg) {
    uint32_t h = dlg.handle;
    UiChooseFile(
        h, "Select file to copy from...", DirOf(cfr_), false,
        [this, h](bool ok, const std::string& path) {
          UiDialog* d = UiFindDialog(h);
          // A cancelled choice, a closed dialog or a file that does not exist ends this without a
          // message; only an existing file of the wrong type gets one.
          if (!ok || !d || !FileExists(path.c_str())) return;
          if (!IsCfr(path)) {
            UiMessageBox(h, "Please choose an Auto Responder Configuration(*.cfr) file.", nullptr,
                         MB_OK | MB_ICONEXCLAMATION, IDOK);
            return;
          }
          const char* p = path.c_str();
          // The switches are read directly with a default of 0, so a key missing in the chosen
          // file clears its box.
          auto flag = [p](const char* key) { return GETPRIVATEPROFILEBOOLEAN("Configuration", key, 0, p) != 0; };
          d->SetCheck(AR_ONREQUEST, flag("SendOnRequest"));
          d->SetCheck(AR_ATTACH, flag("SendAsAttachment"));
          d->SetCheck(AR_COPY, flag("CopyToUser"));
          d->SetCheck(AR_LOG, flag("DoAutoResponseLog"));
          ResponderConfig other = ReadResponderConfig(p);
          d->SetText(AR_COPIED, other.copiedUser);
          d->SetText(AR_LOGFILE, other.autoResponseLog);
          Refresh(*d);
        });
  }

  // Checks the log file before saving. Save runs at once, or from the callback of the question if
  // the file is missing and the user agrees.
  void Ok(UiDialog& dlg) {
    if (!dlg.Enabled(UI_IDOK)) return;
    uint32_t h = dlg.handle;
    std::string log = dlg.Text(AR_LOGFILE);
    // Uses the rule of LogResponse, that a bare name lies in the user directory, so the check
    // looks at the file that will be written. This full path serves only the check; Save stores
    // the field as typed.
    if (!log.empty() && log.find('/') == std::string::npos) log = Srv().userDir + log;
    // The question comes up only with verification on, logging on and no such file; in all other
    // cases the save goes ahead directly.
    if (!(g_verify && dlg.Checked(AR_LOG) && !FileExists(log.c_str()))) return Save(h);
    char text[200];
    ResolveText(5281u, text, sizeof text);
    // IDNO is the preset answer, and anything other than IDYES leaves the dialog open with nothing
    // written.
    UiMessageBox(h, text, nullptr, MB_YESNO | MB_ICONQUESTION, IDNO, [this, h](int answer) {
      if (answer == IDYES) Save(h);
    });
  }

  // Takes the handle instead of a reference because it may run from a callback after the dialog
  // has closed; it then does nothing.
  void Save(uint32_t h) {
    UiDialog* d = UiFindDialog(h);
    if (!d) return;
    ResponderConfig c;
    c.sendOnRequest = d->Checked(AR_ONREQUEST);
    c.sendAsAttachment = d->Checked(AR_ATTACH);
    c.copyToUser = d->Checked(AR_COPY);
    c.copiedUser = d->Text(AR_COPIED);
    c.doAutoResponseLog = d->Checked(AR_LOG);
    c.autoResponseLog = d->Text(AR_LOGFILE);
    c.allowArListing = d->Checked(AR_LISTING);
    // On failure the dialog stays open with its contents, so the user can try again or cancel.
    if (!WriteResponderConfig(cfr_.c_str(), c)) {
      UiMessageBox(h, "Unable to write the responder's configuration file.", nullptr, MB_OK | MB_ICONSTOP, IDOK);
      return;
    }
    d->End(UI_IDOK);
  }

  std::string responder_, cfr_, cfg_;
};

// Handles the identifier dialog. The file is the working copy: values and known identifiers are
// read from it whenever they are needed, and no list of changes is kept.
class ResponderFilesProc : public UiDialogProc {
 public:
  ResponderFilesProc(std::string responder, std::string cfr)
      : responder_(std::move(responder)), cfr_(std::move(cfr)) {}

  void OnInit(UiDialog& dlg) override {
    dlg.SetText(AS_NAME, responder_);
    Fill(dlg, "");
  }

  bool OnCommand(UiDialog& dlg, int id, UiNote note) override {
    switch (id) {
      case AS_FILES:
        // A click counts as well as a change of selection, so clicking the entry already selected
        // brings its stored values back over edited fields.
        if ((note == UiNote::SelChange || note == UiNote::Clicked) && dlg.Sel(AS_FILES) >= 0) {
          std::string key = dlg.ItemText(AS_FILES, dlg.Sel(AS_FILES));
          dlg.SetText(AS_ID, key);
          dlg.SetText(AS_PATH, Value(key));
        }
        break;
      case AS_BROWSE: Browse(dlg); return true;
      // Add and Modify are the same write of a key. They differ only in when Refresh enables them,
      // and the test of the pressed button's state keeps Add from overwriting an existing
      // identifier.
      case AS_ADD:
      case AS_MODIFY:
        if (dlg.Enabled(id)) Write(dlg);
        return true;
      case AS_DELETE:
        if (dlg.Enabled(id)) Delete(dlg);
        return true;
      default: break;
    }
    Refresh(dlg);
    return id != UI_IDOK && id != UI_IDCANCEL;
  }

 private:
  // The stored path of an identifier, or "" when the key is missing.
  std::string Value(const std::string& key) {
    char buf[RESPONDER_PATH_MAX + 1] = "";
    GetPrivateProfileString("Files", key.c_str(), "", buf, sizeof buf, cfr_.c_str());
    return buf;
  }

  // Compares without regard to case, because Write stores identifiers in lower case: "Prices"
  // typed in the field counts as the stored "prices".
  bool IsKey(const std::string& id) {
    for (const auto& k : ResponderFileIds(cfr_.c_str()))
      if (TextEqualsNoCase(k, id)) return true;
    return false;
  }

  // Reloads the list from the file and selects `select`; an empty text means no selection. It ends
  // with Refresh, so Write and Delete need no call of their own.
  void Fill(UiDialog& dlg, const std::string& select) {
    dlg.ClearItems(AS_FILES);
    for (const auto& k : ResponderFileIds(cfr_.c_str())) dlg.AddItem(AS_FILES, k);
    dlg.SetSel(AS_FILES, select.empty() ? -1 : dlg.FindText(AS_FILES, select));
    Refresh(dlg);
  }

  void Refresh(UiDialog& dlg) {
    std::string id = dlg.Text(AS_ID);
    bool filled = !id.empty() && !dlg.Text(AS_PATH).empty();
    bool known = !id.empty() && IsKey(id);
    // At most one of the two is enabled: with both fields filled, a new identifier allows Add and
    // a stored one allows Modify. With either field empty, neither is.
    dlg.Enable(AS_ADD, filled && !known);
    dlg.Enable(AS_MODIFY, filled && known);
    int sel = dlg.Sel(AS_FILES);
    // The selection is tested first, because -1 is no valid index for ItemText.
    dlg.Enable(AS_DELETE, sel >= 0 && IsKey(dlg.ItemText(AS_FILES, sel)));
  }

  void Browse(UiDialog& dlg) {
    uint32_t h = dlg.handle;
    UiChooseFile(h, "Select filename of identifier...", dlg.Text(AS_PATH), false,
                 [this, h](bool ok, const std::string& path) {
                   UiDialog* d = UiFindDialog(h);
                   if (!ok || !d) return;
                   if (!FileExists(path.c_str())) {
                     UiMessageBox(h, "The file does not exist.", nullptr, MB_OK | MB_ICONEXCLAMATION, IDOK);
                     return;
                   }
                   d->SetText(AS_PATH, path.substr(0, RESPONDER_PATH_MAX));
                   Refresh(*d);
                 });
  }

  // The identifier is written in lower case; the path as given (file names keep their case).
  void Write(UiDialog& dlg) {
    std::string id = TextLower(dlg.Text(AS_ID));
    std::string path = dlg.Text(AS_PATH);
    // The identifier becomes a key in an ini file, where "=" ends the key and brackets mark a
    // section, so these characters would change how the line is read back. The path is a value and
    // may hold them.
    if (!UserFieldIsSafe(id.c_str(), true) || id.find_first_of("=[]") != std::string::npos ||
        !UserFieldIsSafe(path.c_str(), true)) {
      UiMessageBox(dlg.handle, "The identifier or the file name holds characters that cannot be stored.", nullptr,
                   MB_OK | MB_ICONEXCLAMATION, IDOK);
      return;
    }
    if (!WritePrivateProfileString("Files", id.c_str(), path.c_str(), cfr_.c_str())) {
      UiMessageBox(dlg.handle, "Unable to write the responder's configuration file.", nullptr, MB_OK | MB_ICONSTOP,
                   IDOK);
      return;
    }
    // Selects the identifier in the form it was stored, in lower case.
    Fill(dlg, id);
  }

  void Delete(UiDialog& dlg) {
    std::string key = dlg.ItemText(AS_FILES, dlg.Sel(AS_FILES));
    // A null value removes the key itself; an empty string would leave the identifier in place
    // with no path.
    WritePrivateProfileString("Files", key.c_str(), nullptr, cfr_.c_str());
    dlg.SetText(AS_ID, "");
    dlg.SetText(AS_PATH, "");
    Fill(dlg, "");
  }

  std::string responder_, cfr_;
};

}  // namespace

// The limits of the two edit fields are the constants for stored identifiers and paths; Browse
// cuts a chosen path to the same length.
const UiDialogDef kResponderDialog = {
    1900,
    "Configure Autoresponder...",
    {
        {AR_ONREQUEST, UiKind::Check, "Send Files Only On User's Request"},
        {AR_ATTACH, UiKind::Check, "Send Files As Attatchments"},
        {AR_COPY, UiKind::Check, "Copy User With Messages"},
        {AR_COPIED, UiKind::Edit, "", RESPONDER_ID_MAX},
        {AR_LOG, UiKind::Check, "Log Responses To File"},
        {AR_LOGFILE, UiKind::Edit, "", RESPONDER_PATH_MAX},
        {AR_BROWSE, UiKind::Button, "Browse Response File...", 0, UI_BESIDE},
        {AR_LISTING, UiKind::Check, "Allow External Listing of Files"},
        {AR_VERIFY, UiKind::Check, "Verify Existance Of Response File"},
        {AR_COPYFROM, UiKind::Button, "Copy From Existing Responder..."},
        {AR_ITEMS, UiKind::Button, "Edit Responder Items..."},
        {UI_IDOK, UiKind::Button, "OK", 0, UI_DEFAULT},
        {UI_IDCANCEL, UiKind::Button, "Cancel"},
    },
};

// There is no Cancel button, since each change is already in the file when the dialog closes.
const UiDialogDef kResponderFilesDialog = {
    1200,
    "Configure Auto Responder...",
    {
        {AS_NAME, UiKind::Edit, "Responder:", 0, UI_READONLY},
        {AS_FILES, UiKind::List, "Files:"},
        {AS_ID, UiKind::Edit, "File &Identifier:", RESPONDER_ID_MAX},
        {AS_PATH, UiKind::Edit, "File &Name:", RESPONDER_PATH_MAX},
        {AS_BROWSE, UiKind::Button, "&Browse", 0, UI_BESIDE},
        {AS_ADD, UiKind::Button, "&Add"},
        {AS_MODIFY, UiKind::Button, "&Modify"},
        {AS_DELETE, UiKind::Button, "&Delete"},
        {UI_IDOK, UiKind::Button, "OK", 0, UI_DEFAULT},
    },
};

// Null arguments become empty strings, because a std::string must not be built from a null
// pointer. The proc keeps copies, so the caller's buffers need not outlive the call.
uint32_t OpenResponderDialog(uint32_t owner, const char* responder, const char* cfr, const char* userConfig) {
  return UiOpenDialog(kResponderDialog,
                      std::make_unique<ResponderProc>(responder ? responder : "", cfr ? cfr : "",
                                                      userConfig ? userConfig : ""),
                      owner);
}

uint32_t OpenResponderFilesDialog(uint32_t owner, const char* responder, const char* cfr) {
  return UiOpenDialog(kResponderFilesDialog,
                      std::make_unique<ResponderFilesProc>(responder ? responder : "", cfr ? cfr : ""), owner);
}

// Dialog 1300 "Configure Mailing List...": one check box or field per key of the list's
// [Configuration], filled from the ".cfl" file on opening and written back, every key, on OK.
// A file field and its Browse button are enabled only while their box is checked; OK only while
// every checked box with a file field has a name and, with digests allowed, the volume holds
// only digits; the volume field, "Increase Volume" and the new members' digest option follow the
// digest box. Before writing, a missing footer or welcome file is asked about (when the verify
// switch is on); "No" keeps the dialog open. A list without its number receives one on opening.
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/profile.h"
#include "server/core/config.h"
#include "server/core/log.h"
#include "server/lists/lists.h"
#include "server/lists/lists_dialogs.h"
#include "server/users/users_dialogs.h"
#include "tallow/tallow.h"

namespace {

// One switch for the whole process rather than a setting of the list: it keeps its value between
// openings, is not saved by this dialog, and changes as soon as the box is clicked, even if the
// dialog is then cancelled.
bool g_verify = true;

// Ties a check box to the file field and Browse button that depend on it. OnCommand and Refresh
// walk the table, while title and mustExist serve Browse.
struct FileBox {
  int box, field, browse;
  const char* title;
  bool mustExist;
};
// A new row gets its enabling and its Browse button from the loops, but OnInit and Save still need
// their own lines to load and store it. Only the log file may be chosen before it exists.
const FileBox kFiles[] = {
    {ML_REJECT, ML_REJECT_FILE, ML_REJECT_BROWSE, "Select name of rejection file...", true},
    {ML_STATS, ML_STATS_FILE, ML_STATS_BROWSE, "Select name of log file...", false},
    {ML_WELCOME, ML_WELCOME_FILE, ML_WELCOME_BROWSE, "Select name of welcome file...", true},
    {ML_FOOTER, ML_FOOTER_FILE, ML_FOOTER_BROWSE, "Select name of footer file...", true},
};

// An empty text counts as no number. "0007" passes; "-1" and "12a" fail.
bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The controls are the working copy: OnInit fills them from the file, CopyFrom may overwrite some,
// Refresh derives what is enabled, and Ok leads through its questions to Save, the one place that
// writes the configuration. Prompts answer through callbacks that find the dialog again by handle,
// since it may be gone by then.
class ListConfigProc : public UiDialogProc {
 public:
  explicit ListConfigProc(std::string cfl) : cfl_(std::move(cfl)) {}

  void OnInit(UiDialog& dlg) override {
    ListConfig c = ReadListConfig(cfl_.c_str());
    dlg.SetCheck(ML_CLOSED, c.closedList);
    dlg.SetCheck(ML_MODERATED, c.moderated);
    dlg.SetCheck(ML_MODADD, c.moderatedAdd);
    dlg.SetCheck(ML_BULK, c.listBulked);
    dlg.SetCheck(ML_COPYOWNER, c.sendCopyToOwner);
    dlg.SetCheck(ML_ONLYOWNER, c.listOnlyOwner);
    dlg.SetCheck(ML_SENDMODS, c.listSendMods);
    dlg.SetCheck(ML_REJECT, c.listAutoReject);
    dlg.SetText(ML_REJECT_FILE, c.listAutoRejectFile);
    dlg.SetCheck(ML_STATS, c.listStats);
    dlg.SetText(ML_STATS_FILE, c.listStatsFile);
    dlg.SetCheck(ML_DIGEST, c.listDigested);
    // The range 1 to 9999 always fits the four-character field: 0 shows as "0001", 7 as "0007" and
    // 12000 as "9999".
    int volume = c.listDigestVolume < 1 ? 1 : c.listDigestVolume > 9999 ? 9999 : c.listDigestVolume;
    char text[16];
    Format(text, sizeof text, "%04d", volume);
    dlg.SetText(ML_VOLUME, text);
    dlg.SetCheck(ML_WELCOME, c.sendWelcome);
    dlg.SetText(ML_WELCOME_FILE, c.welcomeFile);
    dlg.SetCheck(ML_FOOTER, c.sendFooter);
    dlg.SetText(ML_FOOTER_FILE, c.footerFile);
    dlg.SetCheck(ML_REPRO, c.listRepro);
    dlg.SetCheck(ML_ACK, c.listAck);
    dlg.SetCheck(ML_CONCEAL, c.listConceal);
    dlg.SetCheck(ML_DEFDIGEST, c.listDefDigest);
    dlg.SetCheck(ML_VERIFY, g_verify);
    // Comes last because it works from the boxes and texts set above.
    Refresh(dlg);
  }

  bool OnCommand(UiDialog& dlg, int id, UiNote note) override {
    (void)note;
    // Browse buttons are matched through the table first, so they need no cases in the switch.
    for (const auto& f : kFiles)
      if (id == f.browse) {
        Browse(dlg, f);
        return true;
      }
    switch (id) {
      case ML_INCVOL: {
        // atoi reads decimal in spite of leading zeros, so "0041" becomes "0042". "9999" stays as
        // it is instead of growing to five digits.
        int v = std::atoi(dlg.Text(ML_VOLUME).c_str());
        if (v < 9999) v++;
        char text[16];
        Format(text, sizeof text, "%04d", v < 1 ? 1 : v);
        dlg.SetText(ML_VOLUME, text);
        break;
      }
      case ML_VERIFY: g_verify = dlg.Checked(ML_VERIFY); break;
      case ML_COPYFROM: CopyFrom(dlg); return true;
      case UI_IDOK: Ok(dlg); return true;
      default: break;
    }
    // Clicks on boxes and edits of fields arrive here as well, which keeps the OK button in step
    // with every change.
    Refresh(dlg);
    return false;
  }

 private:
  // Looks at the form only: "0000" is valid here and is raised to 1 by Save.
  bool VolumeValid(const UiDialog& dlg) const { return AllDigits(dlg.Text(ML_VOLUME)); }

  // Recomputes every dependent control from the current boxes and texts, so it can be called after
  // any change and in any order.
  void Refresh(UiDialog& dlg) {
    bool ok = true;
    for (const auto& f : kFiles) {
      bool on = dlg.Checked(f.box);
      dlg.Enable(f.field, on);
      dlg.Enable(f.browse, on);
      // A checked box needs a name, not an existing file; existence is Ok's question. The name
      // behind a cleared box is ignored.
      if (on && dlg.Text(f.field).empty()) ok = false;
    }
    bool digests = dlg.Checked(ML_DIGEST);
    bool volume = VolumeValid(dlg);
    // With digests off, a bad volume doesn't hold up OK; Save then turns a text such as "x" into
    // 1.
    if (digests && !volume) ok = false;
    dlg.Enable(ML_VOLUME, digests);
    dlg.Enable(ML_INCVOL, digests && volume);
    dlg.Enable(ML_DEFDIGEST, digests && volume);
    dlg.Enable(UI_IDOK, ok);
  }

  // The file chosen goes into the field; the welcome, footer and rejection files must exist.
  void Browse(UiDialog& dlg, const FileBox& f) {
    // The callback gets plain copies and the handle, because it may run after this method has
    // returned.
    uint32_t h = dlg.handle;
    int field = f.field;
    bool mustExist = f.mustExist;
    UiChooseFile(h, f.title, dlg.Text(field), false, [this, h, field, mustExist](bool ok, const std::string& path) {
      UiDialog* d = UiFindDialog(h);
      if (!ok || !d) return;
      if (mustExist && !FileExists(path.c_str())) {
        UiMessageBox(h, "The file does not exist.", nullptr, MB_OK | MB_ICONEXCLAMATION, IDOK);
        return;
      }
      // The cut matches the length limit of the edit fields, which a path set from code might
      // otherwise exceed.
      d->SetText(field, path.substr(0, LIST_PATH_MAX));
      Refresh(*d);
    });
  }

  // Only the controls change; nothing reaches this list's file until OK. Nine boxes and the
  // welcome and footer names are taken over, while the rejection, log, digest and bulk settings
  // keep what the dialog shows.
  void CopyFrom(UiDialog& dlg) {
    uint32_t h = dlg.handle;
    UiChooseFile(h, "Select name of file to copy from...", "", false, [this, h](bool ok, const std::string& path) {
      UiDialog* d = UiFindDialog(h);
      // Cancelling, a closed dialog or a missing file all leave the controls untouched.
      if (!ok || !d || !FileExists(path.c_str())) return;
      const char* p = path.c_str();
      // A key missing from the other file gives the default passed here: a closed list, and every
      // other flag off.
      auto flag = [p](const char* key, bool def) {
        return GETPRIVATEPROFILEBOOLEAN("Configuration", key, def ? 1 : 0, p) != 0;
      };
      d->SetCheck(ML_CLOSED, flag("ClosedList", true));
      d->SetCheck(ML_MODERATED, flag("Moderated", false));
      d->SetCheck(ML_MODADD, flag("ModeratedAdd", false));
      d->SetCheck(ML_COPYOWNER, flag("SendCopyToOwner", false));
      d->SetCheck(ML_WELCOME, flag("SendWelcome", false));
      d->SetCheck(ML_FOOTER, flag("SendFooter", false));
      d->SetCheck(ML_REPRO, flag("ListRepro", false));
      d->SetCheck(ML_ACK, flag("ListAck", false));
      d->SetCheck(ML_CONCEAL, flag("ListConceal", false));
      ListConfig other = ReadListConfig(p);
      d->SetText(ML_WELCOME_FILE, other.welcomeFile);
      d->SetText(ML_FOOTER_FILE, other.footerFile);
      Refresh(*d);
    });
  }

  // Runs up to two questions in sequence, footer then welcome, and reaches Save only if each one
  // asked was answered with Yes. If just the footer file is missing, one Yes saves.
  void Ok(UiDialog& dlg) {
    // Dropping a command that comes while OK is disabled keeps Refresh's conditions binding for
    // Save.
    if (!dlg.Enabled(UI_IDOK)) return;
    uint32_t h = dlg.handle;
    // Both checks are made before the first question; a file created while a question is open is
    // still asked about.
    bool askFooter = g_verify && dlg.Checked(ML_FOOTER) && !FileExists(dlg.Text(ML_FOOTER_FILE).c_str());
    bool askWelcome = g_verify && dlg.Checked(ML_WELCOME) && !FileExists(dlg.Text(ML_WELCOME_FILE).c_str());
    // Holds the second half of the sequence. The footer's callback keeps its own copy, as Ok may
    // have returned by the time of the answer.
    auto welcome = [this, h, askWelcome]() {
      if (!askWelcome) return Save(h);
      char text[200];
      ResolveText(5283u, text, sizeof text);
      UiMessageBox(h, text, nullptr, MB_YESNO | MB_ICONQUESTION, IDNO, [this, h](int answer) {
        if (answer == IDYES) Save(h);
      });
    };
    if (!askFooter) return welcome();
    char text[200];
    ResolveText(5282u, text, sizeof text);
    UiMessageBox(h, text, nullptr, MB_YESNO | MB_ICONQUESTION, IDNO, [welcome](int answer) {
      if (answer == IDYES) welcome();
    });
  }

  // Takes the handle, not the dialog, because it may be called from an answer that comes after the
  // dialog has closed.
  void Save(uint32_t h) {
    UiDialog* d = UiFindDialog(h);
    if (!d) return;
    ListConfig c = ReadListConfig(cfl_.c_str());  // keeps ListId, ListName and the digest number
    c.closedList = d->Checked(ML_CLOSED);
    c.moderated = d->Checked(ML_MODERATED);
    c.moderatedAdd = d->Checked(ML_MODADD);
    c.listBulked = d->Checked(ML_BULK);
    c.sendCopyToOwner = d->Checked(ML_COPYOWNER);
    c.listOnlyOwner = d->Checked(ML_ONLYOWNER);
    c.listSendMods = d->Checked(ML_SENDMODS);
    c.listAutoReject = d->Checked(ML_REJECT);
    c.listAutoRejectFile = d->Text(ML_REJECT_FILE);
    c.listStats = d->Checked(ML_STATS);
    c.listStatsFile = d->Text(ML_STATS_FILE);
    c.listDigested = d->Checked(ML_DIGEST);
    // Clamps as on opening, since the field may hold "0000" or, with digests off, no number at
    // all.
    int v = std::atoi(d->Text(ML_VOLUME).c_str());
    c.listDigestVolume = v < 1 ? 1 : v > 9999 ? 9999 : v;
    c.sendWelcome = d->Checked(ML_WELCOME);
    c.welcomeFile = d->Text(ML_WELCOME_FILE);
    c.sendFooter = d->Checked(ML_FOOTER);
    c.footerFile = d->Text(ML_FOOTER_FILE);
    c.listRepro = d->Checked(ML_REPRO);
    c.listAck = d->Checked(ML_ACK);
    c.listConceal = d->Checked(ML_CONCEAL);
    c.listDefDigest = d->Checked(ML_DEFDIGEST);
    // A failed write keeps the dialog open with all entries, so OK can be tried again.
    if (!WriteListConfig(cfl_.c_str(), c)) {
      UiMessageBox(h, "Unable to write the list's configuration file.", nullptr, MB_OK | MB_ICONSTOP, IDOK);
      return;
    }
    d->End(UI_IDOK);
  }

  std::string cfl_;
};

}  // namespace

// Lets code outside this file read the switch, which has no name beyond the namespace above.
bool ListVerifyFiles() { return g_verify; }

// The limits agree with the code: four characters for the volume's "%04d", and LIST_PATH_MAX as in
// Browse.
const UiDialogDef kListConfigDialog = {
    1300,
    "Configure Mailing List...",
    {
        {ML_CLOSED, UiKind::Check, "Closed Group (Only Members in List May Submit Articles)"},
        {ML_MODERATED, UiKind::Check, "Moderated Group (Moderator Needs To Pass Articles)"},
        {ML_MODADD, UiKind::Check, "Moderated Join (Moderator Must Okay List Additions)"},
        {ML_BULK, UiKind::Check, "Bulk Mailing List Messages"},
        {ML_COPYOWNER, UiKind::Check, "Send Copy Of Messages To Listowner"},
        {ML_ONLYOWNER, UiKind::Check, "Only Listowner May Post Articles To List"},
        {ML_SENDMODS, UiKind::Check, "Send Notifications of Moderated Actions To Owner"},
        {ML_REJECT, UiKind::Check, "Automatically Reject Membership List Additions"},
        {ML_REJECT_FILE, UiKind::Edit, "Rejection file:", (int)LIST_PATH_MAX},
        {ML_REJECT_BROWSE, UiKind::Button, "Browse"},
        {ML_STATS, UiKind::Check, "Log Mailing List Accesses To File"},
        {ML_STATS_FILE, UiKind::Edit, "Log file:", (int)LIST_PATH_MAX},
        {ML_STATS_BROWSE, UiKind::Button, "Browse"},
        {ML_DIGEST, UiKind::Check, "Allow Mailing List Digests"},
        {ML_VOLUME, UiKind::Edit, "Digest Volume:", 4},
        {ML_INCVOL, UiKind::Button, "Increase Volume"},
        {ML_WELCOME, UiKind::Check, "Send Welcome (Send File To New Subscribers)"},
        {ML_WELCOME_FILE, UiKind::Edit, "Welcome file:", (int)LIST_PATH_MAX},
        {ML_WELCOME_BROWSE, UiKind::Button, "Browse"},
        {ML_FOOTER, UiKind::Check, "Send Footer (Includes Text With Each Message)"},
        {ML_FOOTER_FILE, UiKind::Edit, "Footer file:", (int)LIST_PATH_MAX},
        {ML_FOOTER_BROWSE, UiKind::Button, "Browse"},
        {ML_REPRO, UiKind::Check, "Reproduce Submitted Articles To Sender", 0, 0, "Added Member's Initial Options"},
        {ML_ACK, UiKind::Check, "Send Short Acknowledge Instead Of Reproduce", 0, 0, "Added Member's Initial Options"},
        {ML_CONCEAL, UiKind::Check, "Conceal Presence On List", 0, 0, "Added Member's Initial Options"},
        {ML_DEFDIGEST, UiKind::Check, "Digest Articles for Mailing List", 0, 0, "Added Member's Initial Options"},
        {ML_VERIFY, UiKind::Check, "Verify Existance Of Mailing List Files"},
        {ML_COPYFROM, UiKind::Button, "Copy Configuration From Other List..."},
        {UI_IDOK, UiKind::Button, "OK", 0, UI_DEFAULT},
        {UI_IDCANCEL, UiKind::Button, "Cancel"},
    },
};

// The path alone decides which list is edited; listId has no effect. An empty path gives 0 and no
// dialog.
uint32_t OpenListConfigDialog(uint32_t owner, const char* listId, const char* cflPath) {
  (void)listId;
  if (!cflPath || !cflPath[0]) return 0;
  // A new list (an empty file) gets its number here, unique over every domain's lists.
  if (ListNumberOf(cflPath) == 0) AssignListId(cflPath, ConfigPath().c_str());
  // The number is assigned before the dialog reads the file, so it remains even if the user
  // cancels, and Save finds it when it reads the file again.
  return UiOpenDialog(kListConfigDialog, std::make_unique<ListConfigProc>(cflPath), owner);
}

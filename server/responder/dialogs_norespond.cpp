// The dialog "Edit Responder No Response List...": the patterns in a list, a field to add one
// (up to 99 characters; Add only for a text not yet listed, compared without regard to case),
// Delete for the selected one, Test to match a text against the listed patterns in order, and OK
// to write NumItems and NoRespond1..N (keys beyond the new count stay and are not read).
#include <memory>
#include <string>

#include "platform/format.h"
#include "platform/profile.h"
#include "server/core/config.h"
#include "server/core/log.h"
#include "server/responder/responder.h"

namespace {

// Lets an administrator edit the patterns of addresses that get no automatic answer. OnInit loads
// them from the ini file into the list, and from then on the list control is the only working
// copy: Add, Delete and Test act on it, and Save writes it back as a whole. Refresh runs after the
// commands that can change the text or the selection and decides which buttons are usable, and Add
// relies on that state.
class NoResponseProc : public UiDialogProc {
 public:
  explicit NoResponseProc(std::string ini) : ini_(std::move(ini)) {}

  void OnInit(UiDialog& dlg) override {
    // With no stored count the reader supplies its built-in pattern, so the list then starts with
    // that one entry.
    for (const auto& p : ReadNoResponsePatterns(ini_.c_str())) dlg.AddItem(NR_LIST, p);
    if (dlg.Count(NR_LIST) > 0) {
      dlg.SetSel(NR_LIST, 0);
      dlg.SetText(NR_PATTERN, dlg.ItemText(NR_LIST, 0));
    }
    Refresh(dlg);
  }

  bool OnCommand(UiDialog& dlg, int id, UiNote note) override {
    switch (id) {
      case NR_LIST:
        if (note == UiNote::SelChange && dlg.Sel(NR_LIST) >= 0)
          dlg.SetText(NR_PATTERN, dlg.ItemText(NR_LIST, dlg.Sel(NR_LIST)));
        break;
      case NR_ADD:
        // AddItem gives the position of the new entry, which becomes the selection. The Enabled
        // test keeps empty and duplicate texts out, as Refresh has worked out.
        if (dlg.Enabled(NR_ADD)) dlg.SetSel(NR_LIST, dlg.AddItem(NR_LIST, dlg.Text(NR_PATTERN)));
        break;
      case NR_DELETE: {
        int sel = dlg.Sel(NR_LIST);
        if (sel < 0) break;
        dlg.DeleteItem(NR_LIST, sel);
        int n = dlg.Count(NR_LIST);
        // Keeps a selection near the deleted entry: after deleting index 2 of three, n is 2 and
        // index 1 is selected; after deleting index 0, index 0 stays selected; an empty list gets
        // -1.
        dlg.SetSel(NR_LIST, n == 0 ? -1 : sel < n ? sel : n - 1);
        break;
      }
      case NR_TEST: Test(dlg); return true;
      case UI_IDOK: Save(dlg); return true;
      default: break;
    }
    Refresh(dlg);
    // OK has already returned above, because Save closes the dialog itself and only once the
    // writes have succeeded.
    return id != UI_IDCANCEL && id != UI_IDOK;
  }

 private:
  void Refresh(UiDialog& dlg) {
    std::string text = dlg.Text(NR_PATTERN);
    dlg.Enable(NR_ADD, !text.empty() && dlg.FindText(NR_LIST, text) < 0);
    dlg.Enable(NR_DELETE, dlg.Sel(NR_LIST) >= 0);
  }

  void Test(UiDialog& dlg) {
    uint32_t h = dlg.handle;
    // The answer arrives in a callback, when the dialog may be gone. So the handle is captured,
    // not the reference, and looked up again.
    AskText(h, "Test Match Items...", "Enter a string to test the match:", "", 100, false,
            [h](bool ok, const std::string& text) {
              UiDialog* d = UiFindDialog(h);
              if (!ok || !d) return;
              bool matched = false;
              for (int i = 0; i < d->Count(NR_LIST) && !matched; i++)
                matched = MatchNoResponsePattern(text.c_str(), d->ItemText(NR_LIST, i).c_str());
              UiMessageBox(h, matched ? "Test string matched." : "Test string did not match.", nullptr,
                           MB_OK | MB_ICONINFORMATION, IDOK);
            });
  }

  void Save(UiDialog& dlg) {
    int n = dlg.Count(NR_LIST);
    bool ok = true;
    char value[24];
    Format(value, sizeof value, "%d", n);
    // "&=" does not short-circuit, so the remaining keys are still written after a failure, and
    // one message covers them all. A count of 0 makes the readers fall back to their built-in
    // pattern.
    ok &= WritePrivateProfileString("NoResponding", "NumItems", value, ini_.c_str()) != 0;
    for (int i = 0; i < n; i++) {
      char key[24];
      Format(key, sizeof key, "NoRespond%d", i + 1);
      ok &= WritePrivateProfileString("NoResponding", key, dlg.ItemText(NR_LIST, i).c_str(), ini_.c_str()) != 0;
    }
    if (!ok) {
      UiMessageBox(dlg.handle, "Unable to write the no response list.", nullptr, MB_OK | MB_ICONSTOP, IDOK);
      return;
    }
    dlg.End(UI_IDOK);
  }

  std::string ini_;
};

}  // namespace

// The length limit of the pattern field is the one the readers size their buffers by, so a pattern
// typed here is read back whole.
const UiDialogDef kNoResponseDialog = {
    2600,
    "Edit Responder No Response List...",
    {
        {NR_LIST, UiKind::List, "No Response Patterns:"},
        {NR_PATTERN, UiKind::Edit, "No Response Pattern Match:", NORESPOND_PATTERN_MAX},
        {NR_ADD, UiKind::Button, "&Add"},
        {NR_DELETE, UiKind::Button, "&Delete"},
        {NR_TEST, UiKind::Button, "&Test"},
        {UI_IDOK, UiKind::Button, "OK", 0, UI_DEFAULT},
        {UI_IDCANCEL, UiKind::Button, "Cancel"},
    },
};

// A null or empty path selects the server's own configuration file.
uint32_t OpenNoResponseDialog(uint32_t owner, const char* iniPath) {
  std::string ini = iniPath && iniPath[0] ? iniPath : ConfigPath();
  return UiOpenDialog(kNoResponseDialog, std::make_unique<NoResponseProc>(ini), owner);
}

// The "Current Retries..." dialog (400, DISPLAYRETRIESDLGPROC): one line per host of the retry
// queue ("Host: %s, Messages: %d, Level: %s"), "&Force Retry" (or a double click) to make the
// host due at once, and "&Bounce Message" to return the selected host's message to its sender
// with a reason asked for in the text-entry dialog; the list is refilled afterwards and the
// dialog closes when it is empty. While nothing is being retried the menu shows 5001 instead.
// The retry queue is the outgoing delivery's own (server/outgoing/outgoing.h).
#include <cstring>
#include <memory>
#include <string>

#include "server/core/log.h"
#include "server/outgoing/outgoing.h"
#include "server/outgoing/retries_dialog.h"

namespace {

enum : int { RT_LIST = 401, RT_FORCE = 402, RT_BOUNCE = 403, RT_HELP = 404 };


class RetriesProc : public UiDialogProc {
 public:
  void OnInit(UiDialog& dlg) override { Fill(dlg); }

  bool OnCommand(UiDialog& dlg, int id, UiNote note) override {
    if ((id == RT_LIST && note == UiNote::DblClk) || (id == RT_FORCE && note == UiNote::Clicked)) {
      if (RetryItem* item = Selected(dlg)) RetryForce(item);
      return true;
    }
    if (note != UiNote::Clicked) return false;
    if (id == RT_HELP) {
      UiHelp(dlg.handle, "contents");
      return true;
    }
    if (id == RT_BOUNCE) {
      if (Selected(dlg) == nullptr) return true;
      char prefix[200];
      ResolveText(5115u, prefix, sizeof prefix);
      size_t used = strlen(prefix) + 2;  // the prefix and its CR LF
      size_t maximum = used < 200 ? 200 - used : 1;
      uint32_t h = dlg.handle;
      AskText(h, "Bounce message to sender...",
              "Please enter a message to explain why the message is being bounced:", "", maximum, true,
              [h](bool ok, const std::string& reason) {
                UiDialog* d = UiFindDialog(h);
                if (d == nullptr || !ok) return;
                if (RetryItem* item = Selected(*d)) RetryBounceManual(item, reason.c_str());
                Fill(*d);
                if (d->Count(RT_LIST) == 0) d->End(IDOK);
              });
      return true;
    }
    return false;
  }

 private:
  static RetryItem* Selected(const UiDialog& dlg) {
    int sel = dlg.Sel(RT_LIST);
    if (sel < 0) return nullptr;
    RetryItem* item = reinterpret_cast<RetryItem*>(dlg.ItemData(RT_LIST, sel));
    // The scan may have settled the item since the list was filled.
    for (const RetryHostLine& line : RetryHostLines())
      if (line.item == item) return item;
    return nullptr;
  }

  static void Fill(UiDialog& dlg) {
    dlg.ClearItems(RT_LIST);
    for (const RetryHostLine& line : RetryHostLines())
      dlg.AddItem(RT_LIST, line.text, reinterpret_cast<intptr_t>(line.item));
    if (dlg.Count(RT_LIST) > 0) dlg.SetSel(RT_LIST, 0);
  }
};

}  // namespace

const UiDialogDef kRetriesDialog = {
    400,
    "Current Retries...",
    {
        {RT_LIST, UiKind::List, "Retries:"},
        {UI_IDCANCEL, UiKind::Button, "Close"},
        {RT_FORCE, UiKind::Button, "&Force Retry"},
        {RT_BOUNCE, UiKind::Button, "&Bounce Message"},
        {RT_HELP, UiKind::Button, "Help"},
    },
};

uint32_t OpenRetries(uint32_t owner) {
  if (RetryCount() == 0) {
    char text[200];
    ResolveText(5001u, text, sizeof text);
    UiMessageBox(owner, text, nullptr, MB_OK | MB_ICONINFORMATION, IDOK);
    return 0;
  }
  return UiOpenDialog(kRetriesDialog, std::make_unique<RetriesProc>(), owner);
}

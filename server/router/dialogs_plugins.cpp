// "Load Custom Dlls..." (dialog 136): the libraries of [LoadCustomDlls] under their titles. At
// opening, a listed library that does not load is reported and its slot freed. Add takes a
// library that loads and gives a title into the first free slot that no user-defined entry
// still names, in the main directory or a secondary domain's that uses this list (else a new slot
// at the end); Delete frees the selected one's slot. The users
// dialog's "Defined Process:" list and its Configure button come from here too.
#include <memory>
#include <string>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/profile.h"
#include "server/core/config.h"
#include "server/core/log.h"
#include "server/router/plugins.h"
#include "server/router/router_dialogs.h"
#include "server/router/vdomains.h"
#include "server/users/users.h"
#include "server/users/users_dialogs.h"

namespace {

const char kSection[] = "LoadCustomDlls";
const char kUnable[] = "Unable to load DLL.";

bool WriteLong(const char* key, long value, const std::string& cfg) {
  char text[24];
  Format(text, sizeof text, "%ld", value);
  return WritePrivateProfileString(kSection, key, text, cfg.c_str()) != 0;
}

bool WriteSlot(long slot, const std::string& path, const std::string& cfg) {
  char key[32];
  Format(key, sizeof key, "CustomDll%ld", slot);
  return WritePrivateProfileString(kSection, key, path.c_str(), cfg.c_str()) != 0;
}

// Whether a user-defined entry of the directory `dir` names `slot`.
bool NamedIn(long slot, const std::string& dir) {
  bool named = false;
  UserKeyList* keys = ReadUserKeys(dir.c_str());
  char id[USER_RECORD_MAX];
  int kind = 0;
  while (keys && !named && NextUserKey(keys, id, sizeof id, &kind))
    named = kind == USER_KIND_PLUGIN && GetPluginNumber(id, dir.c_str()) == slot;
  FreeUserKeys(keys);
  return named;
}

// Whether an entry served by the list of `cfg` names `slot`: one of `cfg` itself, or of a
// secondary domain's directory without a list of its own.
bool SlotNamed(long slot, const std::string& cfg) {
  if (NamedIn(slot, cfg)) return true;
  long domains = GetPrivateProfileLong("VirtualDomains", "NumDomains", 0, cfg.c_str());
  for (long n = 1; n <= domains && n <= 0xffff; n++) {
    std::string vsd = VirtualDomainFile((int)n, cfg.c_str());
    if (FileExists(vsd.c_str()) && PluginListFor(vsd.c_str(), cfg.c_str()) == cfg && NamedIn(slot, vsd))
      return true;
  }
  return false;
}

class CustomDllsProc : public UiDialogProc {
 public:
  explicit CustomDllsProc(std::string cfg) : cfg_(std::move(cfg)) {}

  void OnInit(UiDialog& dlg) override {
    long count = PluginSlotCount(cfg_.c_str());
    for (long slot = 1; slot <= count; slot++) {
      std::string path = PluginSlotPath(slot, cfg_.c_str());
      if (path.empty()) continue;
      char title[PLUGIN_TITLE_MAX], why[256] = "";
      if (LoadPlugin(path.c_str(), title, sizeof title, why, sizeof why)) {
        dlg.AddItem(CD_LIST, title, slot);
        continue;
      }
      LogWrite(LOG_ALWAYS, "Custom mailbox %ld (%s) cannot be loaded and leaves the list: %s", slot,
               path.c_str(), why);
      UiMessageBox(dlg.handle, kUnable, nullptr, MB_OK | MB_ICONSTOP, IDOK);
      WriteSlot(slot, "", cfg_);
      long inUse = PluginSlotsInUse(cfg_.c_str());
      if (inUse > 0) WriteLong("NumActualLoadDlls", inUse - 1, cfg_);
    }
    Refresh(dlg);
  }

  bool OnCommand(UiDialog& dlg, int id, UiNote note) override {
    switch (id) {
      case CD_LIST:
        if (note == UiNote::SelChange) ShowSelected(dlg);
        break;
      case CD_PATH: break;
      case CD_BROWSE: Browse(dlg); return true;
      case CD_ADD: Add(dlg); break;
      case CD_DELETE: Delete(dlg); break;
      default: return false;
    }
    Refresh(dlg);
    return true;
  }

 private:
  void Refresh(UiDialog& dlg) {
    dlg.Enable(CD_ADD, !dlg.Text(CD_PATH).empty());
    dlg.Enable(CD_DELETE, dlg.Sel(CD_LIST) >= 0);
  }

  void ShowSelected(UiDialog& dlg) {
    int sel = dlg.Sel(CD_LIST);
    if (sel < 0) return;
    dlg.SetText(CD_TITLE, dlg.ItemText(CD_LIST, sel));
    dlg.SetText(CD_PATH, PluginSlotPath((long)dlg.ItemData(CD_LIST, sel), cfg_.c_str()));
  }

  void Browse(UiDialog& dlg) {
    uint32_t h = dlg.handle;
    UiChooseFile(
        h, "Enter name custom mail DLL...", dlg.Text(CD_PATH), false,
        [h](bool ok, const std::string& path) {
          UiDialog* d = UiFindDialog(h);
          if (!ok || !d) return;
          d->SetText(CD_PATH, path.substr(0, PLUGIN_PATH_MAX));
          d->Enable(CD_ADD, !path.empty());
        },
        [](const std::string& path) { return path.size() > 3 && path.compare(path.size() - 3, 3, ".so") == 0; },
        "Custom Mailboxes(*.so)");
  }

  void Add(UiDialog& dlg) {
    std::string path = dlg.Text(CD_PATH);
    char title[PLUGIN_TITLE_MAX], why[256] = "";
    if (!LoadPlugin(path.c_str(), title, sizeof title, why, sizeof why)) {
      LogWrite(LOG_ALWAYS, "Custom mailbox %s cannot be loaded: %s", path.c_str(), why);
      UiMessageBox(dlg.handle, kUnable, nullptr, MB_OK | MB_ICONSTOP, IDOK);
      return;
    }
    long count = PluginSlotCount(cfg_.c_str());
    long inUse = PluginSlotsInUse(cfg_.c_str());
    long slot = 0;
    if (inUse < count) {
      // A free slot that an entry still names would hand that entry's mail to the new library.
      for (long n = 1; n <= count && slot == 0; n++)
        if (PluginSlotPath(n, cfg_.c_str()).empty() && !SlotNamed(n, cfg_)) slot = n;
    }
    bool ok = true;
    if (slot == 0) {
      slot = count + 1;
      ok &= WriteLong("NumLoadDlls", slot, cfg_);
    }
    ok &= WriteLong("NumActualLoadDlls", inUse + 1, cfg_);
    ok &= WriteSlot(slot, path, cfg_);
    if (!ok) {
      UiMessageBox(dlg.handle, "Unable to write the list of custom mailboxes.", nullptr, MB_OK | MB_ICONSTOP, IDOK);
      return;
    }
    LogWrite(LOG_ALWAYS, "Custom mailbox '%s' (%s) added in slot %ld.", title, path.c_str(), slot);
    int at = dlg.AddItem(CD_LIST, title, slot);
    dlg.SetSel(CD_LIST, at);
    ShowSelected(dlg);
  }

  void Delete(UiDialog& dlg) {
    int sel = dlg.Sel(CD_LIST);
    if (sel < 0) return;
    long slot = (long)dlg.ItemData(CD_LIST, sel);
    long inUse = PluginSlotsInUse(cfg_.c_str());
    if (!WriteSlot(slot, "", cfg_) || !WriteLong("NumActualLoadDlls", inUse > 0 ? inUse - 1 : 0, cfg_)) {
      UiMessageBox(dlg.handle, "Unable to write the list of custom mailboxes.", nullptr, MB_OK | MB_ICONSTOP, IDOK);
      return;
    }
    dlg.DeleteItem(CD_LIST, sel);
    dlg.SetSel(CD_LIST, -1);
    dlg.SetText(CD_TITLE, "");
    dlg.SetText(CD_PATH, "");
  }

  std::string cfg_;
};

}  // namespace

const UiDialogDef kCustomDllsDialog = {
    136,
    "Load Custom Dlls...",
    {
        {CD_LIST, UiKind::List, "Custom Dlls:"},
        {CD_TITLE, UiKind::Edit, "Title Of Custom Dll:", 0, UI_READONLY},
        {CD_PATH, UiKind::Edit, "File Name Of Dll:", PLUGIN_PATH_MAX},
        {CD_BROWSE, UiKind::Button, "&Browse...", 0, UI_BESIDE},
        {CD_ADD, UiKind::Button, "&Add", 0, UI_DISABLED},
        {CD_DELETE, UiKind::Button, "&Delete", 0, UI_DISABLED},
        {UI_IDCANCEL, UiKind::Button, "Close", 0, UI_DEFAULT},
    },
};

uint32_t OpenCustomDllsDialog(uint32_t owner, const char* cfg) {
  std::string path = cfg && cfg[0] ? cfg : ConfigPath();
  return UiOpenDialog(kCustomDllsDialog, std::make_unique<CustomDllsProc>(path), owner);
}

// The users dialog's "Defined Process:" list: the listed libraries of the main directory that load.
std::vector<UsersPluginChoice> UsersListPlugins() {
  std::vector<UsersPluginChoice> out;
  const std::string& cfg = ConfigPath();
  long cursor = 1;
  char title[PLUGIN_TITLE_MAX];
  for (long guard = PluginSlotCount(cfg.c_str()) + 1; guard > 0; guard--) {
    long slot = ListPlugins(&cursor, title, sizeof title, cfg.c_str());
    if (slot < 0) break;
    out.push_back({slot, title});
  }
  return out;
}

bool UsersConfigurePlugin(long slot, uint32_t owner, const char* cfg) {
  // The library comes from the main list; it is told which directory is being edited.
  return ConfigurePlugin(slot, owner, cfg && cfg[0] ? cfg : ConfigPath().c_str(), ConfigPath().c_str()) != 0;
}

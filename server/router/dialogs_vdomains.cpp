// "Edit Secondary Virtual Domains" (dialog 134): the domains of [VirtualDomains] by symbolic name;
// Add writes a slot (the first free one, or a new one at the end), starts the slot's
// "Win%04x.Vsd" afresh with its user directory, built-in entries and list-server aliases; Delete
// frees the slot and keeps its file and directory. Changes take effect at the next start, which
// Close says. And "Select User Id..." (dialog 2500), the choice between the primary domain and
// the secondary domains loaded at start.
#include <memory>
#include <string>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/profile.h"
#include "server/core/config.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/router/router_dialogs.h"
#include "server/router/vdomains.h"
#include "server/users/users.h"

namespace {

// Two dialog procedures and the functions that open them. The editor keeps no copy of the domains:
// the configuration file holds them, each list item carries its slot number as item data, and Add
// and Delete read the counters from the file again before they write. The commands it handles,
// closing apart, end in Refresh, so the buttons follow the text fields. The chooser works on the
// domains already loaded and hands its result to a callback, which runs without a dialog when
// there are none.
const char kSection[] = "VirtualDomains";

// Gives the raw "symbolic;domain" text of a slot. A missing key and an empty value both come back
// as "", which is how Add recognises a free slot.
std::string Value(long slot, const std::string& cfg) {
  char key[32], buf[300] = "";
  Format(key, sizeof key, "Domain%ld", slot);
  GetPrivateProfileString(kSection, key, "", buf, sizeof buf, cfg.c_str());
  return buf;
}

bool WriteLong(const char* key, long value, const std::string& cfg) {
  char text[24];
  Format(text, sizeof text, "%ld", value);
  return WritePrivateProfileString(kSection, key, text, cfg.c_str()) != 0;
}

// A name that can stand in "symbolic;domain" and be read back the same.
bool NameIsSafe(const std::string& s, bool domain) {
  for (char c : s) {
    // The cast matters where char is signed: bytes above 127 would be negative and be refused as
    // control characters. A ';' is refused because readers split at the first one: "a;b" with
    // "x.org" would come back as "a" and "b;x.org".
    if ((unsigned char)c < 32 || c == 127 || c == ';') return false;
    if (domain && (c == ' ' || c == '\t' || c == '@')) return false;
  }
  return true;
}

class VirtualDomainsProc : public UiDialogProc {
 public:
  VirtualDomainsProc(std::string cfg, std::string userDir, std::string node)
      : cfg_(std::move(cfg)), userDir_(std::move(userDir)), node_(std::move(node)) {}

  void OnInit(UiDialog& dlg) override {
    // NumDomains is the highest slot number, not the number of domains in use: deleted slots stay
    // below it as gaps.
    long slots = GetPrivateProfileLong(kSection, "NumDomains", 0, cfg_.c_str());
    for (long n = 1; n <= slots; n++) {
      std::string v = Value(n, cfg_);
      size_t semi = v.find(';');
      // Freed slots are empty and so have no ';'. Skipping them leaves n untouched, so the item
      // data stays the true slot even where list positions differ.
      if (semi == std::string::npos) continue;
      dlg.AddItem(VD_LIST, v.substr(0, semi), n);
    }
    Refresh(dlg);
  }

  bool OnCommand(UiDialog& dlg, int id, UiNote note) override {
    switch (id) {
      case VD_LIST:
        if (note == UiNote::SelChange) ShowSelected(dlg);
        break;
      case VD_SYMBOLIC:
      case VD_DOMAIN: break;
      case VD_ADD:
        // Add checks neither field itself; it relies on the button state that Refresh derived from
        // them.
        if (dlg.Enabled(VD_ADD)) Add(dlg);
        break;
      case VD_DELETE:
        if (dlg.Enabled(VD_DELETE)) Delete(dlg);
        break;
      case UI_IDCANCEL:
      // Returns before the Refresh below, since the dialog may already have ended.
      case UI_IDOK: Close(dlg); return true;
      default: return false;
    }
    Refresh(dlg);
    return true;
  }

 private:
  // Add and Delete are never enabled together, as they need opposite values of `listed`. Only the
  // symbolic name is looked up: a listed name with a different domain typed beside it enables
  // Delete, not Add, so changing a domain means deleting the entry and adding it again.
  void Refresh(UiDialog& dlg) {
    std::string sym = dlg.Text(VD_SYMBOLIC), dom = dlg.Text(VD_DOMAIN);
    bool filled = !sym.empty() && !dom.empty() && NameIsSafe(sym, false) && NameIsSafe(dom, true);
    bool listed = dlg.FindText(VD_LIST, sym) >= 0;
    dlg.Enable(VD_ADD, filled && !listed);
    dlg.Enable(VD_DELETE, filled && listed);
  }

  void ShowSelected(UiDialog& dlg) {
    int sel = dlg.Sel(VD_LIST);
    if (sel < 0) return;
    std::string v = Value((long)dlg.ItemData(VD_LIST, sel), cfg_);
    size_t semi = v.find(';');
    // Without a ';' semi is npos, and substr then yields the whole value as the symbolic name,
    // with an empty domain.
    dlg.SetText(VD_SYMBOLIC, v.substr(0, semi));
    dlg.SetText(VD_DOMAIN, semi == std::string::npos ? "" : v.substr(semi + 1));
  }

  // Returns void so that callers can report and leave in one statement.
  void Fail(UiDialog& dlg, const char* what) {
    LogWrite(LOG_ALWAYS, "Secondary virtual domains: %s", what);
    UiMessageBox(dlg.handle, what, nullptr, MB_OK | MB_ICONSTOP, IDOK);
  }

  // Registers the domain in the main configuration first, then builds the slot's own file. With
  // NumDomains 3, NumActualDomains 2 and Domain2 empty, slot 2 is taken and the counters become 3
  // and 3; with all three in use, slot 4 is appended and both become 4.
  void Add(UiDialog& dlg) {
    std::string sym = dlg.Text(VD_SYMBOLIC), dom = dlg.Text(VD_DOMAIN);
    long slots = GetPrivateProfileLong(kSection, "NumDomains", 0, cfg_.c_str());
    long inUse = GetPrivateProfileLong(kSection, "NumActualDomains", 0, cfg_.c_str());
    long slot = 0;
    // The search runs only when the counters promise a gap. If it finds none after all, slot stays
    // 0 and the domain is appended.
    if (inUse < slots)
      for (long n = 1; n <= slots && slot == 0; n++)
        if (Value(n, cfg_).empty()) slot = n;
    bool ok = true;
    if (slot == 0) {
      slot = slots + 1;
      // &= still evaluates its right side after a failure, so all of these writes are attempted;
      // the && chain further down stops at the first failure.
      ok &= WriteLong("NumDomains", slot, cfg_);
    }
    ok &= WriteLong("NumActualDomains", inUse + 1, cfg_);
    char key[32];
    Format(key, sizeof key, "Domain%ld", slot);
    ok &= WritePrivateProfileString(kSection, key, (sym + ";" + dom).c_str(), cfg_.c_str()) != 0;
    if (!ok) return Fail(dlg, "Unable to write the secondary domain.");
    // Set as soon as the slot is registered, so that Close gives its notice even if a later step
    // fails.
    changed_ = true;
    // The slot's directory file starts afresh.
    std::string vsd = VirtualDomainFile((int)slot, cfg_.c_str());
    std::string dir = VirtualDomainUserDir((int)slot, userDir_.c_str());
    // Delete leaves this file behind, so a reused slot would otherwise inherit the former domain's
    // users. The caches are flushed after the removal and before the new writes, which go to the
    // same path.
    if (FileExists(vsd.c_str())) FileDelete(vsd.c_str());
    ProfileFlushCache();
    UserCacheFlush();
    if (!MakeDir(dir.c_str(), 0700)) return Fail(dlg, "Unable to create the domain's user directory.");
    ok = WritePrivateProfileString("Torvane", "UserDirectory", dir.c_str(), vsd.c_str()) != 0;
    ok = ok && EnsureBuiltInUsersIn(dir.c_str(), vsd.c_str(), node_.c_str(), true, false) != 0;
    for (const char* alias : {"listproc", "listserv", "majordomo"})
      ok = ok && WriteAliasRecord(alias, "listserver", vsd.c_str()) != 0;
    if (!ok) return Fail(dlg, "Unable to write the domain's configuration file.");
    LogWrite(LOG_ALWAYS, "Secondary domain %s (%s) written in slot %ld.", dom.c_str(), sym.c_str(), slot);
    // The item appears only once everything is written. The Refresh that follows finds the name
    // listed and enables Delete in place of Add.
    dlg.SetSel(VD_LIST, dlg.AddItem(VD_LIST, sym, slot));
  }

  // Goes by the symbolic name in the text field, not by the list selection.
  void Delete(UiDialog& dlg) {
    int at = dlg.FindText(VD_LIST, dlg.Text(VD_SYMBOLIC));
    if (at < 0) return;
    long slot = (long)dlg.ItemData(VD_LIST, at);
    long inUse = GetPrivateProfileLong(kSection, "NumActualDomains", 0, cfg_.c_str());
    char key[32];
    Format(key, sizeof key, "Domain%ld", slot);
    // The value is emptied and NumDomains left alone, so later slots keep their numbers and with
    // them their files. Deleting slot 2 of 3 leaves Domain3 where it is.
    if (!WritePrivateProfileString(kSection, key, "", cfg_.c_str()) ||
        !WriteLong("NumActualDomains", inUse > 0 ? inUse - 1 : 0, cfg_))
      return Fail(dlg, "Unable to write the secondary domain.");
    changed_ = true;
    dlg.DeleteItem(VD_LIST, at);
    int n = dlg.Count(VD_LIST);
    // The following item moves into the freed position and is selected; after the last one, its
    // predecessor is. Of items 0 to 2, deleting 0 selects 0 and deleting 2 selects 1.
    dlg.SetSel(VD_LIST, n == 0 ? -1 : at < n ? at : n - 1);
    if (n == 0) {
      dlg.SetText(VD_SYMBOLIC, "");
      dlg.SetText(VD_DOMAIN, "");
    } else {
      ShowSelected(dlg);
    }
  }

  void Close(UiDialog& dlg) {
    if (!changed_) {
      dlg.End(UI_IDOK);
      return;
    }
    // The callback captures the handle and not dlg, because the dialog may be gone by the time the
    // box is answered; the lookup then finds nothing.
    uint32_t h = dlg.handle;
    UiMessageBox(h, "Secondary virtual domain settings will not be changed until the program is restart.",
                 nullptr, MB_OK | MB_ICONINFORMATION, IDOK, [h](int) {
                   if (UiDialog* d = UiFindDialog(h)) d->End(UI_IDOK);
                 });
  }

  std::string cfg_, userDir_, node_;
  bool changed_ = false;
};

class ChooseDirectoryProc : public UiDialogProc {
 public:
  ChooseDirectoryProc(std::string mainConfig, std::string defaultDomain,
                      std::function<void(bool, const DirectoryChoice&)> then)
      : main_(std::move(mainConfig)), default_(std::move(defaultDomain)), then_(std::move(then)) {}

  void OnInit(UiDialog& dlg) override {
    // Item data -1 stands for the primary domain; the loop below adds only slots of 0 or more.
    dlg.AddItem(SD_LIST, "Primary Domain", -1);
    int cursor = 0;
    char sym[100];
    for (int slot = FirstVirtualDomain(&cursor, sym, sizeof sym, nullptr, 0); slot >= 0;
         slot = NextVirtualDomain(&cursor, sym, sizeof sym, nullptr, 0))
      dlg.AddItem(SD_LIST, sym, slot);
    dlg.SetSel(SD_LIST, 0);
  }

  bool OnCommand(UiDialog& dlg, int id, UiNote note) override {
    if ((id == SD_LIST && note == UiNote::DblClk) || id == UI_IDOK) {
      Choose(dlg);
      return true;
    }
    if (id == UI_IDCANCEL) {
      // Copied to a local so that the callback stays valid should End destroy this object, which
      // owns then_.
      auto then = then_;
      dlg.End(UI_IDCANCEL);
      if (then) then(false, DirectoryChoice{});
      return true;
    }
    return id == SD_LIST;
  }

 private:
  void Choose(UiDialog& dlg) {
    int sel = dlg.Sel(SD_LIST);
    if (sel < 0) return;
    // Starts out as the primary domain and is overwritten only if the chosen slot is among the
    // loaded domains. If it is not, configPath is still main_ and the slot is set back to -1, so
    // the three fields agree.
    DirectoryChoice c;
    c.slot = (int)dlg.ItemData(SD_LIST, sel);
    c.configPath = main_;
    c.domain = default_;
    for (const VirtualDomain& d : VirtualDomainsLoaded()) {
      if (d.slot != c.slot) continue;
      c.configPath = VirtualDomainFile(d.slot, main_.c_str());
      c.domain = d.name;
    }
    if (c.configPath == main_) c.slot = -1;
    auto then = then_;
    dlg.End(UI_IDOK);
    if (then) then(true, c);
  }

  std::string main_, default_;
  std::function<void(bool, const DirectoryChoice&)> then_;
};

}  // namespace

// There is no Cancel button because Add and Delete write at once; UI_IDCANCEL is handled like
// Close. Both action buttons start disabled until Refresh has looked at the fields.
const UiDialogDef kVirtualDomainsDialog = {
    134,
    "Edit Secondary Virtual Domains",
    {
        {VD_LIST, UiKind::List, "Secondary Domains:"},
        {VD_SYMBOLIC, UiKind::Edit, "Symbolic Name:", VD_NAME_MAX},
        {VD_DOMAIN, UiKind::Edit, "Domain Name:", VD_NAME_MAX},
        {VD_ADD, UiKind::Button, "&Add Virtual Domain", 0, UI_DISABLED},
        {VD_DELETE, UiKind::Button, "&Delete Virtual Domain", 0, UI_DISABLED},
        {UI_IDOK, UiKind::Button, "Close", 0, UI_DEFAULT},
    },
};

const UiDialogDef kChooseDirectoryDialog = {
    2500,
    "Select User Id...",
    {
        {SD_LIST, UiKind::List, "Domains:"},
        {UI_IDOK, UiKind::Button, "OK", 0, UI_DEFAULT},
        {UI_IDCANCEL, UiKind::Button, "Cancel"},
    },
};

// Null or empty arguments fall back to the running server's own values.
uint32_t OpenVirtualDomainsDialog(uint32_t owner, const char* cfg, const char* userDir,
                                  const char* localNode) {
  const ServerGlobals& g = Srv();
  std::string c = cfg && cfg[0] ? cfg : ConfigPath();
  std::string u = userDir && userDir[0] ? userDir : g.userDir;
  std::string n = localNode && localNode[0] ? localNode : g.localNode;
  return UiOpenDialog(kVirtualDomainsDialog, std::make_unique<VirtualDomainsProc>(c, u, n), owner);
}

// With no secondary domains loaded, `then` runs before this function returns, and the result is 0
// instead of a dialog handle. Callers must be ready for either order.
uint32_t ChooseDirectory(uint32_t owner, const char* mainConfig, const char* defaultDomain,
                         std::function<void(bool ok, const DirectoryChoice& choice)> then) {
  std::string main = mainConfig && mainConfig[0] ? mainConfig : ConfigPath();
  std::string dom = defaultDomain ? defaultDomain : "";
  if (VirtualDomainsLoaded().empty()) {
    if (then) then(true, DirectoryChoice{main, -1, dom});
    return 0;
  }
  return UiOpenDialog(kChooseDirectoryDialog, std::make_unique<ChooseDirectoryProc>(main, dom, std::move(then)),
                      owner);
}

// The four menu commands of the bulk additions and reports, carried through the ui model: the
// directory choice (only when secondary domains are loaded), the list choice ("Select User
// Id...", 2500, list 2501, a double click acting as OK; closed at once as cancelled when the
// directory has no list), the bulk input file (an upload field on the console), the additions
// with their outcome in a message box, and the reports handed to the person as downloads.
// Cancelling any choice ends a command silently. The set-up (BulkInit) notes the local identity,
// the queue directories and the loaded secondary domains.
#include <functional>
#include <memory>

#include "platform/format.h"
#include "platform/profile.h"
#include "platform/ui/ui.h"
#include "server/bulk/bulk.h"
#include "server/core/config.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/users/users.h"

namespace {

enum : int {
  SU_DIALOG = 2500, SU_LIST = 2501,
  BF_DIALOG = 9110, BF_FILE = 9111,
};

struct BulkState {
  std::string localNode, localIP, inDir, outDir;
  std::vector<BulkDirectory> secondary;
};

BulkState& B() {
  static BulkState state;
  return state;
}

const UiDialogDef kSelectDialog = {
    SU_DIALOG,
    "Select User Id...",
    {
        {SU_LIST, UiKind::List, "User Id:"},
        {UI_IDOK, UiKind::Button, "OK", 0, UI_DEFAULT},
        {UI_IDCANCEL, UiKind::Button, "Cancel"},
    },
};

const UiDialogDef kInputFileDialog = {
    BF_DIALOG,
    "Select bulk input file...",
    {
        {BF_FILE, UiKind::Edit, "File:", 0, UI_UPLOAD},
        {UI_IDOK, UiKind::Button, "OK", 0, UI_DEFAULT | UI_DISABLED},
        {UI_IDCANCEL, UiKind::Button, "Cancel"},
    },
};

using Picked = std::function<void(int index)>;

// A choice from a list of names; `then` gets the index, or is not called when cancelled.
class SelectProc : public UiDialogProc {
 public:
  SelectProc(std::vector<std::string> names, Picked then) : names_(std::move(names)), then_(std::move(then)) {}
  void OnInit(UiDialog& dlg) override {
    for (size_t i = 0; i < names_.size(); i++) dlg.AddItem(SU_LIST, names_[i], static_cast<intptr_t>(i));
    if (!names_.empty()) dlg.SetSel(SU_LIST, 0);
  }
  bool OnCommand(UiDialog& dlg, int id, UiNote note) override {
    if ((id == SU_LIST && note == UiNote::DblClk) || id == UI_IDOK) {
      int sel = dlg.Sel(SU_LIST);
      if (sel < 0) return true;
      int index = static_cast<int>(dlg.ItemData(SU_LIST, sel));
      Picked then = then_;
      dlg.End(UI_IDOK);
      then(index);
      return true;
    }
    return false;
  }

 private:
  std::vector<std::string> names_;
  Picked then_;
};

void Select(uintptr_t owner, std::vector<std::string> names, Picked then) {
  if (names.empty()) return;  // nothing to choose from: cancelled
  UiOpenDialog(kSelectDialog, std::make_unique<SelectProc>(std::move(names), std::move(then)),
               static_cast<uint32_t>(owner));
}

using GotText = std::function<void(const std::string& text)>;

// The bulk input file: OK once a file has been given.
class InputFileProc : public UiDialogProc {
 public:
  explicit InputFileProc(GotText then) : then_(std::move(then)) {}
  bool OnCommand(UiDialog& dlg, int id, UiNote) override {
    if (id == BF_FILE) {
      dlg.Enable(UI_IDOK, UiUploadedFile(dlg.Text(BF_FILE), nullptr, nullptr));
      return true;
    }
    if (id != UI_IDOK) return false;
    std::string name, bytes;
    if (!UiUploadedFile(dlg.Text(BF_FILE), &name, &bytes)) return true;
    if (bytes.size() > BULK_UPLOAD_MAX) {
      char text[120];
      Format(text, sizeof text, "The file is larger than %d bytes.", static_cast<int>(BULK_UPLOAD_MAX));
      UiMessageBox(dlg.handle, text, nullptr, MB_OK | MB_ICONEXCLAMATION, IDOK);
      return true;
    }
    GotText then = then_;
    dlg.End(UI_IDOK);
    then(bytes);
    return true;
  }

 private:
  GotText then_;
};

void ChooseBulkInput(uintptr_t owner, GotText then) {
  UiOpenDialog(kInputFileDialog, std::make_unique<InputFileProc>(std::move(then)), static_cast<uint32_t>(owner));
}

// The directory to work on: asked only when secondary domains are loaded.
void ChooseDirectory(uintptr_t owner, std::function<void(const BulkDirectory&)> then) {
  std::vector<BulkDirectory> dirs = BulkDirectories();
  if (dirs.size() == 1) return then(dirs[0]);
  std::vector<std::string> names;
  for (const BulkDirectory& d : dirs) names.push_back(d.name);
  Select(owner, names, [dirs, then](int i) { then(dirs[static_cast<size_t>(i)]); });
}

void ChooseList(uintptr_t owner, const BulkDirectory& dir, std::function<void(const std::string&)> then) {
  std::vector<std::string> ids = BulkListIds(dir.cfg);
  Select(owner, ids, [ids, then](int i) { then(ids[static_cast<size_t>(i)]); });
}

void Show(uintptr_t owner, const std::string& text) {
  if (!text.empty()) UiMessageBox(static_cast<uint32_t>(owner), text, nullptr, MB_OK | MB_ICONINFORMATION, IDOK);
}

}  // namespace

int BulkInit(const char* localNode, const char* localIP, const char* inDir, const char* outDir) {
  BulkState& b = B();
  b.localNode = localNode ? localNode : "";
  b.localIP = localIP ? localIP : "";
  b.inDir = inDir ? inDir : "";
  b.outDir = outDir ? outDir : "";
  b.secondary.clear();
  // The secondary domains of the main configuration file, as the start-up loads them.
  const std::string& cfg = ConfigPath();
  std::string dir = cfg.substr(0, cfg.find_last_of('/') + 1);
  long num = GetPrivateProfileLong("VirtualDomains", "NumDomains", 0, cfg.c_str());
  for (long slot = 1; slot <= num && slot <= 0xffff; slot++) {
    char key[24], value[200] = "";
    Format(key, sizeof key, "Domain%d", static_cast<int>(slot));
    GetPrivateProfileString("VirtualDomains", key, "", value, sizeof value, cfg.c_str());
    std::string v = value;
    size_t semi = v.find(';');
    if (semi == std::string::npos) continue;
    char file[40];
    Format(file, sizeof file, "Win%04x.Vsd", static_cast<unsigned>(slot));
    b.secondary.push_back(BulkDirectory{v.substr(0, semi), dir + file, static_cast<int>(slot), v.substr(semi + 1)});
  }
  return 1;
}

std::vector<BulkDirectory> BulkDirectories() {
  std::vector<BulkDirectory> dirs;
  const std::string& node = B().localNode.empty() ? Srv().localNode : B().localNode;
  dirs.push_back(BulkDirectory{"Primary Domain", ConfigPath(), -1, node});
  for (const BulkDirectory& d : B().secondary) dirs.push_back(d);
  return dirs;
}

int BulkAddUsers(uintptr_t owner) {
  ChooseDirectory(owner, [owner](const BulkDirectory& dir) {
    ChooseBulkInput(owner, [owner, dir](const std::string& text) { Show(owner, BulkAddUsersFromText(text, dir)); });
  });
  return 1;
}

int BulkAddMembers(uintptr_t owner) {
  ChooseDirectory(owner, [owner](const BulkDirectory& dir) {
    ChooseList(owner, dir, [owner, dir](const std::string& list) {
      ChooseBulkInput(owner, [owner, dir, list](const std::string& text) {
        Show(owner, BulkAddMembersFromText(text, dir, list));
      });
    });
  });
  return 1;
}

void ReportUsers(uintptr_t owner) {
  ChooseDirectory(owner, [](const BulkDirectory& dir) { UiOfferDownload("users.txt", BulkUsersReport(dir.cfg)); });
}

void ReportMembers(uintptr_t owner) {
  ChooseDirectory(owner, [owner](const BulkDirectory& dir) {
    ChooseList(owner, dir, [dir](const std::string& list) {
      char cfl[256] = "";
      if (!GetConfigFile(list.c_str(), cfl, sizeof cfl, dir.cfg.c_str()) || !cfl[0]) return;
      UiOfferDownload(list + "-members.txt", BulkMembersReport(cfl));
    });
  });
}

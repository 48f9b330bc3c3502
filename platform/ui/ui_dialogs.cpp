// The dialogs every configuration dialog shares: the text-entry dialog (2200) behind AskText and
// the file-choice dialog behind UiChooseFile. Both report through their continuation: AskText
// gives (true, text) after OK and (false, the initial text) after Cancel; UiChooseFile gives
// (true, path) or (false, ""). The file choice lists the folders of its directory ("[name]",
// "[..]" for the one above) before its files; choosing a folder opens it. With a filter, only
// the files it allows are listed and can be chosen, and no folder is offered.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/ui/ui.h"

namespace {

enum : int { kPrompt = 2201, kMulti = 2202, kSingle = 2204, kHelp = 2307 };

class AskTextProc : public UiDialogProc {
 public:
  AskTextProc(std::string title, std::string prompt, std::string initial, size_t maximum, bool multi,
              std::string* out)
      : title_(std::move(title)), prompt_(std::move(prompt)), initial_(std::move(initial)),
        maximum_(maximum), multi_(multi), out_(out) {}

  void OnInit(UiDialog& dlg) override {
    dlg.caption = title_;
    dlg.SetText(kPrompt, prompt_);
    int limit = maximum_ > 0 ? static_cast<int>(maximum_) : 0;
    dlg.Ctl(kMulti)->maxLen = limit;
    dlg.Ctl(kSingle)->maxLen = limit;
    dlg.Show(kMulti, multi_);
    dlg.Enable(kMulti, multi_);
    dlg.Show(kSingle, !multi_);
    dlg.Enable(kSingle, !multi_);
    if (multi_) {
      dlg.SetText(kMulti, initial_);
      dlg.Enable(UI_IDOK, !dlg.Text(kMulti).empty());
    }
    dlg.SetFocus(multi_ ? kMulti : kSingle);
  }

  bool OnCommand(UiDialog& dlg, int id, UiNote note) override {
    if (id == kMulti && note == UiNote::Changed && multi_) {
      dlg.Enable(UI_IDOK, !dlg.Text(kMulti).empty());
      return true;
    }
    if (id == kHelp) return true;  // the Help button has no action
    if (id == UI_IDOK && note == UiNote::Clicked) {
      std::string text = dlg.Text(multi_ ? kMulti : kSingle);
      // The caller's buffer holds `maximum` bytes including its terminator.
      if (maximum_ > 0 && text.size() > maximum_ - 1) text.resize(maximum_ - 1);
      *out_ = text;
      dlg.End(UI_IDOK);
      return true;
    }
    return false;
  }

 private:
  std::string title_, prompt_, initial_;
  size_t maximum_;
  bool multi_;
  std::string* out_;
};

// A listed folder: "[name]" (item data 1) before the files (item data 0).
constexpr intptr_t kFolder = 1;

std::string ParentOf(const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  size_t slash = d.rfind('/');
  if (slash == std::string::npos) return "../";
  return d.substr(0, slash + 1);
}

class ChooseFileProc : public UiDialogProc {
 public:
  ChooseFileProc(std::string title, std::string proposed, bool confirm, std::string* out,
                 std::function<bool(const std::string&)> allow, std::string refused)
      : title_(std::move(title)), proposed_(std::move(proposed)), confirm_(confirm), out_(out),
        allow_(std::move(allow)), refused_(std::move(refused)) {}

  void OnInit(UiDialog& dlg) override {
    dlg.caption = title_;
    size_t slash = proposed_.rfind('/');
    Open(dlg, slash == std::string::npos ? std::string("./") : proposed_.substr(0, slash + 1));
    dlg.SetText(UI_FILE_NAME, proposed_);
    dlg.Enable(UI_IDOK, !proposed_.empty());
    dlg.SetFocus(UI_FILE_NAME);
  }

  bool OnCommand(UiDialog& dlg, int id, UiNote note) override {
    if (id == UI_FILE_NAME && note == UiNote::Changed) {
      dlg.Enable(UI_IDOK, !dlg.Text(UI_FILE_NAME).empty());
      return true;
    }
    if (id == UI_FILE_LIST && (note == UiNote::SelChange || note == UiNote::DblClk)) {
      int sel = dlg.Sel(UI_FILE_LIST);
      if (sel < 0) return true;
      std::string item = dlg.ItemText(UI_FILE_LIST, sel);
      if (dlg.ItemData(UI_FILE_LIST, sel) == kFolder) {
        // A folder opens on a double click (or OK with its name in the field).
        std::string name = item.substr(1, item.size() - 2);
        std::string target = name == ".." ? ParentOf(dir_) : dir_ + name + "/";
        if (note == UiNote::DblClk) {
          Open(dlg, target);
          dlg.SetText(UI_FILE_NAME, "");
          dlg.Enable(UI_IDOK, false);
        } else {
          dlg.SetText(UI_FILE_NAME, target);
          dlg.Enable(UI_IDOK, true);
        }
        return true;
      }
      dlg.SetText(UI_FILE_NAME, dir_ + item);
      dlg.Enable(UI_IDOK, !dlg.Text(UI_FILE_NAME).empty());
      if (note == UiNote::DblClk) Choose(dlg);
      return true;
    }
    if (id == UI_IDOK && note == UiNote::Clicked) {
      Choose(dlg);
      return true;
    }
    return false;
  }

 private:
  void Choose(UiDialog& dlg) {
    std::string name = dlg.Text(UI_FILE_NAME);
    if (name.empty()) return;
    if (name.find('/') == std::string::npos) name = dir_ + name;
    std::error_code ec;
    if (std::filesystem::is_directory(name, ec)) {
      if (!allow_) {
        Open(dlg, name.back() == '/' ? name : name + "/");
        dlg.SetText(UI_FILE_NAME, "");
        dlg.Enable(UI_IDOK, false);
      }
      return;
    }
    if (allow_ && !allow_(name)) {
      UiMessageBox(dlg.handle, refused_, title_.c_str(), UI_MB_OK | UI_MB_ICONSTOP, UI_IDOK);
      return;
    }
    if (confirm_ && std::filesystem::exists(name, ec)) {
      uint32_t handle = dlg.handle;
      UiMessageBox(handle, name + " already exists.\nDo you want to replace it?", title_.c_str(),
                   UI_MB_YESNO | UI_MB_ICONEXCLAMATION, UI_IDNO, [this, handle, name](int answer) {
                     UiDialog* d = UiFindDialog(handle);
                     if (d == nullptr || answer != UI_IDYES) return;
                     *out_ = name;
                     d->End(UI_IDOK);
                   });
      return;
    }
    *out_ = name;
    dlg.End(UI_IDOK);
  }

  // Shows the folders and files of `dir` (at most 2000 entries).
  void Open(UiDialog& dlg, const std::string& dir) {
    dir_ = dir;
    dlg.SetText(UI_FILE_DIR, dir_);
    dlg.ClearItems(UI_FILE_LIST);
    std::error_code ec;
    std::vector<std::string> files, folders;
    if (!allow_ && dir_ != "/") folders.push_back("..");
    for (auto it = std::filesystem::directory_iterator(dir_, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (it->is_directory(ec)) {
        if (!allow_) folders.push_back(name);
      } else if (it->is_regular_file(ec) && (!allow_ || allow_(dir_ + name))) {
        files.push_back(name);
      }
      if (files.size() + folders.size() >= 2000) break;
    }
    std::sort(folders.begin(), folders.end());
    std::sort(files.begin(), files.end());
    // Folders first: the list is unsorted, so they are added in order ahead of the files.
    for (const std::string& f : folders) dlg.AddItem(UI_FILE_LIST, "[" + f + "]", kFolder);
    for (const std::string& f : files) dlg.AddItem(UI_FILE_LIST, f, 0);
  }

  std::string title_, proposed_, dir_;
  bool confirm_;
  std::string* out_;
  std::function<bool(const std::string&)> allow_;
  std::string refused_;
};

const UiDialogDef kChooseFileDialog = {
    UI_FILE_DIALOG,
    "Choose a file",
    {
        {UI_FILE_DIR, UiKind::Static, "Directory:"},
        {UI_FILE_NAME, UiKind::Edit, "File &Name:", 300},
        {UI_FILE_LIST, UiKind::List, "Files:"},
        {UI_IDOK, UiKind::Button, "OK", 0, UI_DEFAULT},
        {UI_IDCANCEL, UiKind::Button, "Cancel"},
    },
};

}  // namespace

const UiDialogDef kAskTextDialog = {
    2200,
    "",
    {
        {kPrompt, UiKind::Static, ""},
        {kMulti, UiKind::MultiEdit, ""},
        {kSingle, UiKind::Edit, ""},
        {UI_IDOK, UiKind::Button, "OK", 0, UI_DEFAULT},
        {UI_IDCANCEL, UiKind::Button, "Cancel"},
        {kHelp, UiKind::Button, "Help"},
    },
};

void AskText(uint32_t owner, const std::string& title, const std::string& prompt, const std::string& initial,
             size_t maximum, bool multiLine, std::function<void(bool, const std::string&)> then) {
  auto out = std::make_shared<std::string>(initial);
  auto proc = std::make_unique<AskTextProc>(title, prompt, initial, maximum, multiLine, out.get());
  UiOpenDialog(kAskTextDialog, std::move(proc), owner, [out, initial, then](int result) {
    if (then) then(result == UI_IDOK, result == UI_IDOK ? *out : initial);
  });
}

void UiChooseFile(uint32_t owner, const std::string& title, const std::string& proposed, bool confirmOverwrite,
                  std::function<void(bool, const std::string&)> then,
                  std::function<bool(const std::string&)> allow, const std::string& refused) {
  auto out = std::make_shared<std::string>();
  auto proc = std::make_unique<ChooseFileProc>(title, proposed, confirmOverwrite, out.get(), std::move(allow), refused);
  UiOpenDialog(kChooseFileDialog, std::move(proc), owner, [out, then](int result) {
    if (then) then(result == UI_IDOK, result == UI_IDOK ? *out : std::string());
  });
}

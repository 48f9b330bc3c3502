// The dialogs every configuration dialog shares: the text-entry dialog (2200) behind AskText and
// the file-choice dialog behind UiChooseFile. Both report through their continuation: AskText
// gives (true, text) after OK and (false, the initial text) after Cancel; UiChooseFile gives
// (true, path) or (false, "").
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

class ChooseFileProc : public UiDialogProc {
 public:
  ChooseFileProc(std::string title, std::string proposed, bool confirm, std::string* out)
      : title_(std::move(title)), proposed_(std::move(proposed)), confirm_(confirm), out_(out) {}

  void OnInit(UiDialog& dlg) override {
    dlg.caption = title_;
    size_t slash = proposed_.rfind('/');
    dir_ = slash == std::string::npos ? std::string("./") : proposed_.substr(0, slash + 1);
    dlg.SetText(UI_FILE_DIR, dir_);
    dlg.SetText(UI_FILE_NAME, proposed_);
    std::error_code ec;
    std::vector<std::string> names;
    for (auto it = std::filesystem::directory_iterator(dir_, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec)) names.push_back(it->path().filename().string());
      if (names.size() >= 2000) break;
    }
    for (const std::string& n : names) dlg.AddItem(UI_FILE_LIST, n);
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
      if (sel >= 0) dlg.SetText(UI_FILE_NAME, dir_ + dlg.ItemText(UI_FILE_LIST, sel));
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
    if (std::filesystem::is_directory(name, ec)) return;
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

  std::string title_, proposed_, dir_;
  bool confirm_;
  std::string* out_;
};

const UiDialogDef kChooseFileDialog = {
    UI_FILE_DIALOG,
    "Choose a file",
    {
        {UI_FILE_DIR, UiKind::Static, "Directory:"},
        {UI_FILE_NAME, UiKind::Edit, "File &Name:", 300},
        {UI_FILE_LIST, UiKind::List, "Files:", 0, UI_SORTED},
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
                  std::function<void(bool, const std::string&)> then) {
  auto out = std::make_shared<std::string>();
  auto proc = std::make_unique<ChooseFileProc>(title, proposed, confirmOverwrite, out.get());
  UiOpenDialog(kChooseFileDialog, std::move(proc), owner, [out, then](int result) {
    if (then) then(result == UI_IDOK, result == UI_IDOK ? *out : std::string());
  });
}

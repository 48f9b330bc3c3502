// The ui model's state and its rules: dialogs opened from templates, the controls' state, the
// person's actions routed to the dialog procedures, message boxes kept as pending questions
// until answered, the front end's actions, help requests and the main window's model.
// Dialogs that end leave the model at once; their records are freed when the outermost action
// that ended them returns, so a procedure may end its own dialog from inside a notification.
#include "platform/ui/ui.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <strings.h>

namespace {

// One instance holds the whole model, reached through U(). Nothing here takes a lock, so calls
// must come from one thread at a time.
struct UiState {
  std::vector<std::unique_ptr<UiDialog>> dialogs;
  // Ended dialogs wait here, out of reach of UiFindDialog, until depth falls to 0; code still
  // running on them keeps a live object.
  std::vector<std::unique_ptr<UiDialog>> graveyard;
  uint32_t nextHandle = 1;
  std::vector<UiQuestion> questions;
  uint32_t nextQuestion = 1;
  std::string lastQuestion;
  bool present = false;
  void (*logSink)(const char*, const char*) = nullptr;
  std::deque<UiAction> actions;
  uint64_t actionSeq = 0;
  std::function<bool(const std::string&)> help;
  UiWindow window;
  uint64_t version = 1;
  // Count of nested actions, openings and End callbacks now running.
  int depth = 0;
};

UiState& U() {
  static UiState state;
  return state;
}

// Held while a person's action (or an opening) runs: ended dialogs are freed when it ends.
struct Depth {
  // Depths nest: a procedure that opens a dialog from a notification raises the count from 1 to 2,
  // and only the outer destructor, reaching 0, empties the graveyard.
  Depth() { U().depth++; }
  ~Depth() {
    if (--U().depth == 0) U().graveyard.clear();
  }
  Depth(const Depth&) = delete;
  Depth& operator=(const Depth&) = delete;
};

// Cuts a text to at most `max` bytes without splitting a UTF-8 sequence (0: no limit).
std::string Cut(const std::string& text, int max) {
  if (max <= 0 || text.size() <= static_cast<size_t>(max)) return text;
  // text[n] is the first byte left out, in range because the text is longer than max. A
  // continuation byte there means the cut falls inside a sequence, so n steps back to its lead
  // byte. With bytes 61 C3 A9 and max 2, text[2] is A9, n becomes 1 and only 61 is kept.
  size_t n = static_cast<size_t>(max);
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
  return text.substr(0, n);
}

bool LessNoCase(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; }

// The dialog on top that a person may act on, and its enabled, visible control.
UiControl* Actionable(uint32_t dlg, int id, UiDialog** out) {
  UiDialog* top = UiTopDialog();
  // Dialogs are modal: only the top one takes actions, and a pending question that it owns, or
  // that nobody owns, blocks it too. `out` is written only on success.
  if (top == nullptr || top->handle != dlg || top->ended || UiHasQuestion(dlg)) return nullptr;
  UiControl* c = top->Ctl(id);
  if (c == nullptr || !c->enabled || !c->visible) return nullptr;
  *out = top;
  return c;
}

}  // namespace

const char* UiKindName(UiKind kind) {
  switch (kind) {
    case UiKind::Static: return "static";
    case UiKind::Edit: return "edit";
    case UiKind::MultiEdit: return "multiedit";
    case UiKind::Check: return "check";
    case UiKind::Radio: return "radio";
    case UiKind::Button: return "button";
    case UiKind::List: return "list";
    case UiKind::Combo: return "combo";
    case UiKind::Scroll: return "scroll";
    case UiKind::Group: return "group";
  }
  // Reached only by a value outside the enumeration, as the switch covers the named kinds without
  // a default.
  return "static";
}

// A change counter: a front end can compare it with the value it saw last to learn whether to
// redraw. Changes made directly to the model's fields need a UiTouch to show up.
uint64_t UiVersion() { return U().version; }
void UiTouch() { U().version++; }

// ---- UiDialog ---------------------------------------------------------------------------------
UiControl* UiDialog::Ctl(int id) {
  // The first control with the id wins. The pointer goes into the controls vector, so it lasts
  // only while that vector is unchanged. On an unknown id the setters do nothing and the getters
  // return an empty or default value.
  for (UiControl& c : controls)
    if (c.id == id) return &c;
  return nullptr;
}
const UiControl* UiDialog::Ctl(int id) const {
  for (const UiControl& c : controls)
    if (c.id == id) return &c;
  return nullptr;
}
// The setters of UiDialog are for the program's side: unlike UiSetControlText and UiClick they
// neither call the procedure nor set `changed`, so a handler can use them without triggering
// itself again. Only edit fields are cut to maxLen.
void UiDialog::SetText(int id, const std::string& text) {
  if (UiControl* c = Ctl(id)) {
    c->text = (c->kind == UiKind::Edit || c->kind == UiKind::MultiEdit) ? Cut(text, c->maxLen) : text;
    UiTouch();
  }
}
std::string UiDialog::Text(int id) const {
  const UiControl* c = Ctl(id);
  return c ? c->text : std::string();
}
void UiDialog::SetCheck(int id, bool checked) {
  if (UiControl* c = Ctl(id)) {
    c->checked = checked;
    UiTouch();
  }
}
bool UiDialog::Checked(int id) const {
  const UiControl* c = Ctl(id);
  return c && c->checked;
}
void UiDialog::Enable(int id, bool enabled) {
  if (UiControl* c = Ctl(id)) {
    c->enabled = enabled;
    UiTouch();
  }
}
bool UiDialog::Enabled(int id) const {
  const UiControl* c = Ctl(id);
  return c && c->enabled;
}
void UiDialog::Show(int id, bool visible) {
  if (UiControl* c = Ctl(id)) {
    c->visible = visible;
    UiTouch();
  }
}
bool UiDialog::Visible(int id) const {
  const UiControl* c = Ctl(id);
  return c && c->visible;
}
void UiDialog::SetLabel(int id, const std::string& label) {
  if (UiControl* c = Ctl(id)) {
    c->label = label;
    UiTouch();
  }
}
void UiDialog::SetRange(int id, int min, int max) {
  if (UiControl* c = Ctl(id)) {
    c->min = min;
    c->max = max;
    c->pos = std::clamp(c->pos, min, max);
    UiTouch();
  }
}
void UiDialog::SetPos(int id, int pos) {
  if (UiControl* c = Ctl(id)) {
    // std::clamp needs an upper bound not below the lower one, hence the inner max: with min 5 and
    // max 0 the position becomes 5.
    c->pos = std::clamp(pos, c->min, std::max(c->min, c->max));
    UiTouch();
  }
}
int UiDialog::Pos(int id) const {
  const UiControl* c = Ctl(id);
  return c ? c->pos : 0;
}
void UiDialog::SetFocus(int id) {
  focus = id;
  UiTouch();
}
// Returns the index where the item landed, which in a sorted list need not be the end, or -1 for
// an unknown control. items and data are parallel vectors and must be changed together.
int UiDialog::AddItem(int id, const std::string& text, intptr_t data) {
  UiControl* c = Ctl(id);
  if (c == nullptr) return -1;
  size_t at = c->items.size();
  if (c->flags & UI_SORTED) {
    // Stops before the first item greater than the text, so equal texts keep their order of
    // insertion. Adding "beta" to "alpha", "Gamma" gives index 1. This relies on the items already
    // being in order.
    at = 0;
    while (at < c->items.size() && !LessNoCase(text, c->items[at])) at++;
  }
  c->items.insert(c->items.begin() + static_cast<long>(at), text);
  c->data.insert(c->data.begin() + static_cast<long>(at), data);
  // Keeps the same item selected when the new one goes in at or before it: selection 1 with an
  // insertion at 1 becomes 2. No selection, -1, stays as it is.
  if (c->sel >= static_cast<int>(at)) c->sel++;
  UiTouch();
  return static_cast<int>(at);
}
void UiDialog::ClearItems(int id) {
  if (UiControl* c = Ctl(id)) {
    c->items.clear();
    c->data.clear();
    c->sel = -1;
    UiTouch();
  }
}
void UiDialog::DeleteItem(int id, int index) {
  UiControl* c = Ctl(id);
  if (c == nullptr || index < 0 || index >= static_cast<int>(c->items.size())) return;
  c->items.erase(c->items.begin() + index);
  c->data.erase(c->data.begin() + index);
  // Deleting the selected item leaves nothing selected; deleting one above it moves the index
  // down, so selection 3 becomes 2 when item 1 goes. A combo's text is not touched.
  if (c->sel == index) c->sel = -1;
  else if (c->sel > index) c->sel--;
  UiTouch();
}
int UiDialog::Count(int id) const {
  const UiControl* c = Ctl(id);
  return c ? static_cast<int>(c->items.size()) : 0;
}
int UiDialog::Sel(int id) const {
  const UiControl* c = Ctl(id);
  return c ? c->sel : -1;
}
void UiDialog::SetSel(int id, int index) {
  if (UiControl* c = Ctl(id)) {
    // An index out of range clears the selection. In a combo the text follows the selection and
    // becomes empty with it.
    c->sel = (index >= 0 && index < static_cast<int>(c->items.size())) ? index : -1;
    if (c->kind == UiKind::Combo) c->text = c->sel >= 0 ? c->items[static_cast<size_t>(c->sel)] : "";
    UiTouch();
  }
}
intptr_t UiDialog::ItemData(int id, int index) const {
  const UiControl* c = Ctl(id);
  // 0 for a missing item looks the same as stored data of 0; check the index against Count where
  // that matters.
  if (c == nullptr || index < 0 || index >= static_cast<int>(c->data.size())) return 0;
  return c->data[static_cast<size_t>(index)];
}
std::string UiDialog::ItemText(int id, int index) const {
  const UiControl* c = Ctl(id);
  if (c == nullptr || index < 0 || index >= static_cast<int>(c->items.size())) return std::string();
  return c->items[static_cast<size_t>(index)];
}
int UiDialog::FindData(int id, intptr_t data) const {
  const UiControl* c = Ctl(id);
  if (c == nullptr) return -1;
  for (size_t i = 0; i < c->data.size(); i++)
    if (c->data[i] == data) return static_cast<int>(i);
  return -1;
}
int UiDialog::FindText(int id, const std::string& text) const {
  const UiControl* c = Ctl(id);
  if (c == nullptr) return -1;
  for (size_t i = 0; i < c->items.size(); i++)
    if (strcasecmp(c->items[i].c_str(), text.c_str()) == 0) return static_cast<int>(i);
  return -1;
}

// Ends the dialog once; later calls return at once and keep the first result. The dialog leaves
// the list before its callback runs, so the callback already sees the dialog below as the top one
// and may open others.
void UiDialog::End(int res) {
  if (ended) return;
  ended = true;
  result = res;
  UiState& s = U();
  // Its questions go with it.
  s.questions.erase(std::remove_if(s.questions.begin(), s.questions.end(),
                                   [this](const UiQuestion& q) { return q.owner == handle; }),
                    s.questions.end());
  // Moved to a local so that the callback does not depend on this object's lifetime.
  std::function<void(int)> then = std::move(onEnd);
  for (size_t i = 0; i < s.dialogs.size(); i++) {
    if (s.dialogs[i].get() == this) {
      s.graveyard.push_back(std::move(s.dialogs[i]));
      s.dialogs.erase(s.dialogs.begin() + static_cast<long>(i));
      break;
    }
  }
  UiTouch();
  // Raised by hand so that an action nested in the callback cannot bring depth to 0 and free this
  // dialog too early.
  s.depth++;
  if (then) then(res);
  if (--s.depth == 0) s.graveyard.clear();  // may free this dialog: nothing follows
}

// ---- Dialog management ------------------------------------------------------------------------
uint32_t UiOpenDialog(const UiDialogDef& def, std::unique_ptr<UiDialogProc> proc, uint32_t owner,
                      std::function<void(int)> onEnd) {
  UiState& s = U();
  // Keeps the dialog's record alive until this function returns, even if OnInit ends it. The
  // returned handle is then one that UiFindDialog no longer knows.
  Depth depth;
  auto dlg = std::make_unique<UiDialog>();
  dlg->handle = s.nextHandle++;
  // Handle 0 is skipped on wrap-around because as an owner it means "no dialog".
  if (s.nextHandle == 0) s.nextHandle = 1;
  dlg->owner = owner;
  dlg->number = def.number;
  dlg->caption = def.caption ? def.caption : "";
  dlg->helpTopic = def.helpTopic;
  for (const UiControlDef& d : def.controls) {
    UiControl c;
    c.id = d.id;
    c.kind = d.kind;
    c.label = d.label ? d.label : "";
    c.group = d.group ? d.group : "";
    c.radioGroup = d.radioGroup;
    c.flags = d.flags;
    c.maxLen = d.maxLen;
    c.enabled = !(d.flags & UI_DISABLED);
    c.visible = !(d.flags & UI_HIDDEN);
    dlg->controls.push_back(std::move(c));
  }
  dlg->ownProc = std::move(proc);
  dlg->proc = dlg->ownProc.get();
  dlg->onEnd = std::move(onEnd);
  UiDialog* raw = dlg.get();
  uint32_t handle = raw->handle;
  // The dialog must be in the list before OnInit runs: End looks for it there, and a message box
  // raised by OnInit finds its owner there.
  s.dialogs.push_back(std::move(dlg));
  UiTouch();
  if (raw->proc) raw->proc->OnInit(*raw);
  return handle;
}

UiDialog* UiFindDialog(uint32_t handle) {
  for (auto& d : U().dialogs)
    if (d->handle == handle) return d.get();
  return nullptr;
}

std::vector<UiDialog*> UiDialogs() {
  std::vector<UiDialog*> out;
  for (auto& d : U().dialogs) out.push_back(d.get());
  return out;
}

UiDialog* UiTopDialog() { return U().dialogs.empty() ? nullptr : U().dialogs.back().get(); }

UiDialog* UiFindDialogByNumber(int number) {
  // Searched from the newest back, so of several dialogs with one number the topmost is found.
  auto& v = U().dialogs;
  for (auto it = v.rbegin(); it != v.rend(); ++it)
    if ((*it)->number == number) return it->get();
  return nullptr;
}

void UiCloseAllDialogs() {
  // Records stay until the loop is over. Each End runs its callback with Cancel, and a dialog
  // opened by such a callback is closed by the same loop.
  Depth depth;
  while (UiDialog* top = UiTopDialog()) top->End(UI_IDCANCEL);
}

// ---- A person's actions -----------------------------------------------------------------------
namespace {
// Runs the procedure's command handler; unhandled OK and Cancel end the dialog.
void Command(UiDialog* dlg, int id, UiNote note) {
  // The caller must hold a Depth: the handler may end the dialog, and `ended` is read afterwards.
  // That check also keeps a handler's own result from being followed by a second End.
  bool handled = dlg->proc && dlg->proc->OnCommand(*dlg, id, note);
  if (!handled && note == UiNote::Clicked && (id == UI_IDOK || id == UI_IDCANCEL) && !dlg->ended)
    dlg->End(id);
}
}  // namespace

bool UiSetControlText(uint32_t handle, int id, const std::string& text) {
  Depth depth;
  UiDialog* dlg = nullptr;
  UiControl* c = Actionable(handle, id, &dlg);
  if (c == nullptr || (c->kind != UiKind::Edit && c->kind != UiKind::MultiEdit && c->kind != UiKind::Combo) ||
      (c->flags & UI_READONLY))
    return false;
  std::string cut = c->kind == UiKind::Combo ? text : Cut(text, c->maxLen);
  // Compared after the cut, so typing past the limit of a full field counts as accepted but sends
  // no notification.
  if (cut == c->text) return true;
  c->text = cut;
  dlg->changed = true;
  UiTouch();
  Command(dlg, id, UiNote::Changed);
  return true;
}

bool UiClick(uint32_t handle, int id) {
  Depth depth;
  UiDialog* dlg = nullptr;
  UiControl* c = Actionable(handle, id, &dlg);
  if (c == nullptr) return false;
  if (c->kind == UiKind::Check) {
    c->checked = !c->checked;
    dlg->changed = true;
  } else if (c->kind == UiKind::Radio) {
    // Radio group 0 means no group: such a button is set without clearing others.
    if (c->radioGroup != 0)
      for (UiControl& o : dlg->controls)
        if (o.kind == UiKind::Radio && o.radioGroup == c->radioGroup) o.checked = false;
    c->checked = true;
    dlg->changed = true;
  } else if (c->kind != UiKind::Button) {
    return false;
  }
  UiTouch();
  Command(dlg, id, UiNote::Clicked);
  return true;
}

bool UiSelect(uint32_t handle, int id, int index) {
  Depth depth;
  UiDialog* dlg = nullptr;
  UiControl* c = Actionable(handle, id, &dlg);
  if (c == nullptr || (c->kind != UiKind::List && c->kind != UiKind::Combo)) return false;
  // -1 is allowed and clears the selection; a double click, by contrast, needs a real item.
  if (index < -1 || index >= static_cast<int>(c->items.size())) return false;
  dlg->SetSel(id, index);
  dlg->changed = true;
  Command(dlg, id, UiNote::SelChange);
  return true;
}

bool UiDoubleClick(uint32_t handle, int id, int index) {
  Depth depth;
  UiDialog* dlg = nullptr;
  UiControl* c = Actionable(handle, id, &dlg);
  if (c == nullptr || c->kind != UiKind::List) return false;
  if (index < 0 || index >= static_cast<int>(c->items.size())) return false;
  dlg->SetSel(id, index);
  Command(dlg, id, UiNote::DblClk);
  return true;
}

bool UiScroll(uint32_t handle, int id, int code, int pos) {
  Depth depth;
  UiDialog* dlg = nullptr;
  UiControl* c = Actionable(handle, id, &dlg);
  if (c == nullptr || c->kind != UiKind::Scroll) return false;
  dlg->changed = true;
  // The position is not stored here: the procedure gets the code and position and decides where
  // the bar goes, for instance with SetPos.
  if (dlg->proc) dlg->proc->OnScroll(*dlg, id, code, pos);
  UiTouch();
  return true;
}

// ---- Message boxes ----------------------------------------------------------------------------
std::vector<int> UiButtons(unsigned style) {
  // The low four bits pick the button set and the others, such as icon flags, are ignored.
  // UiAnswer accepts only the buttons listed here, so a plain OK box refuses Cancel.
  switch (style & 0xF) {
    case UI_MB_OKCANCEL: return {UI_IDOK, UI_IDCANCEL};
    case UI_MB_YESNOCANCEL: return {UI_IDYES, UI_IDNO, UI_IDCANCEL};
    case UI_MB_YESNO: return {UI_IDYES, UI_IDNO};
    default: return {UI_IDOK};
  }
}

const char* UiButtonText(int button) {
  switch (button) {
    case UI_IDOK: return "OK";
    case UI_IDCANCEL: return "Cancel";
    case UI_IDYES: return "Yes";
    case UI_IDNO: return "No";
    default: return "?";
  }
}

// Never waits: the answer arrives through `then`. With an open owner dialog or a person present
// the question is queued and `then` runs later from UiAnswer; otherwise the text goes to the log
// sink and `then` gets the conservative answer before this returns. Code after the call must not
// assume either order.
void UiMessageBox(uint32_t owner, const std::string& text, const char* caption, unsigned style,
                  int conservative, std::function<void(int)> then) {
  UiState& s = U();
  const char* cap = caption ? caption : "Torvane";
  // An owner that has already closed is treated as none, since its question could not be removed
  // along with it.
  if (owner != 0 && UiFindDialog(owner) == nullptr) owner = 0;
  if (owner == 0 && !s.present) {
    if (s.logSink) s.logSink(cap, text.c_str());
    Depth depth;
    if (then) then(conservative);
    return;
  }
  UiQuestion q;
  q.id = s.nextQuestion++;
  if (s.nextQuestion == 0) s.nextQuestion = 1;
  q.owner = owner;
  q.caption = cap;
  q.text = text;
  q.style = style;
  q.then = std::move(then);
  s.lastQuestion = text;
  s.questions.push_back(std::move(q));
  UiTouch();
}

// The pointers go into the questions vector and are invalid once a question is added, answered or
// removed.
std::vector<const UiQuestion*> UiQuestions() {
  std::vector<const UiQuestion*> out;
  for (const UiQuestion& q : U().questions) out.push_back(&q);
  return out;
}

bool UiHasQuestion(uint32_t owner) {
  // A question without an owner blocks every dialog.
  for (const UiQuestion& q : U().questions)
    if (q.owner == owner || q.owner == 0) return true;
  return false;
}

bool UiAnswer(uint32_t id, int button) {
  UiState& s = U();
  Depth depth;
  for (size_t i = 0; i < s.questions.size(); i++) {
    if (s.questions[i].id != id) continue;
    std::vector<int> buttons = UiButtons(s.questions[i].style);
    // A button the box does not offer is refused and the question stays pending.
    if (std::find(buttons.begin(), buttons.end(), button) == buttons.end()) return false;
    // The callback is moved out and the question erased before the call, because the callback may
    // ask a new question or end dialogs, which changes this vector. For the same reason the loop
    // returns right after it.
    std::function<void(int)> then = std::move(s.questions[i].then);
    s.questions.erase(s.questions.begin() + static_cast<long>(i));
    if (s.questions.empty()) s.lastQuestion.clear();
    UiTouch();
    if (then) then(button);
    return true;
  }
  return false;
}

std::string UiLastQuestionText() { return U().questions.empty() ? std::string() : U().questions.back().text; }

void UiSetPersonPresent(bool present) { U().present = present; }
bool UiPersonPresent() { return U().present; }
void UiSetLogSink(void (*sink)(const char*, const char*)) { U().logSink = sink; }

// ---- Actions and help -------------------------------------------------------------------------
void UiPushAction(const std::string& kind, const std::string& arg) {
  UiState& s = U();
  // Numbers start at 1, so UiActionsSince(0) returns everything held. Only the last 32 are kept:
  // after 40 pushes 9 to 40 remain, and a reader that stopped at 5 has missed 6 to 8.
  s.actions.push_back(UiAction{++s.actionSeq, kind, arg});
  while (s.actions.size() > 32) s.actions.pop_front();
  UiTouch();
}

std::vector<UiAction> UiActionsSince(uint64_t seq) {
  std::vector<UiAction> out;
  for (const UiAction& a : U().actions)
    if (a.seq > seq) out.push_back(a);
  return out;
}

void UiSetHelpHandler(std::function<bool(const std::string&)> handler) { U().help = std::move(handler); }

bool UiHelp(uint32_t owner, const std::string& topic) {
  // A missing handler and one that returns false end alike, in the message box.
  if (U().help && U().help(topic)) return true;
  UiMessageBox(owner, "Unable to invoke help topic.", nullptr, UI_MB_OK | UI_MB_ICONEXCLAMATION, UI_IDOK);
  return false;
}

// ---- The main window --------------------------------------------------------------------------
int UiListBox::FindData(intptr_t d) const {
  for (size_t i = 0; i < data.size(); i++)
    if (data[i] == d) return static_cast<int>(i);
  return -1;
}

UiListBox* UiWindow::List(int id) {
  for (UiListBox& l : lists)
    if (l.id == id) return &l;
  return nullptr;
}

namespace {
bool HasCommand(const std::vector<UiMenuItem>& items, int id) {
  // An item with a submenu is not a command itself, even if its id matches; its children are
  // searched instead.
  for (const UiMenuItem& m : items)
    if ((m.id == id && m.items.empty()) || HasCommand(m.items, id)) return true;
  return false;
}
}  // namespace

bool UiWindow::FindCommand(int id) const { return HasCommand(menu, id); }

UiWindow& UiMainWindow() { return U().window; }

void UiResetWindow() {
  // Goes first because the End callbacks may still use the window or raise questions, which the
  // lines below then drop without calling their `then`. The counters for handles, questions,
  // actions and version run on, so numbers a front end remembers are not reused by the reset.
  UiCloseAllDialogs();
  UiState& s = U();
  s.questions.clear();
  s.lastQuestion.clear();
  s.actions.clear();
  s.window = UiWindow();
  s.help = nullptr;
  UiTouch();
}

bool UiMenuCommand(int id) {
  UiState& s = U();
  if (!s.dialogs.empty() || !s.questions.empty()) return false;  // a modal dialog is in the way
  // Only an id present in the current menu reaches the procedure.
  if (!s.window.FindCommand(id) || s.window.proc == nullptr) return false;
  Depth depth;
  s.window.proc->OnCommand(id);
  UiTouch();
  return true;
}

void UiWindowSize(int width, int height) {
  UiState& s = U();
  // Stored before the call, and without a procedure too, so OnSize and later readers find the new
  // size in the window.
  s.window.clientWidth = width;
  s.window.clientHeight = height;
  if (s.window.proc) s.window.proc->OnSize(width, height);
  UiTouch();
}

void UiWindowMouse(UiMouse what, int x, int y) {
  UiState& s = U();
  if (s.window.proc == nullptr) return;
  // A dialog ended by OnMouse is freed only after the handler has returned.
  Depth depth;
  s.window.proc->OnMouse(what, x, y);
  UiTouch();
}

// The ui model: the main window (title, menu, child list boxes, the divider), dialogs built from
// templates (number, caption, controls with their number, label, kind and state) and driven by a
// procedure in C++, message boxes and the text-entry and file-choice dialogs. Nothing here draws:
// a front end (the console) shows the model and feeds a person's actions back through the Ui*
// action functions, which act only on enabled, visible controls of the dialog on top.
//
// Message boxes never block the loop: a box is a pending question, and its answer continues the
// caller through the continuation it registered. A box owned by no dialog while no person is
// there is written to the log sink and answered at once with the caller's conservative answer.
//
// Everything runs on the loop's thread. Functions returning bool return true on success.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// ---- Controls ---------------------------------------------------------------------------------
enum class UiKind { Static, Edit, MultiEdit, Check, Radio, Button, List, Combo, Scroll, Group };
const char* UiKindName(UiKind kind);  // "static", "edit", "multiedit", "check", ...

// Template flags of a control.
enum : unsigned {
  UI_PASSWORD = 0x1,   // an edit field whose text is masked
  UI_READONLY = 0x2,   // an edit field the person cannot type into
  UI_SORTED = 0x4,     // a list or combo that keeps its items sorted
  UI_DEFAULT = 0x8,    // the default push button
  UI_DISABLED = 0x10,  // starts disabled
  UI_HIDDEN = 0x20,    // starts hidden
  UI_BESIDE = 0x40,    // a button drawn beside the field before it ("Browse", "Set To Default Port")
  UI_UPLOAD = 0x80,    // an edit field that takes a file from the person's machine: its text is
                       // the file's name, a line end, and its bytes in base64
};

// Notifications a procedure receives for a control.
enum class UiNote { Changed, Clicked, SelChange, DblClk };

// Scroll codes (the old platform's numbers).
enum : int {
  UI_SB_LINEUP = 0, UI_SB_LINEDOWN = 1, UI_SB_PAGEUP = 2, UI_SB_PAGEDOWN = 3,
  UI_SB_THUMBPOSITION = 4, UI_SB_THUMBTRACK = 5, UI_SB_TOP = 6, UI_SB_BOTTOM = 7,
};

// Message-box styles and answers (the old platform's values).
enum : unsigned { UI_MB_OK = 0x0, UI_MB_OKCANCEL = 0x1, UI_MB_YESNOCANCEL = 0x3, UI_MB_YESNO = 0x4,
                  UI_MB_ICONSTOP = 0x10, UI_MB_ICONQUESTION = 0x20, UI_MB_ICONEXCLAMATION = 0x30,
                  UI_MB_ICONINFORMATION = 0x40 };
enum : int { UI_IDOK = 1, UI_IDCANCEL = 2, UI_IDYES = 6, UI_IDNO = 7 };

struct UiControlDef {
  int id;
  UiKind kind;
  const char* label;      // the text shown with (or on) the control
  int maxLen = 0;         // edit fields: most characters taken (0: no limit)
  unsigned flags = 0;
  const char* group = nullptr;  // caption of the group box the control sits in (layout)
  int radioGroup = 0;     // radio buttons with the same non-zero number exclude each other
};

struct UiDialogDef {
  int number;
  const char* caption;
  std::vector<UiControlDef> controls;
  int helpTopic = 0;      // context topic of the dialog's Help button (0: none)
};

struct UiControl {
  int id = 0;
  UiKind kind = UiKind::Static;
  std::string label;
  std::string group;
  int radioGroup = 0;
  unsigned flags = 0;
  int maxLen = 0;
  std::string text;
  bool checked = false;
  bool enabled = true;
  bool visible = true;
  int min = 0, max = 0, pos = 0;          // scroll bars
  std::vector<std::string> items;         // lists and combos
  std::vector<intptr_t> data;             // item data, one per item
  int sel = -1;
};

class UiDialog;

// A dialog's procedure. Adding a dialog is its template and a subclass of this.
class UiDialogProc {
 public:
  virtual ~UiDialogProc() = default;
  virtual void OnInit(UiDialog& dlg) { (void)dlg; }
  // A person changed an edit (Changed), clicked a button, check box or radio (Clicked; the check
  // state has already flipped), or chose (SelChange) or double-clicked (DblClk) a list item.
  // Returns true when handled; an unhandled click on IDOK (1) or IDCANCEL (2) ends the dialog
  // with that number.
  virtual bool OnCommand(UiDialog& dlg, int id, UiNote note) {
    (void)dlg; (void)id; (void)note;
    return false;
  }
  // A scroll bar was moved: `code` is a UI_SB_* code, `pos` the thumb position for the thumb codes.
  virtual void OnScroll(UiDialog& dlg, int id, int code, int pos) {
    (void)dlg; (void)id; (void)code; (void)pos;
  }
};

class UiDialog {
 public:
  uint32_t handle = 0;
  uint32_t owner = 0;       // the dialog it was opened from (0: the main window)
  int number = 0;
  std::string caption;
  int helpTopic = 0;
  std::vector<UiControl> controls;
  int focus = 0;
  bool changed = false;     // a person changed a control since the dialog opened
  bool ended = false;
  int result = 0;

  UiControl* Ctl(int id);
  const UiControl* Ctl(int id) const;
  void SetText(int id, const std::string& text);
  std::string Text(int id) const;
  void SetCheck(int id, bool checked);
  bool Checked(int id) const;
  void Enable(int id, bool enabled);
  bool Enabled(int id) const;
  void Show(int id, bool visible);
  bool Visible(int id) const;
  void SetLabel(int id, const std::string& label);
  void SetRange(int id, int min, int max);
  void SetPos(int id, int pos);  // clamped into the range
  int Pos(int id) const;
  void SetFocus(int id);
  // Lists and combos. AddItem keeps a sorted control sorted; returns the index.
  int AddItem(int id, const std::string& text, intptr_t data = 0);
  void ClearItems(int id);
  void DeleteItem(int id, int index);
  int Count(int id) const;
  int Sel(int id) const;
  void SetSel(int id, int index);  // -1: none
  intptr_t ItemData(int id, int index) const;
  std::string ItemText(int id, int index) const;
  int FindData(int id, intptr_t data) const;
  int FindText(int id, const std::string& text) const;  // exact, without regard to case
  // Ends the dialog: its end continuation runs and it leaves the model.
  void End(int result);

  UiDialogProc* proc = nullptr;
  std::unique_ptr<UiDialogProc> ownProc;
  std::function<void(int)> onEnd;
};

// Opens a dialog from its template over `owner` (0: the main window) and runs its OnInit.
// `onEnd` runs with the result when it ends. Returns its handle (never 0).
uint32_t UiOpenDialog(const UiDialogDef& def, std::unique_ptr<UiDialogProc> proc, uint32_t owner = 0,
                      std::function<void(int)> onEnd = nullptr);
UiDialog* UiFindDialog(uint32_t handle);
// The open dialogs in the order they were opened (the last is on top).
std::vector<UiDialog*> UiDialogs();
UiDialog* UiTopDialog();
UiDialog* UiFindDialogByNumber(int number);  // the topmost open dialog with that number
void UiCloseAllDialogs();                    // ends every dialog with IDCANCEL (tests, shutdown)

// ---- A person's actions -----------------------------------------------------------------------
// Each acts only on an enabled, visible control of the dialog on top while it has no pending
// question, and returns false otherwise.
bool UiSetControlText(uint32_t dlg, int id, const std::string& text);  // typing into an edit
bool UiClick(uint32_t dlg, int id);                                     // button, check box, radio
bool UiSelect(uint32_t dlg, int id, int index);                         // list or combo choice
bool UiDoubleClick(uint32_t dlg, int id, int index);
bool UiScroll(uint32_t dlg, int id, int code, int pos);

// ---- Message boxes ----------------------------------------------------------------------------
struct UiQuestion {
  uint32_t id = 0;
  uint32_t owner = 0;  // the dialog it belongs to (0: the main window)
  std::string caption;
  std::string text;
  unsigned style = 0;
  std::function<void(int)> then;
};
// Shows a message box (a null caption means "Torvane"). `then` (may be null) runs with the
// button pressed. With no owner dialog and no person there, the text goes to the log sink and
// `then` runs at once with `conservative`.
void UiMessageBox(uint32_t owner, const std::string& text, const char* caption, unsigned style,
                  int conservative, std::function<void(int)> then = nullptr);
// The buttons of a style, in order: IDOK, IDCANCEL, IDYES, IDNO values.
std::vector<int> UiButtons(unsigned style);
const char* UiButtonText(int button);  // "OK", "Cancel", "Yes", "No"
std::vector<const UiQuestion*> UiQuestions();
bool UiHasQuestion(uint32_t owner);
// The person pressed `button` in question `id`; false for an unknown question or a button it
// does not have.
bool UiAnswer(uint32_t id, int button);
// The last question asked (tests): its text, or "" when none is pending.
std::string UiLastQuestionText();

// Whether a person is watching (the console has a live session).
void UiSetPersonPresent(bool present);
bool UiPersonPresent();
// Where boxes nobody can answer go (the program's log).
void UiSetLogSink(void (*sink)(const char* caption, const char* text));

// ---- Actions for the front end ----------------------------------------------------------------
// Things the page must do that are not state: open a help page or a file view. Each has a
// growing sequence number; the front end takes those it has not seen.
struct UiAction {
  uint64_t seq;
  std::string kind;  // "open", "print"
  std::string arg;   // the address to open
};
void UiPushAction(const std::string& kind, const std::string& arg);
std::vector<UiAction> UiActionsSince(uint64_t seq);

// Files handed to the person (a report written for them): kept in memory under a number (the
// last UI_DOWNLOADS_KEPT of them), announced with the action "download" and the address
// "/download/<n>" that the front end fetches. UiDownload finds one by its number.
enum : size_t { UI_DOWNLOADS_KEPT = 8 };
uint64_t UiOfferDownload(const std::string& name, const std::string& bytes);
bool UiDownload(uint64_t number, std::string* name, std::string* bytes);
// An upload field's parts: the file's name and its bytes (false when the text holds no file or
// its base64 does not decode).
bool UiUploadedFile(const std::string& text, std::string* name, std::string* bytes);

// Help requests: the front end installs the handler (a topic number as text, "contents",
// "search:<key>", "helponhelp"); it returns false when the topic cannot be shown, and UiHelp
// then shows "Unable to invoke help topic.".
void UiSetHelpHandler(std::function<bool(const std::string& topic)> handler);
bool UiHelp(uint32_t owner, const std::string& topic);

// ---- The main window --------------------------------------------------------------------------
struct UiMenuItem {
  int id = 0;                       // command number (0 for a popup)
  std::string text;
  std::vector<UiMenuItem> items;    // a popup's items
};

struct UiListBox {
  int id = 0;
  std::vector<std::string> items;
  std::vector<intptr_t> data;
  int sel = -1;
  int FindData(intptr_t d) const;
};

// Mouse events of the window's client area.
enum class UiMouse { Down, Move, Up };

class UiWindowProc {
 public:
  virtual ~UiWindowProc() = default;
  virtual void OnCommand(int id) { (void)id; }
  virtual void OnSize(int width, int height) { (void)width; (void)height; }
  virtual void OnMouse(UiMouse what, int x, int y) { (void)what; (void)x; (void)y; }
};

struct UiWindow {
  std::string title;
  std::vector<UiMenuItem> menu;
  std::vector<UiListBox> lists;
  int clientWidth = 0, clientHeight = 0;
  int border = 100;        // the left pane's width (the divider)
  bool dragging = false;
  int bar = -1;            // the bar's position while dragging (-1: not drawn)
  bool created = false;
  UiWindowProc* proc = nullptr;
  UiListBox* List(int id);
  bool FindCommand(int id) const;  // the menu has an item with this command
};

UiWindow& UiMainWindow();
void UiResetWindow();  // tests: forget the window, the dialogs, the questions and the actions
// Person's actions on the window (false when a question or dialog is in the way of a command).
bool UiMenuCommand(int id);
void UiWindowSize(int width, int height);
void UiWindowMouse(UiMouse what, int x, int y);

// ---- The model's change counter ----------------------------------------------------------------
uint64_t UiVersion();
void UiTouch();  // something shown changed

// ---- Shared dialogs ----------------------------------------------------------------------------
// The text-entry dialog (2200): `then(true, text)` after OK with the visible field's text cut to
// fit a buffer of `maximum` bytes including its terminator; `then(false, initial)` after Cancel.
void AskText(uint32_t owner, const std::string& title, const std::string& prompt,
             const std::string& initial, size_t maximum, bool multiLine,
             std::function<void(bool ok, const std::string& text)> then);
extern const UiDialogDef kAskTextDialog;

// The file-choice dialog (the save-file dialog of the old platform): a "File Name:" field that
// starts with `proposed`, the folders ("[name]", "[..]"; choosing one opens it) and files of its
// directory to pick from, and, with `confirmOverwrite`, a question before an existing file is
// chosen. `then(true, path)` or `then(false, "")`. With `allow`, only the files it accepts are
// listed and can be chosen (any other shows `refused`), and no folder is offered.
void UiChooseFile(uint32_t owner, const std::string& title, const std::string& proposed,
                  bool confirmOverwrite, std::function<void(bool ok, const std::string& path)> then,
                  std::function<bool(const std::string& path)> allow = nullptr,
                  const std::string& refused = "");
enum : int { UI_FILE_DIALOG = 9100, UI_FILE_NAME = 9101, UI_FILE_LIST = 9102, UI_FILE_DIR = 9103 };

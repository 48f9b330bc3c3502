// The "System Users" dialog (300): the entries of a user directory in a list, the fields of the
// chosen entry with labels that follow its kind, and Add, Modify and Delete with the checks and
// messages of the user directory's operations (server/users/useradmin.h). Their questions are
// asked on the page: an operation that needs an answer is run again once the answer is there,
// with the answers so far given in order (its checks come before any change, so the first run
// changes nothing). "User Options..." opens the user's service access rights. The clear
// password is never shown: Modify with the password field empty (untouched or emptied) keeps the
// stored one; removing it is the explicit "Clear Password" check box, never offered for root.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/format.h"
#include "server/core/config.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/users/useradmin.h"
#include "server/users/users.h"
#include "server/users/users_dialogs.h"

namespace {

// A form over the user directory, whose buttons and labels follow the entry loaded and its kind.
// Choosing an entry runs Load, which fills the fields and calls SetKind for the labels, which ends
// in Update for the buttons; typing goes straight to Update. Add, Modify and Delete hand a
// UserAdminContext to the directory's operations, the first two with a snapshot from Fields, and
// reload the form on success. Message boxes answer through callbacks, so these look the dialog up
// by handle before touching it. selected_ and keepPassword_ describe the entry last loaded, not
// what has been typed since.
struct KindInfo {
  int kind;
  const char* name;
  const char* label1;
  const char* label2;  // the file field (null: hidden)
  const char* label3;  // the third field (null: hidden)
  // Shows the password field and the Clear Password box together.
  bool password;
  // Enables the Configure button.
  bool configure;
};

// The row order is the order of the Type combo, and the first row doubles as the fallback in Kind.
const KindInfo kKinds[] = {
    {USER_KIND_USER, "User", "User &Name:", "&Mailbox:", "&Carbon Copy:", true, false},
    {USER_KIND_ALIAS, "Alias", "A&liased To:", nullptr, nullptr, false, false},
    {USER_KIND_FORWARD, "Forward", "&Forwarded To:", nullptr, nullptr, false, false},
    {USER_KIND_LIST, "Mailing List", "&Mailing List Name:", "Mailing List Configuration:", "Listowner:", false, true},
    {USER_KIND_RESPONDER, "Responder", "&Responder Name:", "R&esponder Configuration:", nullptr, false, true},
    {USER_KIND_PLUGIN, "User Defined", "Mailbox Name:", nullptr, nullptr, false, true},
};

// Never returns null: a kind not in the table gets the User row, so callers use the result
// unchecked.
const KindInfo* Kind(int kind) {
  for (const KindInfo& k : kKinds)
    if (k.kind == kind) return &k;
  return &kKinds[0];
}

// Changes only the ASCII letters A to Z ('A' is 65, 'a' is 97), whatever the locale; other bytes
// pass through. Ids are compared in this form throughout the dialog.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

const char kCopyToSelf[] =
    "The carbon copy goes to this user's own mailbox, which gets each message once: no copy will be sent.";

// Whether the carbon-copy address `cc` of user `id` leads back to that user (itself, an alias of
// it, with or without this node's name).
UsersAddressReader& Reader() {
  // Handed out by reference so that UsersDialogSetAddressReader can assign it. It is null until
  // then, and CopiesToSelf then answers false.
  static UsersAddressReader reader = nullptr;
  return reader;
}

// Normalises the address with the reader, requires it to be local, then resolves it to a user id
// and compares. `id` must already be in lower case, as only the resolved side is lowered. Any step
// that fails counts as no copy to self, so no warning appears.
bool CopiesToSelf(const std::string& id, const char* cc, const char* cfg) {
  if (cc == nullptr || cc[0] == 0 || Reader() == nullptr) return false;
  char norm[512];
  bool local = false;
  if (!Reader()(cc, norm, sizeof norm, &local) || !local) return false;
  char target[USER_RECORD_MAX];
  return ResolveUserId(norm, target, sizeof target, cfg) && Lower(target) == id;
}

void Copy(char* dst, size_t size, const std::string& src) { Format(dst, size, "%s", src.c_str()); }

// Answers the operation's questions from the list given; the first question beyond it is kept
// and answered No, which makes the operation refuse before it changes anything.
struct Replay {
  // Answers already given, in the order the operation asks.
  std::vector<int> answers;
  // How many of them this run has consumed.
  size_t used = 0;
  // The question to put to the user next; empty when the run asked nothing new.
  std::string pending;
};

// With answers {IDYES} and an operation that asks twice, the first question gets IDYES and the
// second goes into pending and gets IDNO. The next run has two answers and passes both. This
// relies on the operation asking in the same order on every run.
int ReplayAsk(void* ctx, const char* question) {
  Replay* r = static_cast<Replay*>(ctx);
  if (r->used < r->answers.size()) return r->answers[r->used++];
  if (r->pending.empty()) r->pending = question ? question : "";
  return IDNO;
}

// Gives every question the same answer. ctx must point to an int that lives until the operation
// returns.
int FixedAsk(void* ctx, const char*) { return *static_cast<int*>(ctx); }

// Procedure of the Users dialog. The ui model owns it along with the dialog, so a callback that
// captured `this` may use it only after UiFindDialog has found the handle.
class UsersProc : public UiDialogProc {
 public:
  explicit UsersProc(const char* cfg) : cfg_(cfg ? cfg : "") {}

  void OnInit(UiDialog& dlg) override {
    handle_ = dlg.handle;
    // Mailbox users live only in the main directory.
    secondary_ = Cfg() && std::string(Cfg()) != ConfigPath();
    // The kind is stored as item data because the rows shift by one when User is left out.
    for (const KindInfo& k : kKinds)
      if (!(secondary_ && k.kind == USER_KIND_USER)) dlg.AddItem(SU_KIND, k.name, k.kind);
    for (const UsersPluginChoice& p : UsersListPlugins()) dlg.AddItem(SU_PLUGIN, p.title, p.slot);
    // Runs before the list is filled, so the entries shown are those left after the repair.
    RepairUserDirectory(dlg.handle, nullptr, Cfg());
    Refill(dlg, "");
    if (dlg.Count(SU_USERS) > 0) {
      dlg.SetSel(SU_USERS, 0);
      Load(dlg, dlg.ItemText(SU_USERS, 0));
    } else {
      // An empty directory has nothing to load, so the form is set up for a first entry of a kind
      // this directory offers.
      SetKind(dlg, secondary_ ? USER_KIND_ALIAS : USER_KIND_USER, false);
    }
    dlg.SetFocus(SU_ID);
  }

  bool OnCommand(UiDialog& dlg, int id, UiNote note) override {
    if (id == SU_USERS && note == UiNote::SelChange) {
      int sel = dlg.Sel(SU_USERS);
      if (sel >= 0) Load(dlg, dlg.ItemText(SU_USERS, sel));
      return true;
    }
    if (id == SU_KIND && note == UiNote::SelChange) {
      int sel = dlg.Sel(SU_KIND);
      int kind = sel >= 0 ? static_cast<int>(dlg.ItemData(SU_KIND, sel)) : USER_KIND_USER;
      if (kind == USER_KIND_PLUGIN && dlg.Count(SU_PLUGIN) == 0) {
        // A user-defined entry needs a listed library.
        UiMessageBox(dlg.handle, "No custom mailbox library is listed.", nullptr, MB_OK | MB_ICONEXCLAMATION, IDOK);
        // The combo already stands on the refused kind; SetKind below moves it back to the one
        // last shown.
        kind = kindShown_;
      }
      // Prefill is on because the user changed the type, so the file field should suggest the new
      // kind's default.
      SetKind(dlg, kind, true);
      return true;
    }
    if (id == SU_PLUGIN && note == UiNote::SelChange) {
      Update(dlg);
      return true;
    }
    if (note == UiNote::Changed) {
      Update(dlg);
      return true;
    }
    if (id == SU_CLEAR_PASSWORD && note == UiNote::Clicked) {
      Update(dlg);
      return true;
    }
    if (note != UiNote::Clicked) return false;
    switch (id) {
      // The first run has no answers yet; RunAdd calls itself with more as they arrive.
      case SU_ADD: RunAdd({}); return true;
      case SU_MODIFY: RunModify(dlg); return true;
      case SU_DELETE: StartDelete(dlg); return true;
      case SU_CONFIGURE: Configure(dlg); return true;
      case SU_OPTIONS:
        // Asks the directory and not the combo, so a type changed on the form but not saved does
        // not open the rights dialog.
        if (!selected_.empty() && GetUserKind(selected_.c_str(), Cfg()) == USER_KIND_USER)
          OpenUserAccess(dlg.handle, selected_.c_str(), Cfg());
        return true;
      default: return false;
    }
  }

 private:
  const char* Cfg() const { return cfg_.empty() ? nullptr : cfg_.c_str(); }

  // Callers that pass a null ask expect no question from the operation.
  UserAdminContext Context(UserAskFn ask, void* askCtx) const {
    return UserAdminContext{Cfg(), nullptr, ask, askCtx, handle_};
  }

  int CurrentKind(const UiDialog& dlg) const {
    int sel = dlg.Sel(SU_KIND);
    return sel >= 0 ? static_cast<int>(dlg.ItemData(SU_KIND, sel)) : USER_KIND_USER;
  }

  // Takes a snapshot of the form for the directory operations, with the id in lower case. Update,
  // RunAdd and RunModify all use it, so the buttons judge the same values that are later written.
  UserEntryFields Fields(const UiDialog& dlg) const {
    UserEntryFields f;
    // Fields skipped below stay empty strings, and the comparisons in Update can rely on the NUL.
    memset(&f, 0, sizeof f);
    f.kind = CurrentKind(dlg);
    Copy(f.id, sizeof f.id, Lower(dlg.Text(SU_ID)));
    Copy(f.text1, sizeof f.text1, dlg.Text(SU_TEXT1));
    if (f.kind == USER_KIND_USER) Copy(f.password, sizeof f.password, dlg.Text(SU_PASSWORD));
    // A hidden field may still hold the text of an earlier kind. After a change from User to Alias
    // the mailbox text is still in the control, and this test keeps it out of the alias.
    if (dlg.Visible(SU_FILE)) Copy(f.file, sizeof f.file, dlg.Text(SU_FILE));
    if (dlg.Visible(SU_TEXT3)) Copy(f.text3, sizeof f.text3, dlg.Text(SU_TEXT3));
    int p = dlg.Sel(SU_PLUGIN);
    f.plugin = p >= 0 ? static_cast<int>(dlg.ItemData(SU_PLUGIN, p)) : 0;
    // An empty field keeps a stored password that decodes, unless Clear Password is checked.
    f.keepPassword = keepPassword_ && !dlg.Checked(SU_CLEAR_PASSWORD) ? 1 : 0;
    return f;
  }

  // Rebuilds the list from the directory and selects `select`, or nothing when it is empty. It
  // does not load the fields; callers follow with Load.
  void Refill(UiDialog& dlg, const std::string& select) {
    dlg.ClearItems(SU_USERS);
    UserKeyList* list = ReadUserKeys(Cfg());
    char id[USER_ID_MAX + 1];
    int kind = 0;
    while (list && NextUserKey(list, id, sizeof id, &kind)) dlg.AddItem(SU_USERS, id, kind);
    FreeUserKeys(list);
    // The list is sorted, so the row is searched for by text and not taken from the order of
    // insertion.
    int at = select.empty() ? -1 : dlg.FindText(SU_USERS, select);
    dlg.SetSel(SU_USERS, at);
  }

  // Labels and fields of a kind; with prefill the file field gets the kind's default file.
  void SetKind(UiDialog& dlg, int kind, bool prefill) {
    const KindInfo* k = Kind(kind);
    int at = dlg.FindData(SU_KIND, kind);
    if (dlg.Sel(SU_KIND) != at) dlg.SetSel(SU_KIND, at);
    dlg.SetLabel(SU_TEXT1, k->label1);
    dlg.Show(SU_PASSWORD, k->password);
    dlg.Show(SU_CLEAR_PASSWORD, k->password);
    dlg.Show(SU_FILE, k->label2 != nullptr);
    if (k->label2) dlg.SetLabel(SU_FILE, k->label2);
    dlg.Show(SU_TEXT3, k->label3 != nullptr);
    if (k->label3) dlg.SetLabel(SU_TEXT3, k->label3);
    dlg.Show(SU_PLUGIN, kind == USER_KIND_PLUGIN);
    // Keeps a library already chosen, such as the one Load has just selected, and otherwise takes
    // the first.
    if (kind == USER_KIND_PLUGIN && dlg.Sel(SU_PLUGIN) < 0 && dlg.Count(SU_PLUGIN) > 0) dlg.SetSel(SU_PLUGIN, 0);
    kindShown_ = kind;
    dlg.Enable(SU_CONFIGURE, k->configure);
    // Update, called at the end, narrows this further to an entry that is loaded and whose id is
    // unchanged.
    dlg.Enable(SU_OPTIONS, kind == USER_KIND_USER);
    // Load passes false, so a stored file name is never replaced by the default.
    if (prefill) {
      char file[300] = "";
      UserAdminContext ctx = Context(nullptr, nullptr);
      if (UserDefaultFile(kind, Lower(dlg.Text(SU_ID)).c_str(), &ctx, file, sizeof file))
        dlg.SetText(SU_FILE, file);
    }
    Update(dlg);
  }

  // Fills the form from the stored entry. If that cannot be read, it returns before changing
  // anything, so the form and selected_ stay as they were. A message can come with a successful
  // load and is shown last.
  void Load(UiDialog& dlg, const std::string& id) {
    UserEntryFields f;
    char msg[300] = "";
    UserAdminContext ctx = Context(nullptr, nullptr);
    if (!UserLoadFields(id.c_str(), &f, &ctx, msg, sizeof msg)) return;
    // This and keepPassword_ are set before SetKind, because its closing Update reads both to
    // enable the buttons.
    selected_ = Lower(id);
    keepPassword_ = f.keepPassword != 0;
    dlg.SetText(SU_ID, f.id);
    dlg.SetText(SU_TEXT1, f.text1);
    dlg.SetText(SU_PASSWORD, "");
    dlg.SetCheck(SU_CLEAR_PASSWORD, false);
    dlg.SetText(SU_FILE, f.file);
    dlg.SetText(SU_TEXT3, f.text3);
    // Must precede SetKind, which picks the first library when none is selected.
    if (f.kind == USER_KIND_PLUGIN) dlg.SetSel(SU_PLUGIN, dlg.FindData(SU_PLUGIN, f.plugin));
    SetKind(dlg, f.kind, false);
    if (msg[0]) UiMessageBox(dlg.handle, msg, nullptr, MB_OK | MB_ICONEXCLAMATION, IDOK);
  }

  // Enables the buttons from the current form. Add and Modify exclude each other through `same`.
  void Update(UiDialog& dlg) {
    UserEntryFields f = Fields(dlg);
    UserAdminContext ctx = Context(nullptr, nullptr);
    bool complete = UserFieldsComplete(&f, &ctx);
    // Both sides are in lower case. With "anna" loaded, typing "Anna" still allows Modify, while
    // "anna2" allows Add and turns Modify and Delete off.
    bool same = !selected_.empty() && selected_ == f.id;
    dlg.Enable(SU_ADD, complete && !same);
    dlg.Enable(SU_MODIFY, complete && same);
    dlg.Enable(SU_DELETE, same && !UserIsBuiltIn(f.id));
    dlg.Enable(SU_OPTIONS, same && CurrentKind(dlg) == USER_KIND_USER);
    // Only a stored password of an existing user other than root can be cleared.
    bool clearable = same && keepPassword_ && f.id != std::string("root");
    // A box left checked while disabled would still make Fields drop the stored password, so the
    // check is removed too.
    if (!clearable && dlg.Checked(SU_CLEAR_PASSWORD)) dlg.SetCheck(SU_CLEAR_PASSWORD, false);
    dlg.Enable(SU_CLEAR_PASSWORD, clearable);
  }

  void Show(const char* msg) {
    if (msg && msg[0]) UiMessageBox(handle_, msg, nullptr, MB_OK | MB_ICONEXCLAMATION, IDOK);
  }

  // Called after a successful Add or Modify: it informs the user and does not undo the entry.
  void WarnCopyToSelf(const UserEntryFields& f) {
    if (f.kind == USER_KIND_USER && CopiesToSelf(f.id, f.text3, Cfg()))
      UiMessageBox(handle_, kCopyToSelf, nullptr, MB_OK | MB_ICONEXCLAMATION, IDOK);
  }

  // Runs the whole add with the answers so far. If a question remains open, it asks it in a
  // message box and the callback starts another run with one more answer.
  void RunAdd(std::vector<int> answers) {
    UiDialog* dlg = UiFindDialog(handle_);
    if (dlg == nullptr) return;
    // Read afresh on each run; only the answers carry over from the one before.
    UserEntryFields f = Fields(*dlg);
    Replay replay{answers, 0, ""};
    UserAdminContext ctx = Context(ReplayAsk, &replay);
    char msg[400] = "";
    if (UserAdd(&f, &ctx, msg, sizeof msg)) {
      // Refill selects the new entry and Load makes it the current one, which turns Add off and
      // Modify on.
      Refill(*dlg, f.id);
      Load(*dlg, f.id);
      WarnCopyToSelf(f);
      return;
    }
    // Tested before msg is shown, because the refusal came only from the placeholder No and its
    // text would mislead.
    if (!replay.pending.empty()) {
      UiMessageBox(handle_, replay.pending, nullptr, MB_YESNO | MB_ICONQUESTION, IDNO,
                   [this, answers, h = handle_](int answer) {
                     // Checked before any member is used, since `this` goes away with the dialog.
                     if (UiFindDialog(h) == nullptr) return;
                     std::vector<int> next = answers;
                     next.push_back(answer);
                     RunAdd(next);
                   });
      return;
    }
    Show(msg);
  }

  void RunModify(UiDialog& dlg) {
    UserEntryFields f = Fields(dlg);
    UserAdminContext ctx = Context(nullptr, nullptr);
    char msg[400] = "";
    if (UserModify(&f, &ctx, msg, sizeof msg)) {
      // Reloading shows what was actually stored, empties the password field and unchecks Clear
      // Password.
      Load(dlg, f.id);
      WarnCopyToSelf(f);
      return;
    }
    // The refusal for a wrong kind is recognised by its text alone, so this works only while
    // UserModify reports exactly what ResolveText gives for 5151.
    char wrongKind[200];
    ResolveText(5151u, wrongKind, sizeof wrongKind);
    if (strcmp(msg, wrongKind) == 0) Load(dlg, f.id);  // the fields are reloaded
    Show(msg);
  }

  // Whether deleting `id` asks about its configuration file: a list or responder with a file
  // that no alias keeps from being deleted.
  bool DeleteAsks(const std::string& id) const {
    UserRecord r;
    // A built-in or unknown id gets no question; UserDelete is left to deal with it.
    if (UserIsBuiltIn(id.c_str()) || !UserFind(id.c_str(), &r, false, Cfg())) return false;
    if ((r.kind != USER_KIND_LIST && r.kind != USER_KIND_RESPONDER) || !r.file[0]) return false;
    UserKeyList* list = ReadUserKeys(Cfg());
    char other[USER_ID_MAX + 1];
    int kind = 0;
    bool used = false;
    // Stops at the first other alias that leads to `id`; one is enough to drop the question.
    while (!used && list && NextUserKey(list, other, sizeof other, &kind)) {
      char target[USER_RECORD_MAX];
      if (kind == USER_KIND_ALIAS && id != other && GetAliasTarget(other, target, sizeof target, Cfg()))
        used = Lower(target) == id;
    }
    FreeUserKeys(list);
    return !used;
  }

  void StartDelete(UiDialog& dlg) {
    // Copied because the answer may arrive after another entry has been loaded.
    std::string id = selected_;
    if (id.empty()) return;
    if (DeleteAsks(id)) {
      UiMessageBox(dlg.handle, "Should the configuration file for this account be deleted as well?", nullptr,
                   MB_YESNO | MB_ICONQUESTION, IDNO, [this, id, h = dlg.handle](int answer) {
                     if (UiFindDialog(h)) Delete(id, answer);
                   });
      return;
    }
    // With nothing to ask, No is the answer to any question UserDelete may still raise, so it is
    // never told to delete the file without the user's word.
    Delete(id, IDNO);
  }

  // Takes the answer in advance and carries out the deletion. A refusal shows its message and
  // leaves the list and form alone.
  void Delete(const std::string& id, int answer) {
    UiDialog* dlg = UiFindDialog(handle_);
    if (dlg == nullptr) return;
    int fixed = answer;
    UserAdminContext ctx = Context(FixedAsk, &fixed);
    char msg[400] = "";
    if (!UserDelete(id.c_str(), &ctx, msg, sizeof msg)) {
      Show(msg);
      return;
    }
    // The row must be found before Refill empties the list.
    int at = dlg->FindText(SU_USERS, id);
    Refill(*dlg, "");
    // Moves to the row above: deleting row 3 selects row 2, and deleting row 0 selects the new row
    // 0.
    int before = at > 0 ? at - 1 : 0;
    // Cleared first so that it does not go on naming the deleted entry when the list is empty or
    // Load fails.
    selected_.clear();
    if (dlg->Count(SU_USERS) > 0) {
      dlg->SetSel(SU_USERS, before);
      Load(*dlg, dlg->ItemText(SU_USERS, before));
    }
  }

  // Opens the configuration that fits the kind on the form. An opener that returns 0 falls through
  // to the closing message, as does a list or responder with no file.
  void Configure(UiDialog& dlg) {
    int kind = CurrentKind(dlg);
    if (kind == USER_KIND_RESPONDER && Lower(dlg.Text(SU_ID)) == "listserver") {
      char text[300];
      ResolveText(5279u, text, sizeof text);
      UiMessageBox(dlg.handle, text, nullptr, MB_OK | MB_ICONINFORMATION, IDOK);
      return;
    }
    if (kind == USER_KIND_LIST && dlg.Visible(SU_FILE) && !dlg.Text(SU_FILE).empty()) {
      std::string cfl = dlg.Text(SU_FILE);
      // A relative name is taken from the directory of the configuration file: "a.cfl" beside
      // "/srv/x/users.ini" becomes "/srv/x/a.cfl". The parts are joined directly, so DirOf must
      // end in a slash.
      if (cfl[0] != '/') cfl = DirOf(Cfg() ? Cfg() : ConfigPath().c_str()) + cfl;
      if (OpenListConfigDialog(dlg.handle, Lower(dlg.Text(SU_ID)).c_str(), cfl.c_str())) return;
    }
    if (kind == USER_KIND_RESPONDER && dlg.Visible(SU_FILE) && !dlg.Text(SU_FILE).empty()) {
      std::string cfr = dlg.Text(SU_FILE);
      if (cfr[0] != '/') cfr = DirOf(Cfg() ? Cfg() : ConfigPath().c_str()) + cfr;
      if (OpenResponderDialog(dlg.handle, Lower(dlg.Text(SU_ID)).c_str(), cfr.c_str(), Cfg())) return;
    }
    // The selection is required because its item data is the slot handed to the library.
    if (kind == USER_KIND_PLUGIN && dlg.Sel(SU_PLUGIN) >= 0) {
      long slot = static_cast<long>(dlg.ItemData(SU_PLUGIN, dlg.Sel(SU_PLUGIN)));
      if (!UsersConfigurePlugin(slot, dlg.handle, Cfg() ? Cfg() : ConfigPath().c_str()))
        UiMessageBox(dlg.handle, "Unable to load DLL.", nullptr, MB_OK | MB_ICONSTOP, IDOK);
      return;
    }
    UiMessageBox(dlg.handle, "This feature is not available yet.", nullptr, MB_OK | MB_ICONINFORMATION, IDOK);
  }

  std::string cfg_;
  // True when cfg names a directory other than the main one; User is then not offered as a type.
  bool secondary_ = false;
  // The kind SetKind last applied, kept for going back when a choice in the combo is refused.
  int kindShown_ = USER_KIND_USER;
  uint32_t handle_ = 0;
  // Lower-case id of the entry last loaded, or empty. Delete and User Options act on it, not on
  // the id field.
  std::string selected_;
  // Whether the loaded entry has a stored password that an empty field should keep; set only by
  // Load.
  bool keepPassword_ = false;
};

}  // namespace

// The reader is shared by all Users dialogs, including those already open. Passing null turns the
// copy-to-self warning off.
void UsersDialogSetAddressReader(UsersAddressReader reader) { Reader() = reader; }

// The labels are those of a User entry until SetKind replaces them. Clear Password starts disabled
// and the library combo hidden; Update and SetKind release them.
const UiDialogDef kUsersDialog = {
    300,
    "System Users",
    {
        {SU_USERS, UiKind::List, "Users:", 0, UI_SORTED},
        {SU_ID, UiKind::Edit, "User &Id:", USER_ID_MAX},
        {SU_KIND, UiKind::Combo, "Type:"},
        {SU_TEXT1, UiKind::Edit, "User &Name:", 200},
        {SU_PASSWORD, UiKind::Edit, "&Password:", USER_PASSWORD_MAX, UI_PASSWORD},
        {SU_CLEAR_PASSWORD, UiKind::Check, "C&lear Password", 0, UI_DISABLED},
        {SU_FILE, UiKind::Edit, "&Mailbox:", 200},
        {SU_TEXT3, UiKind::Edit, "&Carbon Copy:", 200},
        {SU_PLUGIN, UiKind::Combo, "Defined Process:", 0, UI_HIDDEN},
        {SU_ADD, UiKind::Button, "&Add"},
        {SU_MODIFY, UiKind::Button, "&Modify"},
        {SU_DELETE, UiKind::Button, "&Delete"},
        {SU_CONFIGURE, UiKind::Button, "&Configure..."},
        {SU_OPTIONS, UiKind::Button, "User Options..."},
        {SU_CLOSE, UiKind::Button, "Close"},
    },
};

uint32_t OpenUsersDialog(uint32_t owner, const char* cfg) {
  return UiOpenDialog(kUsersDialog, std::make_unique<UsersProc>(cfg), owner);
}

// Weak fallbacks, replaced at link time by an ordinary definition of the same function. The 0 from
// either opener makes Configure say that the feature is not available.
__attribute__((weak)) uint32_t OpenListConfigDialog(uint32_t, const char*, const char*) { return 0; }
__attribute__((weak)) uint32_t OpenResponderDialog(uint32_t, const char*, const char*, const char*) { return 0; }
// With no library listed, choosing User Defined is refused in OnCommand.
__attribute__((weak)) std::vector<UsersPluginChoice> UsersListPlugins() { return {}; }
__attribute__((weak)) bool UsersConfigurePlugin(long, uint32_t, const char*) { return false; }

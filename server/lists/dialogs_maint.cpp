// List maintenance: dialog 1400 "Mailing Lists" with the counts of the selected list (pending
// subscriptions only on a list with a moderated join, held postings, members) and "Rescan
// Items...", which recounts them; dialog 1500 "Pending Memberships..." (approve or reject a held
// subscription; approving adds the member first and drops the pending entry only once that
// worked); dialog 1700 "List Members" (add, modify, delete, options), whose buttons follow a
// search of the address in the field. The counts of 1400 are refreshed when a working dialog
// ends. Member records never take a control character, ";" or "=" from a field.
#include <functional>
#include <memory>
#include <string>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/profile.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/lists/list_internal.h"
#include "server/lists/lists.h"
#include "server/lists/lists_dialogs.h"
#include "server/users/users.h"

namespace {

// Shared by every opening of the members dialog. On, each change of the address field searches at
// once; off, a change just disables the buttons until a search is asked for.
bool g_autoSearch = true;

// The configuration file of list entry `id` ("" when it has none).
std::string CflOf(const char* id) {
  char file[256] = "";
  // Two steps: the entry gives a file name, and that name with the user configuration's path gives
  // the full path. Callers take an empty result as a list that can't be worked on.
  if (!GetConfigFile(id, file, sizeof file)) return "";
  return ListConfigPathOf(file, Srv().configPath.c_str());
}

void Say(uint32_t h, const std::string& text) {
  UiMessageBox(h, text, nullptr, MB_OK | MB_ICONEXCLAMATION, IDOK);
}

// Server replies carry a line end that a message box or log line doesn't want. Only the end is
// trimmed: "Added\r\n" becomes "Added", and breaks inside the text stay.
std::string NoLineEnd(const char* text) {
  std::string s = text;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The welcome file of a new member, as the list server sends it.
void SendWelcome(const std::string& list, const std::string& address, const std::string& path) {
  ListServerRequest r;
  // No mail from the member started this, so the request is made up here with the new address in
  // both roles.
  r.requester = address;
  r.envelopeSender = address;
  r.userConfig = Srv().configPath.c_str();
  r.incomingDir = Srv().incomingDir.c_str();
  r.outgoingDir = Srv().outgoingDir.c_str();
  r.d = ListDomainFromServer();
  std::string subject = "Welcome file for " + list;
  // A failure is logged and nothing is undone: the member is already on the list when this is
  // called.
  if (!ListSendTextFile(r, path, "Welcome File", "Welcome File", subject.c_str()))
    LogWrite(LOG_ALWAYS, "Unable to send the welcome file of list %s to %s: %s", list.c_str(),
             address.c_str(), NoLineEnd(r.transcript.c_str()).c_str());
}

// Called only after the list file has been changed, so the mail never announces a decision that
// failed. The flag picks the wording of both subject and text.
void Notify(const std::string& list, const std::string& address, bool accepted) {
  std::string subject = "Submission for addition to list " + list + (accepted ? " accepted." : " rejected.");
  std::string text = "Submission to list " + list +
                     (accepted ? " has been accepted by listowner.\r\n" : " has been rejected by listowner.\r\n");
  ListDomain d = ListDomainFromServer();
  QueueNotice(text.c_str(), Srv().incomingDir.c_str(), Srv().outgoingDir.c_str(), address.c_str(),
              "listserver", subject.c_str(), d.domain.c_str());
}

// ---- 1400 ------------------------------------------------------------------------------------

class MaintProc : public UiDialogProc {
 public:
  // User keys hold entries of several kinds, and only lists are shown. The first is selected at
  // once so that the counts are filled on opening.
  void OnInit(UiDialog& dlg) override {
    UserKeyList* keys = ReadUserKeys();
    char id[USER_RECORD_MAX];
    int kind = 0;
    // The test of keys covers a failed read, which leaves the dialog with an empty list.
    while (keys && NextUserKey(keys, id, sizeof id, &kind))
      if (kind == USER_KIND_LIST) dlg.AddItem(MLM_LISTS, id);
    FreeUserKeys(keys);
    if (dlg.Count(MLM_LISTS) > 0) dlg.SetSel(MLM_LISTS, 0);
    Refresh(dlg);
  }

  bool OnCommand(UiDialog& dlg, int id, UiNote note) override {
    (void)note;
    std::string list = Selected(dlg);
    std::string cfl = list.empty() ? "" : CflOf(list.c_str());
    uint32_t h = dlg.handle;
    // Runs when a child dialog ends. It holds just the handle, because this dialog may have closed
    // first. The cast is sound since the handle belongs to a dialog opened with a MaintProc.
    auto again = [h](int) {
      if (UiDialog* d = UiFindDialog(h)) static_cast<MaintProc*>(d->proc)->Refresh(*d);
    };
    switch (id) {
      case MLM_LISTS: Refresh(dlg); return true;
      case MLM_RESCAN: {
        if (cfl.empty()) return true;
        ListSettings s = ReadListSettings(cfl.c_str());
        // Pending subscriptions and postings are recounted only while the list's settings use
        // them; members are recounted in any case. Refresh must follow, as it shows the stored
        // counts and doesn't count anything itself.
        if (s.moderatedAdd) RecountMembers(cfl.c_str(), "AddUsers");
        if (s.moderated) CountPendingMessages(cfl.c_str(), Srv().incomingDir.c_str());
        RecountMembers(cfl.c_str(), "Users");
        Refresh(dlg);
        return true;
      }
      // The child opens on the list selected now, and its end triggers a refresh, which brings the
      // new counts into view.
      case MLM_PROCESS_SUBS: Child(OpenPendingMembers(h, list.c_str(), cfl.c_str()), again); return true;
      case MLM_EDIT: Child(OpenListMembers(h, list.c_str(), cfl.c_str()), again); return true;
      case MLM_PROCESS_MSGS: Child(OpenHeldPostings(h, list.c_str(), cfl.c_str()), again); return true;
      default: return false;
    }
  }

  void Refresh(UiDialog& dlg) {
    std::string list = Selected(dlg);
    std::string cfl = list.empty() ? "" : CflOf(list.c_str());
    bool have = !cfl.empty();
    long subs = 0, msgs = 0, members = 0;
    ListSettings s;
    if (have) {
      s = ReadListSettings(cfl.c_str());
      subs = GetPrivateProfileLong("AddUsers", "ActualUsers", 0, cfl.c_str());
      msgs = GetPrivateProfileLong("FilesPending", "NumFiles", 0, cfl.c_str());
      members = GetPrivateProfileLong("Users", "ActualUsers", 0, cfl.c_str());
    }
    auto number = [](long v) { return std::to_string(v); };
    // Blank means that the list has no moderated join, while "0" means that nobody is waiting.
    dlg.SetText(MLM_PENDING_SUBS, have && s.moderatedAdd ? number(subs) : "");
    dlg.SetText(MLM_PENDING_MSGS, have ? number(msgs) : "");
    dlg.SetText(MLM_MEMBERS, have ? number(members) : "");
    dlg.Enable(MLM_PROCESS_SUBS, have && s.moderatedAdd && subs > 0);
    // Depends on the count and not on the moderated setting, so postings still held can be
    // processed after moderation is switched off.
    dlg.Enable(MLM_PROCESS_MSGS, have && msgs > 0);
    dlg.Enable(MLM_EDIT, have);
    dlg.Enable(MLM_RESCAN, have);
  }

 private:
  static void Child(uint32_t handle, std::function<void(int)> then) {
    // A handle of 0 means that the child did not open; the callback is then dropped.
    if (UiDialog* c = handle ? UiFindDialog(handle) : nullptr) c->onEnd = std::move(then);
  }
  static std::string Selected(const UiDialog& dlg) {
    int i = dlg.Sel(MLM_LISTS);
    return i < 0 ? "" : dlg.ItemText(MLM_LISTS, i);
  }
};

// ---- 1500 ------------------------------------------------------------------------------------

class PendingProc : public UiDialogProc {
 public:
  PendingProc(std::string list, std::string cfl) : list_(std::move(list)), cfl_(std::move(cfl)) {}

  // Walks slots 1 to NumUsers and skips empty ones. With NumUsers 5 and slot 3 empty, four items
  // appear, carrying slots 1, 2, 4 and 5.
  void OnInit(UiDialog& dlg) override {
    long num = GetPrivateProfileLong("AddUsers", "NumUsers", 0, cfl_.c_str());
    // The second bound keeps a wrong NumUsers in the file from running past the slots a list can
    // have.
    for (long i = 1; i <= num && i <= LIST_SLOTS_MAX; i++) {
      ListMember m;
      if (ListSplitEntry(ListProfileText("AddUsers", ListSlotKey((int)i).c_str(), cfl_.c_str(), 1000), &m) &&
          !m.address.empty())
        dlg.AddItem(MLP_LIST, m.address, (intptr_t)i);
    }
    Refresh(dlg);
  }

  bool OnCommand(UiDialog& dlg, int id, UiNote note) override {
    (void)note;
    switch (id) {
      case MLP_LIST: {
        // The record is read again from the file on each selection. With nothing selected, m stays
        // empty and both fields are cleared.
        int i = dlg.Sel(MLP_LIST);
        ListMember m;
        if (i >= 0)
          ListSplitEntry(ListProfileText("AddUsers", ListSlotKey((int)dlg.ItemData(MLP_LIST, i)).c_str(),
                                         cfl_.c_str(), 1000), &m);
        // The cuts match the field limits in kPendingDialog.
        dlg.SetText(MLP_ADDRESS, m.address.substr(0, 200));
        dlg.SetText(MLP_NAME, m.name.substr(0, 100));
        break;
      }
      case MLP_APPROVE: Approve(dlg); break;
      case MLP_REJECT: Reject(dlg); break;
      default: break;
    }
    // Typing a name also ends here, so the buttons follow the text as it changes.
    Refresh(dlg);
    return id == MLP_APPROVE || id == MLP_REJECT || id == MLP_LIST || id == MLP_NAME;
  }

 private:
  void Refresh(UiDialog& dlg) {
    // Both buttons need a name, so an entry recorded without one waits until the owner types it.
    bool on = dlg.Sel(MLP_LIST) >= 0 && !dlg.Text(MLP_ADDRESS).empty() && !dlg.Text(MLP_NAME).empty();
    dlg.Enable(MLP_APPROVE, on);
    dlg.Enable(MLP_REJECT, on);
  }

  // Changes the dialog only; callers deal with the file first. Later items move up, but their
  // slots stay right.
  void Drop(UiDialog& dlg, int index) {
    dlg.DeleteItem(MLP_LIST, index);
    dlg.SetSel(MLP_LIST, -1);
    dlg.SetText(MLP_ADDRESS, "");
    dlg.SetText(MLP_NAME, "");
  }

  // The address is fixed by its read-only field, while the name is taken as the owner may have
  // edited it. A refused addition leaves the pending entry, the list and the fields as they were.
  void Approve(UiDialog& dlg) {
    int i = dlg.Sel(MLP_LIST);
    if (i < 0) return;
    int slot = (int)dlg.ItemData(MLP_LIST, i);
    std::string address = dlg.Text(MLP_ADDRESS), name = dlg.Text(MLP_NAME);
    ListDomain d = ListDomainFromServer();
    char reply[1200];
    std::string welcome;
    // Added first: the pending entry goes only once the member is on the list.
    if (!AddMember(cfl_.c_str(), list_.c_str(), address.c_str(), name.c_str(), true, d, reply,
                   sizeof reply, &welcome))
      return Say(dlg.handle, NoLineEnd(reply));
    // Removal goes by slot, with no address given. A failure here is only reported: the membership
    // already stands, so the notice and welcome still go out.
    if (!RemoveMember(cfl_.c_str(), list_.c_str(), nullptr, slot, true, d, reply, sizeof reply))
      Say(dlg.handle, NoLineEnd(reply));
    Drop(dlg, i);
    Notify(list_, address, true);
    // An empty path after AddMember means that there is no welcome file to send.
    if (!welcome.empty()) SendWelcome(list_, address, welcome);
  }

  void Reject(UiDialog& dlg) {
    int i = dlg.Sel(MLP_LIST);
    if (i < 0) return;
    // Copied now, because Drop clears the field before Notify needs the address.
    std::string address = dlg.Text(MLP_ADDRESS);
    char reply[1200];
    if (!RemoveMember(cfl_.c_str(), list_.c_str(), nullptr, (int)dlg.ItemData(MLP_LIST, i), true,
                      ListDomainFromServer(), reply, sizeof reply))
      return Say(dlg.handle, NoLineEnd(reply));
    Drop(dlg, i);
    Notify(list_, address, false);
  }

  std::string list_, cfl_;
};

// ---- 1700 ------------------------------------------------------------------------------------

struct OptionBox {
  int id;
  MemberOptions bit;
};
const OptionBox kOptions[] = {{MLE_REPRO, MEMBER_REPRO}, {MLE_ACK, MEMBER_ACK}, {MLE_CONCEAL, MEMBER_CONCEAL},
                              {MLE_NOMAIL, MEMBER_NOMAIL}, {MLE_DIGEST, MEMBER_DIGEST}};

// The dialog works with two things at once: the address in the field and the selected item with
// its slot. Search compares them and decides which buttons are enabled, and Add, Modify and Delete
// each end in a new Search after success. Records are read from the file when needed and not kept
// here.
class MembersProc : public UiDialogProc {
 public:
  MembersProc(std::string list, std::string cfl) : list_(std::move(list)), cfl_(std::move(cfl)) {}

  void OnInit(UiDialog& dlg) override {
    long num = GetPrivateProfileLong("Users", "NumUsers", 0, cfl_.c_str());
    for (long i = 1; i <= num && i <= LIST_SLOTS_MAX; i++) {
      ListMember m;
      if (ListSplitEntry(Entry((int)i), &m) && !m.address.empty()) dlg.AddItem(MLE_LIST, m.address, (intptr_t)i);
    }
    SetOptions(dlg, ReadMemberOptions(cfl_.c_str(), nullptr, ListDomainFromServer()));
    // The digest option can be set only where the list itself allows digests. Its box may still
    // show a stored value while disabled.
    dlg.Enable(MLE_DIGEST, ReadListSettings(cfl_.c_str()).listDigested);
    dlg.SetCheck(MLE_AUTOSEARCH, g_autoSearch);
    // With an empty address field this disables all three action buttons.
    Search(dlg);
  }

  bool OnCommand(UiDialog& dlg, int id, UiNote note) override {
    (void)note;
    switch (id) {
      case MLE_LIST: {
        int i = dlg.Sel(MLE_LIST);
        // Without a selection the fields keep their text, unlike in the pending dialog, so a typed
        // address isn't lost.
        if (i >= 0) {
          ListMember m;
          ListSplitEntry(Entry((int)dlg.ItemData(MLE_LIST, i)), &m);
          dlg.SetText(MLE_ADDRESS, m.address.substr(0, 200));
          dlg.SetText(MLE_NAME, m.name.substr(0, 100));
          SetOptions(dlg, m.options);
        }
        // Searches even with automatic search off, as a chosen item should have its buttons at
        // once.
        Search(dlg);
        return true;
      }
      case MLE_ADDRESS:
        if (g_autoSearch) Search(dlg);
        else Disable(dlg);
        return true;
      case MLE_AUTOSEARCH:
        g_autoSearch = dlg.Checked(MLE_AUTOSEARCH);
        // Catches up with whatever was typed while the search was off.
        if (g_autoSearch) Search(dlg);
        return true;
      case MLE_SEARCH: Search(dlg); return true;
      case MLE_ADD: Add(dlg); return true;
      case MLE_MODIFY: Modify(dlg); return true;
      case MLE_DELETE: Delete(dlg); return true;
      default: return false;
    }
  }

 private:
  std::string Entry(int slot) { return ListProfileText("Users", ListSlotKey(slot).c_str(), cfl_.c_str(), 1000); }

  void SetOptions(UiDialog& dlg, MemberOptions o) {
    for (const auto& b : kOptions) dlg.SetCheck(b.id, (o & b.bit) != 0);
  }
  MemberOptions Options(const UiDialog& dlg) {
    MemberOptions o = 0;
    for (const auto& b : kOptions)
      if (dlg.Checked(b.id)) o |= b.bit;
    return o;
  }
  // Used instead of a search; the next Search sets all three buttons again.
  void Disable(UiDialog& dlg) {
    dlg.Enable(MLE_ADD, false);
    dlg.Enable(MLE_MODIFY, false);
    dlg.Enable(MLE_DELETE, false);
  }

  // The buttons for the address in the field.
  void Search(UiDialog& dlg) {
    std::string address = dlg.Text(MLE_ADDRESS);
    ListDomain d = ListDomainFromServer();
    // From here on, found is a slot when above 0, and any lower value means no such member. An
    // empty field counts as not found, but Add stays off for it.
    int found = address.empty() ? -1 : FindMember(cfl_.c_str(), address.c_str(), false, d);
    dlg.Enable(MLE_ADD, !address.empty() && found < 1);
    int i = dlg.Sel(MLE_LIST);
    bool same = false;
    if (i >= 0 && found > 0) {
      int slot = (int)dlg.ItemData(MLE_LIST, i);
      ListMember m;
      // Modify and Delete act on the selected slot, so the typed address must belong to that same
      // record. With slot 3 selected and an address that is found in slot 7, all three buttons are
      // off. Letter case is ignored, so Modify can correct the case of an address but can't
      // replace it with another.
      same = slot == found && ListSplitEntry(Entry(slot), &m) && TextEqualsNoCase(m.address, address);
    }
    dlg.Enable(MLE_MODIFY, same);
    dlg.Enable(MLE_DELETE, same);
  }

  // A refused addition changes nothing in the dialog, so the entry can be corrected and tried
  // again.
  void Add(UiDialog& dlg) {
    std::string address = dlg.Text(MLE_ADDRESS), name = dlg.Text(MLE_NAME);
    ListDomain d = ListDomainFromServer();
    char reply[1200];
    std::string welcome;
    if (!AddMember(cfl_.c_str(), list_.c_str(), address.c_str(), name.c_str(), true, d, reply,
                   sizeof reply, &welcome))
      return Say(dlg.handle, NoLineEnd(reply));
    // AddMember doesn't hand back the slot, so it is looked up; the new item and the options both
    // need it.
    int slot = FindMember(cfl_.c_str(), address.c_str(), false, d);
    if (slot > 0) {
      int at = dlg.AddItem(MLE_LIST, address, (intptr_t)slot);
      dlg.SetSel(MLE_LIST, at);
      SetMemberOptions(cfl_.c_str(), slot, Options(dlg));
    }
    if (!welcome.empty()) SendWelcome(list_, address, welcome);
    Search(dlg);
  }

  void Modify(UiDialog& dlg) {
    int i = dlg.Sel(MLE_LIST);
    if (i < 0) return;
    int slot = (int)dlg.ItemData(MLE_LIST, i);
    std::string address = dlg.Text(MLE_ADDRESS), name = dlg.Text(MLE_NAME);
    // Fields are separated by ";" inside a line of the form key=value, so these characters could
    // split or damage the record.
    if (address.empty() || !ListFieldIsClean(address) || !ListFieldIsClean(name))
      return Say(dlg.handle, "An address or name may not hold control characters, ';' or '='.");
    // Address x and name y give ";x;y". The empty first part carries no options yet.
    std::string entry = ";" + address + ";" + name;
    // The order is needed: the first write replaces the whole record, so options stored before it
    // would be lost.
    if (!WritePrivateProfileString("Users", ListSlotKey(slot).c_str(), entry.c_str(), cfl_.c_str()) ||
        !SetMemberOptions(cfl_.c_str(), slot, Options(dlg)))
      return Say(dlg.handle, "Unable to write the list's configuration file.");
    Search(dlg);
  }

  void Delete(UiDialog& dlg) {
    int i = dlg.Sel(MLE_LIST);
    if (i < 0) return;
    char reply[1200];
    // Passes false where the pending dialog passes true, which directs the removal at the members
    // and not at the pending entries.
    if (!RemoveMember(cfl_.c_str(), list_.c_str(), nullptr, (int)dlg.ItemData(MLE_LIST, i), false,
                      ListDomainFromServer(), reply, sizeof reply))
      return Say(dlg.handle, NoLineEnd(reply));
    dlg.DeleteItem(MLE_LIST, i);
    int n = dlg.Count(MLE_LIST);
    // The selection stays at the same position, or moves to the new last item. Of five items,
    // deleting index 1 selects 1 again, and deleting index 4 selects 3. An empty list gets -1.
    dlg.SetSel(MLE_LIST, n == 0 ? -1 : (i < n ? i : n - 1));
    // Loads the newly selected member as if it had been clicked. When none is left, the fields
    // keep the deleted member, who can then be added again.
    OnCommand(dlg, MLE_LIST, UiNote::SelChange);
  }

  std::string list_, cfl_;
};

}  // namespace

// The three counts are read-only, since Refresh fills them from the list's file.
const UiDialogDef kListMaintDialog = {
    1400,
    "Mailing Lists",
    {
        {MLM_LISTS, UiKind::List, "Mailing Lists:"},
        {MLM_PENDING_SUBS, UiKind::Edit, "Pending Subscriptions:", 0, UI_READONLY},
        {MLM_PROCESS_SUBS, UiKind::Button, "Process Pending Subscriptions..."},
        {MLM_PENDING_MSGS, UiKind::Edit, "Pending Messages:", 0, UI_READONLY},
        {MLM_PROCESS_MSGS, UiKind::Button, "Process Pending Messages..."},
        {MLM_MEMBERS, UiKind::Edit, "Number Of Members:", 0, UI_READONLY},
        {MLM_EDIT, UiKind::Button, "Edit Members..."},
        {MLM_RESCAN, UiKind::Button, "Rescan Items..."},
        {UI_IDCANCEL, UiKind::Button, "Close", 0, UI_DEFAULT},
    },
};

const UiDialogDef kPendingDialog = {
    1500,
    "Pending Memberships...",
    {
        {MLP_LIST, UiKind::List, "Pending Members:"},
        {MLP_ADDRESS, UiKind::Edit, "Address:", 200, UI_READONLY},
        {MLP_NAME, UiKind::Edit, "Name:", 100},
        {MLP_APPROVE, UiKind::Button, "Approve"},
        {MLP_REJECT, UiKind::Button, "Reject"},
        {UI_IDCANCEL, UiKind::Button, "Close", 0, UI_DEFAULT},
    },
};

// The limits of 200 and 100 equal the cuts made when a selected member is shown.
const UiDialogDef kMembersDialog = {
    1700,
    "List Members",
    {
        {MLE_LIST, UiKind::List, "Members:"},
        {MLE_ADDRESS, UiKind::Edit, "Address:", 200},
        {MLE_NAME, UiKind::Edit, "Name:", 100},
        {MLE_REPRO, UiKind::Check, "Reproduce", 0, 0, "Options"},
        {MLE_ACK, UiKind::Check, "Acknowledge", 0, 0, "Options"},
        {MLE_CONCEAL, UiKind::Check, "Conceal", 0, 0, "Options"},
        {MLE_NOMAIL, UiKind::Check, "No Mail", 0, 0, "Options"},
        {MLE_DIGEST, UiKind::Check, "Digested", 0, 0, "Options"},
        {MLE_ADD, UiKind::Button, "Add"},
        {MLE_MODIFY, UiKind::Button, "Modify"},
        {MLE_DELETE, UiKind::Button, "Delete"},
        {MLE_AUTOSEARCH, UiKind::Check, "Auto Search"},
        {MLE_SEARCH, UiKind::Button, "Search List"},
        {UI_IDCANCEL, UiKind::Button, "Close", 0, UI_DEFAULT},
    },
};

// Starts without a list; which one is worked on follows the selection, and its file is looked up
// anew for each command.
uint32_t OpenListMaintenance(uint32_t owner) {
  return UiOpenDialog(kListMaintDialog, std::make_unique<MaintProc>(), owner);
}

// Returns 0 for a missing name or path, which MaintProc takes as a child that didn't open.
uint32_t OpenPendingMembers(uint32_t owner, const char* list, const char* cfl) {
  if (!list || !list[0] || !cfl || !cfl[0]) return 0;
  return UiOpenDialog(kPendingDialog, std::make_unique<PendingProc>(list, cfl), owner);
}

// The strings are copied into the MembersProc, so the caller's pointers need to last only for this
// call.
uint32_t OpenListMembers(uint32_t owner, const char* list, const char* cfl) {
  if (!list || !list[0] || !cfl || !cfl[0]) return 0;
  return UiOpenDialog(kMembersDialog, std::make_unique<MembersProc>(list, cfl), owner);
}

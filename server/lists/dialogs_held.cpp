// Dialog 1800 "Process Messages...": the postings of one list held for the owner's approval
// (IIII*.ml in the incoming directory), each shown from the line after its envelope (up to 8 KB).
// Approve renames it to a free "IIIINNNN.mla" name, which the router distributes; Reject bounces
// it to its sender with the reason asked for and deletes it; Delete removes it after a question;
// Forward sends it to an address asked for and deletes it. A posting leaves the list, and
// [FilesPending] NumFiles goes down by one, only when its step succeeded.
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/profile.h"
#include "platform/tick.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/core/state.h"
#include "server/lists/list_internal.h"
#include "server/lists/lists.h"
#include "server/lists/lists_dialogs.h"
#include "server/msgfiles/address.h"
#include "server/msgfiles/bounce.h"
#include "server/msgfiles/queuefile.h"
#include "server/users/users.h"

namespace {

// REASON_ROOM limits the whole rejection text, fixed sentence included, so Reject subtracts the
// sentence before it asks for a reason. FORWARD_MAX limits the typed address.
enum : size_t { SHOWN_MAX = 8192, COPY_BLOCK = 8191, REASON_ROOM = 200, FORWARD_MAX = 200 };
const char kRejected[] = "Submission to list rejected by listowner.";

// Where the posting starts (after the envelope's empty line), and its envelope sender.
bool ReadHead(const std::string& path, int64_t* start, std::string* sender) {
  // Both outputs count only after a true return. No file, or no empty line in the part read, gives
  // false, and callers then leave the posting alone.
  int fd = FileOpenRead(path.c_str(), true);
  if (fd < 0) return false;
  std::string b(16384, '\0');
  // Cutting the buffer to the bytes read keeps the search out of the padding. An envelope must end
  // within the first 16384 bytes to be found.
  b.resize(FileReadUpTo(fd, b.data(), b.size()));
  FileClose(fd);
  // The four bytes of the separator are skipped: found at offset 40, the posting starts at 44.
  size_t e = b.find("\r\n\r\n");
  if (e == std::string::npos) return false;
  *start = (int64_t)e + 4;
  if (sender) {
    sender->clear();
    // The sender is taken only from an envelope that opens with "From: ". With the line end at
    // offset 9, characters 6 to 8 are copied. Any other opening leaves the sender empty and still
    // succeeds.
    if (b.compare(0, 6, "From: ") == 0) *sender = b.substr(6, b.find("\r\n") - 6);
  }
  return true;
}

// Each action takes the selected file name, works on the file, and calls Done only after success,
// or Fail, which leaves list and count alone. Reject, Delete and Forward finish in a callback that
// holds the dialog's handle and the name; it looks the handle up before it uses any member,
// because the dialog may have closed meanwhile.
class HeldProc : public UiDialogProc {
 public:
  HeldProc(std::string list, std::string cfl) : list_(std::move(list)), cfl_(std::move(cfl)) {}

  void OnInit(UiDialog& dlg) override {
    std::string id = TextLower(ListProfileText("Configuration", "ListId", cfl_.c_str(), 4));
    std::vector<std::string> names;
    // An empty id is a prefix of every name and would list the postings of all lists, so nothing
    // is listed then.
    if (!id.empty() && ListFilesByExt(Srv().incomingDir.c_str(), "ml", names))
      for (const auto& n : names)
        if (TextLower(n).compare(0, id.size(), id) == 0) dlg.AddItem(MLH_LIST, n);
    Refresh(dlg);
  }

  bool OnCommand(UiDialog& dlg, int id, UiNote note) override {
    (void)note;
    switch (id) {
      case MLH_LIST: Show(dlg); break;
      case MLH_APPROVE: Approve(dlg); break;
      case MLH_REJECT: Reject(dlg); break;
      case MLH_DELETE: Delete(dlg); break;
      case MLH_FORWARD: Forward(dlg); break;
      default: return false;
    }
    // This may run before a prompt is answered, so Done refreshes the buttons again when the
    // posting really goes.
    Refresh(dlg);
    return true;
  }

 private:
  std::string Path(const UiDialog& dlg, const std::string& name) const {
    (void)dlg;
    return Srv().incomingDir + name;
  }
  std::string Selected(const UiDialog& dlg) const {
    int i = dlg.Sel(MLH_LIST);
    return i < 0 ? "" : dlg.ItemText(MLH_LIST, i);
  }
  void Refresh(UiDialog& dlg) {
    bool on = dlg.Sel(MLH_LIST) >= 0;
    for (int b : {MLH_APPROVE, MLH_REJECT, MLH_DELETE, MLH_FORWARD}) dlg.Enable(b, on);
  }

  // ReadHead finds the start, then a second open reads from there. Any failure leaves the text
  // empty, which clears what the previous selection showed.
  void Show(UiDialog& dlg) {
    std::string name = Selected(dlg), text;
    int64_t start = 0;
    if (!name.empty() && ReadHead(Path(dlg, name), &start, nullptr)) {
      int fd = FileOpenRead(Path(dlg, name).c_str(), true);
      if (fd >= 0) {
        text.assign(SHOWN_MAX, '\0');
        // Shrinking to the count read keeps zero bytes out of the display: a posting of 300 bytes
        // gives a text of 300.
        if (FileSeek(fd, start, 0)) text.resize(FileReadUpTo(fd, text.data(), text.size()));
        else text.clear();
        FileClose(fd);
      }
    }
    dlg.SetText(MLH_TEXT, text);
  }

  // The posting is gone: off the list, one less to count.
  void Done(uint32_t h, const std::string& name) {
    UiDialog* d = UiFindDialog(h);
    // The count is read from the file each time, because a rescan in the maintenance dialog can
    // change it too. It stops at 0: 3 becomes 2, while 0 stays 0.
    long n = GetPrivateProfileLong("FilesPending", "NumFiles", 0, cfl_.c_str());
    WritePrivateProfileString("FilesPending", "NumFiles", std::to_string(n > 0 ? n - 1 : 0).c_str(), cfl_.c_str());
    if (!d) return;
    // The item is searched by name, since the selection may have moved while a prompt was open.
    int i = d->FindText(MLH_LIST, name);
    if (i >= 0) d->DeleteItem(MLH_LIST, i);
    d->SetSel(MLH_LIST, -1);
    d->SetText(MLH_TEXT, "");
    Refresh(*d);
  }

  void Fail(uint32_t h, const std::string& text) {
    UiMessageBox(h, text, nullptr, MB_OK | MB_ICONEXCLAMATION, IDOK);
  }

  // Approval is one rename inside the incoming directory, so the posting's content is not copied
  // or changed.
  void Approve(UiDialog& dlg) {
    std::string name = Selected(dlg);
    if (name.empty()) return;
    unsigned number = ListNumberOf(cfl_.c_str());
    std::string from = Path(dlg, name);
    uint32_t tick = GetTickCount();
    // The search starts at the low 16 bits of the tick and wraps, trying each of the 65536 numbers
    // once. From 0xfffe it goes on to 0xffff, then 0x0000.
    for (uint32_t i = 0; i < 0x10000; i++) {
      std::string to = MlaFileName(Srv().incomingDir, number, (tick + i) & 0xffff);
      if (FileExists(to.c_str())) continue;
      // The test above merely skips names known to be taken. The rename itself must refuse to
      // replace, as another file can get the name in between.
      if (FileRenameNoReplace(from.c_str(), to.c_str()) == 0) {
        FileSyncDir(to.c_str());
        LogWrite(LOG_ROUTING, "Approved posting '%s' of list %s released as '%s'.", name.c_str(),
                 list_.c_str(), BareFileName(to).c_str());
        RequestIncomingScan();
        return Done(dlg.handle, name);
      }
      // With the source gone no other number can help. If it is still there, the failure may
      // concern this name alone, and the next is tried.
      if (!FileExists(from.c_str())) break;
    }
    Fail(dlg.handle, "Unable to release the posting '" + name + "'.");
  }

  void Reject(UiDialog& dlg) {
    std::string name = Selected(dlg);
    if (name.empty()) return;
    uint32_t h = dlg.handle;
    // The fixed sentence has 41 characters without its terminating zero, so 200 - 41 leaves 159
    // for the reason.
    size_t room = REASON_ROOM - (sizeof kRejected - 1);
    AskText(h, "Reject Reason...", "Please enter the reason why the submission was rejected:", "", room, true,
            [this, h, name](bool ok, const std::string& reason) {
              if (!ok || !UiFindDialog(h)) return;
              std::string path = Srv().incomingDir + name;
              int64_t start = 0;
              std::string sender;
              std::string text = std::string(kRejected) + reason;
              char out[512] = "";
              // The open handle goes to BounceMessage and stays open until after the delete. If
              // the head can't be read or the open fails, r stays 0 and the posting is kept.
              int fd = ReadHead(path, &start, &sender) ? FileOpenReadWrite(path.c_str(), false) : -1;
              int r = fd < 0 ? 0
                             : BounceMessage(MsgIdentityFromServer(), IsNullAddress(sender.c_str()) ? "" : sender.c_str(),
                                             text.c_str(), path.c_str(), start, true, out, sizeof out, fd);
              // The order matters: the file is deleted only after the bounce has reported success,
              // so a failed bounce loses nothing.
              bool gone = r != 0 && FileDelete(path.c_str());
              if (fd >= 0) FileClose(fd);
              if (!gone) return Fail(h, "Unable to return the posting '" + name + "' to its sender.");
              LogWrite(LOG_ROUTING, "Bouncing to file '%s' from '%s' for user '%s'", BareFileName(out).c_str(),
                       name.c_str(), sender.c_str());
              RequestIncomingScan();
              Done(h, name);
            });
  }

  void Delete(UiDialog& dlg) {
    std::string name = Selected(dlg);
    if (name.empty()) return;
    uint32_t h = dlg.handle;
    // The preset answer is No, and anything but Yes leaves the file in place.
    UiMessageBox(h,
                 "Deleting the file will make the file disappear without any record of what happened.  Are you sure?",
                 nullptr, MB_YESNO | MB_ICONQUESTION, IDNO, [this, h, name](int answer) {
                   if (answer != IDYES || !UiFindDialog(h)) return;
                   if (!FileDelete((Srv().incomingDir + name).c_str())) return Fail(h, "Unable to delete '" + name + "'.");
                   Done(h, name);
                 });
  }

  void Forward(UiDialog& dlg) {
    std::string name = Selected(dlg);
    if (name.empty()) return;
    uint32_t h = dlg.handle;
    AskText(h, "Forward To Address...", "Please enter an address to forward the message to.", "", FORWARD_MAX, false,
            [this, h, name](bool ok, const std::string& typed) {
              if (!ok || !UiFindDialog(h)) return;
              std::string address;
              bool local = false;
              const ServerGlobals& g = Srv();
              // The accepted address becomes part of a header line in Send, so the normalised form
              // must be non-empty and pass ListFieldIsClean, not just what was typed.
              if (typed.empty() ||
                  !NormaliseAddress(typed.c_str(), address, g.localNode.c_str(), g.localIP.c_str(), &local, true, true,
                                    false, true, g.incomingAliases.c_str(), g.outgoingAlias.c_str(), nullptr) ||
                  address.empty() || !ListFieldIsClean(address))
                return Fail(h, "'" + typed + "' is not an address.");
              // The copy is committed before the original is deleted; a failure in Send therefore
              // leaves the posting held.
              if (!Send(name, address)) return Fail(h, "Unable to forward the posting '" + name + "'.");
              if (!FileDelete((g.incomingDir + name).c_str())) return Fail(h, "Unable to delete '" + name + "'.");
              Done(h, name);
            });
  }

  // A new queue file to `address` with the held posting's text.
  bool Send(const std::string& name, const std::string& address) {
    std::string path = Srv().incomingDir + name;
    int64_t start = 0;
    if (!ReadHead(path, &start, nullptr)) return false;
    int in = FileOpenRead(path.c_str(), true);
    if (in < 0) return false;
    QueueFile qf;
    char err[256] = "";
    // Seeking comes first in the chain, so no queue file is created for a posting that can't be
    // positioned.
    bool ok = FileSeek(in, start, 0) &&
              QueueFileCreate(qf, true, Srv().incomingDir.c_str(), Srv().outgoingDir.c_str(), err, sizeof err) &&
              QueueFileWriteEnvelope(qf, "root", {address});
    if (ok) {
      // These headers end with an empty line, so everything copied from the posting after them,
      // its own headers too, becomes body text.
      std::string head = "From: root\r\nTo: " + address + "\r\nSubject: Message forwarded from mailing list '" +
                         list_ + "'\r\n\r\n";
      ok = QueueFileWriteText(qf, head.c_str());
    }
    std::string block(COPY_BLOCK, '\0');
    while (ok) {
      size_t got = FileReadUpTo(in, block.data(), block.size());
      if (got == 0) break;
      ok = QueueFileWrite(qf, block.data(), got) != 0;
    }
    FileClose(in);
    // A failed step skips the commit, and a failed commit also ends in the abort, so a partial
    // message isn't released.
    if (!ok || !QueueFileCommit(qf, err, sizeof err)) {
      QueueFileAbort(qf);
      return false;
    }
    LogWrite(LOG_ROUTING, "Created file '%s' to forward to user.", BareFileName(qf.path).c_str());
    RequestIncomingScan();
    return true;
  }

  // The list's name appears in logs and the forwarded subject; cfl_ is the path of the file with
  // ListId and the pending count.
  std::string list_, cfl_;
};

}  // namespace

const UiDialogDef kHeldDialog = {
    1800,
    "Process Messages...",
    {
        {MLH_LIST, UiKind::List, "Pending Messages:"},
        {MLH_TEXT, UiKind::MultiEdit, "Message:", 0, UI_READONLY},
        {MLH_APPROVE, UiKind::Button, "Approve"},
        {MLH_REJECT, UiKind::Button, "Reject"},
        {MLH_DELETE, UiKind::Button, "Delete"},
        {MLH_FORWARD, UiKind::Button, "Forward"},
        {UI_IDCANCEL, UiKind::Button, "Close", 0, UI_DEFAULT},
    },
};

// Returns 0 without opening anything when the name or path is missing. Otherwise the dialog takes
// ownership of the HeldProc.
uint32_t OpenHeldPostings(uint32_t owner, const char* list, const char* cfl) {
  if (!list || !list[0] || !cfl || !cfl[0]) return 0;
  return UiOpenDialog(kHeldDialog, std::make_unique<HeldProc>(list, cfl), owner);
}

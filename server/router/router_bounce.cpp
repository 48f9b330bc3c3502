// The router's own messages: bounces to the sender or to root, receipts (notices from root),
// carbon copies of a user's mail, and the ImmediateRouting request after anything the router
// puts into the incoming directory. Each returns non-zero once its file is on disk.
#include "platform/format.h"
#include "platform/strtable.h"
#include "server/core/log.h"
#include "server/core/state.h"
#include "server/msgfiles/bounce.h"
#include "server/msgfiles/headers.h"
#include "server/msgfiles/queuefile.h"
#include "server/router/router_internal.h"
#include "server/users/users.h"

#include <cstring>

namespace {

// Builds the messages the router originates, using an identity copied from its current settings.
// Bounces and notices are left to the msgfiles functions, while carbon copies are written here as
// new queue files: envelope, message, then commit. Whatever lands in the incoming directory is
// followed by RouterNoteIncomingCommit, so that it gets routed in turn. Failures are reported or
// logged and leave the original queue file alone. RouterSendCopies weeds out copies that would
// reach a mailbox twice before any is written.
MsgIdentity Identity() {
  const RouterSettings& s = RouterCurrentSettings();
  MsgIdentity id;
  id.localNode = s.localNode;
  id.localIP = s.localIP;
  id.incomingDir = s.incomingDir;
  id.outgoingDir = s.outgoingDir;
  id.configPath = s.configPath;
  id.aliasList = s.aliasList;
  id.outgoingAlias = s.outgoingAlias;
  id.fourDigitYear = s.fourDigitYear;
  return id;
}

std::string RootAddress() { return "root@" + RouterCurrentSettings().localNode; }

}  // namespace

// Only root of the main directory counts: an address with a domain index of 0 or more is rejected
// even if its user is called root. Comparing the user key instead of the text lets differently
// written forms match.
bool RouterIsRoot(const std::string& recipient) {
  RouterAddress a = RouterResolve(recipient);
  if (!a.parsed || !a.local || a.domain >= 0) return false;
  char key[USER_ID_MAX + 1];
  UserKeyOf(a.address.c_str(), key, sizeof key);
  return std::strcmp(key, "root") == 0;
}

// The commit is recorded even when ImmediateRouting is off; only the request for a scan depends on
// the setting.
void RouterNoteIncomingCommit() {
  RouterBatchState().committedIncoming = true;
  if (RouterCurrentSettings().immediateRouting) RequestIncomingScan();
}

// Returning 0 means that nothing replaced the recipient, so the message must stay queued. Without
// `recipient` the test for root is skipped and null-sender mail goes to root.
int RouterBounceToSender(RouterFile& file, const char* reason, std::string* bounceName,
                         const std::string* recipient) {
  // Mail from the null sender cannot be returned; root gets it instead of it being dropped.
  bool toRoot = file.nullSender || file.sender.empty();
  if (toRoot && recipient != nullptr && RouterIsRoot(*recipient)) {
    // What failed is the delivery to root: a bounce would be one more such message.
    LogWrite(LOG_ROUTING,
             "'%s' from the null sender cannot be delivered to root (%s); it stays queued.",
             file.name.c_str(), reason ? reason : "");
    return 0;
  }
  std::string addressee = toRoot ? RootAddress() : file.sender;
  bool toIncoming = toRoot || file.senderLocal;
  char name[512] = "";
  int rc = BounceMessage(Identity(), addressee.c_str(), reason, file.path.c_str(),
                         file.messageOffset, toIncoming, name, sizeof name, file.fd);
  if (!rc) {
    LogWrite(LOG_ROUTING, "Unable to bounce '%s' to '%s'; it stays queued.", file.name.c_str(),
             addressee.c_str());
    return 0;
  }
  if (bounceName) *bounceName = name;
  // A non-zero result other than BOUNCE_SENT still counts as success, but asks for no scan.
  if (rc == BOUNCE_SENT && toIncoming) RouterNoteIncomingCommit();
  return 1;
}

int RouterBounceToRoot(const std::string& path, int fd, int64_t messageOffset, const char* reason,
                       std::string* bounceName) {
  char name[512] = "";
  int rc = BounceMessage(Identity(), RootAddress().c_str(), reason, path.c_str(), messageOffset,
                         true, name, sizeof name, fd);
  // Stricter than RouterBounceToSender: any result but BOUNCE_SENT is a failure here.
  if (rc != BOUNCE_SENT) return 0;
  if (bounceName) *bounceName = name;
  RouterNoteIncomingCommit();
  return 1;
}

int RouterSendNotice(const char* to, const char* domain, const char* subject, const char* text,
                     std::string* name) {
  char out[512] = "";
  int rc = SendNoticeFromRoot(Identity(), to, domain, subject, text, out, sizeof out);
  // A suppressed notice counts as success, though `name` is left untouched.
  if (rc != BOUNCE_SENT) return rc == BOUNCE_SUPPRESSED;
  if (name) *name = out;
  // A notice to a local address lands in the incoming directory.
  if (std::string(out).rfind(RouterCurrentSettings().incomingDir, 0) == 0) RouterNoteIncomingCommit();
  return 1;
}

// Mailboxes already reached go in as handled "to:" lines, which is how the copy's own routing
// learns where the message has been. With bob reached and carl as the target, the envelope holds
// "to: bob" and then "To: carl", closed by an empty line.
int RouterWriteEnvelope(QueueFile& qf, const RouterFile& file, const std::vector<std::string>& to) {
  std::string head = "From: " + (file.nullSender || file.sender.empty() ? std::string("<>") : file.sender) + "\r\n";
  for (const auto& r : file.reached) head += "to: " + r.second + "\r\n";
  for (const std::string& t : to) {
    // A line break inside an address would add envelope lines of its own. The head is written in
    // one go at the end, so a refusal here leaves nothing written.
    if (t.empty() || t.find_first_of("\r\n") != std::string::npos) return 0;
    head += "To: " + t + "\r\n";
  }
  head += "\r\n";
  return QueueFileWrite(qf, head.data(), head.size());
}

void RouterSendCarbonCopy(RouterFile& file, const char* copyTo) {
  const RouterSettings& s = RouterCurrentSettings();
  QueueFile qf;
  char err[256] = "";
  if (!QueueFileCreate(qf, true, s.incomingDir.c_str(), s.outgoingDir.c_str(), err, sizeof err)) {
    LogWrite(LOG_ROUTING, "Unable to copy '%s' to '%s': %s", file.name.c_str(), copyTo, err);
    return;
  }
  int ok = RouterWriteEnvelope(qf, file, {std::string(copyTo)});
  if (ok) {
    int fd = QueueFileHandle(qf);
    CopyParams p = RouterCopyParams(file, copyTo);
    p.processHeaders = false;
    p.messageIdTag = nullptr;
    ok = fd >= 0 && CopyMessage(p, file.fd, fd, err, sizeof err);
  }
  if (ok) ok = QueueFileCommit(qf, err, sizeof err);
  // Envelope, copy and commit failures all meet here, so the unfinished file is aborted in one
  // place. The caller learns nothing of it: a lost copy is only logged.
  if (!ok) {
    QueueFileAbort(qf);
    LogWrite(LOG_ROUTING, "Unable to copy '%s' to '%s': %s", file.name.c_str(), copyTo, err);
    return;
  }
  LogWrite(LOG_ROUTING, "Copied file '%s' from file '%s'.", qf.path.c_str(), file.path.c_str());
  RouterNoteIncomingCommit();
}

void RouterSendCopies(RouterFile& file) {
  std::vector<std::string> sent;
  std::vector<std::string> copies;
  // Taking the list out first means a second call for the same file sends nothing again.
  copies.swap(file.copyTo);
  for (const std::string& to : copies) {
    // Duplicates are compared in outgoing form, so two spellings that resolve to one address yield
    // one copy.
    std::string key = RouterOutgoingAddress(to);
    bool dup = false;
    for (const std::string& s : sent) dup = dup || s == key;
    if (dup) continue;
    sent.push_back(key);
    std::string path, id;
    if (RouterMailboxOf(to, &path, &id)) {
      bool has = false;
      for (const auto& r : file.reached) has = has || r.first == path;
      // A pending mailbox counts as having the message too: its "To:" line is still queued, and a
      // copy would become a second one. Addresses without a mailbox here skip this test.
      for (const std::string& p : file.pendingBoxes) has = has || p == path;
      if (has) {
        // A copy to oneself, or round a ring of carbon copies back to a mailbox that has it.
        LogWrite(LOG_ROUTING, "Carbon copy of '%s' to '%s' not sent: that mailbox has the message.",
                 file.name.c_str(), to.c_str());
        continue;
      }
    }
    RouterSendCarbonCopy(file, to.c_str());
  }
}

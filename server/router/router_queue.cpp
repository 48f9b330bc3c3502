// RouteQueueFile and the routing of one queue file: open it exclusively, read its envelope in
// passes of at most 250 pending recipients, recognise a mail loop by its "Received:" lines,
// bounce unparseable recipients, route the local recipients one at a time and the remote ones
// together, and mark each recipient handled once what replaces it is on disk. A file that cannot
// be opened or whose envelope cannot be read goes to root; if even that fails it is renamed to
// "%08lx.err". A file another program holds locked is left for the next scan.
#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/strtable.h"
#include "platform/tick.h"
#include "server/core/log.h"
#include "server/msgfiles/address.h"
#include "server/msgfiles/envelope.h"
#include "server/msgfiles/queuefile.h"
#include "server/router/router_internal.h"

namespace {

constexpr size_t kText = 400;

enum OpenResult { OPEN_OK, OPEN_SKIPPED, OPEN_TO_ROOT, OPEN_GONE };

// Errors that pass: the file is left where it is for the next scan.
bool IsPassingError(int e) {
  return e == EWOULDBLOCK || e == EAGAIN || e == ENOENT || e == EMFILE || e == ENFILE ||
         e == ENOMEM || e == EINTR;
}

// The whole file goes to root with `text`; if that fails it is renamed to an ".err" name.
// Returns OPEN_TO_ROOT when the bounce is on disk (the file may then be deleted), else OPEN_GONE.
OpenResult GiveUp(const std::string& path, int fd, const char* text) {
  std::string name = BareFileName(path);
  std::string bounce;
  if (RouterBounceToRoot(path, fd, -1, text, &bounce)) {
    LogWrite(LOG_ROUTING, "Bouncing to '%s'.", bounce.c_str());
    LogWrite(LOG_ROUTING, 5198u, name.c_str(), text);
    return OPEN_TO_ROOT;
  }
  char err[512] = "";
  if (QueueRenameToErr(path.c_str(), RouterCurrentSettings().incomingDir.c_str(), err, sizeof err))
    LogWrite(LOG_ROUTING, "Renaming to '%s'.", err);
  else
    LogWrite(LOG_ROUTING, "Unable to bounce or rename '%s'.", name.c_str());
  return OPEN_GONE;
}

std::shared_ptr<RouterFile> OpenQueue(const std::string& path, bool fromListMaint, OpenResult* result) {
  int fd = FileOpenReadWrite(path.c_str(), false);
  if (fd < 0) {
    int e = errno;
    if (IsPassingError(e)) {
      if (e == EWOULDBLOCK || e == EAGAIN)
        LogWrite(LOG_ROUTING, "File '%s' is in use; it is left for the next scan.", path.c_str());
      *result = OPEN_SKIPPED;
      return nullptr;
    }
    char text[kText];
    Format(text, sizeof text, "Unable to lock file %s for routing.", BareFileName(path).c_str());
    *result = GiveUp(path, -1, text);
    return nullptr;
  }
  auto f = std::make_shared<RouterFile>();
  f->fd = fd;
  f->path = path;
  f->name = BareFileName(path);
  f->fromListMaint = fromListMaint;
  f->queuedAt = FileMTimeOf(fd);
  RouterBatchState().files.push_back(f);
  *result = OPEN_OK;
  return f;
}

bool SenderIsLocal(const std::string& raw) {
  const RouterSettings& s = RouterCurrentSettings();
  char buf[ENVELOPE_SENDER_MAX];
  bool local = false;
  if (!NormaliseAddress(raw.c_str(), buf, sizeof buf, s.localNode.c_str(), s.localIP.c_str(),
                        &local, true, true, false, false, s.aliasList.c_str(),
                        s.outgoingAlias.c_str(), nullptr))
    return false;
  return local && buf[0] != '\0';
}

int ReadPass(RouterFile& f, uint32_t resume) {
  const RouterSettings& s = RouterCurrentSettings();
  EnvelopeIdentity id;
  id.localNode = s.localNode.c_str();
  id.localIP = s.localIP.c_str();
  id.aliasList = s.aliasList.c_str();
  id.outgoingAlias = s.outgoingAlias.c_str();
  Envelope env;
  if (!ReadEnvelope(f.fd, env, id, resume, ENVELOPE_PASS_MAX)) return 0;
  f.sender = env.sender;
  f.nullSender = env.nullSender;
  f.senderLocal = !env.nullSender && SenderIsLocal(env.rawSender);
  f.recipients.clear();
  f.offsets.clear();
  for (const EnvelopeRecipient& r : env.recipients) {
    f.recipients.push_back(r.address);
    f.offsets.push_back(r.offset);
  }
  f.handled.assign(f.recipients.size(), false);
  // Handled lines that name a local user: that mailbox has the message already (this file was
  // routed before, or it is a carbon copy that lists where the message has been).
  for (const std::string& h : env.handled) {
    std::string path, user;
    if (!RouterMailboxOf(h, &path, &user)) continue;
    bool known = false;
    for (const auto& r : f.reached) known = known || r.first == path;
    if (!known) f.reached.emplace_back(path, user);
  }
  f.messageOffset = env.messageOffset;
  f.moreLeft = env.more;
  f.handledCount = 0;
  f.doneCount = 0;
  return 1;
}

// A recipient that would stay pending although the file has waited as long as the outgoing
// side keeps a message goes back to the sender (from the null sender, where nobody can be told,
// it is dropped with a log line). Returns the outcome to apply.
RouteOutcome ExpirePending(RouterFile& f, size_t i) {
  if (f.queuedAt < 0 || WallClockNow() - f.queuedAt < (int64_t)ROUTER_PENDING_EXPIRY_SECONDS)
    return ROUTE_PENDING;
  char reason[kText];
  FormatText(reason, sizeof reason, 5117u, (int)(ROUTER_PENDING_EXPIRY_SECONDS / 86400));
  LogWrite(LOG_ROUTING, 5197u, f.name.c_str(), f.recipients[i].c_str());
  std::string bounce;
  if (RouterBounceToSender(f, reason, &bounce, &f.recipients[i])) {
    if (!bounce.empty())
      LogWrite(LOG_ROUTING, "Bouncing to '%s' from '%s'", bounce.c_str(), f.name.c_str());
    return ROUTE_DONE;
  }
  if (f.nullSender || f.sender.empty()) {
    LogWrite(LOG_ROUTING, "'%s' for '%s' from the null sender has expired undelivered; it is dropped.",
             f.name.c_str(), f.recipients[i].c_str());
    return ROUTE_DONE;
  }
  return ROUTE_PENDING;  // the bounce itself could not be written: the next scan tries again
}

void Apply(RouterFile& f, size_t i, RouteOutcome out) {
  if (out == ROUTE_PENDING) out = ExpirePending(f, i);
  if (out == ROUTE_DONE) {
    RouterMarkNow(f, f.offsets[i]);
    f.doneCount++;
  } else if (out == ROUTE_DEFERRED) {
    f.doneCount++;  // its mark follows the mailbox's fsync
  } else {
    f.keep = true;
  }
}

// A message that has passed through too many hosts (or forwards) goes back to its sender once;
// every recipient is then handled.
void RouteLoop(RouterFile& f) {
  if (!f.loopBounced) {
    char reason[kText];
    Format(reason, sizeof reason,
           "Mail loop: the message carries %d \"Received:\" lines (more than %d).", f.receivedLines,
           (int)ROUTER_MAX_RECEIVED);
    LogWrite(LOG_ROUTING, 5197u, f.name.c_str(), f.sender.c_str());
    std::string bounce;
    f.loopBounced = RouterBounceToSender(f, reason, &bounce) != 0;
    if (f.loopBounced && !bounce.empty())
      LogWrite(LOG_ROUTING, "Bouncing to '%s' from '%s'", bounce.c_str(), f.name.c_str());
  }
  for (size_t i = 0; i < f.recipients.size(); i++) {
    f.handled[i] = true;
    f.handledCount++;
    Apply(f, i, f.loopBounced ? ROUTE_DONE : ROUTE_PENDING);
  }
}

}  // namespace

// Routes the recipients of the pass just read. Returns 0 when RouteRecipient failed.
int RouterRoutePass(RouterFile& f) {
  size_t n = f.recipients.size();
  f.readTotal += (int)n;
  if (n == 0) return 1;
  if (!f.receiptKnown) {
    std::string head = RouterReadHead(f.fd, f.messageOffset);
    f.receiptTo = FindReturnReceiptIn(head.data(), head.size());
    f.receivedLines = CountReceivedLinesIn(head.data(), head.size());
    f.receiptKnown = true;
  }
  if (f.receivedLines > ROUTER_MAX_RECEIVED) {
    RouteLoop(f);
    return 1;
  }

  // First pass: recipients that cannot be parsed go back to the sender.
  std::vector<RouterAddress> res(n);
  for (size_t i = 0; i < n; i++) {
    res[i] = RouterResolve(f.recipients[i]);
    if (res[i].parsed) continue;
    f.handled[i] = true;
    f.handledCount++;
    char reason[kText];
    FormatText(reason, sizeof reason, 5199u, f.recipients[i].c_str());
    std::string bounce;
    if (RouterBounceToSender(f, reason, &bounce)) {
      if (!bounce.empty())
        LogWrite(LOG_ROUTING, "Bouncing file '%s' to '%s'", bounce.c_str(), f.sender.c_str());
      Apply(f, i, ROUTE_DONE);
    } else {
      Apply(f, i, ROUTE_PENDING);
    }
  }

  // Local recipients one at a time, then every remaining (remote) one together.
  while ((size_t)f.handledCount < n) {
    size_t local = n;
    for (size_t i = 0; i < n; i++) {
      if (!f.handled[i] && res[i].local) {
        local = i;
        break;
      }
    }
    bool notBusy = true;
    if (local < n) {
      RouteOutcome out = RouteRecipient(f, (int)local, &notBusy);
      if (out == ROUTE_FAILED) return 0;
      f.handled[local] = true;
      f.handledCount++;
      Apply(f, local, out);
      continue;
    }
    RouteOutcome out = RouteRecipient(f, -1, &notBusy);
    if (out == ROUTE_FAILED) return 0;
    for (size_t i = 0; i < n; i++) {
      if (f.handled[i]) continue;
      f.handled[i] = true;
      f.handledCount++;
      Apply(f, i, out);
    }
  }
  return 1;
}

// Routes every pass of the file at `path` into the current batch; the flush deletes it once all
// its recipients are marked. Used by ScanIncoming.
void RouterRouteFile(const std::string& path, bool fromListMaint) {
  OpenResult result;
  std::shared_ptr<RouterFile> f = OpenQueue(path, fromListMaint, &result);
  if (!f) {
    if (result == OPEN_TO_ROOT && !FileDelete(path.c_str()))
      LogWrite(LOG_ROUTING, "Unable to delete '%s': %s", path.c_str(), std::strerror(errno));
    return;
  }
  f->deleteWhenDone = true;
  uint32_t resume = 0;
  for (int pass = 0;; pass++) {
    if (!ReadPass(*f, resume)) {
      if (pass == 0) {
        char text[kText];
        Format(text, sizeof text, "Unable to determine envelope for %s.", f->name.c_str());
        if (GiveUp(path, f->fd, text) != OPEN_TO_ROOT) f->keep = true;
      } else {
        f->keep = true;
      }
      break;
    }
    if (!RouterRoutePass(*f)) {
      f->failed = true;
      break;
    }
    if (!f->moreLeft || f->offsets.empty()) break;
    resume = f->offsets.back() + 1;
  }
  RouterSendCopies(*f);
  if (!f->failed) return;
  // A recipient could not be routed at all: settle what was delivered, then root gets the file.
  RouterFlush();
  std::string bounce;
  if (RouterBounceToRoot(path, -1, -1, "Unable to send to user.", &bounce)) {
    LogWrite(LOG_ROUTING, "Bouncing to file '%s'", bounce.c_str());
    if (!FileDelete(path.c_str()))
      LogWrite(LOG_ROUTING, "Unable to delete '%s': %s", path.c_str(), std::strerror(errno));
  }
}

int RouteQueueFile(const char* path, bool* moreLeft, bool* allDone, bool fromListMaint) {
  if (moreLeft) *moreLeft = false;
  if (allDone) *allDone = false;
  if (!RouterIsStarted() || !path) return 0;
  RouterFlushWait();  // its mailboxes may be the ones this file needs
  OpenResult result;
  std::shared_ptr<RouterFile> f = OpenQueue(path, fromListMaint, &result);
  if (!f) {
    if (allDone) *allDone = result == OPEN_TO_ROOT;
    return 1;
  }
  int ok = 1;
  if (!ReadPass(*f, 0)) {
    char text[kText];
    Format(text, sizeof text, "Unable to determine envelope for %s.", f->name.c_str());
    if (GiveUp(path, f->fd, text) != OPEN_TO_ROOT) f->keep = true;
  } else {
    ok = RouterRoutePass(*f);
    RouterSendCopies(*f);
  }
  RouterFlush();
  if (moreLeft) *moreLeft = f->moreLeft;
  if (allDone) *allDone = ok && !f->keep && f->markedTotal == f->readTotal;
  return ok;
}

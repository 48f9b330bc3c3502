// RouteRecipient: one local recipient of a queue file, or (index -1) all its remaining remote
// recipients together. A local recipient is looked up in the user directory (aliases followed,
// "unknown" when AllowUnknown reroutes it) and acted on by kind: a user's copy is appended to the
// mailbox (with the carbon copy and the receipt), a forward is written back to the incoming
// directory, lists, responders and plug-in mailboxes are handed to their services. The remote
// recipients go into one new ".out" file (fsynced and renamed; its directory is synced by the
// batch's flush before they are marked). What cannot be delivered is bounced to the sender (a
// mailbox that can never be written also to root); what fails for a passing reason (a busy
// mailbox, a full disk, an I/O error) stays pending. A mailbox gets one copy per routing of the
// file, however many recipients lead to it.
// Returns a RouteOutcome (router.h).
#include <cstring>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/strtable.h"
#include "server/core/log.h"
#include "server/msgfiles/headers.h"
#include "server/msgfiles/queuefile.h"
#include "server/router/router_internal.h"
#include "server/router/router_special.h"
#include "server/users/users.h"

namespace {

constexpr size_t kText = 400;

const char* KindText(int kind) {
  switch (kind) {
    case USER_KIND_USER: return "user";
    case USER_KIND_FORWARD: return "forward";
    case USER_KIND_LIST: return "mailing list";
    case USER_KIND_RESPONDER: return "responder";
    case USER_KIND_PLUGIN: return "custom";
    default: return "unknown";
  }
}

// Step 14: a delivery error goes back to the sender; the recipient is then handled.
RouteOutcome BounceError(RouterFile& f, const std::string& rcpt, const char* errText) {
  LogWrite(LOG_ROUTING, 5197u, f.name.c_str(), rcpt.c_str());
  std::string bounce;
  if (!RouterBounceToSender(f, errText, &bounce, &rcpt)) return ROUTE_PENDING;
  if (!bounce.empty()) LogWrite(LOG_ROUTING, "Bouncing to '%s' from '%s'", bounce.c_str(), f.name.c_str());
  return ROUTE_DONE;
}

void SendReceipt(RouterFile& f, const std::string& rcpt, const std::string& domain) {
  if (f.receiptTo.empty()) return;
  char text[kText];
  Format(text, sizeof text, "Message delivered to user '%s'.", rcpt.c_str());
  std::string name;
  if (RouterSendNotice(f.receiptTo.c_str(), domain.c_str(), "Receipt for received message", text,
                       &name)) {
    if (!name.empty())
      LogWrite(LOG_ROUTING, "Generated %s as receipt for '%s'.", name.c_str(), f.receiptTo.c_str());
  } else {
    // A receipt that cannot be sent does not hold up the delivery.
    LogWrite(LOG_ROUTING, "Unable to send a receipt for '%s' to '%s'.", f.name.c_str(),
             f.receiptTo.c_str());
  }
}

// Steps 9 to 12 for a new queue file: the envelope, the copy, the commit. A forward is committed
// whole here (its directory synced now); an outgoing copy is left in *pending, written but not
// yet synced, for the batch's flush to publish.
int WriteQueueCopy(RouterFile& f, bool forward, const std::vector<std::string>& to,
                   const std::string& defaultTo, std::string* finalPath, QueueFile* pending,
                   int64_t* restAt, char* err, size_t errSize) {
  const RouterSettings& s = RouterCurrentSettings();
  QueueFile qf;
  LogWrite(LOG_ROUTING, 5192u, f.name.c_str());
  if (!QueueFileCreate(qf, forward, s.incomingDir.c_str(), s.outgoingDir.c_str(), err, errSize))
    return 0;
  // The outgoing copy keeps the time the message was first queued (a file requeued at start
  // comes back through here): its retry warning and expiry count from that time.
  if (!forward) qf.keepMTime = FileMTimeOf(f.fd);
  if (!(forward ? RouterWriteEnvelope(qf, f, to) : QueueFileWriteEnvelope(qf, f.sender.c_str(), to))) {
    QueueFileAbort(qf);
    LoadString(5193, err, (int)errSize);
    return 0;
  }
  int fd = QueueFileHandle(qf);
  if (fd < 0 || !CopyMessage(RouterCopyParams(f, defaultTo.c_str()), f.fd, fd, nullptr, 0,
                             forward ? nullptr : restAt)) {
    QueueFileAbort(qf);
    LoadString(5193, err, (int)errSize);
    return 0;
  }
  if (!forward) {
    *pending = std::move(qf);
    return 1;
  }
  char why[256] = "";
  if (!QueueFileCommit(qf, why, sizeof why)) {
    QueueFileAbort(qf);
    char base[128];
    LoadString(5195, base, sizeof base);
    Format(err, errSize, "%s %s", base, why);
    return 0;
  }
  *finalPath = qf.path;
  return 1;
}

RouteOutcome RouteRemoteGroup(RouterFile& f) {
  std::vector<std::string> to;
  std::string defaultTo;
  for (size_t i = 0; i < f.recipients.size(); i++) {
    if (f.handled[i]) continue;
    if (defaultTo.empty()) defaultTo = f.recipients[i];
    to.push_back(RouterOutgoingAddress(f.recipients[i]));
  }
  if (to.empty()) return ROUTE_DONE;
  char err[kText] = "";
  std::string path;
  auto copy = std::make_unique<RouterBatch::OutgoingCopy>();
  if (!WriteQueueCopy(f, false, to, defaultTo, &path, &copy->qf, &copy->restAt, err, sizeof err)) {
    LogWrite(LOG_ROUTING, "Unable to queue '%s' for remote delivery: %s; it stays queued.",
             f.name.c_str(), err);
    return ROUTE_PENDING;
  }
  // The recipients are marked once the copy and the outgoing directory are on disk (the flush;
  // its log lines name the published file).
  copy->source = f.name;
  std::shared_ptr<RouterFile> shared = RouterFileShared(f);
  copy->from = shared;
  if (copy->restAt >= 0 && !shared) {
    // Nothing keeps the source open until the flush: the body goes over now.
    if (!CopyRest(f.fd, copy->restAt, QueueFileHandle(copy->qf))) {
      QueueFileAbort(copy->qf);
      LogWrite(LOG_ROUTING, "Unable to queue '%s' for remote delivery: %s; it stays queued.",
               f.name.c_str(), "Error copying file to destination.");
      return ROUTE_PENDING;
    }
    copy->restAt = -1;
  }
  for (size_t i = 0; i < f.recipients.size(); i++)
    if (!f.handled[i]) copy->marks.push_back({shared, f.offsets[i]});
  RouterBatchState().outgoing.push_back(std::move(copy));
  return ROUTE_DEFERRED;
}

RouteOutcome DeliverForward(RouterFile& f, const std::string& rcpt, const std::string& target,
                            const std::string& domain) {
  char err[kText] = "";
  std::string path;
  if (!WriteQueueCopy(f, true, {target}, rcpt, &path, nullptr, nullptr, err, sizeof err)) {
    LogWrite(LOG_ROUTING, "Unable to forward '%s' to '%s': %s; it stays queued.", f.name.c_str(),
             target.c_str(), err);
    return ROUTE_PENDING;
  }
  LogWrite(LOG_ROUTING, "Incoming file %s generated from %s", path.c_str(), f.name.c_str());
  RouterNoteIncomingCommit();
  SendReceipt(f, rcpt, domain);
  LogWrite(LOG_ROUTING, 5196u, f.name.c_str());
  return ROUTE_DONE;
}

// A mailbox that can never be written: the sender and root are told, and the recipient is
// handled (step 14; such a mailbox is among the errors that also go to root).
RouteOutcome MailboxRefused(RouterFile& f, const std::string& rcpt, const std::string& id,
                            const char* detail) {
  char text[kText];
  FormatText(text, sizeof text, 5191u, id.c_str());
  LogWrite(LOG_ROUTING, "%s %s", text, detail);
  RouteOutcome out = BounceError(f, rcpt, text);
  if (out != ROUTE_DONE) return out;
  // Root hears of it too, unless the broken mailbox is root's own (that notice would only fail
  // the same way).
  if (!RouterIsRoot(rcpt) && id != "root") {
    std::string bounce;
    if (RouterBounceToRoot(f.path, f.fd, f.messageOffset, text, &bounce)) {
      LogWrite(LOG_ROUTING, "Bouncing to '%s' from '%s'", bounce.c_str(), f.name.c_str());
      LogWrite(LOG_ROUTING, 5198u, f.name.c_str(), text);
    }
  }
  return ROUTE_DONE;
}

bool Reached(const RouterFile& f, const std::string& path) {
  for (const auto& r : f.reached)
    if (r.first == path) return true;
  return false;
}

RouteOutcome DeliverToMailbox(RouterFile& f, uint32_t offset, const std::string& rcpt,
                              const std::string& id, const std::string& cfg,
                              const std::string& domain, bool* notBusy) {
  const RouterSettings& s = RouterCurrentSettings();
  char text[kText];
  char mailbox[512];
  if (!UserMailboxPath(id.c_str(), mailbox, sizeof mailbox, cfg.c_str()) &&
      !(s.allowUnknown && UserMailboxPath("unknown", mailbox, sizeof mailbox, cfg.c_str()))) {
    FormatText(text, sizeof text, 5188u, id.c_str());
    return BounceError(f, rcpt, text);
  }
  if (std::strcmp(mailbox, "null") == 0) {
    // The user's mail is discarded.
    SendReceipt(f, rcpt, domain);
    RouterNotifyNewMail(id.c_str());
    LogWrite(LOG_ROUTING, 5196u, f.name.c_str());
    return ROUTE_DONE;
  }
  if (Reached(f, mailbox)) {
    // Another recipient of this file (the same user written otherwise, an alias, a carbon copy
    // that came round) has put the message into this mailbox already.
    LogWrite(LOG_ROUTING, "Mailbox of '%s' has '%s' already; '%s' gets no second copy.",
             id.c_str(), f.name.c_str(), rcpt.c_str());
    for (auto& mb : RouterBatchState().mailboxes) {
      if (mb->path != mailbox) continue;
      RouterMailboxDefer(*mb, f, offset, true);  // marked with the copy it shares
      return ROUTE_DEFERRED;
    }
    return ROUTE_DONE;
  }
  MailboxStatus status = MAILBOX_ERROR;
  char detail[kText] = "";
  RouterMailbox* mb = RouterMailboxAcquire(mailbox, &status, detail, sizeof detail);
  if (status == MAILBOX_BUSY) {
    LogWrite(LOG_ROUTING, "Mailbox for '%s' is busy; '%s' stays queued for it.", id.c_str(),
             f.name.c_str());
    if (notBusy) *notBusy = false;
    f.pendingBoxes.push_back(mailbox);
    return ROUTE_PENDING;
  }
  if (status == MAILBOX_REFUSED) return MailboxRefused(f, rcpt, id, detail);
  if (!mb) {
    FormatText(text, sizeof text, 5191u, id.c_str());
    LogWrite(LOG_ROUTING, "%s %s; delivery will be retried.", text, detail);
    f.pendingBoxes.push_back(mailbox);
    return ROUTE_PENDING;
  }
  SendReceipt(f, rcpt, domain);
  LogWrite(LOG_ROUTING, 5190u, f.name.c_str(), id.c_str());
  if (!RouterMailboxAppend(*mb, f, rcpt.c_str(), detail, sizeof detail)) {
    LogWrite(LOG_ROUTING, "Unable to append '%s' to the mailbox of '%s': %s; delivery will be retried.",
             f.name.c_str(), id.c_str(), detail);
    f.pendingBoxes.push_back(mailbox);
    return ROUTE_PENDING;
  }
  f.reached.emplace_back(mailbox, id);
  // The carbon copy goes out once the file is routed, so that it knows every mailbox this file
  // reached (and a busy mailbox does not send it again at every scan).
  char cc[256] = "";
  if (GetCarbonCopy(id.c_str(), cc, sizeof cc, cfg.c_str()) && cc[0]) f.copyTo.push_back(cc);
  RouterMailboxDefer(*mb, f, offset, false);
  RouterNotifyNewMail(id.c_str());
  LogWrite(LOG_ROUTING, 5196u, f.name.c_str());
  return ROUTE_DEFERRED;
}

SpecialCall MakeCall(RouterFile& f, const char* id, const std::string& cfg,
                     const std::string& domain, char* err, size_t errSize) {
  const RouterSettings& s = RouterCurrentSettings();
  SpecialCall c;
  c.id = id;
  c.sender = f.sender.c_str();
  c.fd = f.fd;
  c.messageOffset = f.messageOffset;
  c.queueName = f.name.c_str();
  c.fromInFile = !f.fromListMaint;
  c.configPath = cfg.c_str();
  c.domainName = domain.c_str();
  c.incomingDir = s.incomingDir.c_str();
  c.outgoingDir = s.outgoingDir.c_str();
  c.localIP = s.localIP.c_str();
  c.useFromField = s.useFromField;
  c.fourDigitYear = s.fourDigitYear;
  c.err = err;
  c.errSize = errSize;
  return c;
}

}  // namespace

CopyParams RouterCopyParams(const RouterFile& file, const char* recipient) {
  const RouterSettings& s = RouterCurrentSettings();
  CopyParams p;
  p.mailbox = false;
  p.sourceOffset = file.messageOffset;
  p.localNode = s.localNode.c_str();
  p.localIP = s.localIP.c_str();
  p.via = "router";
  p.processHeaders = true;
  p.configPath = s.configPath.c_str();
  p.sender = file.sender.c_str();
  p.recipient = recipient;
  p.aliasList = s.aliasList.c_str();
  p.outgoingAlias = s.outgoingAlias.c_str();
  p.fourDigitYear = s.fourDigitYear;
  p.messageIdTag = file.name.c_str();
  return p;
}

RouteOutcome RouteRecipient(RouterFile& f, int index, bool* notBusy) {
  if (notBusy) *notBusy = true;
  if (index < 0) return RouteRemoteGroup(f);
  if ((size_t)index >= f.recipients.size()) return ROUTE_FAILED;
  const RouterSettings& s = RouterCurrentSettings();
  const std::string& rcpt = f.recipients[index];
  uint32_t offset = f.offsets[index];
  char text[kText];

  // Step 1: the address, and the directory it belongs to.
  RouterAddress a = RouterResolve(rcpt);
  if (!a.parsed || !a.local) return ROUTE_FAILED;
  bool secondary = a.domain >= 0;
  std::string cfg = secondary ? a.domainConfig : s.configPath;
  std::string domain = secondary ? a.domainName : s.localNode;

  // Step 4: the entry.
  if (secondary)
    LogWrite(LOG_ROUTING, "Searching in %s for user: %s (%s)", domain.c_str(), a.address.c_str(),
             rcpt.c_str());
  else
    LogWrite(LOG_ROUTING, "Searching for user: %s (%s)", a.address.c_str(), rcpt.c_str());
  char id[USER_RECORD_MAX] = "";
  if (!UserIsLocal(a.address.c_str(), false, id, sizeof id, cfg.c_str())) {
    if (s.allowUnknown && UserIsLocal(a.address.c_str(), true, id, sizeof id, cfg.c_str())) {
      LogWrite(LOG_ROUTING, "Unable to route to user '%s'. Rerouting to unknown user alias",
               a.address.c_str());
    } else {
      // An unknown user affects only this recipient: it goes back to the sender.
      FormatText(text, sizeof text, 5188u, a.address.c_str());
      return BounceError(f, rcpt, text);
    }
  }

  // Step 5: follow aliases.
  char finalId[USER_RECORD_MAX] = "";
  if (!ResolveUserId(id, finalId, sizeof finalId, cfg.c_str())) {
    FormatText(text, sizeof text, 5188u, id);
    return BounceError(f, rcpt, text);
  }
  LogWrite(LOG_ROUTING, "Resolved to user: %s", finalId);

  // Step 6: by kind.
  int kind = GetUserKind(finalId, cfg.c_str());
  for (int round = 0; round < 2; round++) {
    LogWrite(LOG_ROUTING, "Resolving to account type: %s", KindText(kind));
    LogWrite(LOG_ROUTING, "Resolved to account type: %s", KindText(kind));
    switch (kind) {
      case USER_KIND_USER:
        if (secondary) {
          Format(text, sizeof text, "%s", "Secondary domain cannot contain user accounts.");
          return BounceError(f, rcpt, text);
        }
        return DeliverToMailbox(f, offset, rcpt, finalId, cfg, domain, notBusy);
      case USER_KIND_FORWARD: {
        char target[USER_RECORD_MAX] = "";
        if (!GetForwardAddress(finalId, target, sizeof target, cfg.c_str()) || !target[0]) {
          FormatText(text, sizeof text, 5188u, finalId);
          return BounceError(f, rcpt, text);
        }
        return DeliverForward(f, rcpt, target, domain);
      }
      case USER_KIND_LIST:
      case USER_KIND_RESPONDER:
      case USER_KIND_PLUGIN: {
        char err[kText] = "";
        SpecialCall call = MakeCall(f, finalId, cfg, domain, err, sizeof err);
        call.recipient = rcpt.c_str();
        char other[USER_RECORD_MAX];
        Format(other, sizeof other, "%s", finalId);
        bool handled = true, forward = false;
        int rc;
        if (kind == USER_KIND_LIST) {
          rc = RouterDeliverToList(call);
        } else if (kind == USER_KIND_RESPONDER && std::strcmp(finalId, "listserver") == 0) {
          rc = RouterDeliverToListServer(call);
        } else if (kind == USER_KIND_RESPONDER) {
          rc = RouterDeliverToResponder(call, other, sizeof other, &handled);
        } else {
          rc = RouterDeliverToPlugin(call, GetPluginNumber(finalId, cfg.c_str()), other,
                                     sizeof other, &forward);
        }
        if (rc == SPECIAL_LATER) return ROUTE_PENDING;  // the service logged why
        if (rc == SPECIAL_NOT_HANDLED) {
          LogWrite(LOG_ROUTING, "No handler for %s '%s'; '%s' stays queued for it.", KindText(kind),
                   finalId, f.name.c_str());
          return ROUTE_PENDING;
        }
        if (rc == SPECIAL_FAILED) {
          char special[128];
          LoadString(5257, special, sizeof special);
          Format(text, sizeof text, "%s%s%s", err, err[0] ? " " : "", special);
          return BounceError(f, rcpt, text);
        }
        if (forward) return DeliverForward(f, rcpt, other, domain);
        if (kind == USER_KIND_RESPONDER && !handled && other[0] && round == 0) {
          // The responder copies the request to a user: deliver it there as well.
          if (!ResolveUserId(other, finalId, sizeof finalId, cfg.c_str())) {
            FormatText(text, sizeof text, 5188u, other);
            return BounceError(f, rcpt, text);
          }
          kind = GetUserKind(finalId, cfg.c_str());
          if (kind != USER_KIND_USER) kind = USER_KIND_NONE;
          continue;
        }
        SendReceipt(f, rcpt, domain);
        LogWrite(LOG_ROUTING, 5196u, f.name.c_str());
        return ROUTE_DONE;
      }
      default:
        FormatText(text, sizeof text, 5188u, finalId);
        return BounceError(f, rcpt, text);
    }
  }
  FormatText(text, sizeof text, 5188u, finalId);
  return BounceError(f, rcpt, text);
}

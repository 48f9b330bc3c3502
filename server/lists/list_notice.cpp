// QueueNotice: how every list and responder notice becomes a new ".in" file in the incoming
// directory, written under its ".wrm" name and committed durably; the router then carries it. A
// notice whose headers are written here is marked "Auto-Submitted: auto-replied".
// Returns non-zero once the file is committed.
#include <string>

#include "platform/files.h"
#include "platform/format.h"
#include "server/core/log.h"
#include "server/core/state.h"
#include "server/lists/lists.h"
#include "server/msgfiles/queuefile.h"

int QueueNotice(const char* text, const char* incomingDir, const char* outgoingDir,
                const char* recipient, const char* senderName, const char* subject,
                const char* domain) {
  QueueFile qf;
  char err[256] = "";
  if (!QueueFileCreate(qf, true, incomingDir, outgoingDir, err, sizeof err)) {
    LogWrite(LOG_ROUTING, "Unable to queue a notice: %s", err);
    return 0;
  }
  bool ok = true;
  if (recipient && recipient[0] && senderName && senderName[0]) {
    std::string from = std::string(senderName) + "@" + (domain ? domain : "");
    ok = QueueFileWriteEnvelope(qf, from.c_str(), {recipient}) &&
         QueueFileWriteText(qf, "From: ") && QueueFileWriteLine(qf, from.c_str()) &&
         QueueFileWriteText(qf, "To: ") && QueueFileWriteLine(qf, recipient);
    if (ok && subject && subject[0])
      ok = QueueFileWriteText(qf, "Subject: ") && QueueFileWriteLine(qf, subject);
    // Every notice answers something (a request, a posting, a subscription): no responder
    // elsewhere should answer it in turn.
    if (ok) ok = QueueFileWriteLine(qf, "Auto-Submitted: auto-replied");
    if (ok) ok = QueueFileWriteLine(qf, "");
  }
  if (ok) ok = QueueFileWriteText(qf, text ? text : "");
  if (!ok || !QueueFileCommit(qf, err, sizeof err)) {
    QueueFileAbort(qf);
    LogWrite(LOG_ROUTING, "Unable to queue a notice: %s", err[0] ? err : "write error");
    return 0;
  }
  LogWrite(LOG_ROUTING, "Responder response file sent '%s'.", BareFileName(qf.path).c_str());
  RequestIncomingScan();
  return 1;
}

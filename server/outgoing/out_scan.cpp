// The outgoing scan. OutScan (the timer's job) lists the ".out" files and hands them to slots;
// each slot carries one file through the states of a delivery: read a batch of recipients, decide
// for each where it goes (OutResolveRecipient), find the smart host's address through the server's
// resolver when some go there (SmartHostPass), group recipients by destination address into SMTP
// sessions (reusing an idle connection to the same host), settle every recipient after the
// session, and finally delete the file or turn it into a ".our" retry file with one retry item per
// destination host (holding the host back only when it failed as a whole, not when it put off
// some recipients). After the files, due retry items are sent the same way, and every item's age
// is looked at for the two-day warning and the expiry. Bounces and notices written into the
// incoming directory ask the router to run at once. Slots advance on
// network and resolver events (from the loop turn) and on the timer; OutScan returns non-zero
// while a scan is running.
#include <algorithm>
#include <cstring>
#include <deque>
#include <set>
#include <filesystem>
#include <memory>
#include <strings.h>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/loop.h"
#include "platform/tick.h"
#include "server/core/config.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/core/state.h"
#include "server/msgfiles/bounce.h"
#include "server/msgfiles/queuefile.h"
#include "server/mx/mx.h"
#include "server/outgoing/out_internal.h"
#include "server/outgoing/outgoing.h"
#include "server/smtp/smtp_settings.h"

namespace {

enum SlotState {
  S_FREE = 0,
  S_OPEN = 50,       // open or continue the file, read a batch, run the destination pass
  S_WAIT_MX = 20,    // a resolver request is running
  S_FETCH = 21,      // take the resolver's result
  S_PASS = 22,       // continue the destination pass
  S_GROUP = 23,      // pick the next session's recipients and start it
  S_SMART = 24,      // the smart-host pass: the smart host's address from the resolver
  S_WAIT_SMART = 25, // its resolver request is running
  S_CONNECTING = 5,
  S_SENDING = 2,
  S_AFTER = 3,       // after a session attempt
  S_SETTLE = 30,
  S_OUTCOME = 7,
};

enum Decision { D_DONE, D_WAIT, D_NEXT_SERVER };

struct Slot {
  int index = 0;
  int state = S_FREE;
  bool due = false;
  // The file.
  std::string path;
  std::string name;
  int fd = -1;
  int64_t mtime = -1;
  bool marked = false;
  bool envelopeBad = false;
  bool handled = false;          // the file reached its outcome (counts as work done)
  bool retryMode = false;
  RetryItem* item = nullptr;
  std::string itemHost;
  bool ignoreKeep = false;
  bool forcedNoFile = false;
  // The batch.
  OutBatch batch;
  uint32_t resume = 0;
  bool fileRetry = false;
  struct RetryHost {
    std::string host;
    bool held;  // the host failed as a whole for some recipient (not only recipients put off)
  };
  std::vector<RetryHost> retryHosts;
  int otherPending = 0;
  size_t smartIndex = 0;
  std::string smartAddress;      // dotted address of smart host smartIndex, once resolved
  int smartServer = 0;           // name server asked for it (0-based)
  // The destination pass.
  size_t passIndex = 0;
  int mxRequest = -1;
  int mxRcpt = -1;
  std::string mxHost;
  int prevCode = 0;
  // The session.
  SmtpClient* client = nullptr;
  std::string hostText;
  bool sessionSmart = false;
  bool sessionOpen = false;      // a session attempt is under way for this batch
  bool sessionReused = false;    // the session went over a connection kept from earlier
  bool freshOnly = false;        // the next session must open a new connection
  bool candidateExisted = false;
  uint32_t sessionStart = 0;
  uint32_t timeoutMs = 60000;
  SmtpClientReport report;
  size_t rcptCursor = 0;
  OutBodyReader body;
  SmtpClientSource src;
};

enum ScanPhase { P_IDLE, P_FILES, P_RETRIES, P_DRAIN };

struct Scan {
  ScanPhase phase = P_IDLE;
  std::deque<std::string> files;
  bool forced = false;
  bool connectDue = false;  // this scan runs in the dial-up connection period
  bool connectPending = false;   // a connection period came; kept until a scan uses it
  bool wanted = false;           // a retry request asks for another scan
  bool workDone = false;         // a file was settled in this scan
  uint32_t generation = 0;
  bool running = false;          // ScanRun re-entry guard
  bool added = false;            // files were added to the running scan's list
  bool retrying = false;         // this scan runs the retry queue
};

OutSettings g_cfg;
Scan g_scan;

std::vector<std::unique_ptr<Slot>> g_slots;
std::vector<SmtpClient*> g_pool;  // idle connections kept for reuse, owned by nobody
uint32_t g_poolSince = 0;         // tick when the last connection was put into the pool
OutStats g_stats;
bool g_started = false;
bool g_wakePosted = false;

// The last listing of the outgoing directory that found no ".out" file, and the directory's
// stamp then. The retry files (".our") share the directory, so a listing at every scan would
// cost in proportion to the retry queue; while the directory's stamp stays as it was, no file
// came or went. A stamp is trusted only when it is older than the listing by more than the file
// system's clock step, so that a file made just after a listing in the same step is never missed.
struct EmptyListing {
  bool valid = false;
  FileStampInfo stamp;
};
EmptyListing g_emptyListing;

// Files published while no scan ran: the scan they ask for takes them without reading the
// directory when it was read less than a second ago (a scan for each batch that reads a
// directory of many retry files would make filling the queue cost the square of its length).
// A file that some other program put there is found by the next reading, at the latest at the
// next timed scan.
std::vector<std::string> g_announced;
bool g_listedOnce = false;
uint32_t g_lastListing = 0;  // tick of the last reading
const uint32_t kListingMinMs = 1000;

bool ListingDue() {
  return g_announced.empty() || !g_listedOnce ||
         static_cast<uint32_t>(GetTickCount() - g_lastListing) >= kListingMinMs;
}

bool OutgoingDirUnchanged() {
  if (!g_emptyListing.valid) return false;
  return FileStamp(g_cfg.outgoingDir.c_str()) == g_emptyListing.stamp;
}

// Lists the ".out" files of the outgoing directory, or leaves `names` empty without reading the
// directory when it is known to hold none. False when the directory could not be read.
bool ListOutgoingFiles(std::vector<std::string>& names) {
  if (OutgoingDirUnchanged()) return true;
  g_emptyListing.valid = false;
  g_listedOnce = true;
  g_lastListing = GetTickCount();
  int64_t listedAt = FileClockNowNs();
  FileStampInfo before = FileStamp(g_cfg.outgoingDir.c_str());
  g_stats.listings++;
  if (!ListFilesByExt(g_cfg.outgoingDir.c_str(), "out", names)) return false;
  const int64_t kClockStepNs = 1000000000;  // far above any file system's time step
  if (names.empty() && before.exists && before.mtimeNs >= 0 &&
      before.mtimeNs < listedAt - kClockStepNs && before.ctimeNs < listedAt - kClockStepNs &&
      FileStamp(g_cfg.outgoingDir.c_str()) == before) {
    g_emptyListing.valid = true;
    g_emptyListing.stamp = before;
  }
  return true;
}

enum : uint32_t { kWakeMessage = LOOP_MSG_USER + 0x72 };

void ScanRun();
void Requeue(const std::string& path);

std::string HostOf(const std::string& address) {
  if (!address.empty() && address[0] == '@') {
    size_t end = address.find_first_of(",:", 1);
    return address.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  size_t at = address.rfind('@');
  return at == std::string::npos ? std::string() : address.substr(at + 1);
}

bool Same(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

void Wake(Slot* s) {
  s->due = true;
  if (!g_wakePosted) {
    g_wakePosted = true;
    LoopPost(kWakeMessage, 0, 0);
  }
}

// ---- The reader the SMTP client uses ----------------------------------------------------------

bool OutSessionSender(void* ctx, std::string* sender, bool* isNull, long* size, bool* noFile) {
  Slot* s = static_cast<Slot*>(ctx);
  *noFile = s->fd < 0 || s->forcedNoFile;
  if (*noFile) return false;
  *sender = s->batch.nullSender ? std::string() : s->batch.sender;
  *isNull = s->batch.nullSender;
  int64_t total = FileSizeOf(s->fd);
  *size = total > s->batch.messageOffset ? static_cast<long>(total - s->batch.messageOffset) : 0;
  s->report.transferStarted = true;
  return true;
}

int OutNextRecipient(void* ctx, std::string* address) {
  Slot* s = static_cast<Slot*>(ctx);
  auto& r = s->batch.rcpts;
  while (s->rcptCursor < r.size()) {
    size_t i = s->rcptCursor++;
    if (r[i].inSession && !r[i].retry && !r[i].bounce) {
      *address = r[i].address;
      return static_cast<int>(i);
    }
  }
  return -1;
}

void OutRejectRecipient(void* ctx, int index, int result) {
  Slot* s = static_cast<Slot*>(ctx);
  if (index < 0 || static_cast<size_t>(index) >= s->batch.rcpts.size()) return;
  OutRecipient& r = s->batch.rcpts[static_cast<size_t>(index)];
  r.rcptResult = result;
  if (result == SMTP_RCPT_REJECTED) r.rejected = true;
}

bool OutNextBodyLine(void* ctx, const char** data, size_t* len, bool* start, bool* end) {
  Slot* s = static_cast<Slot*>(ctx);
  return OutBodyNext(s->body, data, len, start, end);
}

bool OutNextBodySpan(void* ctx, size_t max, const char** data, size_t* len, long* lines) {
  Slot* s = static_cast<Slot*>(ctx);
  return OutBodySpan(s->body, max, data, len, lines);
}

const char* OutFileName(void* ctx) { return static_cast<Slot*>(ctx)->name.c_str(); }

void OutNotify(void* ctx) {
  Slot* s = static_cast<Slot*>(ctx);
  s->due = true;
  ScanRun();
}

void MxDone(int, void* ctx) { Wake(static_cast<Slot*>(ctx)); }

// ---- Bounces and marks ------------------------------------------------------------------------

MsgIdentity Identity() {
  MsgIdentity id = MsgIdentityFromServer();
  if (!g_cfg.localNode.empty()) id.localNode = g_cfg.localNode;
  if (!g_cfg.incomingDir.empty()) id.incomingDir = g_cfg.incomingDir;
  if (!g_cfg.outgoingDir.empty()) id.outgoingDir = g_cfg.outgoingDir;
  return id;
}

}  // namespace

void OutNoteQueued(const char* path) {
  if (!path || !*path || !SmtpCfg().immediateRouting) return;
  const std::string& in = g_cfg.incomingDir.empty() ? Srv().incomingDir : g_cfg.incomingDir;
  if (!in.empty() && std::strncmp(path, in.c_str(), in.size()) == 0) RequestIncomingScan();
}

namespace {

// Returns true when the bounce (or its copy to root) is on disk, or none was due (null sender).
bool BounceRecipient(Slot* s, OutRecipient& r, const char* text) {
  if (r.bounced) return true;
  MsgIdentity id = Identity();
  char out[512] = "";
  const char* to = s->batch.nullSender ? "" : s->batch.sender.c_str();
  int rc = BounceMessage(id, to, text, s->path.c_str(), s->batch.messageOffset, true, out, sizeof out,
                         s->fd);
  OutNoteQueued(out);
  if (rc == 0) {
    LogWrite(LOG_ROUTING, "Error bouncing file: %s, trying root", s->name.c_str());
    rc = BounceMessage(id, "root", text, s->path.c_str(), s->batch.messageOffset, true, out,
                       sizeof out, s->fd);
    OutNoteQueued(out);
    if (rc == 0) {
      LogWrite(LOG_ROUTING, "Error bouncing file to root: %s", s->name.c_str());
      return false;
    }
  }
  LogWrite(LOG_ROUTING, "Bouncing %s to %s due to errors", r.address.c_str(),
           s->batch.nullSender ? "<>" : s->batch.sender.c_str());
  r.bounced = true;
  g_stats.bounced++;
  return true;
}

void Mark(Slot* s, OutRecipient& r) {
  if (FileWriteAt(s->fd, r.linePos, "t", 1)) s->marked = true;
  else LogWrite(LOG_ROUTING, "Unable to mark a recipient of '%s' done.", s->name.c_str());
}

// Keeps the recipient for a later attempt. `held`: the failure was its host's (no connection, the
// session failed, the resolver or the routing mode said so); otherwise the host put off only
// this recipient and stays free for other mail.
void NoteRetry(Slot* s, OutRecipient& r, bool held = true) {
  r.retry = true;
  r.final = true;
  r.decided = true;
  r.settled = true;
  s->fileRetry = true;
  std::string host = r.gatewayNode.empty() ? r.node : r.gatewayNode;
  if (host.empty()) host = HostOf(r.address);
  for (Slot::RetryHost& h : s->retryHosts)
    if (Same(h.host, host)) {
      h.held = h.held || held;
      return;
    }
  s->retryHosts.push_back({host, held});
}

// ---- The recipient decision -------------------------------------------------------------------

void TagSmart(Slot* s, OutRecipient& r);
void TagRetry(Slot* s, OutRecipient& r);
int SmartHostResult(Slot* s, int code, const char* host, const char* addr);
void TagBounce(Slot* s, OutRecipient& r, const std::string& host);

// The dial-up connection period has come for this scan. A forced connection that went out as a
// TCP connection rather than through the smart host still opens the period: the retry queue is
// sent then as on a forced connection, so that the mail it holds goes out while the link is up.
bool ConnectionPeriod() { return g_scan.forced || g_scan.connectDue; }

void Outcome(Slot* s, OutRecipient& r, int kind, const std::string& host) {
  // 1 smart host, 2 retry, 3 bounce; with the overrides of the smart host.
  if (kind == 1) {
    if (g_cfg.disableSmarthost) kind = 3;
    else if (!ConnectionPeriod() && !g_cfg.netAlwaysPresent) kind = 2;
    else if (OutSmartHosts().empty()) kind = 2;  // no smart host: keep the mail for later
  }
  if (kind == 1) TagSmart(s, r);
  else if (kind == 2) TagRetry(s, r);
  else TagBounce(s, r, host);
}

void TagSmart(Slot* s, OutRecipient& r) {
  std::vector<std::string> hosts = OutSmartHosts();
  size_t i = std::min(s->smartIndex, hosts.size() - 1);
  r.destHost = hosts[i];
  r.address4 = OUT_SMART_ADDRESS;
  r.viaSmartHost = true;
  r.decided = false;
  LogWrite(LOG_ROUTING, "Node '%s' tagged for smarthost.", r.node.c_str());
}

void TagRetry(Slot* s, OutRecipient& r) {
  r.decided = true;
  r.retry = true;
  r.final = true;
  r.inSession = false;
  r.delivered = false;
  LogWrite(LOG_ROUTING, "Node '%s' tagged for retry.", r.node.c_str());
  (void)s;
}

void TagBounce(Slot* s, OutRecipient& r, const std::string& host) {
  r.decided = true;
  r.final = true;
  r.bounce = true;
  LogWrite(LOG_ROUTING, "Node '%s' tagged for bounce.", r.node.c_str());
  char text[300];
  FormatText(text, sizeof text, 5110u, host.c_str());
  if (!s->batch.nullSender) {
    char out[512] = "";
    if (SendNoticeFromRoot(Identity(), s->batch.sender.c_str(), nullptr, "System warning", text, out,
                           sizeof out) == BOUNCE_SENT) {
      LogWrite(LOG_ROUTING, "Illegal Address sent '%s'", BareFileName(out).c_str());
      OutNoteQueued(out);
    }
  }
  LogWrite(LOG_ROUTING, "Bouncing file '%s' to '%s'", s->name.c_str(),
           s->batch.nullSender ? "<>" : s->batch.sender.c_str());
  if (!BounceRecipient(s, r, text)) {
    // Neither the sender nor root could be told: keep the recipient for a later attempt.
    r.bounce = false;
    NoteRetry(s, r, false);
  }
}

int ModeFor(const OutRecipient&, const std::string& host) {
  if (!(g_cfg.netAlwaysPresent || IsDialupLocalNode(host.c_str()))) {
    LogWrite(LOG_ROUTING, "Forced routing (dialup) to smarthost");
    return 1;
  }
  if (!host.empty() && host[0] == '[') return 3;
  int m = ExceptionMode(host.c_str());
  if (m < 0) {
    LogWrite(LOG_ROUTING, "Using default routing mode: Exception not found");
    return g_cfg.routingMode;
  }
  if (m == 0) {
    LogWrite(LOG_ROUTING, "Using default routing mode: Requested by exception.");
    return g_cfg.routingMode;
  }
  LogWrite(LOG_ROUTING, "Using specific routing mode for %s", host.c_str());
  return m;
}

void ApplyResult(OutRecipient& r, const char* host, const char* address) {
  uint32_t a = 0;
  OutParseDotted(address, &a);
  r.destHost = host && *host ? host : address;
  r.address4 = a;
  r.addressText = address;
  LogWrite(LOG_ROUTING, 5105u, r.node.c_str(), r.destHost.c_str(), address);
}

// An address literal ("[" dotted address "]"): the destination at level 0, retry at a higher
// level, a bounce when it cannot be read.
void LiteralDecision(Slot* s, OutRecipient& r, const std::string& host) {
  if (r.mxLevel > 0) {
    Outcome(s, r, 2, host);
    return;
  }
  std::string inner = host.substr(1, host.size() >= 2 && host.back() == ']' ? host.size() - 2 : std::string::npos);
  uint32_t a = 0;
  if (host.back() != ']' || !OutParseDotted(inner.c_str(), &a)) {
    Outcome(s, r, 3, host);
    return;
  }
  std::vector<std::string> smart = OutSmartHosts();
  if (!smart.empty() && Same(inner, smart[0])) {
    Outcome(s, r, 1, host);
    return;
  }
  r.destHost = inner;
  r.address4 = a;
  r.addressText = inner;
}

// The routing mode's own rules and then the resolver, when no failure is to be handled: true
// with the decision made (or waiting), false with the resolver's failure in *code.
bool LookUp(Slot* s, size_t i, OutRecipient& r, const std::string& host, const std::string& gw,
            int mode, int* code, Decision* d) {
  if (mode == 3 && r.mxLevel > 0) {
    LogWrite(LOG_ROUTING, "Exceeded first Mx record, retrying.");
    Outcome(s, r, 2, host);
    *d = D_DONE;
    return true;
  }
  if (mode == 2 && r.mxLevel > 0) {
    LogWrite(LOG_ROUTING, "Exceeded first MX record, sending to smarthost.");
    Outcome(s, r, 1, host);
    *d = D_DONE;
    return true;
  }
  std::vector<std::string> smart = OutSmartHosts();
  if (!smart.empty() && Same(host, smart[0])) {
    LogWrite(LOG_ROUTING, "Item matches smarthost name, saving.");
    Outcome(s, r, 1, host);
    *d = D_DONE;
    return true;
  }
  if (!s->retryMode && r.mxLevel == 0 &&
      (RetryHostKnown(host.c_str()) || (!gw.empty() && RetryHostKnown(gw.c_str())))) {
    LogWrite(LOG_ROUTING, "Node '%s' already retrying, item set to retry.", host.c_str());
    Outcome(s, r, 2, host);
    *d = D_DONE;
    return true;
  }
  int id = MxStartRequest(host.c_str(), r.mxLevel, r.serverNumber + 1);
  if (id < 0) {
    *code = MX_E_SYSTEM;
  } else if (MxIsFinished(id)) {
    int level = 0;
    char name[OUT_HOST_MAX + 1] = "", addr[64] = "";
    *code = MxFetchResult(id, &level, name, sizeof name, addr, sizeof addr);
    if (*code == MX_OK) {
      ApplyResult(r, name, addr);
      *d = D_DONE;
      return true;
    }
  } else {
    LogWrite(LOG_MX, 5106u, host.c_str(), Srv().nameServer.c_str());
    s->mxRequest = id;
    s->mxRcpt = static_cast<int>(i);
    s->mxHost = host;
    MxSetDoneProc(id, MxDone, s);
    *d = D_WAIT;
    return true;
  }
  return false;
}

// A failure of the resolver for the recipient (or one passed in to be handled).
Decision ResolverFailure(Slot* s, OutRecipient& r, const std::string& host, int mode, int code) {
  switch (code) {
    case MX_E_BOUNDS:
    case MX_E_SERVER:
      if (r.mxLevel == 0) LogWrite(LOG_ROUTING, 5107u);
      if (mode == 3 || mode == 5) {
        LogWrite(LOG_ROUTING, "Exceeded first entry, retrying.");
        Outcome(s, r, 2, host);
      } else {
        LogWrite(LOG_ROUTING, "Item not known, passing to smarthost.");
        Outcome(s, r, 1, host);
      }
      return D_DONE;
    case MX_E_EXPIRED:
      r.serverNumber++;
      if (r.serverNumber < MxServerCount()) return D_NEXT_SERVER;
      if (mode == 3 || mode == 5) {
        LogWrite(LOG_ROUTING, "Timeout getting answer for item, retrying.");
        Outcome(s, r, 2, host);
      } else {
        LogWrite(LOG_ROUTING, "Timeout getting answer for item, sending to smarthost.");
        Outcome(s, r, 1, host);
      }
      return D_DONE;
    case MX_E_NOT_FOUND:
      r.serverNumber++;
      if (r.serverNumber < MxServerCount()) return D_NEXT_SERVER;
      LogWrite(LOG_ROUTING, "Unable to find answer for item, bouncing.");
      Outcome(s, r, 3, host);
      return D_DONE;
    default: {
      r.criticalErrors++;
      LogWrite(LOG_ROUTING, "Critical error trying to send file. has occured %d time(s).", r.criticalErrors);
      char text[200] = "";
      bool permanent = false;
      if (MxErrorText(code, text, sizeof text, &permanent))
        LogWrite(LOG_ROUTING, 5142u, host.c_str(), text);
      else
        LogWrite(LOG_ROUTING, 5108u, code, host.c_str());
      if (!s->retryMode) {
        char notice[400];
        FormatText(notice, sizeof notice, 5109u, host.c_str(), text, code);
        char out[512] = "";
        if (SendNoticeFromRoot(Identity(), "root", nullptr, "System warning", notice, out, sizeof out) ==
            BOUNCE_SENT) {
          LogWrite(LOG_ROUTING, "Sending %s to root user.", BareFileName(out).c_str());
          OutNoteQueued(out);
        }
      }
      Outcome(s, r, code == MX_E_CYCLE ? 3 : 2, host);
      return D_DONE;
    }
  }
}

// One decision for recipient i; code is the resolver's code to handle (0 none).
Decision OutResolveRecipient(Slot* s, size_t i, const std::string& host, const std::string& gw, int code) {
  OutRecipient& r = s->batch.rcpts[i];
  int mode = ModeFor(r, host);
  r.routingMode = mode;
  if (r.mxLevel == 0) {
    r.node = host;
    r.gatewayNode = gw;
  }
  if (!(s->retryMode && s->ignoreKeep)) {
    bool keep = false;
    int minutes = 0;
    ExceptionKeep(host.c_str(), &keep, &minutes);
    if (keep) {
      LogWrite(LOG_ROUTING, "Keeping message on request.");
      Outcome(s, r, 2, host);
      return D_DONE;
    }
  }
  if (mode == 1) {
    Outcome(s, r, 1, host);
    return D_DONE;
  }
  if (!host.empty() && host[0] == '[') {
    LiteralDecision(s, r, host);
    return D_DONE;
  }
  if (code == 0 || code == 1) {
    Decision d = D_DONE;
    if (LookUp(s, i, r, host, gw, mode, &code, &d)) return d;
  }
  return ResolverFailure(s, r, host, mode, code);
}

// After a decision of recipient i has finished.
void AfterDecision(Slot* s, size_t i) {
  OutRecipient& r = s->batch.rcpts[i];
  r.nextLevel = false;
  if (r.mxLevel == 0 && !r.retry && !r.bounce) r.groupAddress = r.address4;
  if (!r.viaSmartHost && !r.retry && !r.bounce && OutIsLocalName(r.destHost.c_str())) {
    LogWrite(LOG_ROUTING, "Node name '%s' is mapped to local node.  Ignoring.", r.destHost.c_str());
    NoteRetry(s, r);
  }
}

std::string GatewayFor(const std::string& host) {
  char gw[201] = "";
  if (ExceptionGateway(host.c_str(), gw, sizeof gw)) {
    LogWrite(LOG_ROUTING, "Using gateway %s for node %s", gw, host.c_str());
    return gw;
  }
  return std::string();
}

// The destination pass from s->passIndex. Returns false while a resolver request runs.
bool OutResolvePass(Slot* s) {
  auto& rc = s->batch.rcpts;
  for (; s->passIndex < rc.size(); s->passIndex++) {
    OutRecipient& r = rc[s->passIndex];
    if (r.skip || r.settled) continue;
    if ((!r.destHost.empty() && !r.nextLevel) || r.viaSmartHost || r.final || r.bounce) continue;
    std::string host = HostOf(r.address);
    std::string gwNode;
    std::string gw = GatewayFor(host);
    std::string resolveHost = host;
    if (!gw.empty()) {
      gwNode = host;
      resolveHost = gw;
    }
    LogWrite(LOG_DEBUG, "Requesting information for node: %s", resolveHost.c_str());
    Decision d;
    int code = 0;
    do {
      d = OutResolveRecipient(s, s->passIndex, resolveHost, gwNode, code);
      code = 0;
    } while (d == D_NEXT_SERVER);
    if (d == D_WAIT) return false;
    AfterDecision(s, s->passIndex);
  }
  return true;
}

// Continues the recipient that waited for the resolver with the fetched code.
bool ContinueAfterFetch(Slot* s, int code, const char* name, const char* addr) {
  size_t i = static_cast<size_t>(s->mxRcpt);
  s->mxRequest = -1;
  s->mxRcpt = -1;
  if (i >= s->batch.rcpts.size()) return OutResolvePass(s);
  OutRecipient& r = s->batch.rcpts[i];
  if (code == MX_OK) {
    ApplyResult(r, name, addr);
  } else {
    std::string host = s->mxHost;
    std::string gwNode = r.gatewayNode;
    Decision d = OutResolveRecipient(s, i, host, gwNode, code);
    while (d == D_NEXT_SERVER) d = OutResolveRecipient(s, i, host, gwNode, 0);
    if (d == D_WAIT) return false;
  }
  AfterDecision(s, i);
  s->passIndex = i + 1;
  return OutResolvePass(s);
}

// ---- The smart-host pass ----------------------------------------------------------------------

// A dotted address, bare or as an address literal in brackets.
bool SmartLiteral(const std::string& host, std::string* dotted) {
  std::string inner = host;
  if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']')
    inner = inner.substr(1, inner.size() - 2);
  if (!OutParseDotted(inner.c_str(), nullptr)) return false;
  *dotted = inner;
  return true;
}

// After the destination pass: when a recipient goes via the smart host (or the run is a forced
// connection), the smart host's own address is resolved like any destination, through the
// server's resolver and its name servers (MX records first, then its address). Returns the next
// state.
int SmartHostPass(Slot* s) {
  bool needed = g_scan.forced || s->forcedNoFile;
  for (const OutRecipient& r : s->batch.rcpts)
    if (!r.skip && !r.settled && !r.decided && r.viaSmartHost) needed = true;
  LogWrite(LOG_DEBUG, "Smarthost needed: %d ", needed ? 1 : 0);
  std::vector<std::string> hosts = OutSmartHosts();
  if (!needed || !s->smartAddress.empty() || hosts.empty()) return S_GROUP;
  const std::string& name = hosts[std::min(s->smartIndex, hosts.size() - 1)];
  if (SmartLiteral(name, &s->smartAddress)) return S_GROUP;
  int id = MxStartRequest(name.c_str(), 0, s->smartServer + 1);
  if (id < 0) return SmartHostResult(s, MX_E_SYSTEM, "", "");
  if (!MxIsFinished(id)) {
    LogWrite(LOG_MX, 5106u, name.c_str(), Srv().nameServer.c_str());
    s->mxRequest = id;
    MxSetDoneProc(id, MxDone, s);
    return S_WAIT_SMART;
  }
  int level = 0;
  char host[OUT_HOST_MAX + 1] = "", addr[64] = "";
  int code = MxFetchResult(id, &level, host, sizeof host, addr, sizeof addr);
  return SmartHostResult(s, code, host, addr);
}

// The resolver's answer for the smart host: its address, the next name server, the next smart
// host of the list, or (none left) every recipient that goes via the smart host waits for a
// later attempt.
int SmartHostResult(Slot* s, int code, const char* host, const char* addr) {
  std::vector<std::string> hosts = OutSmartHosts();
  if (hosts.empty()) return S_GROUP;
  const std::string name = hosts[std::min(s->smartIndex, hosts.size() - 1)];
  if (code == MX_OK && OutParseDotted(addr, nullptr)) {
    s->smartAddress = addr;
    LogWrite(LOG_ROUTING, 5105u, name.c_str(), host && *host ? host : addr, addr);
    return S_GROUP;
  }
  if ((code == MX_E_EXPIRED || code == MX_E_NOT_FOUND || code == MX_E_SERVER) &&
      s->smartServer + 1 < MxServerCount()) {
    s->smartServer++;
    return S_SMART;
  }
  char text[200] = "";
  bool permanent = false;
  if (MxErrorText(code, text, sizeof text, &permanent))
    LogWrite(LOG_ROUTING, 5142u, name.c_str(), text);
  else
    LogWrite(LOG_ROUTING, 5108u, code, name.c_str());
  if (s->smartIndex + 1 < hosts.size()) {
    s->smartIndex++;
    s->smartServer = 0;
    for (OutRecipient& r : s->batch.rcpts)
      if (r.viaSmartHost) r.destHost = hosts[s->smartIndex];
    return S_SMART;
  }
  // No smart host can be found now (a setting to mend, not the recipients' fault): they wait.
  for (OutRecipient& r : s->batch.rcpts)
    if (!r.skip && !r.settled && !r.decided && r.viaSmartHost) {
      TagRetry(s, r);
      NoteRetry(s, r);
    }
  return S_GROUP;
}

// ---- Sessions ---------------------------------------------------------------------------------

SmtpClient* TakeFromPool(const std::string& hostText) {
  for (size_t i = 0; i < g_pool.size(); i++) {
    SmtpClient* c = g_pool[i];
    if (!SmtpIsIdle(c)) continue;
    if (!Same(SmtpHostText(c), hostText)) continue;
    g_pool.erase(g_pool.begin() + static_cast<long>(i));
    return c;
  }
  return nullptr;
}

void PrunePool() {
  for (size_t i = 0; i < g_pool.size();) {
    if (!SmtpIsIdle(g_pool[i])) {
      SmtpEnd(g_pool[i], true);
      g_pool.erase(g_pool.begin() + static_cast<long>(i));
    } else {
      i++;
    }
  }
}

// Lets go of the slot's connection: an idle one goes to the pool for other slots.
void ReleaseClient(Slot* s) {
  if (!s->client) return;
  if (SmtpIsIdle(s->client) && g_pool.size() < static_cast<size_t>(g_cfg.maxSessions)) {
    SmtpDetach(s->client);
    g_pool.push_back(s->client);
    g_poolSince = GetTickCount();
  } else {
    SmtpEnd(s->client, true);
  }
  s->client = nullptr;
}

bool OutStartSession(Slot* s, const std::string& hostText, const std::string& display) {
  s->hostText = hostText;
  s->report = SmtpClientReport();
  s->rcptCursor = 0;
  s->sessionOpen = true;
  s->sessionStart = GetTickCount();
  for (OutRecipient& r : s->batch.rcpts)
    if (r.inSession) r.rcptResult = 0;
  if (!s->forcedNoFile && s->fd >= 0) OutBodyStart(s->body, s->fd, s->batch.messageOffset);
  SmtpClient* c = nullptr;
  s->sessionReused = false;
  if (s->freshOnly) {
    s->freshOnly = false;
    ReleaseClient(s);
  } else if (s->client && SmtpIsIdle(s->client) && Same(SmtpHostText(s->client), hostText)) {
    c = s->client;
  } else {
    ReleaseClient(s);
    c = TakeFromPool(hostText);
  }
  if (c) {
    LogWrite(LOG_DEBUG, "Old: %d, New: %d", SmtpNumber(c), SmtpNumber(c));
    s->client = c;
    if (SmtpReuse(c, &s->src, &s->report)) {
      g_stats.reused++;
      s->sessionReused = true;
      s->state = S_SENDING;
      return true;
    }
    SmtpEnd(c, false);
    s->client = nullptr;
  }
  char err[200];
  s->client = s->sessionSmart
                  ? SmtpConnectSmart(hostText.c_str(), display.c_str(), false, g_scan.forced, &s->src,
                                     &s->report, err, sizeof err)
                  : SmtpConnect(hostText.c_str(), display.c_str(), false, g_scan.forced, &s->src,
                                &s->report, err, sizeof err);
  if (s->client) g_stats.sessions++;
  s->state = S_CONNECTING;
  return s->client != nullptr;
}

// The recipients of one session.
struct Group {
  OutRecipient* cand = nullptr;  // the first of them, unless they go via the smart host
  std::string hostText;          // what to connect to: a dotted address
  std::string display;           // the exchanger's or smart host's name
  bool smart = false;
  int members = 0;
};

// Marks the recipients of the next session in session: those that share the first undecided
// recipient's address, or else every one that goes via the smart host. False when there is none
// (or none can go now: no smart host to be found, and they were put to retry).
bool PickGroup(Slot* s, Group* g) {
  auto& rc = s->batch.rcpts;
  for (OutRecipient& r : rc) r.inSession = false;
  for (OutRecipient& r : rc)
    if (!r.skip && !r.settled && !r.decided && !r.viaSmartHost) {
      g->cand = &r;
      break;
    }
  if (g->cand) {
    s->candidateExisted = true;
    for (OutRecipient& r : rc)
      if (!r.skip && !r.settled && !r.decided && !r.viaSmartHost && r.address4 == g->cand->address4) {
        r.inSession = true;
        g->members++;
      }
    g->hostText = g->cand->addressText.empty() ? OutDotted(g->cand->address4) : g->cand->addressText;
    g->display = g->cand->destHost;
    return true;
  }
  std::vector<std::string> smartHosts = OutSmartHosts();
  for (OutRecipient& r : rc)
    if (!r.skip && !r.settled && !r.decided && r.viaSmartHost) {
      r.inSession = true;
      g->members++;
    }
  if (g->members == 0 && !s->forcedNoFile) return false;
  // No smart host, or none that the resolver could find: the recipients wait.
  if (smartHosts.empty() || s->smartAddress.empty()) {
    for (OutRecipient& r : rc)
      if (r.inSession) NoteRetry(s, r);
    return false;
  }
  g->display = smartHosts[std::min(s->smartIndex, smartHosts.size() - 1)];
  g->hostText = s->smartAddress;
  g->smart = true;
  return true;
}

// The group's recipients go to retry instead of into a session.
void GroupToRetry(Slot* s) {
  for (OutRecipient& r : s->batch.rcpts)
    if (r.inSession) {
      r.inSession = false;
      NoteRetry(s, r);
    }
}

// Session grouping: returns true when a session was started (state set), false when none.
bool OutSelectGroup(Slot* s) {
  bool first = true;
  for (int round = 0; round < 1000; round++) {
    Group g;
    if (!PickGroup(s, &g)) return false;
    // A host that is already retrying takes no new session now.
    if (!s->retryMode && first && g.members > 0 &&
        (RetryHostKnown(g.hostText.c_str()) || RetryHostKnown(g.display.c_str()))) {
      GroupToRetry(s);
      first = false;
      continue;
    }
    if (OutIsLocalName(g.display.c_str()) || OutIsLocalName(g.hostText.c_str())) {
      LogWrite(LOG_ROUTING, "Node name '%s' is mapped to local node.  Stopping.", g.display.c_str());
      GroupToRetry(s);
      continue;
    }
    int t = g.cand ? ExceptionTimeout(g.cand->node.c_str()) : -1;
    s->timeoutMs = static_cast<uint32_t>(t > 0 ? t : GetConnectionTime()) * 1000u;
    s->sessionSmart = g.smart;
    OutStartSession(s, g.hostText, g.display);
    return true;
  }
  return false;
}

// Drops the session's connection before the next attempt.
void DropSession(Slot* s) {
  if (s->client) SmtpEnd(s->client, false);
  s->client = nullptr;
  s->sessionOpen = false;
}

// A direct session that failed before the transfer: every recipient of it that is not final
// tries its next exchanger. False when none could.
bool NextExchanger(Slot* s) {
  bool moved = false;
  for (OutRecipient& r : s->batch.rcpts) {
    if (!r.inSession || r.final) continue;
    r.inSession = false;
    r.nextLevel = true;
    r.mxLevel++;
    r.decided = false;
    r.destHost.clear();
    r.addressText.clear();
    r.address4 = 0;
    r.serverNumber = 0;
    moved = true;
  }
  if (!moved) return false;
  DropSession(s);
  s->passIndex = 0;
  return true;
}

// A smart-host session that failed before the transfer: the next smart host of the list, found
// through the resolver like the first. False when it was the last.
bool NextSmartHost(Slot* s) {
  std::vector<std::string> hosts = OutSmartHosts();
  if (s->smartIndex + 1 >= hosts.size()) return false;
  s->smartIndex++;
  for (OutRecipient& r : s->batch.rcpts)
    if (r.inSession) {
      r.inSession = false;
      r.destHost = hosts[s->smartIndex];
    }
  DropSession(s);
  s->smartAddress.clear();
  s->smartServer = 0;
  return true;
}

// After a session attempt. Returns the next state.
int AfterSession(Slot* s) {
  auto& rc = s->batch.rcpts;
  bool members = false;
  for (OutRecipient& r : rc)
    if (r.inSession) members = true;
  bool beforeTransfer = !s->report.transferStarted;
  if (beforeTransfer && members && s->sessionReused) {
    // A kept connection that failed before the message says nothing about the host: try it
    // again over a new connection.
    DropSession(s);
    for (OutRecipient& r : rc) r.inSession = false;
    s->freshOnly = true;
    return S_GROUP;
  }
  if (beforeTransfer && members) {
    if (!s->sessionSmart && NextExchanger(s)) return S_PASS;
    if (s->sessionSmart && NextSmartHost(s)) return S_SMART;
  }
  if (s->client && !(s->report.finished && s->report.delivered && SmtpIsIdle(s->client))) {
    SmtpEnd(s->client, SmtpIsIdle(s->client));
    s->client = nullptr;
  }
  return S_SETTLE;
}

// Settles every recipient of the finished session (and those decided without one).
void OutSettle(Slot* s) {
  const SmtpClientReport& rep = s->report;
  bool sent = rep.finished && rep.delivered && !rep.retryNeeded;
  bool failed = rep.finished && !rep.delivered;
  for (OutRecipient& r : s->batch.rcpts) {
    if (r.skip || r.settled) continue;
    if (r.inSession && s->sessionOpen) {
      r.inSession = false;
      r.decided = true;
      r.final = true;
      if (r.rcptResult == SMTP_RCPT_REJECTED) {
        char text[300];
        FormatText(text, sizeof text, 5111u, r.address.c_str());
        if (BounceRecipient(s, r, text)) {
          Mark(s, r);
          r.settled = true;
        } else {
          NoteRetry(s, r, false);  // the bounce could not be written: nothing the host did
        }
      } else if (sent && r.rcptResult == SMTP_RCPT_ACCEPTED) {
        // The peer answered 250 to the final ".": done.
        r.delivered = true;
        Mark(s, r);
        r.settled = true;
        g_stats.delivered++;
      } else if (failed && r.rcptResult != SMTP_RCPT_DEFERRED) {
        char text[600];
        FormatText(text, sizeof text, 5112u, rep.errorText, r.address.c_str());
        if (BounceRecipient(s, r, text)) {
          Mark(s, r);
          r.settled = true;
        } else {
          NoteRetry(s, r, false);  // the bounce could not be written: nothing the host did
        }
      } else {
        // Put off by the host at RCPT: this recipient alone waits. Not offered, or the
        // session failed: the host waits.
        NoteRetry(s, r, r.rcptResult != SMTP_RCPT_DEFERRED);
      }
    } else if (r.bounce && r.decided) {
      if (r.bounced) Mark(s, r);
      r.settled = true;
    } else if (r.retry && r.decided) {
      NoteRetry(s, r);
    }
  }
  s->sessionOpen = false;
}

bool Undecided(const Slot* s) {
  for (const OutRecipient& r : s->batch.rcpts)
    if (!r.skip && !r.settled && !r.decided) return true;
  return false;
}

// ---- File outcome ------------------------------------------------------------------------------

void CloseFile(Slot* s, bool keep) {
  if (s->fd < 0) return;
  if (keep && s->marked) {
    FileSync(s->fd);
    // In-place marks must not make the message look younger than it is.
    if (s->mtime >= 0) FileSetMTime(s->path.c_str(), s->mtime);
  }
  FileClose(s->fd);
  s->fd = -1;
}

// An envelope that cannot be read: the whole file goes back to root, with its retry items.
void BadEnvelopeOutcome(Slot* s) {
  CloseFile(s, true);
  char text[300];
  FormatText(text, sizeof text, 5120u, s->name.c_str());
  RetryBounceFile(s->path.c_str(), text, true, false, true);
  if (s->retryMode) {
    for (RetryItem* it = RetryHead(); it;) {
      RetryItem* next = it->next;
      if (it->file == s->path) RetryRemove(it);
      it = next;
    }
  }
}

// A retry item's run: the attempt counted (the host held or not as it did now), or the item done
// and the file deleted when no other host's recipients wait in it; then its expiry.
void RetryRunOutcome(Slot* s) {
  RetryItem* item = RetryHas(s->item) ? s->item : nullptr;
  if (s->fileRetry) {
    CloseFile(s, true);
    if (item) {
      bool held = false;
      for (const Slot::RetryHost& h : s->retryHosts) held = held || h.held;
      RetryCountAttempt(item);
      RetrySetHeld(item, held);
    }
  } else {
    bool empty = s->otherPending == 0;
    CloseFile(s, !empty);
    if (item) RetryRemove(item);
    item = nullptr;
    if (empty) {
      FileDelete(s->path.c_str());
      g_stats.filesDone++;
    }
  }
  if (item) {
    s->path.clear();  // the slot lets go of the file before its expiry is looked at
    RetryExpireIfDue(item);
  }
}

// A new file with recipients to retry becomes ".our", with one retry item for each host.
void MakeRetryFile(Slot* s) {
  CloseFile(s, true);
  char out[600];
  if (!QueueChangeExtension(s->path.c_str(), "our", out, sizeof out)) {
    LogWrite(LOG_ROUTING, "Unable to make '%s' a retry file; it stays queued.", s->name.c_str());
    return;
  }
  g_stats.filesRetried++;
  for (const Slot::RetryHost& h : s->retryHosts) RetryAdd(out, h.host.c_str(), false, h.held);
}

void FileOutcome(Slot* s) {
  s->handled = true;
  if (s->forcedNoFile) return;
  if (s->envelopeBad) {
    BadEnvelopeOutcome(s);
  } else if (s->retryMode) {
    RetryRunOutcome(s);
  } else if (s->fileRetry) {
    MakeRetryFile(s);
  } else {
    CloseFile(s, false);
    OutDeleteLater(s->path, Requeue);
    g_stats.filesDone++;
  }
}

void FreeSlot(Slot* s) {
  if (s->mxRequest >= 0) MxSetDoneProc(s->mxRequest, nullptr, nullptr);
  if (s->fd >= 0) {
    FileClose(s->fd);
    s->fd = -1;
  }
  s->state = S_FREE;
  s->batch = OutBatch();
  s->retryHosts.clear();
  s->item = nullptr;
  s->mxRequest = -1;
  s->mxRcpt = -1;
  s->sessionOpen = false;
  s->forcedNoFile = false;
  s->retryMode = false;
  s->ignoreKeep = false;
}

// ---- The slot's state machine ------------------------------------------------------------------
// Each step below handles one state and says whether the slot goes on at once (true) or waits for
// an event, the resolver or the timer (false).

// Opens the file (or goes on with it), reads the next batch of recipients and runs the
// destination pass.
bool OpenBatch(Slot* s) {
  if (s->forcedNoFile) {
    s->state = S_SMART;
    return true;
  }
  if (s->fd < 0) {
    s->fd = FileOpenReadWrite(s->path.c_str(), false);
    if (s->fd < 0) {
      // Another holder has the file (or it went): it waits for a later scan.
      LogWrite(LOG_ROUTING, 5119u, s->name.c_str());
      FreeSlot(s);
      return false;
    }
    s->mtime = FileMTimeOf(s->fd);
  }
  std::vector<std::string> smart = OutSmartHosts();
  if (!OutReadEnvelope(s->fd, s->resume, OUT_BATCH, smart.empty() ? "" : smart[0].c_str(),
                       s->batch)) {
    LogWrite(LOG_ROUTING, 5120u, s->name.c_str());
    s->envelopeBad = true;
    s->state = S_OUTCOME;
    return true;
  }
  s->resume = s->batch.nextResume;
  if (s->retryMode) {
    for (OutRecipient& r : s->batch.rcpts) {
      std::string host = HostOf(r.address);
      std::string gw = GatewayFor(host);
      bool mine = Same(host, s->itemHost) || (!gw.empty() && Same(gw, s->itemHost));
      if (!mine) {
        r.skip = true;
        s->otherPending++;
      }
    }
  }
  s->passIndex = 0;
  s->candidateExisted = false;
  s->state = OutResolvePass(s) ? S_SMART : S_WAIT_MX;
  return true;
}

// Takes the resolver's answer for the recipient that waited and goes on with the pass.
bool FetchDestination(Slot* s) {
  int level = 0;
  char name[OUT_HOST_MAX + 1] = "", addr[64] = "";
  int code = MxFetchResult(s->mxRequest, &level, name, sizeof name, addr, sizeof addr);
  if (code == MX_E_NOT_FINISHED) {
    s->state = S_WAIT_MX;
    return false;
  }
  if (code != MX_OK && code != MX_E_EXPIRED && code != MX_E_SERVER && code != MX_E_NOT_FOUND)
    LogWrite(LOG_ROUTING, 5141u, code, s->mxHost.c_str());
  s->state = ContinueAfterFetch(s, code, name, addr) ? S_SMART : S_WAIT_MX;
  return true;
}

// Takes the resolver's answer for the smart host.
bool FetchSmartHost(Slot* s) {
  if (s->mxRequest >= 0 && !MxIsFinished(s->mxRequest)) return false;
  int level = 0;
  char name[OUT_HOST_MAX + 1] = "", addr[64] = "";
  int code = MxFetchResult(s->mxRequest, &level, name, sizeof name, addr, sizeof addr);
  if (code == MX_E_NOT_FINISHED) return false;
  s->mxRequest = -1;
  s->state = SmartHostResult(s, code, name, addr);
  return true;
}

// The connection is being made: up, gone, or past its time-out.
bool WaitConnected(Slot* s) {
  if (!SmtpIsAlive(s->client)) {
    s->state = S_AFTER;
    return true;
  }
  if (SmtpIsConnected(s->client)) {
    s->state = S_SENDING;
    return true;
  }
  if (static_cast<uint32_t>(GetTickCount() - s->sessionStart) >= s->timeoutMs) {
    LogWrite(LOG_SMTP, 5113u, static_cast<long>(s->timeoutMs / 1000));
    SmtpEnd(s->client, false);
    s->client = nullptr;
    s->state = S_AFTER;
    return true;
  }
  return false;
}

// The file is being sent: until its outcome is known or the connection has gone.
bool WaitSent(Slot* s) {
  if (!SmtpIsAlive(s->client)) {
    LogWrite(LOG_SMTP, "Connection with host %s is no longer present.", s->hostText.c_str());
    s->state = S_AFTER;
    return true;
  }
  if (s->report.finished || (s->forcedNoFile && SmtpIsIdle(s->client))) {
    s->state = S_AFTER;
    return true;
  }
  return false;
}

// After the session: the recipients settled, then another session, the next batch or the end.
void SettleAndGoOn(Slot* s) {
  OutSettle(s);
  if (Undecided(s)) s->state = S_GROUP;
  else if (s->batch.last || s->forcedNoFile) s->state = S_OUTCOME;
  else s->state = S_OPEN;
}

// The file's outcome; the connection is kept for others when it is idle, and the slot is freed.
void EndFile(Slot* s) {
  FileOutcome(s);
  if (s->handled) g_scan.workDone = true;
  if (s->client && !SmtpIsIdle(s->client)) {
    SmtpEnd(s->client, false);
    s->client = nullptr;
  }
  ReleaseClient(s);
  FreeSlot(s);
}

bool StepSlot(Slot* s) {
  switch (s->state) {
    case S_OPEN:
      return OpenBatch(s);
    case S_WAIT_MX:
      if (s->mxRequest >= 0 && !MxIsFinished(s->mxRequest)) return false;
      s->state = S_FETCH;
      return true;
    case S_FETCH:
      return FetchDestination(s);
    case S_PASS:
      s->state = OutResolvePass(s) ? S_SMART : S_WAIT_MX;
      return true;
    case S_SMART:
      s->state = SmartHostPass(s);
      return s->state != S_WAIT_SMART;
    case S_WAIT_SMART:
      return FetchSmartHost(s);
    case S_GROUP:
      if (!OutSelectGroup(s)) {
        if (!s->candidateExisted) LogWrite(LOG_DEBUG, "Unable to find matching node to send to for item.");
        s->state = S_SETTLE;
      }
      return true;  // S_SETTLE, S_CONNECTING or S_SENDING
    case S_CONNECTING:
      return WaitConnected(s);
    case S_SENDING:
      return WaitSent(s);
    case S_AFTER:
      s->state = AfterSession(s);
      return true;
    case S_SETTLE:
      SettleAndGoOn(s);
      return true;
    case S_OUTCOME:
      EndFile(s);
      return false;
    default:  // S_FREE
      return false;
  }
}

void RunSlot(Slot* s) {
  s->due = false;
  for (int guard = 0; guard < 10000; guard++)
    if (!StepSlot(s)) return;
}

Slot* FreeSlotFor() {
  for (auto& s : g_slots)
    if (s->state == S_FREE) return s.get();
  return nullptr;
}

bool AnyBusy() {
  for (auto& s : g_slots)
    if (s->state != S_FREE) return true;
  return false;
}

void Begin(Slot* s, const std::string& path) {
  FreeSlot(s);
  s->path = path;
  s->name = BareFileName(path);
  s->fd = -1;
  s->marked = false;
  s->envelopeBad = false;
  s->handled = false;
  s->resume = 0;
  s->fileRetry = false;
  s->retryHosts.clear();
  s->otherPending = 0;
  s->smartIndex = 0;
  s->smartAddress.clear();
  s->smartServer = 0;
  s->state = S_OPEN;
  s->due = true;
}

// The next item handed its host's line (due: the host just took the one before it), without a
// walk of the queue: a line of many messages goes on at once, one after another.
RetryItem* HandedOverNext() {
  while (RetryItem* it = RetryTakeHandedOver()) {
    // One taken since, or open in a slot: the walk below finds it when it is due.
    if (!it->firstOfHost || OutFileInUse(it->file) || !RetryIsDue(it)) continue;
    it->examined = g_scan.generation;
    it->lastAttempt = GetTickCount();
    if (FileExists(it->file.c_str())) return it;
    RetryRemove(it);  // which may hand the line on: the loop takes that one
  }
  return nullptr;
}

// The next due retry item whose file no slot has open. A walk that meets every item fresh (none
// taken or open in a slot in this scan) and finds nothing to do notes how long the queue stays
// quiet, and the scans inside that window do not walk it: the idle cost does not grow with the
// queue.
RetryItem* RetryNext() {
  if (RetryItem* handed = HandedOverNext()) return handed;
  bool period = ConnectionPeriod();
  if (!period && RetryQuiet()) return nullptr;
  bool fresh = !period;
  uint32_t quietMs = RETRY_QUIET_MAX_MS;
  g_stats.retryWalks++;
  for (RetryItem* it = RetryHead(); it;) {
    RetryItem* next = it->next;
    if (it->examined == g_scan.generation || OutFileInUse(it->file)) {
      fresh = false;
      it = next;
      continue;
    }
    if (!it->firstOfHost) {
      // Waiting behind the first item of its host (which may hand over to it in this scan): its
      // age is looked at all the same.
      if (RetryExpireIfDue(it)) {
        it = RetryHead();
        continue;
      }
      RetryWarnIfDue(it);
      if (fresh) quietMs = RetryMsUntilEvent(it, quietMs);
      it = next;
      continue;
    }
    it->examined = g_scan.generation;
    if (period || RetryIsDue(it)) {
      it->lastAttempt = GetTickCount();
      if (FileExists(it->file.c_str())) return it;
      RetryRemove(it);
      it = RetryHead();  // the hand-over may have made another item the first of its host
      continue;
    }
    if (RetryExpireIfDue(it)) {
      it = RetryHead();  // every item of the expired file went with it
      continue;
    }
    RetryWarnIfDue(it);
    if (fresh) quietMs = RetryMsUntilEvent(it, quietMs);
    it = next;
  }
  if (fresh) RetryNoteQuiet(quietMs);
  return nullptr;
}

// Ends the kept connections: now, or (expiredOnly) once none has been put back for keepIdleMs.
void EndPool(bool expiredOnly) {
  if (g_pool.empty()) return;
  if (expiredOnly && static_cast<uint32_t>(GetTickCount() - g_poolSince) <
                         static_cast<uint32_t>(g_cfg.keepIdleMs))
    return;
  for (SmtpClient* c : g_pool) SmtpEnd(c, true);
  g_pool.clear();
}

void EndScan() {
  PrunePool();
  // Mail keeps coming in bursts: the next scan often starts a moment later, and a connection
  // kept for it saves the peer a new greeting.
  if (g_cfg.keepIdleMs <= 0) EndPool(false);
  g_scan.phase = P_IDLE;
  g_scan.retrying = false;
  g_scan.files.clear();
  g_stats.scans++;
}

// Starts the next listed file in a free slot: false when there is no file or no free slot.
bool StartListedFile() {
  if (g_scan.files.empty()) return false;
  Slot* s = FreeSlotFor();
  if (!s) return false;
  std::string f = g_scan.files.front();
  g_scan.files.pop_front();
  // A file that a listing and its publication both named is taken once.
  if (OutFileInUse(f) || OutBeingDeleted(f) || !FileExists(f.c_str())) return true;
  Begin(s, f);
  RunSlot(s);
  return true;
}

void StartRetry(Slot* s, RetryItem* it) {
  Begin(s, it->file);
  s->retryMode = true;
  s->item = it;
  s->itemHost = it->host;
  s->ignoreKeep = it->ignoreKeep;
  it->ignoreKeep = false;
  RunSlot(s);
}

// Starts the next handed-over retry item in a free slot: false when there is none or no slot.
bool StartHandedOver() {
  Slot* s = FreeSlotFor();
  if (!s) return false;
  RetryItem* it = HandedOverNext();
  if (!it) return false;
  StartRetry(s, it);
  return true;
}

void Dispatch() {
  for (int guard = 0; guard < 100000; guard++) {
    switch (g_scan.phase) {
      case P_IDLE:
        return;
      case P_FILES: {
        if (StartListedFile()) continue;
        if (!g_scan.files.empty() || AnyBusy()) return;
        if (g_cfg.netAlwaysPresent || ConnectionPeriod()) {
          g_scan.generation++;
          g_scan.phase = P_RETRIES;
          g_scan.retrying = true;
        } else {
          g_scan.phase = P_DRAIN;
        }
        continue;
      }
      case P_RETRIES: {
        if (StartListedFile()) continue;  // a file published since the listing goes first
        Slot* s = FreeSlotFor();
        if (!s) return;
        RetryItem* it = RetryNext();
        if (!it) {
          g_scan.phase = P_DRAIN;
          continue;
        }
        StartRetry(s, it);
        continue;
      }
      case P_DRAIN:
        if (StartListedFile()) continue;
        // A line handed on by a retry of this scan goes on in it (not one message a tick).
        if (g_scan.retrying && StartHandedOver()) continue;
        if (AnyBusy()) return;
        EndScan();
        return;
    }
  }
}

void ScanRun() {
  if (g_scan.running || !g_started) return;
  g_scan.running = true;
  for (int round = 0; round < 64; round++) {
    bool any = false;
    for (auto& s : g_slots)
      if (s->state != S_FREE && s->due) {
        RunSlot(s.get());
        any = true;
      }
    Dispatch();
    if (!any) break;
  }
  g_scan.running = false;
}

void TurnProc(void*) {
  g_wakePosted = false;
  if (g_scan.phase == P_IDLE && !g_pool.empty()) {
    PrunePool();  // a kept connection that the peer closed goes at once
    EndPool(true);
  }
  bool due = g_scan.added;
  g_scan.added = false;
  for (auto& s : g_slots)
    if (s->due && s->state != S_FREE) due = true;
  if (due) ScanRun();
}

// A queue file was published: a new ".out" joins the running scan (in whatever phase: it is
// started as soon as a slot is free), or asks for one at once.
void OnCommit(const char* path, bool local) {
  if (local || !g_started || !path) return;
  std::string p = path;
  if (p.size() < 4 || strcasecmp(p.c_str() + p.size() - 4, ".out") != 0) return;
  if (g_scan.phase != P_IDLE) {
    if (std::find(g_scan.files.begin(), g_scan.files.end(), p) == g_scan.files.end()) {
      g_scan.files.push_back(p);
      g_scan.added = true;
      if (!g_wakePosted) {
        g_wakePosted = true;
        LoopPost(kWakeMessage, 0, 0);
      }
    }
    return;
  }
  if (std::find(g_announced.begin(), g_announced.end(), p) == g_announced.end())
    g_announced.push_back(p);
  g_scan.wanted = true;
  RequestOutgoingScan();
}

void Requeue(const std::string& path) { OnCommit(path.c_str(), false); }

void StartScan(bool connectNow) {
  g_scan.connectPending |= connectNow;
  bool connectDue = g_scan.connectPending;
  g_scan.connectPending = false;
  g_scan.forced = false;
  g_scan.connectDue = connectDue;
  g_scan.workDone = false;
  std::vector<std::string> smart = OutSmartHosts();
  if (!g_cfg.disableSmarthost && (g_cfg.netAlwaysPresent || connectDue)) {
    if (!g_cfg.netAlwaysPresent || g_cfg.connectAtStart) g_scan.forced = true;
  }
  bool forcedNoFiles = false;
  if (g_cfg.netAlwaysPresent && g_cfg.connectAtStart) {
    g_cfg.connectAtStart = false;
    forcedNoFiles = true;
  }
  if (g_scan.forced) {
    LogWrite(LOG_ROUTING, "Forcing connection to smarthost, mode %d.", g_cfg.forceConnectionMode);
    if (g_cfg.forceConnectionMode == 1) {
      if (!ConnModeRegisterForced())
        LogWrite(LOG_ROUTING, "Unable to register TCP connect action for forced request.");
      g_scan.forced = false;
    }
  }
  g_scan.files.clear();
  std::vector<std::string> names;
  bool listed = ListingDue();
  if (listed && !ListOutgoingFiles(names)) LogWrite(LOG_ROUTING, 5116u);
  for (const std::string& n : names) g_scan.files.push_back(g_cfg.outgoingDir + n);
  if (!g_announced.empty()) {
    std::set<std::string> have(g_scan.files.begin(), g_scan.files.end());
    for (std::string& a : g_announced) {
      if (have.count(a) || !FileExists(a.c_str())) continue;  // listed, or gone since
      have.insert(a);
      g_scan.files.push_back(std::move(a));
    }
    g_announced.clear();
  }
  if (!g_scan.files.empty() || g_scan.forced) {
    g_scan.phase = P_FILES;
    if (g_scan.forced && (forcedNoFiles || g_scan.files.empty()) && !smart.empty()) {
      Slot* s = FreeSlotFor();
      if (s) {
        Begin(s, "");
        s->forcedNoFile = true;
      }
    }
  } else if (g_cfg.netAlwaysPresent || ConnectionPeriod()) {
    g_scan.generation++;
    g_scan.phase = P_RETRIES;
    g_scan.retrying = true;
  } else {
    return;  // dial-up outside the connection period: the retry queue is left alone
  }
}

}  // namespace

// ---- Public --------------------------------------------------------------------------------------

const OutSettings& OutCfg() { return g_cfg; }
const OutStats& OutGetStats() { return g_stats; }
bool OutScanBusy() { return g_scan.phase != P_IDLE; }
void OutScanWanted() { g_scan.wanted = true; }

bool OutFileInUse(const std::string& path) {
  for (auto& s : g_slots)
    if (s->state != S_FREE && s->path == path) return true;
  return false;
}

void OutScanRunPending() {
  SmtpClientRunPending();
  for (auto& s : g_slots)
    if (s->state != S_FREE) s->due = true;
  ScanRun();
  OutDeletesWait();  // what the scan deleted is gone when this returns
}

namespace {

// The smart host's password lives in the configuration file: only its owner may read it.
void OutGuardPasswordFile(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::perms p = fs::status(path, ec).permissions();
  if (ec || (p & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none) return;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  LogWrite(LOG_ALWAYS, "%s holds SmartHostPassword: %s.", path.c_str(),
           ec ? "others may read it, and its mode could not be set to 0600" : "its mode was set to 0600");
}

}  // namespace

OutSettings OutReadSettings() {
  OutSettings s;
  const ServerGlobals& g = Srv();
  s.localNode = g.localNode;
  s.localIP = g.localIP;
  s.incomingDir = g.incomingDir;
  s.outgoingDir = g.outgoingDir;
  s.configPath = g.configPath;
  s.smartHost = g.smartHost;
  s.incomingAlias = g.incomingAliases;
  s.outgoingAlias = g.outgoingAlias;
  s.netAlwaysPresent = g.netAlwaysPresent;
  s.connectAtStart = g.connectAtStart;
  int mode = CfgIntRange("RoutingMode", 5, 0, 5);
  s.routingMode = mode == 0 ? 5 : mode;
  s.retryLevelStart = CfgIntRange("RetryLevelStart", 1, 0, 3);
  s.retryConstant = CfgBool("RetryConstant", false);
  s.disableSmarthost = CfgBool("DisableSmarthost", false);
  s.forceConnectionMode = CfgIntRange("ForceConnectionMode", 0, 0, 1);
  s.remotePort = CfgIntRange("RemoteSmtpPort", 25, 1, 65535);
  s.plainFallback = CfgBool("OutgoingPlainFallback", true);
  s.smartPort = CfgIntRange("SmartHostPort", 0, 0, 65535);
  s.smartTls = CfgBool("SmartHostTls", false);
  s.smartUser = CfgText("SmartHostUser", "", 200);
  s.smartPassword = CfgText("SmartHostPassword", "", 200);
  s.maxSessions = CfgIntRange("OutgoingSessions", 10, 1, 100);
  s.keepIdleMs = 2000;
  return s;
}

int OutInitWith(const OutSettings& settings, char* err, size_t errSize) {
  if (err && errSize) err[0] = '\0';
  OutDeletesFinish();
  g_cfg = settings;
  g_emptyListing = EmptyListing();
  g_announced.clear();
  g_listedOnce = false;
  if (!g_cfg.outgoingDir.empty() && g_cfg.outgoingDir.back() != '/') g_cfg.outgoingDir += '/';
  if (!g_cfg.incomingDir.empty() && g_cfg.incomingDir.back() != '/') g_cfg.incomingDir += '/';
  if (g_cfg.routingMode < 1 || g_cfg.routingMode > 5) g_cfg.routingMode = 5;
  SmtpClientSettings cs;
  cs.localNode = g_cfg.localNode;
  cs.outgoingAlias = g_cfg.outgoingAlias;
  cs.port = static_cast<uint16_t>(g_cfg.remotePort);
  cs.plainFallback = g_cfg.plainFallback;
  cs.smartPort = static_cast<uint16_t>(g_cfg.smartPort);
  cs.smartTls = g_cfg.smartTls;
  cs.smartUser = g_cfg.smartUser;
  cs.smartPassword = g_cfg.smartPassword;
  if (!cs.smartPassword.empty()) OutGuardPasswordFile(g_cfg.configPath);
  const SmtpSettings& smtp = SmtpCfg();
  cs.useEsmtp = smtp.useEsmtp;
  cs.forceEsmtp = smtp.forceEsmtp;
  cs.doEsmtpSize = smtp.doEsmtpSize;
  cs.ownExtensions = smtp.extensions ? smtp.extensions : SmtpServerExtensions(smtp);
  SmtpClientConfigure(cs);
  SmtpClientInstall();
  LoopAddTurnProc(TurnProc, nullptr);
  // New outgoing files are sent without waiting for the next period of the scan.
  SetQueueCommitHook(OnCommit);
  g_slots.clear();
  for (int i = 0; i < g_cfg.maxSessions; i++) {
    auto s = std::make_unique<Slot>();
    s->index = i;
    s->src.ctx = s.get();
    s->src.sender = OutSessionSender;
    s->src.nextRecipient = OutNextRecipient;
    s->src.recipientResult = OutRejectRecipient;
    s->src.nextBodyPiece = OutNextBodyLine;
    s->src.nextBodySpan = OutNextBodySpan;
    s->src.fileName = OutFileName;
    s->src.notify = OutNotify;
    g_slots.push_back(std::move(s));
  }
  g_pool.clear();
  g_scan = Scan();
  g_stats = OutStats();
  RetryClear();
  g_started = true;
  if (!RetryRecover(err, errSize)) {
    if (err && !err[0]) FormatText(err, errSize, 5104u);
    return 0;
  }
  LogWrite(LOG_ALL, "Outgoing delivery started: routing mode %d, %d sessions, remote port %d.",
           g_cfg.routingMode, g_cfg.maxSessions, g_cfg.remotePort);
  return 1;
}

int OutInit(char* err, size_t errSize) { return OutInitWith(OutReadSettings(), err, errSize); }

void OutSetRouting(int mode, int retryLevelStart, bool retryConstant) {
  if (mode >= 1 && mode <= 5) g_cfg.routingMode = mode;
  if (retryLevelStart >= 0 && retryLevelStart <= 3) g_cfg.retryLevelStart = retryLevelStart;
  g_cfg.retryConstant = retryConstant;
}

void OutSetForceMode(int mode) {
  if (mode == 0 || mode == 1) g_cfg.forceConnectionMode = mode;
}

void OutShutdown() {
  for (auto& s : g_slots) {
    if (s->mxRequest >= 0) MxSetDoneProc(s->mxRequest, nullptr, nullptr);
    if (s->client) SmtpEnd(s->client, false);
    s->client = nullptr;
    if (s->fd >= 0) FileClose(s->fd);
    s->fd = -1;
  }
  for (SmtpClient* c : g_pool) SmtpEnd(c, false);
  g_pool.clear();
  g_slots.clear();
  OutDeletesFinish();
  RetryClear();
  g_scan = Scan();
  g_started = false;
  SetQueueCommitHook(nullptr);
}

int OutScan(bool connectNow) {
  if (!g_started) return 0;
  if (g_scan.running) {
    g_scan.connectPending |= connectNow;
    return 1;
  }
  if (g_scan.phase == P_IDLE) {
    StartScan(connectNow);
  } else {
    g_scan.connectPending |= connectNow;
  }
  // The timer is the backstop for everything the events do not drive: time-outs above all.
  for (auto& s : g_slots)
    if (s->state != S_FREE) s->due = true;
  ScanRun();
  if (g_scan.phase != P_IDLE) return 1;
  bool again = g_scan.workDone || g_scan.wanted;
  g_scan.workDone = false;
  g_scan.wanted = false;
  return again ? 1 : 0;
}

// The glue between the SMTP server sessions and the network layer: the listener
// (SmtpServerStart), the service hooks of kind 1 (SmtpAccept, SmtpHandleEvent, SmtpConnected,
// SmtpClosed) and the carrying of bytes between a node's rings and its session. A session takes
// input only while it can use it; replies that do not fit the send ring wait in the session and
// go out on the next writable event, so a slow peer never holds up the others.
// SmtpServerStart returns non-zero on success and copies a failure text into (err, errSize).
#include <cstring>
#include <sys/socket.h>

#include "platform/format.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/net/net.h"
#include "server/smtp/smtp.h"
#include "server/smtp/smtp_commit.h"
#include "server/smtp/smtp_session.h"
#include "server/smtp/smtp_settings.h"

int SmtpHandleEvent(NetNode* node, int kind, int* ownerState, void* ctx, int event);
int SmtpAccept(void* listenerCtx, int sock, const NetPeer* peer);
void SmtpConnected(NetNode* node, int kind, int* ownerState, void* ctx, int error);
void SmtpClosed(void* ctx, int kind, int ownerState, int phase, int reason);

namespace {

enum : int {
  SMTP_IDLE_SECONDS = 300,
  SMTP_DRAIN_SECONDS = 15,
  SMTP_RING = 8192,
  SMTP_BACKLOG = SOMAXCONN,
};

NetNode* g_listener = nullptr;
NetNode* g_tlsListener = nullptr;  // SmtpsPort: TLS from the first byte
int g_implicitMark = 0;            // the TLS listener's context: its address marks it

NetNode* NodeOf(SmtpSession* s) {
  NetNode* node = static_cast<NetNode*>(s->glue);
  return (node && NetIsNode(node) && node->ownerContext == s) ? node : nullptr;
}

void LookupComplete(uint32_t handle, int error, const NetHostResult* result, void* userData) {
  (void)handle;
  SmtpSession* s = static_cast<SmtpSession*>(userData);
  const char* addrs[NET_MAX_HOST_ADDRESSES];
  int count = 0;
  if (error == 0 && result) {
    for (int i = 0; i < result->count && i < NET_MAX_HOST_ADDRESSES; i++) addrs[count++] = result->addresses[i];
  }
  SmtpSessionLookupDone(s, error, count, addrs);
  if (NetNode* node = NodeOf(s)) NetDeliver(node->sock);
}

int StartLookup(SmtpSession* s, const char* name, uint32_t* handle, int* error) {
  return NetAsyncGetHostByName(name, LookupComplete, s, handle, error);
}

void CancelLookup(SmtpSession*, uint32_t handle) { NetCancelLookup(handle); }

void Wake(SmtpSession* s) {
  if (NetNode* node = NodeOf(s)) NetDeliver(node->sock);
}

const SmtpSessionIo kIo = {StartLookup, CancelLookup, Wake};

// Hands waiting replies to the send ring. Returns false when the node can send nothing more.
bool Flush(NetNode* node, SmtpSession* s) {
  std::string& out = SmtpSessionOutput(s);
  if (out.empty()) return true;
  int n = NetWritePart(node, out.data(), static_cast<int>(out.size()));
  if (n < 0) {
    out.clear();
    return false;
  }
  out.erase(0, static_cast<size_t>(n));
  return true;
}

bool Blocked(const SmtpSession* s) { return s->commitPending || s->lookupPending; }

void Pump(NetNode* node, SmtpSession* s) {
  char buf[SMTP_RING];
  for (int round = 0; round < 64; round++) {
    bool moved = false;
    Flush(node, s);
    // Input is taken only while the session can use it: what waits in the ring keeps the node
    // alive after a peer close until the session has answered it.
    while (!Blocked(s) && SmtpSessionRoom(s) > 0 && NetPending(node) > 0) {
      size_t want = SmtpSessionRoom(s);
      if (want > sizeof buf) want = sizeof buf;
      int n = NetRead(node, buf, static_cast<int>(want));
      if (n <= 0) break;
      SmtpSessionFeed(s, buf, static_cast<size_t>(n));
      moved = true;
    }
    if (SmtpSessionRun(s)) moved = true;
    if (s->startTls) {
      // The "220" goes in clear text first; no more input is read before the handshake.
      Flush(node, s);
      s->startTls = false;
      if (!NetStartTls(node, true, nullptr, false)) {
        LogWrite(LOG_SMTP, "%04x: Unable to start TLS; closing.", s->number);
        NetClose(node, true, 0);
        return;
      }
      s->tls = true;
      moved = true;
    }
    // A peer that has closed its side gets its answer now rather than after the loop turn (the
    // node goes away once its input is used up).
    if (s->commitPending && !s->commitDone && node->phase == NET_PHASE_PEER_CLOSED) {
      SmtpCommitFlush();
      moved = true;
    }
    Flush(node, s);
    if (!moved) break;
  }
  if (s->state == SmtpState::Close && SmtpSessionOutput(s).empty() && !node->closing)
    NetClose(node, false, SMTP_DRAIN_SECONDS);
}

int Refused(void* listenerCtx, const NetPeer* peer, char* reply, size_t size) {
  (void)listenerCtx;
  (void)peer;
  const std::string& node = SmtpCfg().localNode.empty() ? Srv().localNode : SmtpCfg().localNode;
  return Format(reply, size, "421 %s Too many connections; try again later.\r\n", node.c_str());
}

const NetService kService = {SmtpHandleEvent, SmtpAccept, SmtpConnected, SmtpClosed, Refused};

// The submission port with TLS from the first byte; a failure is logged and the server goes on.
void StartTlsListener() {
  int port = SmtpCfg().smtpsPort;
  if (port <= 0) return;
  if (!NetTlsServerReady()) {
    LogWrite(LOG_ALWAYS, "SMTP: no TLS certificate: port %d not opened.", port);
    return;
  }
  int error = 0;
  NetNode* node = NetOpenListener(SmtpCfg().listenAddress.c_str(), static_cast<uint16_t>(port),
                                  SMTP_BACKLOG, NET_KIND_SMTP, &g_implicitMark, &error);
  if (!node) {
    char detail[200];
    NetErrorText(error, detail, sizeof detail);
    LogWrite(LOG_ALWAYS, "SMTP: unable to listen on TLS port %d: %s", port, detail);
    return;
  }
  node->ownerState = static_cast<int>(SmtpState::Listening);
  g_tlsListener = node;
  LogWrite(LOG_SMTP, "SMTP server listening with TLS on port %d", port);
}

}  // namespace

int SmtpHandleEvent(NetNode* node, int kind, int* ownerState, void* ctx, int event) {
  (void)kind;
  (void)event;
  if (ctx == &g_implicitMark) return 0;  // the TLS listener
  SmtpSession* s = static_cast<SmtpSession*>(ctx);
  if (s == nullptr || s->busy) return 0;
  Pump(node, s);
  *ownerState = static_cast<int>(s->state);
  return 0;
}

int SmtpAccept(void* listenerCtx, int sock, const NetPeer* peer) {
  bool implicitTls = listenerCtx == &g_implicitMark;
  const char* address = peer ? peer->address : "";
  bool refuse = SmtpSessionCount() >= SmtpCfg().maxSessions;
  // One address never takes every place: its own sessions have a smaller limit.
  int fromAddress = SmtpSessionCountFrom(address);
  bool refuseAddress = !refuse && fromAddress >= SmtpCfg().maxPerAddress;
  SmtpSession* s = SmtpSessionCreate(address, &kIo, nullptr, refuse);
  s->refuseAddress = refuseAddress;
  LogWrite(LOG_SMTP, 5054u, s->number);
  NetNode* node = NetAddNode(sock, NET_PHASE_CONNECTED, SMTP_IDLE_SECONDS,
                             static_cast<int>(SmtpState::Greeting), s, SMTP_RING, SMTP_RING,
                             NET_KIND_SMTP);
  if (node == nullptr) {
    LogWrite(LOG_SMTP, "Unable to create node for remotely initiated session");
    const uint8_t* b = peer ? peer->ipv4 : nullptr;
    LogWrite(LOG_SMTP, 5029u, b ? b[0] : 0, b ? b[1] : 0, b ? b[2] : 0, b ? b[3] : 0);
    s->quitSeen = true;
    SmtpSessionDestroy(s);
    return 0;
  }
  s->glue = node;
  s->tlsAvailable = NetTlsServerReady();
  s->clearAuthOk = SmtpInNetworks(SmtpCfg().clearAuthNetworks, s->peerAddr);
  if (implicitTls) {
    if (!NetStartTls(node, true, nullptr, false)) {
      LogWrite(LOG_SMTP, "%04x: Unable to start TLS; closing.", s->number);
      return 0;
    }
    s->tls = true;
  }
  if (refuse)
    LogWrite(LOG_SMTP, "%04x: Refused: %d sessions are open already", s->number,
             SmtpSessionCount() - 1);
  else if (refuseAddress)
    LogWrite(LOG_SMTP, "%04x: Refused: %d sessions from %s are open already", s->number,
             fromAddress, s->peerText.c_str());
  return 1;
}

void SmtpConnected(NetNode* node, int kind, int* ownerState, void* ctx, int error) {
  // Outgoing SMTP connections belong to the client side; the server makes none.
  (void)node;
  (void)kind;
  (void)ownerState;
  (void)ctx;
  (void)error;
}

int SmtpServerFarewell() {
  if (g_listener && NetIsNode(g_listener)) NetClose(g_listener, true, 0);
  if (g_tlsListener && NetIsNode(g_tlsListener)) NetClose(g_tlsListener, true, 0);
  // A message whose final "." came gets its answer rather than a 421 for mail that is kept.
  SmtpCommitFlush();
  for (NetNode* node : NetAcceptedNodes(NET_KIND_SMTP)) {
    SmtpSession* s = static_cast<SmtpSession*>(node->ownerContext);
    if (s == nullptr || s->busy) continue;
    Pump(node, s);
    if (!NetIsNode(node) || node->closing) continue;
    SmtpSessionFarewell(s);
    Pump(node, s);  // the reply goes out and the node closes once it has
  }
  return NetAcceptedCount(NET_KIND_SMTP);
}

void SmtpClosed(void* ctx, int kind, int ownerState, int phase, int reason) {
  (void)kind;
  (void)ownerState;
  SmtpSession* s = static_cast<SmtpSession*>(ctx);
  if (s == nullptr) {  // the listener
    g_listener = nullptr;
    return;
  }
  if (ctx == &g_implicitMark) {
    g_tlsListener = nullptr;
    return;
  }
  SmtpSessionClosed(s, phase, NetCloseReasonText(reason));
  SmtpSessionDestroy(s);
}

int SmtpServerStart(char* err, size_t errSize) {
  // The local identity is settled by now; the sessions use it from the settings.
  SmtpSettings s = SmtpCfg();
  const ServerGlobals& g = Srv();
  s.localNode = g.localNode;
  s.localIP = g.localIP;
  s.incomingAlias = g.incomingAliases;
  s.outgoingAlias = g.outgoingAlias;
  s.incomingDir = g.incomingDir;
  if (!s.incomingDir.empty() && s.incomingDir.back() != '/') s.incomingDir += '/';
  SmtpSetSettings(s);

  NetRegisterService(NET_KIND_SMTP, &kService);
  SmtpCommitInstall();
  char text[300];
  char detail[200];
  int error = 0;
  int sock = NetBindTcp(SmtpCfg().listenAddress.c_str(), static_cast<uint16_t>(SmtpCfg().smtpPort), &error);
  if (sock < 0) {
    NetErrorText(error, detail, sizeof detail);
    ResolveText(5022u, text, sizeof text);
    Format(err, errSize, "%s%s", text, detail);
    return 0;
  }
  NetNode* node = NetAddNode(sock, NET_PHASE_LISTENING, 0, static_cast<int>(SmtpState::Listening),
                             nullptr, SMTP_RING, SMTP_RING, NET_KIND_SMTP);
  if (node == nullptr) {
    ResolveText(5023u, err, errSize);
    NetCloseSocket(sock);
    return 0;
  }
  // A backlog of one would lose the connections of clients that arrive together.
  if (!NetListen(sock, SMTP_BACKLOG, &error)) {
    NetErrorText(error, detail, sizeof detail);
    ResolveText(5024u, text, sizeof text);
    Format(err, errSize, "%s%s", text, detail);
    NetRemoveNode(node, NET_REASON_USER);
    return 0;
  }
  g_listener = node;
  LogWrite(LOG_SMTP, "SMTP server listening on %s port %d",
           SmtpCfg().listenAddress.empty() ? "every address" : SmtpCfg().listenAddress.c_str(),
           SmtpCfg().smtpPort);
  StartTlsListener();
  return 1;
}

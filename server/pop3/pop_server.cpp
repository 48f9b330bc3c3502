// The glue between the POP3 session machine and the network layer: the support-layer start
// (PopLayerInit), the listener (PopServerStart), and the service hooks of kind 2: accept makes a
// session and its node, every event hands buffered command lines to the session and moves its
// output into the node's send ring as far as the ring takes it (a short write asks the network
// layer for a writable notice, which resumes the session: a slow reader stalls only itself), a
// failed login's delay is timed by the network layer's polls, QUIT's mailbox update runs on the
// worker thread, and the closed notice ends the session. Returns as pop3.h says.
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/loop.h"
#include "server/core/alloc.h"
#include "server/core/config.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/net/net.h"
#include "server/pop3/pop3.h"
#include "server/pop3/pop_rewrite.h"
#include "server/pop3/pop_session.h"
#include "server/users/rights.h"

namespace {

const int kSendRing = 65536;  // a large ring: messages go out in large writes

struct Listener {
  PopSession session;  // the listening record: holds session number 0
  NetNode* node = nullptr;
  unsigned port = 0;
};

Listener* g_listener = nullptr;
Listener* g_tlsListener = nullptr;  // Pop3sPort: TLS from the first byte

bool IsListener(const void* ctx) {
  return (g_listener && ctx == &g_listener->session) || (g_tlsListener && ctx == &g_tlsListener->session);
}

bool InputEnded(const NetNode* node) {
  return node->inputEnded || node->phase == NET_PHASE_PEER_CLOSED || node->phase == NET_PHASE_DRAINED;
}

// Command lines for the session. Once the peer has closed its side, the node goes as soon as its
// input is used up and its send ring is empty: a command is then taken only when its reply is
// sure to reach the ring, so the last replies are still sent.
int ReadLineFromNode(void* ctx, char* buf, int maximum) {
  NetNode* node = static_cast<NetNode*>(ctx);
  if (InputEnded(node)) {
    const PopSession* s = static_cast<const PopSession*>(node->ownerContext);
    if ((s && PopPending(s) > 0) || NetSendSpace(node) < 2048) {
      NetWantWritable(node, 2048);
      return NET_LINE_NONE;
    }
  }
  return NetReadLine(node, buf, maximum);
}

// Moves the session's output into the send ring. False when the node can send nothing more.
bool Pump(PopSession* s, NetNode* node) {
  while (PopPending(s) > 0) {
    size_t pending = PopPending(s);
    int len = pending > (1u << 30) ? (1 << 30) : static_cast<int>(pending);
    int r = NetWritePart(node, PopPendingData(s), len);
    if (r < 0) return false;
    if (r == 0) break;  // the ring is full: the writable notice resumes us
    PopConsume(s, static_cast<size_t>(r));
  }
  return true;
}

// Runs the session and sends what it produced, for as long as the connection takes it.
void Drive(PopSession* s, NetNode* node) {
  if (!NetIsNode(node)) return;
  PopLineSource src{ReadLineFromNode, node};
  for (int round = 0; round < 100000; round++) {
    int why = PopRun(s, &src);
    node->ownerState = s->state;
    if (!Pump(s, node)) return;
    if (s->startTls) {
      s->startTls = false;
      if (!NetStartTls(node, true, nullptr, false)) {
        LogWrite(LOG_POP3, "P3-%04x: Unable to start TLS; closing.", s->number);
        NetClose(node, true, 0);
        return;
      }
      s->tls = true;
      continue;
    }
    if (why == POP_WAIT_CLOSE) {
      if (PopPending(s) == 0 && !node->closing) {
        NetSetNodeIdleTimeout(node, 65);
        NetClose(node, false, 60);
      }
      return;
    }
    if (why != POP_WAIT_OUTPUT || PopPending(s) >= POP_OUT_HIGH) return;
  }
}

// ---- QUIT's update on the worker thread ----

struct JobTicket {
  PopSession* session;  // null once the session has ended
  PopRewriteJob* job;
};

std::vector<JobTicket*> g_tickets;

void RunJobOnWorker(PopSession* s, PopRewriteJob* job) {
  NetNode* own = static_cast<NetNode*>(s->owner);
  if (NetIsNode(own) && InputEnded(own)) {
    // The node goes once its input is used up: answer QUIT before that.
    PopRewriteMailbox(job);
    PopUpdateDone(s);
    return;
  }
  JobTicket* t = new JobTicket{s, job};
  g_tickets.push_back(t);
  // QUIT's reply comes when the update is done: keep the node for it even if the client
  // closes its side meanwhile.
  if (NetIsNode(own)) NetHoldOpen(own, true);
  LoopRunOnWorker([job] { PopRewriteMailbox(job); },
                  [t] {
                    for (size_t i = 0; i < g_tickets.size(); i++)
                      if (g_tickets[i] == t) {
                        g_tickets.erase(g_tickets.begin() + static_cast<long>(i));
                        break;
                      }
                    PopSession* session = t->session;
                    if (session) {
                      PopUpdateDone(session);
                      NetNode* node = static_cast<NetNode*>(session->owner);
                      if (NetIsNode(node)) {
                        Drive(session, node);
                        NetHoldOpen(node, false);
                      }
                    } else {
                      // The client went away meanwhile; the update stands.
                      FileClose(t->job->fd);
                      MemDelete(t->job);
                    }
                    delete t;
                  });
}

void DisownJob(PopSession* s) {
  for (JobTicket* t : g_tickets)
    if (t->session == s) t->session = nullptr;
  s->job = nullptr;
}

// ---- Service hooks ----

int PopHandleEvent(NetNode* node, int, int* ownerState, void* ctx, int) {
  PopSession* s = static_cast<PopSession*>(ctx);
  if (!s || IsListener(s)) return 0;
  s->owner = node;
  Drive(s, node);
  if (ownerState) *ownerState = s->state;
  return 0;
}

int PopAccept(void* listenerCtx, int sock, const NetPeer* peer) {
  bool implicitTls = g_tlsListener && listenerCtx == &g_tlsListener->session;
  PopSession* s = MemNew<PopSession>();
  if (!s) {
    LogWrite(LOG_POP3, 5170u);
    LogWrite(LOG_POP3, "P3: Cannot accept from %s", peer ? peer->address : "?");
    return 0;
  }
  PopSessionInit(s, PopNextSessionNumber());
  NetNode* node = NetAddNode(sock, NET_PHASE_CONNECTED, POP_IDLE_SECONDS, POP_GREETING, s, 8192,
                             kSendRing, NET_KIND_POP3);
  if (!node) {
    LogWrite(LOG_POP3, 5223u);
    LogWrite(LOG_POP3, "P3: Cannot accept from %s", peer ? peer->address : "?");
    MemDelete(s);
    return 0;
  }
  s->owner = node;
  s->tlsAvailable = NetTlsServerReady();
  if (implicitTls) {
    if (!NetStartTls(node, true, nullptr, false)) {
      LogWrite(LOG_POP3, "P3-%04x: Unable to start TLS; closing.", s->number);
      return 0;
    }
    s->tls = true;
  }
  if (peer) s->peer = peer->address;
  if (peer && peer->family == 4)
    LogWrite(LOG_POP3, 5222u, s->number, peer->ipv4[0], peer->ipv4[1], peer->ipv4[2], peer->ipv4[3]);
  else
    LogWrite(LOG_POP3, "P3-%04x: Accept POP3 connection from address: %s", s->number,
             peer ? peer->address : "?");
  return 1;
}

void PopConnected(NetNode*, int, int* ownerState, void*, int) {
  if (ownerState) *ownerState = 0;
}

void PopNodeClosed(void* ctx, int, int, int phase, int) {
  if (!ctx) return;
  if (g_listener && ctx == &g_listener->session) {
    MemDelete(g_listener);
    g_listener = nullptr;
    return;
  }
  if (g_tlsListener && ctx == &g_tlsListener->session) {
    MemDelete(g_tlsListener);
    g_tlsListener = nullptr;
    return;
  }
  PopSession* s = static_cast<PopSession*>(ctx);
  bool running = s->job != nullptr;
  PopSessionEnd(s, phase);
  if (running) DisownJob(s);
  s->owner = nullptr;
  MemDelete(s);
}

const NetService kService = {PopHandleEvent, PopAccept, PopConnected, PopNodeClosed, nullptr};

std::string WithError(unsigned id, int error) {
  char text[300];
  char detail[200];
  FormatText(text, sizeof text, id);
  NetErrorText(error, detail, sizeof detail);
  return std::string(text) + detail;
}

// The POP3S port (Pop3sPort, 0 off): TLS from the first byte. A failure is logged; the plain
// port serves on.
void StartTlsListener() {
  int port = CfgIntRange("Pop3sPort", 995, 0, 65535);
  if (port <= 0 || g_tlsListener) return;
  if (!NetTlsServerReady()) {
    LogWrite(LOG_ALWAYS, "P3: no TLS certificate: port %d not opened.", port);
    return;
  }
  Listener* l = MemNew<Listener>();
  if (!l) return;
  PopSessionInit(&l->session, PopNextSessionNumber());
  int error = 0;
  NetNode* node = NetOpenListener(nullptr, static_cast<uint16_t>(port), 5, NET_KIND_POP3, &l->session, &error);
  if (!node) {
    MemDelete(l);
    LogWrite(LOG_ALWAYS, "P3: unable to listen on TLS port %d: %s", port, WithError(5165u, error).c_str());
    return;
  }
  l->node = node;
  l->port = static_cast<unsigned>(port);
  g_tlsListener = l;
  LogWrite(LOG_ALWAYS, "P3: POP3 server listening with TLS on port %d", port);
}

}  // namespace

int PopServerFarewell() {
  PopServerStop();
  for (NetNode* node : NetAcceptedNodes(NET_KIND_POP3)) {
    PopSession* s = static_cast<PopSession*>(node->ownerContext);
    if (s != nullptr && PopSessionFarewell(s)) Drive(s, node);
  }
  return NetAcceptedCount(NET_KIND_POP3);
}

int PopLayerInit(char* err, size_t errSize) {
  ServerGlobals& g = Srv();
  PopSetNodeName(g.localNode.c_str());
  PopSetConfigPath(g.configPath.c_str());
  PopResetModule();
  PopSetLimits(CfgIntRange("MaxPopSessionsPerAddress", POP_PER_ADDRESS_DEFAULT, 1, POP_SESSION_LIMIT),
               CfgIntRange("PopCommandTimeout", POP_COMMAND_SECONDS, 1, 86400));
  PopSetJobRunner(RunJobOnWorker);
  NetRegisterService(NET_KIND_POP3, &kService);
  // Copies that updates cut short by the end of an earlier run left beside their mailboxes.
  PopRemoveAllLeftovers(g.configPath.c_str());
  CopyText(err, errSize, "");
  return 1;
}

int PopServerStart(char* err, size_t errSize) {
  if (g_listener) {
    CopyText(err, errSize, "P3: POP3 server already started.");
    return 0;
  }
  unsigned port = GetServicePort(SVC_POP3);
  if (port == 0 || port > 65535) port = 110;
  int error = 0;
  int sock = NetBindTcp(nullptr, static_cast<uint16_t>(port), &error);
  if (sock < 0) {
    if (error == NET_EADDRINUSE || error == NET_EADDRNOTAVAIL || error == NET_EACCES) {
      CopyText(err, errSize, WithError(5162u, error).c_str());
    } else {
      char text[400];
      FormatText(text, sizeof text, 5161u, WithError(5158u, error).c_str());
      CopyText(err, errSize, text);
    }
    return 0;
  }
  Listener* l = MemNew<Listener>();
  if (!l) {
    NetCloseSocket(sock);
    FormatText(err, errSize, 5163u);
    return 0;
  }
  PopSessionInit(&l->session, PopNextSessionNumber());
  NetNode* node = NetAddNode(sock, NET_PHASE_LISTENING, 0, 0, &l->session, 8192, 8192, NET_KIND_POP3);
  if (!node) {
    NetCloseSocket(sock);
    MemDelete(l);
    FormatText(err, errSize, 5164u);
    return 0;
  }
  g_listener = l;
  if (!NetSetEvents(sock, true)) {
    char text[400], inner[200];
    FormatText(inner, sizeof inner, 5159u);
    FormatText(text, sizeof text, 5161u, inner);
    CopyText(err, errSize, text);
    NetRemoveNode(node, NET_REASON_USER);
    return 0;
  }
  if (!NetListen(sock, 5, &error)) {
    CopyText(err, errSize, WithError(5165u, error).c_str());
    NetRemoveNode(node, NET_REASON_USER);
    return 0;
  }
  l->node = node;
  l->port = port;
  LogWrite(LOG_ALWAYS, 5219u, port);
  StartTlsListener();
  return 1;
}

unsigned PopListeningPort() { return g_listener && g_listener->node ? g_listener->port : 0; }

void PopServerStop() {
  if (g_listener && g_listener->node) NetRemoveNode(g_listener->node, NET_REASON_USER);
  if (g_tlsListener && g_tlsListener->node) NetRemoveNode(g_tlsListener->node, NET_REASON_USER);
}

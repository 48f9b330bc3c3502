// The command ports on the network layer: the support layer's start, the two listeners, and the
// service hooks of kinds 4 and 5: accept makes a session (the controller flag from the listener)
// and its node, every event hands buffered command lines to the session and moves its replies
// into the send ring, a failed login's held answer is timed by the layer's polls (the node is
// held open for it should the client shut its side meanwhile), QUIT closes
// once the last reply has gone, and the closed notice ends the session. Returns as cmdports.h
// says.
#include <string>

#include "platform/format.h"
#include "server/cmdports/cmd_session.h"
#include "server/cmdports/cmdports.h"
#include "server/core/alloc.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/net/net.h"
#include "server/users/rights.h"

namespace {

struct Listener {
  CommandSession session;  // the listening record
  NetNode* node = nullptr;
  unsigned port = 0;
};

struct Module {
  Listener* password = nullptr;
  Listener* controller = nullptr;
  Listener* opening = nullptr;  // a listener being set up
  bool running = false;  // a handler is running
};
Module g;

bool IsListener(const void* ctx) {
  return (g.password && ctx == &g.password->session) || (g.controller && ctx == &g.controller->session) ||
         (g.opening && ctx == &g.opening->session);
}

int ReadLine(void* ctx, char* buf, int maximum) {
  return NetReadLine(static_cast<NetNode*>(ctx), buf, maximum);
}

// Moves the replies into the send ring. False when the node can send nothing more.
bool Pump(CommandSession* s, NetNode* node) {
  while (!s->out.empty()) {
    int r = NetWritePart(node, s->out.data(), static_cast<int>(s->out.size()));
    if (r < 0) return false;
    if (r == 0) break;  // the writable notice resumes us
    s->out.erase(0, static_cast<size_t>(r));
  }
  return true;
}

int CommandHandleEvent(NetNode* node, int, int* ownerState, void* ctx, int) {
  if (!ctx || IsListener(ctx) || g.running) return 0;
  CommandSession* s = static_cast<CommandSession*>(ctx);
  g.running = true;
  if (Pump(s, node)) {
    CommandLineSource src{ReadLine, node};
    int why = CommandRun(s, &src);
    bool sending = Pump(s, node);
    // A held answer is still owed when the client has already shut its sending side.
    if (why == CMD_WAIT_TIME) {
      if (!node->holdOpen) NetHoldOpen(node, true);
    } else if (node->holdOpen) {
      NetHoldOpen(node, false);
    }
    if (sending && why == CMD_WAIT_CLOSE && s->out.empty() && !node->closing) {
      s->closing = true;
      NetClose(node, false, CMD_CLOSE_DRAIN_SECONDS);
    }
  }
  *ownerState = s->state;
  g.running = false;
  return 0;
}

void LogAccess(const CommandSession* s, const NetPeer* peer, bool ok) {
  const char* verdict = ok ? "okay" : "denied";
  if (peer && peer->family == 4)
    LogWrite(LOG_ALWAYS, "CP-%04x: Access from %d.%d.%d.%d %s.", s ? s->number : 0, peer->ipv4[0],
             peer->ipv4[1], peer->ipv4[2], peer->ipv4[3], verdict);
  else
    LogWrite(LOG_ALWAYS, "CP-%04x: Access from %s %s.", s ? s->number : 0, peer ? peer->address : "?",
             verdict);
}

int CommandAccept(void* listenerCtx, int sock, const NetPeer* peer) {
  bool controller = g.controller && listenerCtx == &g.controller->session;
  CommandSession* s = MemNew<CommandSession>();
  if (!s) {
    LogWrite(LOG_ALWAYS, "CP: Error allocating node buffer.");
    LogAccess(nullptr, peer, false);
    return 0;
  }
  CommandSessionInit(s, CommandNextSessionNumber(), controller, peer ? peer->address : "");
  if (!NetAddNode(sock, NET_PHASE_CONNECTED, CMD_IDLE_SECONDS, CMD_ST_GREETING, s, 8192, 8192,
                  NET_KIND_CMDPORT)) {
    LogWrite(LOG_ALWAYS, "CP-%4x: Cannot add node to list.", s->number);
    LogAccess(s, peer, false);
    MemDelete(s);
    return 0;
  }
  LogAccess(s, peer, true);
  return 1;
}

void CommandNodeClosed(void* ctx, int, int, int phase, int) {
  if (!ctx) return;
  if (g.password && ctx == &g.password->session) {
    MemDelete(g.password);
    g.password = nullptr;
    return;
  }
  if (g.controller && ctx == &g.controller->session) {
    MemDelete(g.controller);
    g.controller = nullptr;
    return;
  }
  if (g.opening && ctx == &g.opening->session) {
    MemDelete(g.opening);
    g.opening = nullptr;
    return;
  }
  CommandSession* s = static_cast<CommandSession*>(ctx);
  CommandSessionEnd(s, phase);
  MemDelete(s);
}

const NetService kService = {CommandHandleEvent, CommandAccept, nullptr, CommandNodeClosed, nullptr};

std::string WithError(const char* text, int error) {
  char detail[200];
  NetErrorText(error, detail, sizeof detail);
  return std::string(text) + detail;
}

// One listener; null with the failure text in (err, errSize).
Listener* Open(unsigned port, int kind, char* err, size_t errSize) {
  int error = 0;
  int sock = NetBindTcp(nullptr, static_cast<uint16_t>(port), &error);
  if (sock < 0) {
    CopyText(err, errSize, WithError("Unable to bind port.", error).c_str());
    return nullptr;
  }
  Listener* l = MemNew<Listener>();
  if (!l) {
    NetCloseSocket(sock);
    CopyText(err, errSize, "Unable to create port buffer.");
    return nullptr;
  }
  CommandSessionInit(&l->session, CommandNextSessionNumber(), kind == NET_KIND_CMDPORT, "");
  g.opening = l;  // until it listens, its closed notice frees it
  NetNode* node = NetAddNode(sock, NET_PHASE_LISTENING, 0, 0, &l->session, 8192, 8192, kind);
  if (!node) {
    g.opening = nullptr;
    NetCloseSocket(sock);
    MemDelete(l);
    CopyText(err, errSize, "Unable to register port node.");
    return nullptr;
  }
  if (!NetSetEvents(sock, true)) {
    Format(err, errSize, "Cannot create port socket: %s", "Cannot set attributes for socket.");
    NetRemoveNode(node, NET_REASON_USER);  // the closed notice frees l
    return nullptr;
  }
  if (!NetListen(sock, 5, &error)) {
    CopyText(err, errSize, WithError("Unable to set up listen on port.", error).c_str());
    NetRemoveNode(node, NET_REASON_USER);
    return nullptr;
  }
  g.opening = nullptr;
  l->node = node;
  l->port = port;
  return l;
}

unsigned PortOf(uint32_t bit) {
  unsigned port = GetServicePort(bit);
  return port == 0 || port > 65535 ? ServiceByBit(bit)->defaultPort : port;
}

}  // namespace

int CommandInit(const char* localNode, const char* configPath, char* err, size_t errSize) {
  CommandSetNodeName(localNode);
  CommandSetConfigPath(configPath);
  CommandResetModule();
  CopyText(err, errSize, "");
  return 1;
}

int CmdLayerInit(char* err, size_t errSize) {
  ServerGlobals& s = Srv();
  if (!CommandInit(s.localNode.c_str(), s.configPath.c_str(), err, errSize)) return 0;
  NetRegisterService(NET_KIND_CMDPORT, &kService);
  NetRegisterService(NET_KIND_PASSWORD, &kService);
  return 1;
}

int CmdPortsStart(uint32_t rights, char* err, size_t errSize) {
  CopyText(err, errSize, "");
  bool ok = true;
  unsigned port = PortOf(SVC_PASSWORD);
  if ((rights & SVC_PASSWORD) && !g.password) {
    g.password = Open(port, NET_KIND_PASSWORD, err, errSize);
    ok = g.password != nullptr;
  }
  LogWrite(LOG_ALWAYS, g.password ? "CP: Password changer installed, port %u."
                                  : "CP: Password changer not installed, port %u.", port);
  port = PortOf(SVC_CONTROL);
  if ((rights & SVC_CONTROL) && !g.controller) {
    char detail[300] = "";
    g.controller = Open(port, NET_KIND_CMDPORT, detail, sizeof detail);
    if (!g.controller) {
      if (ok) CopyText(err, errSize, detail);
      ok = false;
    }
  }
  LogWrite(LOG_ALWAYS, g.controller ? "CP: Controller port installed, port %u."
                                    : "CP: Controller port not installed, port %u.", port);
  if (ok) LogWrite(LOG_ALWAYS, "Started Command Ports.");
  return ok ? 1 : 0;
}

unsigned CmdPasswordPort() { return g.password && g.password->node ? g.password->port : 0; }
unsigned CmdControllerPort() { return g.controller && g.controller->node ? g.controller->port : 0; }

void CmdPortsStop() {
  if (g.password && g.password->node) NetRemoveNode(g.password->node, NET_REASON_USER);
  if (g.controller && g.controller->node) NetRemoveNode(g.controller->node, NET_REASON_USER);
}

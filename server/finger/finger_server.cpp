// The finger service on the network layer: the support layer's start, the daemon's listener,
// the service hooks of kind 6 for both sides (accept makes a daemon session, the connect notice
// lets a client session send its query, every event runs the session's state machine, the
// closed notice logs the end and frees it), the request queue's entry and the 10-second job that
// resolves one request's host and connects to it, and the router's new-mail notice. Returns as
// finger.h says.
#include <cstring>
#include <string>
#include <vector>

#include "platform/format.h"
#include "platform/tick.h"
#include "server/core/alloc.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/finger/finger.h"
#include "server/finger/finger_queue.h"
#include "server/finger/finger_session.h"
#include "server/net/net.h"
#include "server/users/rights.h"

namespace {

// Runs both sides of the service on network nodes, each carrying a FingerSession as its context.
// Incoming connections go from FingerAccept to FingerHandleEvent; outgoing ones go from
// FingerQueue through FingerPoll, FingerConnect, LookupDone and FingerConnected to the same event
// hook. FingerNodeClosed frees what a node carried. These functions share the state in `g` without
// a lock. FingerLayerInit has to run before FingerStart, because it resets the session counter and
// the queue and registers the hooks.
struct Listener {
  FingerSession session;  // the listening record
  // Set only once listening has succeeded; FingerListeningPort and FingerStop take null to mean
  // that the daemon is not up.
  NetNode* node = nullptr;
  unsigned port = 0;
};

// A host look-up on its way to a connection.
struct Lookup {
  uint32_t handle = 0;
  FingerRequest request;
  // The text before the target's last '@'; stays empty for a forced connection.
  std::string query;
  std::string host;
  unsigned port = 0;
};

struct Module {
  std::string localNode;
  std::string configPath;
  uint16_t counter = 0;
  uint32_t services = 0;
  Listener* listener = nullptr;
  int daemonSessions = 0;
  bool running = false;  // a handler is running
  // Look-ups in progress, owned here: FingerConnect allocates them and Forget removes and deletes
  // them.
  std::vector<Lookup*> lookups;
};
Module g;

// Wraps from 65535 to 0, so a number labels log lines but does not identify a session for good.
uint16_t NextNumber() { return g.counter++; }
// Null when no path was given, which FingerBuildReply takes as the default configuration file.
const char* Cfg() { return g.configPath.empty() ? nullptr : g.configPath.c_str(); }

// ---- The session's I/O on its node ----

int IoReadLine(void* ctx, char* buf, int maximum) {
  return NetReadLine(static_cast<NetNode*>(ctx), buf, maximum);
}
void IoDiscard(void* ctx) {
  NetNode* node = static_cast<NetNode*>(ctx);
  char buf[512];
  // The second test ends the loop if a read yields nothing or fails although bytes are reported
  // pending.
  while (NetPending(node) > 0 && NetRead(node, buf, sizeof buf) > 0) {
  }
}
int IoWrite(void* ctx, const char* data, int length) {
  return NetWrite(static_cast<NetNode*>(ctx), data, length);
}
void IoClose(void* ctx, int seconds) { NetClose(static_cast<NetNode*>(ctx), false, seconds); }

// The listener's session is a member of Listener, not an allocation of its own, so the hooks must
// tell it apart by address before they run or free a session.
bool IsListener(const void* ctx) { return g.listener && ctx == &g.listener->session; }

// ---- Service hooks ----

int FingerHandleEvent(NetNode* node, int, int* ownerState, void* ctx, int) {
  // While one session is being run, an event arriving from inside its own I/O calls is ignored, so
  // the state machine is never entered twice.
  if (!ctx || IsListener(ctx) || g.running) return 0;
  FingerSession* s = static_cast<FingerSession*>(ctx);
  g.running = true;
  FingerIo io{IoReadLine, IoDiscard, IoWrite, IoClose, node};
  // The node holds its own copy of the state. It is loaded before the run and stored back after
  // it, so a change made to only one copy is lost.
  s->state = *ownerState;
  FingerRun(s, &io, Cfg());
  *ownerState = s->state;
  g.running = false;
  return 0;
}

void LogAccess(const NetPeer* peer, bool ok) {
  const char* verdict = ok ? "okay" : "denied";
  if (peer && peer->family == 4)
    LogWrite(LOG_ALL, "Fgr: Access from %d.%d.%d.%d %s.", peer->ipv4[0], peer->ipv4[1], peer->ipv4[2],
             peer->ipv4[3], verdict);
  else
    LogWrite(LOG_ALL, "Fgr: Access from %s %s.", peer ? peer->address : "?", verdict);
}

int FingerAccept(void*, int sock, const NetPeer* peer) {
  // Only daemon sessions count towards the limit; outgoing ones are bounded by the queue's rules.
  if (g.daemonSessions >= FINGER_SESSION_LIMIT) {
    LogWrite(LOG_ALL, "Fgr: %d sessions open, no more taken.", g.daemonSessions);
    LogAccess(peer, false);
    return 0;
  }
  FingerSession* s = MemNew<FingerSession>();
  if (!s) {
    LogWrite(LOG_ALL, "Fgr: Error allocating node buffer.");
    LogAccess(peer, false);
    return 0;
  }
  s->number = NextNumber();
  s->state = FINGER_ST_READ;
  // Once the node exists, the session is freed by FingerNodeClosed. If adding fails, no node
  // carries it and it is freed below.
  if (!NetAddNode(sock, NET_PHASE_CONNECTED, FINGER_DAEMON_IDLE_SECONDS, FINGER_ST_READ, s, 8192, 8192,
                  NET_KIND_FINGER)) {
    LogWrite(LOG_ALL, "Fgr: Cannot add node to list.");
    LogAccess(peer, false);
    MemDelete(s);
    return 0;
  }
  // Counted only after the node was added, since the matching decrement is in FingerNodeClosed.
  g.daemonSessions++;
  LogAccess(peer, true);
  return 1;
}

void FingerConnected(NetNode*, int, int* ownerState, void* ctx, int error) {
  if (!ctx || IsListener(ctx)) return;
  FingerSession* s = static_cast<FingerSession*>(ctx);
  if (error == 0) {
    // Both copies are set because FingerHandleEvent reloads the session's state from the node's.
    // On an error the state stays at connecting, for which Step does nothing.
    s->state = FINGER_ST_QUERY;
    *ownerState = FINGER_ST_QUERY;
  } else {
    char text[200];
    NetErrorText(error, text, sizeof text);
    LogWrite(LOG_ALL, "Fgr-%04x: Unable to connect: %d (%s)", s->number, error, text);
  }
}

void FingerNodeClosed(void* ctx, int, int, int phase, int) {
  if (!ctx) return;
  if (IsListener(ctx)) {
    // Deletes the whole Listener, as the context points at a member inside it. Clearing the
    // pointer lets FingerStart run again.
    MemDelete(g.listener);
    g.listener = nullptr;
    return;
  }
  FingerSession* s = static_cast<FingerSession*>(ctx);
  if (phase != NET_PHASE_CONNECTED) {
    if (phase == NET_PHASE_CONNECTING)
      LogWrite(LOG_ALWAYS, "Fgr-%04x: Closed while opening.", s->number);
    else if (phase != NET_PHASE_DRAINED)
      LogWrite(LOG_ALWAYS, "Fgr-%04x: Closed while in state %d.", s->number, phase);
    // The close has been logged with its phase, so this keeps the "Unexpected close" line below
    // from being written as well.
    s->closing = true;
  }
  if (!s->closing) LogWrite(LOG_ALWAYS, "Fgr-%04x: Unexpected close.", s->number);
  // Client sessions were never added to the count, so they must not lower it.
  if (!s->client && g.daemonSessions > 0) g.daemonSessions--;
  MemDelete(s);
}

const NetService kService = {FingerHandleEvent, FingerAccept, FingerConnected, FingerNodeClosed, nullptr};

// ---- The client side ----

FingerOwn Own() {
  FingerOwn own;
  own.localNode = g.localNode;
  char name[256];
  if (NetGetHostName(name, sizeof name)) own.hostName = name;
  own.localIP = Srv().localIP;
  own.listenAddress = NetGetListenAddress() ? NetGetListenAddress() : "";
  return own;
}

// Takes the look-up off the list and deletes it; the pointer, and the host text in it, must not be
// used afterwards.
void Forget(Lookup* l) {
  for (size_t i = 0; i < g.lookups.size(); i++)
    if (g.lookups[i] == l) {
      g.lookups.erase(g.lookups.begin() + static_cast<long>(i));
      break;
    }
  delete l;
}

// The host's addresses are known: connect to the first one, unless it is this server or the
// host has had its share of connections.
void LookupDone(uint32_t, int error, const NetHostResult* result, void* userData) {
  Lookup* l = static_cast<Lookup*>(userData);
  if (error || !result || result->count < 1) {
    LogWrite(LOG_ALL, "Fgr: Unable to resolve host name: %s", l->host.c_str());
    LogWrite(LOG_ALL, "Fgr: Reverse finger failed.");
    Forget(l);
    return;
  }
  const char* address = result->addresses[0];
  // A second test after FingerIsOwnName, since any other name may still resolve to one of this
  // server's addresses.
  if (FingerIsOwnAddress(address, Own())) {
    LogWrite(LOG_ALL, "Fgr: Not connecting to %s (%s): it is this server.", l->host.c_str(), address);
    Forget(l);
    return;
  }
  // Asked after the own-address test because a yes is counted at once: a refused own address uses
  // up none of the host's share, while a connect that fails later does.
  if (!FingerHostAllowed(address, GetTickCount())) {
    LogWrite(LOG_ALL, "Fgr: Not connecting to %s (%s): %d connections in %u minutes already.",
             l->host.c_str(), address, static_cast<int>(FINGER_HOST_LIMIT),
             static_cast<unsigned>(FINGER_HOST_PERIOD_MS / 60000));
    Forget(l);
    return;
  }
  FingerSession* s = MemNew<FingerSession>();
  if (!s) {
    LogWrite(LOG_ALL, "Fgr: Unable to create buffer.");
    Forget(l);
    return;
  }
  s->number = NextNumber();
  s->client = true;
  s->reverse = l->request.reverse;
  s->state = FINGER_ST_CONNECTING;
  // The session takes its own copies, as the look-up is deleted at the end of this function.
  CopyText(s->query, sizeof s->query, l->query.c_str());
  CopyText(s->host, sizeof s->host, l->host.c_str());
  int err = 0;
  NetNode* node = NetConnect(address, static_cast<uint16_t>(l->port), FINGER_CLIENT_IDLE_SECONDS,
                             FINGER_ST_CONNECTING, s, NET_KIND_FINGER, &err);
  if (!node) {
    LogWrite(LOG_ALL, "Fgr-%04x: Unable to start connect.", s->number);
    LogWrite(LOG_ALL, "Fgr-%04x: Unable to connect: %d", s->number, err);
    // No node took the session, so nothing else would free it.
    MemDelete(s);
  } else {
    LogWrite(LOG_ALL, "Fgr-%04x: Attempting to connect to %s.", s->number, l->host.c_str());
  }
  Forget(l);
}

// Splits the target, refuses this server's own names and starts the host's look-up.
bool FingerConnect(const FingerRequest& r, char* err, size_t errSize) {
  Lookup* l = new Lookup;
  l->request = r;
  if (r.reverse) {
    // The last '@' separates the host: "a@b@c" sends the query "a@b" to host "c".
    const char* at = std::strrchr(r.target, '@');
    if (!at) {
      delete l;
      CopyText(err, errSize, "the finger address names no host");
      return false;
    }
    l->query.assign(r.target, static_cast<size_t>(at - r.target));
    l->host = at + 1;
  } else {
    l->host = r.target;
  }
  int port = r.port == FINGER_REVERSE_PORT ? static_cast<int>(GetServicePort(SVC_REMOTE_FINGER)) : r.port;
  // Anything outside 1 to 65535 becomes 79, so a forced request with port 0 or 70000 goes to the
  // standard finger port.
  if (port <= 0 || port > 65535) port = 79;
  l->port = static_cast<unsigned>(port);
  LogWrite(LOG_ALL, "Fgr: Attempting to create connection to %s.", l->host.c_str());
  // Refused before any look-up is started; err is filled first because the text comes from `l`.
  if (FingerIsOwnName(l->host.c_str(), Own())) {
    Format(err, errSize, "%s is this server", l->host.c_str());
    delete l;
    return false;
  }
  int error = 0;
  // Listed before the call, so that Forget finds it whether the look-up fails to start or finishes
  // later.
  g.lookups.push_back(l);
  if (!NetAsyncGetHostByName(l->host.c_str(), LookupDone, l, &l->handle, &error)) {
    Format(err, errSize, "Unable to resolve host name: %s", l->host.c_str());
    Forget(l);
    return false;
  }
  return true;
}

}  // namespace

int FingerInit(const char* localNode, const char* configPath, char* err, size_t errSize) {
  g.localNode = localNode ? localNode : "";
  g.configPath = configPath ? configPath : "";
  g.counter = 0;
  g.services = GetSystemAccess();  // FingerStart confirms it; mail may be routed before that
  FingerQueueReset();
  CopyText(err, errSize, "");
  return 1;
}

int FingerLayerInit(char* err, size_t errSize) {
  ServerGlobals& s = Srv();
  if (!FingerInit(s.localNode.c_str(), s.configPath.c_str(), err, errSize)) return 0;
  // The hooks are registered even if the daemon stays off, because client sessions use them too.
  NetRegisterService(NET_KIND_FINGER, &kService);
  return 1;
}

int FingerStart(uint32_t rights, char* err, size_t errSize) {
  // Stored before the daemon's own bit is tested: reverse fingers have a separate bit and work
  // without the daemon.
  g.services = rights;
  unsigned port = GetServicePort(SVC_FINGER);
  if (port == 0 || port > 65535) port = 79;
  CopyText(err, errSize, "");
  if (!(rights & SVC_FINGER)) {
    LogWrite(LOG_ALWAYS, "Fgr: Finger daemon not installed, port %u.", port);
    // A daemon that is switched off is not a failure, so start-up sees success.
    return 1;
  }
  if (g.listener) {
    CopyText(err, errSize, "Fgr: Finger daemon already started.");
    return 0;
  }
  char detail[200];
  int error = 0;
  int sock = NetBindTcp(nullptr, static_cast<uint16_t>(port), &error);
  if (sock < 0) {
    NetErrorText(error, detail, sizeof detail);
    Format(err, errSize, "Fgr: Unable to bind to port.%s", detail);
    LogWrite(LOG_ALWAYS, "Fgr: Finger daemon not installed, port %u.", port);
    return 0;
  }
  Listener* l = MemNew<Listener>();
  if (!l) {
    NetCloseSocket(sock);
    CopyText(err, errSize, "Fgr: Unable to allocate node buffer.");
    LogWrite(LOG_ALWAYS, "Fgr: Finger daemon not installed, port %u.", port);
    return 0;
  }
  l->session.number = NextNumber();
  NetNode* node = NetAddNode(sock, NET_PHASE_LISTENING, 0, 0, &l->session, 8192, 8192, NET_KIND_FINGER);
  if (!node) {
    NetCloseSocket(sock);
    MemDelete(l);
    CopyText(err, errSize, "Fgr: Unable to register node.");
    LogWrite(LOG_ALWAYS, "Fgr: Finger daemon not installed, port %u.", port);
    return 0;
  }
  // Must be set before the steps below. When they fail, NetRemoveNode ends the node, and
  // FingerNodeClosed can recognise and free the Listener only through this pointer.
  g.listener = l;
  if (!NetSetEvents(sock, true)) {
    CopyText(err, errSize, "Fgr: Cannot create socket: Fgr: Cannot set attributes on socket..");
    NetRemoveNode(node, NET_REASON_USER);
    LogWrite(LOG_ALWAYS, "Fgr: Finger daemon not installed, port %u.", port);
    return 0;
  }
  if (!NetListen(sock, 5, &error)) {
    NetErrorText(error, detail, sizeof detail);
    Format(err, errSize, "Fgr: Unable to start listen.%s", detail);
    NetRemoveNode(node, NET_REASON_USER);
    LogWrite(LOG_ALWAYS, "Fgr: Finger daemon not installed, port %u.", port);
    return 0;
  }
  // The port is reported as listening only from here on.
  l->node = node;
  l->port = port;
  LogWrite(LOG_ALWAYS, "Fgr: Finger daemon installed, port %u.", port);
  return 1;
}

int FingerQueue(const char* user, const char* host, int port, bool reverse) {
  FingerRequest r;
  r.reverse = reverse;
  if (reverse) {
    if (!user || !user[0]) return 0;
    // Both the service set and the user need the bit; either one alone queues nothing.
    if (!(g.services & SVC_REMOTE_FINGER) || !(GetUserAccess(user, Cfg()) & SVC_REMOTE_FINGER)) return 0;
    char address[101];
    if (!GetUserExtraText(user, 0, address, sizeof address, Cfg()) || !address[0]) return 0;
    CopyText(r.user, sizeof r.user, user);
    CopyText(r.target, sizeof r.target, address);
    r.port = FINGER_REVERSE_PORT;
    // Tested before queueing, so an address without a host takes no place in the queue.
    // FingerConnect would refuse it anyway.
    if (!std::strchr(address, '@')) {
      LogWrite(LOG_ALL, "Fgr: Reverse finger for %s not logged: its finger address names no host.", user);
      return 0;
    }
    if (!FingerQueueAdd(r)) return 0;
    LogWrite(LOG_ALL, "Fgr: Reverse finger logged for %s.", user);
    return 1;
  }
  // Forced requests need no user or right, and the same host may be queued more than once.
  if (!host || !host[0]) return 0;
  CopyText(r.target, sizeof r.target, host);
  r.port = port;
  if (!FingerQueueAdd(r)) return 0;
  LogWrite(LOG_ALL, "Fgr: Forced connect for node %s.", host);
  return 1;
}

void FingerPoll() {
  FingerRequest r;
  // At most one request leaves per call. It is already off the queue, so a failure below is logged
  // and not retried.
  if (!FingerQueueTake(&r, GetTickCount())) return;
  if (r.reverse)
    LogWrite(LOG_ALL, "Fgr: Doing reverse finger for %s.", r.user);
  else
    LogWrite(LOG_ALL, "Fgr: Doing forced connect for %s.", r.target);
  char err[300] = "";
  if (!FingerConnect(r, err, sizeof err)) {
    if (err[0]) LogWrite(LOG_ALL, "Fgr: %s.", err);
    LogWrite(LOG_ALL, "Fgr: Reverse finger failed.");
  }
}

void FingerPeriodic() { FingerPoll(); }

unsigned FingerListeningPort() { return g.listener && g.listener->node ? g.listener->port : 0; }

void FingerStop() {
  // Removes only the listening node; sessions already open are left to finish.
  if (g.listener && g.listener->node) NetRemoveNode(g.listener->node, NET_REASON_USER);
}

// Nodes: start and stop of the layer, creating and removing nodes, the per-socket accessors,
// handing events to the owning service (never nested), graceful and forced closes, the poll of
// every node, idle time-outs and the node counts. Removals asked for while a handler runs are
// carried out right after it returns (NetSettle), each with exactly one closed notice.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/format.h"
#include "platform/loop.h"
#include "platform/tick.h"
#include "server/core/alloc.h"
#include "server/core/config.h"
#include "server/core/log.h"
#include "server/net/net.h"
#include "server/net/net_internal.h"

namespace {

std::vector<NetNode*> g_redeliver;  // NetDeliver calls made while a handler ran

// A null node clears the slot; clearing beyond the end of the table does nothing. Growth leaves 64
// slots to spare, so descriptor 100 in an empty table makes it 164 long.
void SetFd(int fd, NetNode* node) {
  NetState& s = NetS();
  if (fd < 0) return;
  if (static_cast<size_t>(fd) >= s.byFd.size()) {
    if (!node) return;
    s.byFd.resize(static_cast<size_t>(fd) + 64, nullptr);
  }
  s.byFd[static_cast<size_t>(fd)] = node;
}

// Closes the node's socket now (the node itself stays until it is removed).
void DropSocket(NetNode* n) {
  if (n->sock < 0) return;
  // The loop entry and the table slot go before the close, because the system may hand out the
  // same descriptor number again right after it.
  if (n->registered) LoopDelFd(n->sock);
  n->registered = false;
  n->loopMask = 0;
  SetFd(n->sock, nullptr);
  NetCloseFd(n->sock);
  n->sock = -1;
}

// Sends no closed notice and leaves doomedCount alone: callers that free a doomed node lower the
// count first.
void FreeNode(NetNode* n) {
  NetState& s = NetS();
  DropSocket(n);
  if (n->prev) n->prev->next = n->next; else s.head = n->next;
  if (n->next) n->next->prev = n->prev; else s.tail = n->prev;
  s.live.erase(n);
  s.count--;
  if (n->incoming) s.incomingCount--;
  if (n->dirtyQueued)
    s.dirty.erase(std::remove(s.dirty.begin(), s.dirty.end(), n), s.dirty.end());
  g_redeliver.erase(std::remove(g_redeliver.begin(), g_redeliver.end(), n), g_redeliver.end());
  NetTlsFree(n);
  MemFree(n->recvBuf);
  MemFree(n->sendBuf);
  MemFree(n);
}

// The handler gets copies of the node's values once the socket is closed. The raised depth means
// that removals it asks for are only marked, so no node is freed under the walk in NetSettle.
void ReallyRemove(NetNode* n, int reason) {
  NetState& s = NetS();
  const NetService* svc = NetServiceOf(n->kind);
  DropSocket(n);
  s.depth++;
  if (svc && svc->closed) svc->closed(n->ownerContext, n->kind, n->ownerState, n->phase, reason);
  s.depth--;
  FreeNode(n);
}

void TurnProc(void*) { NetSettle(); }

}  // namespace

// For a node whose owner must not hear of it, such as a listener that failed to start. The doomed
// count has to be taken back here, or NetSettle would see work in every round and run to its
// limit.
void NetDiscardNode(NetNode* node) {
  if (!NetIsNode(node)) return;
  if (node->doomed) NetS().doomedCount--;
  FreeNode(node);
}

NetState& NetS() {
  static NetState s;
  return s;
}

// Kinds index the table directly, from 1 up. A valid kind without a service still gives a pointer,
// to an empty entry, so callers test the handler as well.
const NetService* NetServiceOf(int kind) {
  if (kind < 1 || kind > NET_KIND_MAX) return nullptr;
  return &NetS().services[kind];
}

// The service is copied, so the caller's structure need not outlive the call; null empties the
// entry.
void NetRegisterService(int kind, const NetService* service) {
  if (kind < 1 || kind > NET_KIND_MAX) return;
  NetS().services[kind] = service ? *service : NetService{};
}

// Looks the pointer up in the live set without reading through it, so it can be asked about a node
// that has been freed.
bool NetIsNode(const NetNode* node) { return node && NetS().live.count(node) > 0; }
bool NetLive(const NetNode* node) { return NetIsNode(node) && !node->doomed; }
bool NetStarted() { return NetS().started; }

void NetSetMaxConnections(int limit) { NetS().maxConnections = limit < 0 ? 0 : limit; }
int NetGetMaxConnections() { return NetS().maxConnections; }
void NetSetListenAddress(const char* address) { NetS().listenAddress = address ? address : ""; }
const char* NetGetListenAddress() { return NetS().listenAddress.c_str(); }

int NetStartup(char* err, size_t errSize) {
  NetState& s = NetS();
  if (s.started) {
    CopyText(err, errSize, "Network layer already started.");
    return 0;
  }
  // An empty address makes NetBindTcp listen on every address.
  s.listenAddress = CfgText("ListenAddress", "", 100);
  s.maxConnections = CfgIntRange("MaxConnections", 1000, 0, 1000000);
  NetRaiseFileLimit();
  NetOpenSpare();
  LoopAddTurnProc(TurnProc, nullptr);
  s.started = true;
  return 1;
}

// A snapshot: a node in it may be removed once handlers run. Nodes that are closing are left out
// here, while NetAcceptedCount still includes them.
std::vector<NetNode*> NetAcceptedNodes(int kind) {
  std::vector<NetNode*> nodes;
  for (NetNode* n = NetS().head; n; n = n->next)
    if (n->kind == kind && n->incoming && !n->listening && !n->doomed && !n->closing) nodes.push_back(n);
  return nodes;
}

int NetAcceptedCount(int kind) {
  int count = 0;
  for (NetNode* n = NetS().head; n; n = n->next)
    if (n->kind == kind && n->incoming && !n->listening && !n->doomed) count++;
  return count;
}

void NetShutdown() {
  NetState& s = NetS();
  // With the depth raised, NetRemoveNode only marks. Otherwise it would settle and free the node
  // before the loop reads its next pointer.
  s.depth++;
  for (NetNode* n = s.head; n; n = n->next) NetRemoveNode(n, NET_REASON_TERMINATING);
  s.depth--;
  NetSettle();
  // Comes after the closed notices, so that look-ups started by those handlers are dropped too.
  NetCancelLookups();
  NetCloseSpare();
  s.started = false;
}

// Returns null for arguments out of range, a socket that already has a node, lack of memory or a
// refusal by the loop. In each case the socket stays open and belongs to the caller.
NetNode* NetAddNode(int sock, int phase, int idleTimeout, int ownerState, void* ctx, int recvSize,
                    int sendSize, int kind) {
  NetState& s = NetS();
  if (sock < 0 || phase < 1 || phase > 4 || kind < 1 || kind > NET_KIND_MAX) return nullptr;
  if (NetFindNode(sock)) return nullptr;
  // Zero or less gives 8192 bytes; other sizes are held between 64 and 1048576, so 10 becomes 64.
  auto ringSize = [](int v) -> uint32_t {
    if (v <= 0) return 8192;
    return static_cast<uint32_t>(std::clamp(v, 64, 1 << 20));
  };
  NetNode* n = static_cast<NetNode*>(MemAlloc(sizeof(NetNode)));
  if (!n) return nullptr;
  memset(n, 0, sizeof *n);
  n->recvSize = ringSize(recvSize);
  n->sendSize = ringSize(sendSize);
  n->recvBuf = static_cast<uint8_t*>(MemAlloc(n->recvSize));
  n->sendBuf = static_cast<uint8_t*>(MemAlloc(n->sendSize));
  if (!n->recvBuf || !n->sendBuf) {
    MemFree(n->recvBuf);
    MemFree(n->sendBuf);
    MemFree(n);
    return nullptr;
  }
  n->number = s.counter;
  // After 65535 the numbering goes on at 10, so a number can come round again and does not name
  // one node for good.
  s.counter = s.counter == 0xffff ? 10 : static_cast<uint16_t>(s.counter + 1);
  n->ownerState = ownerState;
  n->ownerContext = ctx;
  n->sock = sock;
  n->phase = phase;
  n->recvEmpty = true;
  n->checkReadable = true;
  n->sendEmpty = true;
  n->lastActivity = GetTickCount();
  n->idleTimeout = static_cast<uint16_t>(std::clamp(idleTimeout, 0, 65535));
  n->kind = kind;
  // A connecting or listening node starts as not writable, which keeps NetSettle and NetPollAll
  // from flushing it.
  n->writable = phase == NET_PHASE_CONNECTED || phase == NET_PHASE_NEW;

  // A socket a stream listener has just accepted is a stream; any other may be a datagram one.
  int type = 0;
  socklen_t tlen = sizeof type;
  if (sock != s.acceptingFd && getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &tlen) == 0 &&
      type == SOCK_DGRAM)
    n->datagram = true;
  if (sock == s.acceptingFd) {
    n->incoming = true;
    n->peer = s.acceptingPeer;
  } else if (phase == NET_PHASE_CONNECTED && !n->datagram) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
      NetPeerFromSockaddr(&ss, len, &n->peer);
  }
  if (phase == NET_PHASE_CONNECTED && !n->datagram && sock != s.acceptingFd) NetSetNoDelay(sock);

  // New nodes go to the tail, so a walk already under way from the head still reaches them.
  n->prev = s.tail;
  if (s.tail) s.tail->next = n; else s.head = n;
  s.tail = n;
  s.count++;
  if (n->incoming) s.incomingCount++;
  s.live.insert(n);
  SetFd(sock, n);
  NetUpdateMask(n);
  if (n->loopMask != 0 && !n->registered) {
    // The loop refused the socket: undo everything, the caller still owns the socket.
    n->sock = -1;
    // With sock set to -1, FreeNode neither closes the descriptor nor clears its slot, so the slot
    // is cleared by hand.
    SetFd(sock, nullptr);
    FreeNode(n);
    return nullptr;
  }
  return n;
}

// May return a doomed node, since the slot is cleared only when the socket is dropped; callers
// that need a usable node check NetLive.
NetNode* NetFindNode(int sock) {
  NetState& s = NetS();
  if (sock < 0 || static_cast<size_t>(sock) >= s.byFd.size()) return nullptr;
  return s.byFd[static_cast<size_t>(sock)];
}

// The first reason given stands; later calls do nothing. Outside handlers the node is freed before
// this returns, so the pointer must not be used afterwards.
void NetRemoveNode(NetNode* node, int reason) {
  NetState& s = NetS();
  if (!NetIsNode(node) || node->doomed) return;
  node->doomed = true;
  node->doomReason = reason;
  s.doomedCount++;
  NetUpdateMask(node);
  NetSettle();
}

// Flushes dirty nodes, makes the put-off deliveries, then frees doomed nodes, and repeats because
// each step can cause more of the others. A call made while a handler or another settle runs
// returns at once and leaves the work to the outer one.
void NetSettle() {
  NetState& s = NetS();
  if (s.depth > 0 || s.settling) return;
  s.settling = true;
  s.depth++;
  // The bound keeps handlers that make new work for ever from holding the loop; what is left waits
  // for the next settle.
  for (int round = 0; round < 1000; round++) {
    bool progress = false;
    if (!s.dirty.empty()) {
      std::vector<NetNode*> batch;
      // Taking the list away first lets nodes queued during the batch collect in a fresh one for
      // the next round.
      batch.swap(s.dirty);
      for (NetNode* n : batch) {
        if (!NetLive(n)) continue;
        n->dirtyQueued = false;
        if (n->writable) NetFlush(n);
        else NetUpdateMask(n);
      }
      progress = true;
    }
    if (!g_redeliver.empty()) {
      std::vector<NetNode*> batch;
      batch.swap(g_redeliver);
      for (NetNode* n : batch)
        if (NetLive(n)) NetDeliverEvent(n, NET_EVENT_POLL);
      progress = true;
    }
    if (s.doomedCount > 0) {
      NetNode* next = nullptr;
      for (NetNode* n = s.head; n; n = next) {
        // Read before the removal, which frees n. If a closed handler dooms a node further back in
        // the list, the next round finds it.
        next = n->next;
        if (!n->doomed) continue;
        s.doomedCount--;
        ReallyRemove(n, n->doomReason);
      }
      progress = true;
    }
    if (!progress) break;
  }
  s.depth--;
  s.settling = false;
}

// Calls the handler again as long as it takes some input but not all: with 300 bytes pending and
// 100 taken it is called again with 200, and if it then takes none, the loop ends. The raised
// depth keeps the node's memory valid even if the handler removes it.
void NetDeliverEvent(NetNode* node, int event) {
  NetState& s = NetS();
  if (!NetLive(node)) return;
  const NetService* svc = NetServiceOf(node->kind);
  s.depth++;
  int want = 0;
  for (int round = 0; round < 64; round++) {
    uint32_t before = RecvPending(node);
    want = 0;
    if (svc && svc->event) want = svc->event(node, node->kind, &node->ownerState,
                                             node->ownerContext, event);
    if (node->doomed) break;
    uint32_t after = RecvPending(node);
    if (node->phase == NET_PHASE_PEER_CLOSED && after == 0) {
      NetPeerClosedDrained(node);
      break;
    }
    if (!(after < before && after > 0)) break;
  }
  // A handler that returns nonzero has NetPollAll try a receive on its next pass.
  if (want && !node->doomed) node->checkReadable = true;
  s.depth--;
  // The node may be freed here, so a caller that holds no depth itself must not touch it
  // afterwards.
  NetSettle();
}

// Runs when the peer has closed and its input is used up. A node held open only notes
// drainPending, and NetHoldOpen comes back here when the hold ends.
void NetPeerClosedDrained(NetNode* n) {
  n->phase = NET_PHASE_DRAINED;
  if (n->holdOpen && !n->sendFailed && n->sock >= 0) {
    n->drainPending = true;
    NetUpdateMask(n);
    return;
  }
  n->drainPending = false;
  if (n->sendEmpty || n->sendFailed || n->sock < 0) {
    NetRemoveNode(n, NET_REASON_REMOTE);
    return;
  }
  // Replies still queued (a peer that only shut down its sending side): send them first.
  if (!n->closing) {
    // A close already under way keeps its own reason and time limit.
    n->closing = true;
    n->closeReason = NET_REASON_REMOTE;
    n->closeTimeout = 60;
    n->closeStart = GetTickCount();
  }
  NetUpdateMask(n);
}

// Throws away the queued output and reports the queue as empty, so that no close waits for bytes
// that can no longer be sent.
void NetFatal(NetNode* n) {
  n->sendFailed = true;
  n->sendEmpty = true;
  n->sendQueued = 0;
  n->sendRead = n->sendWrite = 0;
  n->wantWritable = false;
  n->writable = false;
  NetUpdateMask(n);
  // Input already received is still handed over when the peer's side ended; otherwise the
  // connection is gone for good.
  if (!n->inputEnded || RecvPending(n) == 0) NetRemoveNode(n, NET_REASON_REMOTE);
}

void NetNotifyWritable(NetNode* n) {
  if (!NetLive(n) || !n->wantWritable || n->sendFailed || n->sock < 0) return;
  if (SendFree(n) < n->wantRoom) return;
  // Cleared before the event, so each request gives one notice and the handler can ask again from
  // inside it.
  n->wantWritable = false;
  NetDeliverEvent(n, NET_EVENT_WRITABLE);
}

void NetFinishClose(NetNode* n, bool force) {
  if (!NetLive(n)) return;
  if (n->sock >= 0) {
    if (n->registered) LoopDelFd(n->sock);
    n->registered = false;
    n->loopMask = 0;
    if (!force && !n->sendFailed) {
      // Must come before the shutdown, after which nothing more can be sent.
      NetTlsCloseNotify(n);
      shutdown(n->sock, SHUT_WR);
      // Unread input would turn the close into a reset that can cost the peer our last reply.
      char sink[16384];
      // At most 16 reads, 262144 bytes in all, so a peer that keeps sending cannot hold up the
      // loop.
      for (int i = 0; i < 16; i++)
        if (recv(n->sock, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
    }
    SetFd(n->sock, nullptr);
    NetCloseFd(n->sock);
    n->sock = -1;
  }
  NetRemoveNode(n, n->closeReason ? n->closeReason : NET_REASON_USER);
}

// With output still queued this only marks the node as closing and lets NetPollAll finish. A
// further call keeps the first reason but sets a new time limit.
void NetClose(NetNode* node, bool force, int timeoutSeconds) {
  if (!NetLive(node)) return;
  NetGuard guard;
  if (!node->closing) {
    node->closing = true;
    node->closeReason = NET_REASON_USER;
  }
  if (force || node->sendEmpty || node->sendFailed || node->sock < 0) {
    NetFinishClose(node, force);
    return;
  }
  node->closeTimeout = static_cast<uint16_t>(std::clamp(timeoutSeconds, 0, 65535));
  node->closeStart = GetTickCount();
  NetMarkDirty(node);
}

// Also closes a descriptor that has no node. The socket of a doomed node is left to its removal.
void NetCloseSocket(int sock) {
  NetGuard guard;
  NetNode* n = NetFindNode(sock);
  if (n) NetClose(n, true, 0);
  else if (sock >= 0) NetCloseFd(sock);
}

void NetPollAll() {
  NetState& s = NetS();
  // Held for the whole walk, so handlers can remove nodes without breaking the next pointers.
  s.depth++;
  uint32_t now = GetTickCount();
  for (NetNode* n = s.head; n; n = n->next) {
    if (n->doomed || n->listening) continue;
    if (n->checkReadable) {
      // Cleared before the receive, so that a request made during it or by the handler lasts until
      // the next pass.
      n->checkReadable = false;
      NetReceive(n);
    }
    NetDeliverEvent(n, NET_EVENT_POLL);
    if (n->doomed) continue;
    if (n->writable && !n->sendEmpty) NetFlush(n);
    NetNotifyWritable(n);
    if (n->doomed) continue;
    // Ends nodes that NetFatal kept for their remaining input, after the handler has had this pass
    // to read it.
    if (n->sendFailed && n->inputEnded) {
      NetRemoveNode(n, NET_REASON_REMOTE);
      continue;
    }
    if (n->closing) {
      if (n->sendEmpty || n->sendFailed || n->sock < 0)
        NetFinishClose(n, n->sendFailed);
      else if (now - n->closeStart >= static_cast<uint32_t>(n->closeTimeout) * 1000u)
        NetFinishClose(n, true);
    }
  }
  s.depth--;
  NetSettle();
  NetExpireLookups();
}

void NetCloseIdle() {
  NetState& s = NetS();
  s.depth++;
  uint32_t now = GetTickCount();
  for (NetNode* n = s.head; n; n = n->next) {
    if (n->doomed || n->idleTimeout == 0) continue;
    // Counts whole seconds: with a time-out of 30, 29999 ms gives 29 and the node stays, 30000 ms
    // removes it. The unsigned difference stays right when the tick count wraps.
    if ((now - n->lastActivity) / 1000u >= n->idleTimeout) NetRemoveNode(n, NET_REASON_TIMEOUT);
  }
  s.depth--;
  NetSettle();
}

void NetCheckIdle() { NetCloseIdle(); }

// Includes listeners and doomed nodes not yet freed, which NetCountConnections leaves out.
int NetNodeCount() { return NetS().count; }

int NetCountConnections() {
  int c = 0;
  for (NetNode* n = NetS().head; n; n = n->next)
    if (!n->listening && !n->doomed) c++;
  return c;
}

void NetDeliver(int sock) {
  NetNode* n = NetFindNode(sock);
  if (!NetLive(n)) return;
  // Handlers are not nested: the node is queued once, however often it is asked for, and NetSettle
  // delivers later.
  if (NetS().depth > 0) {
    if (std::find(g_redeliver.begin(), g_redeliver.end(), n) == g_redeliver.end())
      g_redeliver.push_back(n);
    return;
  }
  NetDeliverEvent(n, NET_EVENT_POLL);
}

int NetGetPhase(int sock) {
  NetNode* n = NetFindNode(sock);
  return n ? n->phase : 0;
}

// Entering the connected phase allows sending; other phases leave the writable flag as it was.
void NetSetPhase(int sock, int phase) {
  NetNode* n = NetFindNode(sock);
  if (!n) return;
  n->phase = phase;
  if (phase == NET_PHASE_CONNECTED) n->writable = true;
  NetUpdateMask(n);
}

// Zero can mean either a state of 0 or a socket without a node.
int NetGetOwnerState(int sock) {
  NetNode* n = NetFindNode(sock);
  return n ? n->ownerState : 0;
}

int NetSetOwnerState(int sock, int state) {
  NetNode* n = NetFindNode(sock);
  if (!n) return 0;
  int old = n->ownerState;
  n->ownerState = state;
  return old;
}

void* NetGetContext(int sock) {
  NetNode* n = NetFindNode(sock);
  return n ? n->ownerContext : nullptr;
}

// Zero turns the time-out off. The field has 16 bits, so 70000 is stored as 65535.
void NetSetNodeIdleTimeout(NetNode* node, int seconds) {
  if (NetIsNode(node)) node->idleTimeout = static_cast<uint16_t>(std::clamp(seconds, 0, 65535));
}

void NetSetIdleTimeout(int sock, int seconds) { NetSetNodeIdleTimeout(NetFindNode(sock), seconds); }

int NetGetIdleTimeout(int sock) {
  NetNode* n = NetFindNode(sock);
  return n ? n->idleTimeout : 0;
}

// Fills out even when it returns 0 for a node whose peer address is not known.
int NetGetPeer(const NetNode* node, NetPeer* out) {
  if (!NetIsNode(node) || !out) return 0;
  *out = node->peer;
  return node->peer.family != 0;
}

// Asks the system each time, so a listener bound to port 0 can learn the port it was given.
int NetGetLocal(const NetNode* node, NetPeer* out) {
  if (!NetIsNode(node) || !out || node->sock < 0) return 0;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(node->sock, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  NetPeerFromSockaddr(&ss, len, out);
  return out->family != 0;
}

void NetHoldOpen(NetNode* n, bool hold) {
  if (!NetLive(n)) return;
  n->holdOpen = hold;
  // Ending the hold may remove the node at once, so the caller must not count on n afterwards.
  if (!hold && n->drainPending) NetPeerClosedDrained(n);
}

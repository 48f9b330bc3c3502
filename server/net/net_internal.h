// Shared state of the network layer's own files: the node list, the socket table, the service
// hooks and the helpers that the node, ring, event and socket files use among themselves.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "server/net/net.h"

struct NetState {
  bool started = false;
  NetNode* head = nullptr;
  NetNode* tail = nullptr;
  int count = 0;
  uint16_t counter = 10;
  std::vector<NetNode*> byFd;                 // socket -> node
  std::unordered_set<const NetNode*> live;    // for NetIsNode
  NetService services[NET_KIND_MAX + 1] = {};
  int maxConnections = 1000;
  int incomingCount = 0;
  std::string listenAddress;
  int depth = 0;                              // > 0 while a handler (or the layer's own walk) runs
  bool settling = false;
  int doomedCount = 0;
  std::vector<NetNode*> dirty;                // nodes with output queued during a handler
  int spareFd = -1;                           // kept free for the "too many open files" case
  int acceptingFd = -1;                       // the socket a service constructor is handed now
  NetPeer acceptingPeer = {};
};

NetState& NetS();
void NetSettle();  // flush dirty nodes and take doomed nodes apart (only outside handlers)

// Held by every entry point that may free a node on the way: removals wait until it ends.
struct NetGuard {
  NetGuard() { NetS().depth++; }
  ~NetGuard() {
    if (--NetS().depth == 0) NetSettle();
  }
  NetGuard(const NetGuard&) = delete;
  NetGuard& operator=(const NetGuard&) = delete;
};

// Ring helpers (net_io.cpp).
inline uint32_t RecvPending(const NetNode* n) {
  if (n->recvEmpty) return 0;
  return n->recvWrite > n->recvRead ? n->recvWrite - n->recvRead
                                    : n->recvSize - n->recvRead + n->recvWrite;
}
inline bool InputEnded(const NetNode* n) {
  return n->inputEnded || n->phase == NET_PHASE_PEER_CLOSED || n->phase == NET_PHASE_DRAINED;
}
inline uint32_t SendFree(const NetNode* n) { return n->sendSize - n->sendQueued; }
bool NetReceive(NetNode* node);          // reads what the socket has; true when bytes arrived
void NetFlush(NetNode* node);            // sends what the ring holds until the socket would block
void NetUpdateMask(NetNode* node);       // tells the loop what to watch for this node
void NetMarkDirty(NetNode* node);

// Node helpers (net_nodes.cpp).
bool NetLive(const NetNode* node);       // in the list and not waiting for removal
void NetDeliverEvent(NetNode* node, int event);
void NetFinishClose(NetNode* node, bool force);
void NetFatal(NetNode* node);            // a send or receive error: nothing more can be sent
void NetPeerClosedDrained(NetNode* node);
void NetNotifyWritable(NetNode* node);
void NetDiscardNode(NetNode* node);      // frees a node without a closed notice (failed accept)
const NetService* NetServiceOf(int kind);

// Events (net_events.cpp).
void NetFdProc(int fd, uint32_t events, void* ctx);

// Sockets (net_sockets.cpp).
void NetPeerFromSockaddr(const void* sa, unsigned len, NetPeer* out);
int NetErrnoToCode(int errnum);
void NetCloseFd(int fd);
void NetRaiseFileLimit();
void NetOpenSpare();
void NetCloseSpare();
void NetSetNoDelay(int fd);


// TLS (net_tls.cpp).
bool NetTlsReceive(NetNode* node);        // NetReceive for a node with TLS
void NetTlsFlush(NetNode* node);          // NetFlush for a node with TLS
bool NetTlsWantsWrite(const NetNode* node);  // the engine waits for the socket to take bytes
uint32_t NetTlsMask(const NetNode* node, uint32_t want);  // what the loop should watch instead
void NetTlsCloseNotify(NetNode* node);    // a close_notify, without waiting
void NetTlsFree(NetNode* node);

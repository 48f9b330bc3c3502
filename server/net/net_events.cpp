// Socket events from the loop, turned into the old asynchronous select's events for the node
// that owns the socket: accept (listeners), connect (phase 3, with SO_ERROR), read (into the
// receive ring, then delivered to the owner), write (flush the send ring, then the writable
// notice) and close (the peer's input is handed over before the node goes).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/loop.h"
#include "server/core/log.h"
#include "server/net/net_internal.h"

namespace {

// Receive rings read per input event while the socket keeps filling them.
constexpr int kRefills = 8;

// Refuses one connection because the node limit is reached: the service may say why.
void Refuse(NetNode* listener, int fd, const NetPeer& peer) {
  NetState& s = NetS();
  const NetService* svc = NetServiceOf(listener->kind);
  char reply[512];
  int len = 0;
  if (svc && svc->refused) len = svc->refused(listener->ownerContext, &peer, reply, sizeof reply);
  if (len > 0) {
    size_t n = std::min(static_cast<size_t>(len), sizeof reply);
    ssize_t r = send(fd, reply, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)r;
    shutdown(fd, SHUT_WR);
  }
  NetCloseFd(fd);
  LogWrite(LOG_ALL, "Connection from %s refused: %d connections open.", peer.address,
           s.incomingCount);
}

void AcceptAll(NetNode* listener) {
  NetState& s = NetS();
  for (int i = 0; i < 64 && NetLive(listener) && listener->sock >= 0; i++) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = accept4(listener->sock, reinterpret_cast<sockaddr*>(&ss), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: take the waiting connection with the spare one and drop it, so
        // that the listener does not stay readable for ever.
        NetCloseSpare();
        int drop = accept4(listener->sock, nullptr, nullptr, SOCK_CLOEXEC);
        if (drop >= 0) NetCloseFd(drop);
        NetOpenSpare();
        LogWrite(LOG_ALL, "Connection refused: no socket descriptors left.");
      }
      break;  // would block, or a failure: the pending connection is ignored
    }
    NetPeer peer{};
    NetPeerFromSockaddr(&ss, len, &peer);
    if (s.maxConnections > 0 && s.incomingCount >= s.maxConnections) {
      Refuse(listener, fd, peer);
      continue;
    }
    NetSetNoDelay(fd);
    const NetService* svc = NetServiceOf(listener->kind);
    s.acceptingFd = fd;
    s.acceptingPeer = peer;
    int ok = svc && svc->accept ? svc->accept(listener->ownerContext, fd, &peer) : 0;
    s.acceptingFd = -1;
    NetNode* n = NetFindNode(fd);
    if (!ok || !n) {
      if (n) NetDiscardNode(n);  // closes the socket too
      else NetCloseFd(fd);
      continue;
    }
    if (n->doomed) continue;
    n->writable = true;
    NetDeliverEvent(n, NET_EVENT_DATA);  // the service sends its greeting
  }
}

void ConnectDone(NetNode* n, uint32_t events) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(n->sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err == 0 && (events & (LOOP_ERROR | LOOP_HUP)) && !(events & LOOP_WRITE)) err = ECONNREFUSED;
  const NetService* svc = NetServiceOf(n->kind);
  if (err != 0) {
    n->phase = NET_PHASE_FAILED;
    NetUpdateMask(n);
    if (svc && svc->connected)
      svc->connected(n, n->kind, &n->ownerState, n->ownerContext, NetErrnoToCode(err));
    NetRemoveNode(n, NET_REASON_REFUSED);
    return;
  }
  n->phase = NET_PHASE_CONNECTED;
  n->writable = true;
  if (!n->datagram && n->peer.family == 0) {
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    if (getpeername(n->sock, reinterpret_cast<sockaddr*>(&ss), &sl) == 0)
      NetPeerFromSockaddr(&ss, sl, &n->peer);
  }
  NetUpdateMask(n);
  if (svc && svc->connected) svc->connected(n, n->kind, &n->ownerState, n->ownerContext, 0);
  if (NetLive(n) && !n->sendEmpty) NetMarkDirty(n);
}

}  // namespace

void NetFdProc(int fd, uint32_t events, void*) {
  NetNode* n = NetFindNode(fd);
  if (!n) {
    LoopDelFd(fd);
    return;
  }
  if (!NetLive(n)) return;
  NetGuard guard;
  if (n->listening) {
    if (events & LOOP_READ) AcceptAll(n);
    return;
  }
  if (n->phase == NET_PHASE_CONNECTING) {
    if (events & (LOOP_WRITE | LOOP_ERROR | LOOP_HUP)) ConnectDone(n, events);
    return;
  }
  if (n->tls && (events & LOOP_WRITE) && NetTlsWantsWrite(n) && !InputEnded(n)) {
    // The handshake or a read waited for the socket to take bytes.
    if (NetReceive(n) && NetLive(n)) NetDeliverEvent(n, NET_EVENT_DATA);
    if (!NetLive(n)) return;
  }
  if ((events & (LOOP_READ | LOOP_HUP | LOOP_ERROR)) && !InputEnded(n)) {
    // A ring that the socket filled is likely followed by more at once: once the owner has taken
    // some, read again before going back to the loop (a few rings' worth at most per event).
    for (int refill = 0; refill < kRefills; refill++) {
      bool got = NetReceive(n);
      if (!NetLive(n) || !(got || InputEnded(n))) break;
      bool filled = RecvPending(n) == n->recvSize;
      NetDeliverEvent(n, NET_EVENT_DATA);
      if (!filled || !NetLive(n) || InputEnded(n) || n->datagram) break;
      if (RecvPending(n) == n->recvSize) break;  // the owner took nothing: back-pressure
    }
  }
  if (NetLive(n) && (events & LOOP_WRITE)) {
    n->writable = true;
    NetFlush(n);
    NetNotifyWritable(n);
  }
}

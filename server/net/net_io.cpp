// The two rings of a node: receiving into the receive ring in large reads, handing lines and
// bytes to the owner (NetReadLine, NetReadLineEx, NetRead, NetPending), keeping the datagrams of
// a UDP node whole and apart (NetReadDatagram, NetPendingDatagrams), queueing output
// (NetWrite, NetWritePart, NetSendSpace), sending large output straight from the caller's buffer
// when the ring is empty (NetWriteDirect) and flushing the send ring until the socket would block.
// Output queued inside a handler is sent after the handler returns, so replies coalesce.
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>

#include "platform/loop.h"
#include "platform/tick.h"
#include "server/net/net_internal.h"

namespace {

inline uint8_t RecvAt(const NetNode* n, uint32_t k) {
  uint32_t i = n->recvRead + k;
  if (i >= n->recvSize) i -= n->recvSize;
  return n->recvBuf[i];
}

// Copies `count` bytes from the read position without consuming them.
void RecvPeek(const NetNode* n, uint8_t* out, uint32_t count) {
  uint32_t first = n->recvSize - n->recvRead;
  if (first > count) first = count;
  memcpy(out, n->recvBuf + n->recvRead, first);
  if (count > first) memcpy(out + first, n->recvBuf, count - first);
}

void RecvConsume(NetNode* n, uint32_t count) {
  if (count == 0) return;
  bool wasFull = RecvPending(n) == n->recvSize;
  n->recvRead += count;
  if (n->recvRead >= n->recvSize) n->recvRead -= n->recvSize;
  if (n->recvRead == n->recvWrite) {
    n->recvEmpty = true;
    n->recvRead = n->recvWrite = 0;
  }
  if (wasFull && n->recvStalled) {
    n->recvStalled = false;
    NetUpdateMask(n);
  }
}

// Datagram nodes keep each datagram in the ring behind a two-byte length (network order), so
// that datagrams stay apart however many arrive before the owner reads them.
enum : uint32_t { DGRAM_HEAD = 2 };

void RecvPut(NetNode* n, const uint8_t* data, uint32_t len) {
  uint32_t first = n->recvSize - n->recvWrite;
  if (first > len) first = len;
  memcpy(n->recvBuf + n->recvWrite, data, first);
  if (len > first) memcpy(n->recvBuf, data + first, len - first);
  n->recvWrite = (n->recvWrite + len) % n->recvSize;
}

// Appends a datagram whole with its length, or drops it when the ring lacks room.
void RecvAppend(NetNode* n, const uint8_t* data, uint32_t len) {
  if (len == 0) return;
  if (len > 0xffffu || n->recvSize - RecvPending(n) < len + DGRAM_HEAD) {
    n->recvDropped++;
    return;
  }
  if (n->recvEmpty) n->recvRead = n->recvWrite = 0;
  uint8_t head[DGRAM_HEAD] = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len & 0xff)};
  RecvPut(n, head, DGRAM_HEAD);
  RecvPut(n, data, len);
  n->recvEmpty = false;
  n->recvDatagrams++;
}

bool CanSend(const NetNode* n) {
  return NetLive(n) && n->sock >= 0 && !n->sendFailed && n->phase != NET_PHASE_FAILED;
}

void SendCopy(NetNode* n, const uint8_t* data, uint32_t len) {
  if (n->sendEmpty) n->sendRead = n->sendWrite = 0;
  uint32_t first = n->sendSize - n->sendWrite;
  if (first > len) first = len;
  memcpy(n->sendBuf + n->sendWrite, data, first);
  if (len > first) memcpy(n->sendBuf, data + first, len - first);
  n->sendWrite = (n->sendWrite + len) % n->sendSize;
  n->sendQueued += len;
  n->sendEmpty = false;
}

// After queueing: send once the current handler or entry point is done.
void AfterQueue(NetNode* n) {
  if (n->phase == NET_PHASE_CONNECTING || !n->writable) {
    NetUpdateMask(n);  // sent on the writable event
    return;
  }
  NetMarkDirty(n);  // sent when the outermost handler (or entry point) returns
}

}  // namespace

void NetMarkDirty(NetNode* node) {
  if (node->dirtyQueued) return;
  node->dirtyQueued = true;
  NetS().dirty.push_back(node);
}

void NetUpdateMask(NetNode* n) {
  uint32_t want = 0;
  if (n->sock >= 0 && !n->doomed) {
    if (n->listening) {
      want = LOOP_READ;
    } else if (n->phase == NET_PHASE_CONNECTING) {
      want = LOOP_WRITE;
    } else if (n->phase != NET_PHASE_LISTENING && n->phase != NET_PHASE_FAILED) {
      // Input stays watched while the ring is merely full; only a read that found no room
      // (recvStalled) stops it, so a ring that fills and empties in turn costs no loop changes.
      if (!InputEnded(n) && !(n->recvStalled && RecvPending(n) == n->recvSize)) want |= LOOP_READ;
      if (!n->sendEmpty && !n->sendFailed) want |= LOOP_WRITE;
      if (n->tls) want = NetTlsMask(n, want);
    }
  }
  if (n->registered && want == n->loopMask) return;
  if (want == 0) {
    if (n->registered) LoopDelFd(n->sock);
    n->registered = false;
  } else if (!n->registered) {
    n->registered = LoopAddFd(n->sock, want, NetFdProc, nullptr) != 0;
  } else if (!LoopModFd(n->sock, want)) {
    n->registered = LoopAddFd(n->sock, want, NetFdProc, nullptr) != 0;
  }
  n->loopMask = want;
}

bool NetReceive(NetNode* n) {
  if (n->sock < 0 || n->doomed || InputEnded(n) || n->listening) return false;
  if (n->tls) return NetTlsReceive(n);
  bool got = false;
  if (n->datagram) {
    uint8_t dgram[65536];
    // Bounded, so that a stream of datagrams cannot hold the loop; the rest is read at the
    // socket's next readiness.
    for (int taken = 0; taken < 256; taken++) {
      ssize_t r = recv(n->sock, dgram, sizeof dgram, MSG_DONTWAIT);
      if (r > 0) {
        RecvAppend(n, dgram, static_cast<uint32_t>(r));
        got = true;
        n->lastActivity = GetTickCount();
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      break;  // would block, or an error the next send reports (refused port)
    }
    NetUpdateMask(n);
    return got;
  }
  for (;;) {
    uint32_t pending = RecvPending(n);
    if (pending == n->recvSize) {
      if (!got) n->recvStalled = true;  // no room at all: wait until the owner takes some
      break;
    }
    if (n->recvEmpty) n->recvRead = n->recvWrite = 0;
    uint32_t space = n->recvWrite >= n->recvRead ? n->recvSize - n->recvWrite
                                                 : n->recvRead - n->recvWrite;
    ssize_t r = recv(n->sock, n->recvBuf + n->recvWrite, space, MSG_DONTWAIT);
    if (r > 0) {
      n->recvWrite = (n->recvWrite + static_cast<uint32_t>(r)) % n->recvSize;
      n->recvEmpty = false;
      n->lastActivity = GetTickCount();
      got = true;
      if (static_cast<uint32_t>(r) < space) break;  // the socket is most likely empty now
      continue;
    }
    if (r == 0) {
      n->inputEnded = true;
      if (n->phase == NET_PHASE_CONNECTED || n->phase == NET_PHASE_NEW)
        n->phase = NET_PHASE_PEER_CLOSED;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      n->checkReadable = false;
      break;
    }
    // Reset or another hard error: what was received is still handed over; nothing can be sent.
    n->inputEnded = true;
    if (n->phase == NET_PHASE_CONNECTED || n->phase == NET_PHASE_NEW)
      n->phase = NET_PHASE_PEER_CLOSED;
    NetFatal(n);
    break;
  }
  NetUpdateMask(n);
  return got;
}

void NetFlush(NetNode* n) {
  if (n->tls) {
    NetTlsFlush(n);
    return;
  }
  if (n->sock < 0 || n->sendFailed || n->sendEmpty || n->phase == NET_PHASE_CONNECTING) {
    if (n->closing && !n->doomed && (n->sendEmpty || n->sendFailed || n->sock < 0))
      NetFinishClose(n, n->sendFailed);
    return;
  }
  n->lastActivity = GetTickCount();
  while (!n->sendEmpty) {
    iovec iov[2];
    int parts = 1;
    if (n->sendWrite > n->sendRead) {
      iov[0] = {n->sendBuf + n->sendRead, n->sendWrite - n->sendRead};
    } else {
      iov[0] = {n->sendBuf + n->sendRead, n->sendSize - n->sendRead};
      if (n->sendWrite > 0) {
        iov[1] = {n->sendBuf, n->sendWrite};
        parts = 2;
      }
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(parts);
    ssize_t r = sendmsg(n->sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      n->sendRead = (n->sendRead + static_cast<uint32_t>(r)) % n->sendSize;
      n->sendQueued -= static_cast<uint32_t>(r);
      if (n->sendQueued == 0) {
        n->sendEmpty = true;
        n->sendRead = n->sendWrite = 0;
      }
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      n->writable = false;
      break;
    }
    NetFatal(n);  // broken pipe, reset, not a socket
    break;
  }
  NetUpdateMask(n);
  if (n->closing && !n->doomed && (n->sendEmpty || n->sendFailed)) NetFinishClose(n, n->sendFailed);
}

int NetPending(const NetNode* node) {
  if (!NetIsNode(node)) return 0;
  uint32_t pending = RecvPending(node);
  if (node->datagram) pending -= node->recvDatagrams * DGRAM_HEAD;
  return static_cast<int>(pending);
}

int NetPendingDatagrams(const NetNode* node) {
  if (!NetIsNode(node) || !node->datagram) return 0;
  return static_cast<int>(node->recvDatagrams);
}

int NetReadDatagram(NetNode* node, void* buf, int size) {
  if (!NetIsNode(node) || !node->datagram || node->recvDatagrams == 0) return -1;
  if (size < 0) size = 0;
  uint8_t head[DGRAM_HEAD];
  RecvPeek(node, head, DGRAM_HEAD);
  uint32_t len = static_cast<uint32_t>(head[0]) << 8 | head[1];
  RecvConsume(node, DGRAM_HEAD);
  uint32_t take = len < static_cast<uint32_t>(size) ? len : static_cast<uint32_t>(size);
  if (take > 0) RecvPeek(node, static_cast<uint8_t*>(buf), take);
  RecvConsume(node, len);
  node->recvDatagrams--;
  return static_cast<int>(len);
}

int NetRead(NetNode* node, void* buf, int count) {
  if (!NetIsNode(node) || count <= 0) return 0;
  if (node->datagram) {
    int len = NetReadDatagram(node, buf, count);
    if (len < 0) return 0;
    return len < count ? len : count;
  }
  uint32_t n = RecvPending(node);
  if (n > static_cast<uint32_t>(count)) n = static_cast<uint32_t>(count);
  RecvPeek(node, static_cast<uint8_t*>(buf), n);
  RecvConsume(node, n);
  return static_cast<int>(n);
}

int NetReadLineEx(NetNode* node, char* buf, int maximum, int* ending) {
  int dummy;
  if (!ending) ending = &dummy;
  *ending = NET_EOL_PARTIAL;
  if (!NetIsNode(node) || maximum <= 0 || node->datagram) return NET_LINE_NONE;
  uint32_t pending = RecvPending(node);
  uint32_t max = static_cast<uint32_t>(maximum);
  bool ended = InputEnded(node);
  for (uint32_t k = 0; k < pending; k++) {
    uint8_t c = RecvAt(node, k);
    if (c == '\n') {
      RecvPeek(node, reinterpret_cast<uint8_t*>(buf), k);
      RecvConsume(node, k + 1);
      *ending = NET_EOL_LF;
      return static_cast<int>(k);
    }
    if (c == '\r') {
      if (k + 1 < pending) {
        bool crlf = RecvAt(node, k + 1) == '\n';
        RecvPeek(node, reinterpret_cast<uint8_t*>(buf), k);
        RecvConsume(node, k + (crlf ? 2 : 1));
        *ending = crlf ? NET_EOL_CRLF : NET_EOL_CR;
        return static_cast<int>(k);
      }
      // The CR is the last byte so far: only a closed peer or a full ring decides it now.
      if (ended || pending == node->recvSize) {
        RecvPeek(node, reinterpret_cast<uint8_t*>(buf), k);
        RecvConsume(node, k + 1);
        *ending = NET_EOL_CR;
        return static_cast<int>(k);
      }
      return NET_LINE_NONE;
    }
    if (k == max) {
      RecvPeek(node, reinterpret_cast<uint8_t*>(buf), max);
      RecvConsume(node, max);
      *ending = NET_EOL_PARTIAL;
      return maximum;
    }
  }
  if (pending > 0 && (ended || pending == node->recvSize)) {
    RecvPeek(node, reinterpret_cast<uint8_t*>(buf), pending);
    RecvConsume(node, pending);
    *ending = ended ? NET_EOL_NONE : NET_EOL_PARTIAL;
    return static_cast<int>(pending);
  }
  return NET_LINE_NONE;
}

int NetReadLine(NetNode* node, char* buf, int maximum) {
  if (!NetIsNode(node) || maximum <= 0 || node->datagram) return NET_LINE_NONE;
  for (;;) {
    if (node->discarding) {
      uint32_t pending = RecvPending(node);
      bool ended = InputEnded(node);
      for (uint32_t k = 0; k < pending; k++) {
        uint8_t c = RecvAt(node, k);
        if (c == '\n') {
          RecvConsume(node, k + 1);
          node->discarding = false;
          return NET_LINE_TOO_LONG;
        }
        if (c == '\r') {
          if (k + 1 < pending) {
            RecvConsume(node, k + (RecvAt(node, k + 1) == '\n' ? 2 : 1));
            node->discarding = false;
            return NET_LINE_TOO_LONG;
          }
          if (ended) break;
          RecvConsume(node, k);  // keep the CR until the next byte says what it is
          return NET_LINE_NONE;
        }
      }
      RecvConsume(node, pending);
      if (ended) {
        node->discarding = false;
        return NET_LINE_TOO_LONG;
      }
      return NET_LINE_NONE;
    }
    int ending = 0;
    int r = NetReadLineEx(node, buf, maximum, &ending);
    if (r >= 0 && ending == NET_EOL_PARTIAL) {
      node->discarding = true;
      continue;
    }
    return r;
  }
}

int NetSendSpace(const NetNode* node) {
  if (!NetIsNode(node)) return 0;
  return static_cast<int>(SendFree(node));
}

int NetSendQueued(const NetNode* node) {
  if (!NetIsNode(node)) return 0;
  return static_cast<int>(node->sendQueued);
}

void NetWantWritable(NetNode* node, int room) {
  if (!NetLive(node)) return;
  uint32_t r = room <= 0 ? node->sendSize / 2 : static_cast<uint32_t>(room);
  if (r > node->sendSize) r = node->sendSize;
  node->wantWritable = true;
  node->wantRoom = r;
}

int NetWritePart(NetNode* node, const void* data, int length) {
  if (!CanSend(node) || node->doomed) return -1;
  NetGuard guard;
  if (length <= 0) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t len = static_cast<uint32_t>(length);
  uint32_t done = 0;
  while (done < len) {
    uint32_t room = SendFree(node);
    if (room == 0) {
      // Make room by sending now; stop when the socket would block.
      if (!node->writable || node->phase == NET_PHASE_CONNECTING) break;
      uint32_t before = node->sendQueued;
      NetFlush(node);
      if (!CanSend(node)) return done > 0 ? static_cast<int>(done) : -1;
      if (node->sendQueued == before) break;
      continue;
    }
    uint32_t take = len - done < room ? len - done : room;
    SendCopy(node, p + done, take);
    done += take;
  }
  if (done < len) {
    uint32_t rest = len - done;
    NetWantWritable(node, static_cast<int>(rest < node->sendSize / 2 ? rest : node->sendSize / 2));
  }
  if (done > 0) AfterQueue(node);
  return static_cast<int>(done);
}

int NetWrite(NetNode* node, const void* data, int length) {
  if (!CanSend(node) || node->doomed) return -1;
  NetGuard guard;
  if (length <= 0) return 1;
  uint32_t len = static_cast<uint32_t>(length);
  if (len > SendFree(node) && len <= node->sendSize && node->writable &&
      node->phase != NET_PHASE_CONNECTING) {
    NetFlush(node);  // room may come from sending what is queued
    if (!CanSend(node)) return -1;
  }
  if (len > SendFree(node)) {
    NetWantWritable(node, static_cast<int>(len));
    return 0;
  }
  SendCopy(node, static_cast<const uint8_t*>(data), len);
  AfterQueue(node);
  return CanSend(node) ? 1 : -1;
}

int NetWriteDirect(NetNode* node, const void* data, int length) {
  if (!CanSend(node) || node->doomed) return -1;
  if (node->tls) return NetWritePart(node, data, length);  // the engine encrypts from the ring
  NetGuard guard;
  if (length <= 0) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t len = static_cast<uint32_t>(length);
  uint32_t done = 0;
  bool canSendNow = node->writable && node->phase != NET_PHASE_CONNECTING;
  if (!node->sendEmpty && canSendNow) {
    NetFlush(node);  // what was queued before goes first
    if (!CanSend(node)) return -1;
    canSendNow = node->writable;
  }
  if (node->sendEmpty && canSendNow) {
    node->lastActivity = GetTickCount();
    while (done < len) {
      ssize_t r = send(node->sock, p + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r > 0) {
        done += static_cast<uint32_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        node->writable = false;
        break;
      }
      NetFatal(node);  // broken pipe, reset
      return done > 0 ? static_cast<int>(done) : -1;
    }
  }
  if (done < len) {
    // The rest goes into the ring as far as it has room; the ring is sent on the writable event.
    uint32_t rest = len - done;
    uint32_t take = rest < SendFree(node) ? rest : SendFree(node);
    if (take > 0) {
      SendCopy(node, p + done, take);
      done += take;
      AfterQueue(node);
    }
    if (done < len) {
      rest = len - done;
      NetWantWritable(node, static_cast<int>(rest < node->sendSize / 2 ? rest : node->sendSize / 2));
    }
  }
  NetUpdateMask(node);
  return static_cast<int>(done);
}

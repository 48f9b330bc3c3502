// Sockets for the services: listeners bound to the ListenAddress setting or a given IPv4/IPv6
// address, outgoing TCP connections, connected UDP sockets, socket options, the peer address as
// a bounded text, the blocking host-name helpers and the descriptor limit.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/format.h"
#include "server/net/net.h"
#include "server/net/net_internal.h"

namespace {

bool IsEveryAddress(const char* a) { return !a || !*a || strcmp(a, "*") == 0; }

// A numeric IPv4 or IPv6 address (IPv6 may be written in brackets) with a port.
bool ParseAddress(const char* text, uint16_t port, sockaddr_storage* ss, socklen_t* len) {
  // Takes up to 79 characters. Brackets are stripped because inet_pton does not accept them:
  // "[::1]" is parsed as "::1". Host names fail, so this never waits for a name service.
  char buf[80];
  if (!text) return false;
  size_t n = strlen(text);
  if (n >= sizeof buf) return false;
  if (n >= 2 && text[0] == '[' && text[n - 1] == ']') {
    memcpy(buf, text + 1, n - 2);
    buf[n - 2] = 0;
  } else {
    memcpy(buf, text, n + 1);
  }
  memset(ss, 0, sizeof *ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(ss);
  if (inet_pton(AF_INET, buf, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *len = sizeof *v4;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(ss);
  if (inet_pton(AF_INET6, buf, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *len = sizeof *v6;
    return true;
  }
  return false;
}

// Returns -1 so that functions that return a descriptor can report and leave in one statement.
int SetError(int* error, int code) {
  if (error) *error = code;
  return -1;
}

}  // namespace

void NetCloseFd(int fd) {
  if (fd >= 0) close(fd);
}

// Small replies go out at once instead of waiting for earlier data to be acknowledged. A failure
// is ignored, as the connection works without it.
void NetSetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Raises the soft limit to the hard one, which needs no special rights; on failure the old limit
// stays.
void NetRaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

void NetOpenSpare() {
  NetState& s = NetS();
  // Opens only when none is held, so a repeated call does not leak a descriptor.
  if (s.spareFd < 0) s.spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void NetCloseSpare() {
  NetState& s = NetS();
  if (s.spareFd >= 0) close(s.spareFd);
  // Marks the spare as gone, so that a second call closes nothing and NetOpenSpare can open a new
  // one.
  s.spareFd = -1;
}

// Clears out first, so family stays 0 for an unknown family or a length too short for it; callers
// test that.
void NetPeerFromSockaddr(const void* sa, unsigned len, NetPeer* out) {
  memset(out, 0, sizeof *out);
  const auto* base = static_cast<const sockaddr*>(sa);
  if (len >= sizeof(sockaddr_in) && base->sa_family == AF_INET) {
    const auto* v4 = static_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &v4->sin_addr, out->address, sizeof out->address);
    memcpy(out->ipv4, &v4->sin_addr, 4);
    out->port = ntohs(v4->sin_port);
    out->family = 4;
  } else if (len >= sizeof(sockaddr_in6) && base->sa_family == AF_INET6) {
    const auto* v6 = static_cast<const sockaddr_in6*>(sa);
    out->port = ntohs(v6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      memcpy(out->ipv4, v6->sin6_addr.s6_addr + 12, 4);
      inet_ntop(AF_INET, out->ipv4, out->address, sizeof out->address);
      out->family = 4;
    } else {
      inet_ntop(AF_INET6, &v6->sin6_addr, out->address, sizeof out->address);
      out->family = 6;
    }
  }
}

// A null address means the ListenAddress setting. The socket is bound but not yet listening, and
// the caller owns it; on failure the result is -1.
int NetBindTcp(const char* address, uint16_t port, int* error) {
  const char* a = address ? address : NetS().listenAddress.c_str();
  sockaddr_storage ss{};
  socklen_t len = 0;
  int fd = -1;
  if (IsEveryAddress(a)) {
    // Every address: one IPv6 socket that takes IPv4 too, or plain IPv4 without IPv6.
    fd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      int off = 0;
      // Set explicitly, because the system's default may be IPv6 only.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_any;
      v6->sin6_port = htons(port);
      len = sizeof *v6;
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_ANY);
      v4->sin_port = htons(port);
      len = sizeof *v4;
    }
  } else if (!ParseAddress(a, port, &ss, &len)) {
    return SetError(error, NET_EADDRNOTAVAIL);
  }
  if (fd < 0) fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return SetError(error, NetErrnoToCode(errno));
  int one = 1;
  // Lets a restarted server bind its port while old connections on it are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A given IPv6 address takes no IPv4. This covers "::" too, so it can share a port with a
  // separate IPv4 listener.
  if (ss.ss_family == AF_INET6 && !IsEveryAddress(a))
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved first, since close may change errno.
    int e = errno;
    close(fd);
    return SetError(error, NetErrnoToCode(e));
  }
  if (error) *error = 0;
  return fd;
}

// Connecting a UDP socket sends nothing; it fixes the peer, so that plain sends go there and
// datagrams from other addresses are not received.
int NetUdpConnected(const char* address, uint16_t port, int* error) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!ParseAddress(address, port, &ss, &len)) return SetError(error, NET_EADDRNOTAVAIL);
  int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return SetError(error, NetErrnoToCode(errno));
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    close(fd);
    return SetError(error, NetErrnoToCode(e));
  }
  if (error) *error = 0;
  return fd;
}

// Works for a socket without a node as well, which then only gets its options set. Listeners and
// known datagram nodes are spared TCP_NODELAY.
int NetSetEvents(int sock, bool listening) {
  if (sock < 0) return 0;
  int fl = fcntl(sock, F_GETFL);
  if (fl >= 0 && !(fl & O_NONBLOCK)) fcntl(sock, F_SETFL, fl | O_NONBLOCK);
  NetNode* n = NetFindNode(sock);
  if (!listening && !(n && n->datagram)) NetSetNoDelay(sock);
  if (n) {
    n->listening = listening;
    NetUpdateMask(n);
  }
  return 1;
}

// The socket must already have a live node, because the loop reports new connections through it.
int NetListen(int sock, int backlog, int* error) {
  NetNode* n = NetFindNode(sock);
  if (!NetLive(n)) {
    if (error) *error = NET_ENOTSOCK;
    return 0;
  }
  // Every listener gets the largest queue the kernel allows (it caps this at somaxconn). With a
  // short one, a burst of connections that arrives while the loop is busy overflows it: the
  // kernel then answers with SYN cookies and silently drops the handshake's last ACK when the
  // queue is full, so the client believes it is connected and waits for a greeting that never
  // comes (the server speaks first, so nothing ever retries).
  if (backlog < SOMAXCONN) backlog = SOMAXCONN;
  if (listen(sock, backlog) != 0) {
    if (error) *error = NetErrnoToCode(errno);
    return 0;
  }
  n->listening = true;
  n->phase = NET_PHASE_LISTENING;
  n->writable = false;
  NetUpdateMask(n);
  // The system is listening by now, but without a place in the loop no connection would ever be
  // noticed, so this counts as a failure.
  if (!n->registered) {
    if (error) *error = NET_NOTINITIALISED;
    return 0;
  }
  if (error) *error = 0;
  return 1;
}

NetNode* NetOpenListener(const char* address, uint16_t port, int backlog, int kind, void* ctx,
                         int* error) {
  int fd = NetBindTcp(address, port, error);
  if (fd < 0) return nullptr;
  // The idle time-out of 0 keeps NetCloseIdle from ending the listener.
  NetNode* n = NetAddNode(fd, NET_PHASE_LISTENING, 0, 0, ctx, 8192, 8192, kind);
  if (!n) {
    close(fd);
    if (error) *error = NET_ENOBUFS;
    return nullptr;
  }
  if (!NetListen(fd, backlog, error)) {
    // The node owns the descriptor by now and closes it as it is freed; a close here as well could
    // hit a number already in use again.
    NetDiscardNode(n);
    return nullptr;
  }
  return n;
}

// Returns while the connection is still being made, so a node does not mean that the peer has
// answered. Only numeric addresses are taken; names have to be looked up first.
NetNode* NetConnect(const char* address, uint16_t port, int idleTimeout, int ownerState,
                    void* ctx, int kind, int* error) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!ParseAddress(address, port, &ss, &len)) {
    if (error) *error = NET_EADDRNOTAVAIL;
    return nullptr;
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = NetErrnoToCode(errno);
    return nullptr;
  }
  NetSetNoDelay(fd);
  // EINPROGRESS is the usual answer of a non-blocking connect, not a failure.
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    int e = errno;
    close(fd);
    if (error) *error = NetErrnoToCode(e);
    return nullptr;
  }
  NetNode* n = NetAddNode(fd, NET_PHASE_CONNECTING, idleTimeout, ownerState, ctx, 8192, 8192, kind);
  if (!n) {
    close(fd);
    if (error) *error = NET_ENOBUFS;
    return nullptr;
  }
  // NetAddNode asks the system for the peer only on connected nodes, so the address is filled in
  // here.
  NetPeerFromSockaddr(&ss, len, &n->peer);
  if (error) *error = 0;
  return n;
}

int NetWaitWritable(int sock, int timeoutMs) {
  if (sock < 0) return 0;
  pollfd p{sock, POLLOUT, 0};
  int r;
  do {
    // A negative time is taken as 0, since poll would wait for ever on it. After a signal the full
    // time starts again.
    r = poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
  } while (r < 0 && errno == EINTR);
  // An error or hang-up counts as not writable, so a failed connect does not pass for a finished
  // one.
  return r > 0 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
}

int NetGetHostName(char* buf, size_t size) {
  char name[256];
  if (gethostname(name, sizeof name) != 0) return 0;
  // A name cut to fit may come back without its closing zero.
  name[sizeof name - 1] = 0;
  CopyText(buf, size, name);
  return 1;
}

// Blocks the calling thread until the name service answers; the loop's thread has
// NetAsyncGetHostByName for this. The first IPv4 address wins, and without one the first result is
// used.
int NetGetHostAddress(const char* name, char* buf, size_t size) {
  if (!name || !*name) return 0;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return 0;
  const addrinfo* pick = nullptr;
  for (const addrinfo* a = res; a; a = a->ai_next)
    if (a->ai_family == AF_INET) { pick = a; break; }
  if (!pick) pick = res;
  NetPeer p{};
  // Copies the address out before the list it points into is freed.
  NetPeerFromSockaddr(pick->ai_addr, pick->ai_addrlen, &p);
  freeaddrinfo(res);
  if (!p.family) return 0;
  CopyText(buf, size, p.address);
  return 1;
}

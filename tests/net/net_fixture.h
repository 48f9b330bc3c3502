// A small fixture for the network layer's tests: the real loop, a test service (kind 7) whose
// sessions record what the layer hands them, and plain loopback client sockets that the test
// drives between turns of the loop on the same thread.
#pragma once
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/loop.h"
#include "platform/tick.h"
#include "server/net/net.h"

namespace nettest {

constexpr int kKind = 7;

struct Line {
  std::string text;
  int ending;  // NET_EOL_* or NET_LINE_TOO_LONG
};

// What a session does with its input.
enum class Mode { Ex, Plain, Echo, Pump, Quit };

struct Session {
  NetNode* node = nullptr;
  Mode mode = Mode::Ex;
  int maximum = 2047;
  std::vector<Line> lines;
  std::vector<std::string> log;  // "line", "closed:<reason>", "writable", "connected:<err>"
  int closedReason = -1;
  int closedCount = 0;
  // Pump: bytes to send and bytes queued so far.
  size_t pumpTotal = 0;
  size_t pumpDone = 0;
  int writableNotices = 0;
  int shortWrites = 0;
};

struct World {
  std::vector<Session*> sessions;  // every session ever made (owned here)
  Mode nextMode = Mode::Ex;
  int nextMaximum = 2047;
  int nextIdle = 0;
  size_t nextPump = 0;
  int refusedCalls = 0;
  bool acceptFails = false;
  ~World() {
    for (Session* s : sessions) delete s;
  }
};

World*& TheWorld();

inline uint8_t PumpByte(size_t i) { return static_cast<uint8_t>((i * 131 + (i >> 13)) & 0xff); }

void RegisterTestService();

// Runs the loop (and the poll, as the timer would) until cond() holds or ms pass.
inline bool Pump(const std::function<bool()>& cond, int ms = 3000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    LoopRunOnce(5);
    NetPollAll();
  }
  return true;
}

inline int ClientConnect(uint16_t port, int rcvbuf = 0, const char* addr = "127.0.0.1") {
  bool v6 = strchr(addr, ':') != nullptr;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, addr, &a.sin6_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline void ClientSend(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t r = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      LoopRunOnce(5);
      continue;
    }
    break;
  }
}

// Reads what has arrived without waiting; returns false once the peer closed (or failed).
inline bool ClientDrain(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0) {
      into.append(buf, static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoopInit());
    char err[200] = "";
    ASSERT_TRUE(NetStartup(err, sizeof err)) << err;
    NetSetMaxConnections(1000);
    world = new World;
    TheWorld() = world;
    RegisterTestService();
  }
  void TearDown() override {
    NetShutdown();
    for (int fd : clients) close(fd);
    TickClearOverride();
    TheWorld() = nullptr;
    delete world;
    LoopShutdown();
  }
  // A listener of the test kind on a loopback address and a free port.
  uint16_t Listen(const char* address = "127.0.0.1") {
    int error = 0;
    listener = NetOpenListener(address, 0, 5, kKind, nullptr, &error);
    if (!listener) return 0;
    NetPeer local{};
    NetGetLocal(listener, &local);
    return local.port;
  }
  int Connect(uint16_t port, int rcvbuf = 0, const char* address = "127.0.0.1") {
    int fd = ClientConnect(port, rcvbuf, address);
    if (fd >= 0) clients.push_back(fd);
    return fd;
  }
  // Waits until `n` sessions exist.
  bool WaitSessions(size_t n) {
    return Pump([&] { return world->sessions.size() >= n; });
  }
  void CloseClient(int fd) {
    for (auto& c : clients)
      if (c == fd) c = -1;
    close(fd);
  }

  World* world = nullptr;
  NetNode* listener = nullptr;
  std::vector<int> clients;
};

}  // namespace nettest

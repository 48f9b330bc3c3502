// The test service of the network layer's tests: sessions that record lines and their endings,
// echo lines, pump a long patterned stream under back-pressure, or answer QUIT.
#include "tests/net/net_fixture.h"

#include <cstdio>

namespace nettest {

// Hands out the pointer itself by reference, so a test can install its own World. It starts null,
// and Accept and Refused use it unchecked, so it must be set before a connection arrives.
World*& TheWorld() {
  static World* w = nullptr;
  return w;
}

namespace {

// Each chunk is rebuilt from pumpDone, so the pattern carries on after a short write: if the first
// 3000 bytes are taken only up to 1200, the next call starts with PumpByte(1200).
void Pumping(Session* s) {
  char chunk[3000];
  while (s->pumpDone < s->pumpTotal) {
    size_t n = std::min(sizeof chunk, s->pumpTotal - s->pumpDone);
    for (size_t i = 0; i < n; i++) chunk[i] = static_cast<char>(PumpByte(s->pumpDone + i));
    int took = NetWritePart(s->node, chunk, static_cast<int>(n));
    if (took < 0) return;
    s->pumpDone += static_cast<size_t>(took);
    if (static_cast<size_t>(took) < n) {
      s->shortWrites++;
      return;  // the writable notice brings us back
    }
  }
}

int Event(NetNode* node, int, int*, void* ctx, int event) {
  Session* s = static_cast<Session*>(ctx);
  // No return here: the notice goes on into the switch, which is how a stalled pump resumes.
  if (event == NET_EVENT_WRITABLE) {
    s->writableNotices++;
    s->log.push_back("writable");
  }
  // The read calls get only s->maximum, not this size, so a test's maximum has to fit in the
  // buffer.
  char buf[70000];
  switch (s->mode) {
    case Mode::Ex: {
      int ending = 0;
      int r;
      while ((r = NetReadLineEx(node, buf, s->maximum, &ending)) >= 0) {
        s->lines.push_back(Line{std::string(buf, static_cast<size_t>(r)), ending});
        s->log.push_back("line");
      }
      return 0;
    }
    case Mode::Plain:
    case Mode::Echo:
    case Mode::Quit: {
      int r;
      while ((r = NetReadLine(node, buf, s->maximum)) != NET_LINE_NONE) {
        // Tested before r serves as a length; the loop then goes on with the lines behind the long
        // one.
        if (r == NET_LINE_TOO_LONG) {
          s->lines.push_back(Line{"", NET_LINE_TOO_LONG});
          if (s->mode == Mode::Echo) NetWrite(node, "500 too long\r\n", 14);
          continue;
        }
        std::string line(buf, static_cast<size_t>(r));
        s->lines.push_back(Line{line, 0});
        s->log.push_back("line");
        if (s->mode == Mode::Echo) {
          std::string reply = "echo:" + line + "\r\n";
          NetWrite(node, reply.data(), static_cast<int>(reply.size()));
        } else if (s->mode == Mode::Quit && line == "QUIT") {
          NetWrite(node, "221 bye\r\n", 9);
        }
      }
      return 0;
    }
    case Mode::Pump:
      Pumping(s);
      return 0;
  }
  return 0;
}

int Accept(void*, int sock, const NetPeer*) {
  World* w = TheWorld();
  if (w->acceptFails) return 0;
  Session* s = new Session;
  s->mode = w->nextMode;
  s->maximum = w->nextMaximum;
  s->pumpTotal = w->nextPump;
  s->node = NetAddNode(sock, NET_PHASE_CONNECTED, w->nextIdle, 0, s, 8192, 8192, kKind);
  // Without a node the session is not yet in w->sessions, so it is freed here.
  if (!s->node) {
    delete s;
    return 0;
  }
  w->sessions.push_back(s);
  return 1;
}

void Connected(NetNode*, int, int*, void* ctx, int error) {
  Session* s = static_cast<Session*>(ctx);
  s->log.push_back("connected:" + std::to_string(error));
}

// The session is kept, so a test can still read its log and see from closedCount whether the
// ending was reported once.
void Closed(void* ctx, int, int, int, int reason) {
  Session* s = static_cast<Session*>(ctx);
  if (!s) return;
  s->closedReason = reason;
  s->closedCount++;
  s->log.push_back("closed:" + std::to_string(reason));
}

int Refused(void*, const NetPeer*, char* reply, size_t size) {
  TheWorld()->refusedCalls++;
  return snprintf(reply, size, "421 busy\r\n");
}

}  // namespace

void RegisterTestService() {
  // Static, so the registered pointer stays valid after the return.
  static const NetService svc{Event, Accept, Connected, Closed, Refused};
  NetRegisterService(kKind, &svc);
}

}  // namespace nettest

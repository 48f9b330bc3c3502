// A small driver for the mailbox test in Python: starts the router on the directories named on
// the command line and scans the incoming directory until no work is left (at most 100 scans).
// Usage: router_drive CONFIG INCOMING OUTGOING USERDIR NODE. Exits 0 on success.
#include <cstdio>

#include "server/core/config.h"
#include "server/core/globals.h"
#include "server/router/router.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s CONFIG INCOMING OUTGOING USERDIR NODE\n", argv[0]);
    return 2;
  }
  SetConfigPath(argv[1]);
  ServerGlobals& g = Srv();
  g.configPath = argv[1];
  g.incomingDir = argv[2];
  g.outgoingDir = argv[3];
  g.userDir = argv[4];
  g.localNode = argv[5];
  g.localIP = "127.0.0.1";
  char err[256] = "";
  if (!RouterStart(err, sizeof err)) {
    std::fprintf(stderr, "RouterStart: %s\n", err);
    return 1;
  }
  for (int i = 0; i < 100 && ScanIncoming(); i++) {
  }
  RouterStop();
  return 0;
}

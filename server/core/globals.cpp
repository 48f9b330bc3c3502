// The one instance of the running server's process-wide state (see globals.h).
#include "server/core/globals.h"

ServerGlobals& Srv() {
  static ServerGlobals globals;
  return globals;
}

// The POP3 server of torvane: PopLayerInit (the support layer's step) and PopServerStart start it; the listener on SysOptPop (default 110) accepts connections as NetNodes of service
// kind 2, each driven by a PopSession (pop_session.h). What else the module offers is here.
#pragma once
#include <cstdint>
#include <cstddef>

int PopLayerInit(char* err, size_t errSize);
int PopServerStart(char* err, size_t errSize);

// The port the listener was started on (0 when it is not running).
unsigned PopListeningPort();
// Stops the listener (tests); sessions stay until their nodes close.
void PopServerStop();
// At the program's stop: stops the listener, tells every session that the server closes
// (PopSessionFarewell) and closes it once its output is out; a session whose QUIT update runs
// is answered and closed when the update is done. Returns the number of its connections still
// open; called again, it tells only sessions it has not told yet.
int PopServerFarewell();

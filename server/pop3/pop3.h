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

// The command ports: the password changer (bit 2 of the service set, on SysOptPswd, default 106)
// and the controller port (bit 4, on SysOptCtrl, default 107; off unless the service set names
// it, and it changes nothing). The spine calls the support layer's step (CmdLayerInit) and the
// ports' start (CmdPortsStart, step 22; a failure is logged and start-up goes on).
#pragma once
#include <cstddef>
#include <cstdint>

int CmdLayerInit(char* err, size_t errSize);
int CmdPortsStart(uint32_t rights, char* err, size_t errSize);

// Keeps the node name and the configuration file and clears the counters.
int CommandInit(const char* localNode, const char* configPath, char* err, size_t errSize);
// The ports the listeners run on (0 when not running), and their stop (tests).
unsigned CmdPasswordPort();
unsigned CmdControllerPort();
void CmdPortsStop();

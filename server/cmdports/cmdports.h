// The password changer and the controller port: the support layer's step and the ports' start
// (step 22; a failure is logged and start-up goes on). Until they are built, weak defaults beside
// the spine (server/spine/stubs.cpp) report success.
#pragma once
#include <cstddef>
#include <cstdint>

int CmdLayerInit(char* err, size_t errSize);
int CmdPortsStart(uint32_t rights, char* err, size_t errSize);

// The finger daemon and reverse finger: the support layer's step, the daemon's start (step 23;
// a failure is logged and start-up goes on) and the 10-second queue of the job table. Until it
// is built, weak defaults beside the spine (server/spine/stubs.cpp) report success.
#pragma once
#include <cstddef>
#include <cstdint>

int FingerLayerInit(char* err, size_t errSize);
int FingerStart(uint32_t rights, char* err, size_t errSize);
void FingerPeriodic();

// Failed logins on the command ports, counted per peer address: the n-th failure from an
// address within CMD_FAIL_FORGET_MS of the one before is answered after n times
// CMD_FAIL_DELAY_MS (at most CMD_FAIL_DELAY_MAX_MS), whichever connection it comes on. At most
// CMD_FAIL_ADDRESSES addresses are remembered; the one idle longest makes room.
#pragma once
#include <cstdint>

enum : uint32_t {
  CMD_FAIL_DELAY_MS = 1000,      // as the POP3 server's delay after a failed login
  CMD_FAIL_DELAY_MAX_MS = 30000,
  CMD_FAIL_FORGET_MS = 900000,   // 15 minutes without a failure clear an address
  CMD_FAIL_ADDRESSES = 256,
};

// Counts a failure from `address` at `now` and returns how long its answer is to wait (ms).
uint32_t CommandFailureDelay(const char* address, uint32_t now);
// Failures counted for `address` at `now` (tests).
int CommandFailureCount(const char* address, uint32_t now);
void CommandFailuresReset();

// The 32-bit millisecond tick count (GetTickCount) taken from the monotonic clock.
// Tests may pin it to a value of their own, including values near the 2^32 wrap.
#pragma once
#include <cstdint>

uint32_t GetTickCount();

// Pin the clock: while set, GetTickCount returns the pinned value (advanced only by TickAdvance).
void TickSetOverride(uint32_t value);
void TickClearOverride();
void TickAdvance(uint32_t ms);
bool TickIsOverridden();

// Wall-clock seconds since the epoch; injectable like the tick count (used for dates and expiry).
int64_t WallClockNow();
void WallClockSetOverride(int64_t seconds);
void WallClockClearOverride();

// The system's own wall clock in nanoseconds, never pinned: for comparing with the times the
// file system stamps on files.
int64_t FileClockNowNs();

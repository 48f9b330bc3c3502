// The tick clock: GetTickCount as 32-bit milliseconds from CLOCK_MONOTONIC (it wraps at 2^32 like
// the old one), and the wall clock in seconds. Both can be pinned by tests.
#include "platform/tick.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<bool> g_tickPinned{false};
std::atomic<uint32_t> g_tickValue{0};
std::atomic<bool> g_wallPinned{false};
std::atomic<int64_t> g_wallValue{0};
}  // namespace

uint32_t GetTickCount() {
  if (g_tickPinned.load(std::memory_order_acquire)) return g_tickValue.load();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

void TickSetOverride(uint32_t value) {
  g_tickValue.store(value);
  g_tickPinned.store(true, std::memory_order_release);
}

void TickClearOverride() { g_tickPinned.store(false, std::memory_order_release); }

void TickAdvance(uint32_t ms) { g_tickValue.fetch_add(ms); }  // wraps modulo 2^32

bool TickIsOverridden() { return g_tickPinned.load(std::memory_order_acquire); }

int64_t WallClockNow() {
  if (g_wallPinned.load(std::memory_order_acquire)) return g_wallValue.load();
  return static_cast<int64_t>(time(nullptr));
}

int64_t FileClockNowNs() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void WallClockSetOverride(int64_t seconds) {
  g_wallValue.store(seconds);
  g_wallPinned.store(true, std::memory_order_release);
}

void WallClockClearOverride() { g_wallPinned.store(false, std::memory_order_release); }

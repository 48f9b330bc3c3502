// The per-address count of failed command-port logins and the delay it gives (cmd_failures.h).
#include "server/cmdports/cmd_failures.h"

#include <string>
#include <vector>

namespace {

// Failures are held in one list with an entry per address, shared by all calls. Stale entries go
// only when their own address is looked up or room is needed.
struct Entry {
  std::string address;
  int count;
  uint32_t last;
};
std::vector<Entry> g_entries;

Entry* Find(const char* address, uint32_t now) {
  for (size_t i = 0; i < g_entries.size(); i++) {
    Entry& e = g_entries[i];
    if (e.address != address) continue;
    // Unsigned subtraction keeps the age right when the clock wraps: last 0xFFFFFF00 and now 0x100
    // give 512 ms.
    if (now - e.last >= CMD_FAIL_FORGET_MS) {
      g_entries.erase(g_entries.begin() + static_cast<long>(i));
      return nullptr;
    }
    return &e;
  }
  return nullptr;
}

}  // namespace

uint32_t CommandFailureDelay(const char* address, uint32_t now) {
  const char* key = address ? address : "";
  Entry* e = Find(key, now);
  if (!e) {
    if (g_entries.size() >= CMD_FAIL_ADDRESSES) {
      size_t oldest = 0;
      for (size_t i = 1; i < g_entries.size(); i++)
        if (now - g_entries[i].last > now - g_entries[oldest].last) oldest = i;
      g_entries.erase(g_entries.begin() + static_cast<long>(oldest));
    }
    // Starts at 0 because the shared increment below counts this failure.
    g_entries.push_back({key, 0, now});
    e = &g_entries.back();
  }
  e->count++;
  e->last = now;
  // Widened so the product cannot wrap before the cap: 31 failures give 31000, answered as 30000.
  uint64_t delay = static_cast<uint64_t>(e->count) * CMD_FAIL_DELAY_MS;
  return delay > CMD_FAIL_DELAY_MAX_MS ? CMD_FAIL_DELAY_MAX_MS : static_cast<uint32_t>(delay);
}

int CommandFailureCount(const char* address, uint32_t now) {
  Entry* e = Find(address ? address : "", now);
  return e ? e->count : 0;
}

void CommandFailuresReset() { g_entries.clear(); }

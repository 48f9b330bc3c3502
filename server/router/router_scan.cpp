// ScanIncoming, the incoming-scan job: lists the incoming directory once ("*.in" and "*.mla"),
// oldest file first, and routes the list in slices bounded by a file count and a time budget so
// that one tick never holds the loop for long. The files of a slice share one batch: their
// mailbox appends are fsynced together before any of them is marked or deleted. Returns
// non-zero while files of the list remain, or when (with ImmediateRouting) the scan put new files
// into the incoming directory, so that the spine runs it again at the next tick. In the running
// server the slice's batch is settled on the router's thread: the scan then returns 0, scans
// asked for meanwhile are put off, and the end of the batch asks for the next scan when one is due.
#include <algorithm>
#include <cctype>

#include "platform/files.h"
#include "platform/tick.h"
#include "server/core/log.h"
#include "server/core/state.h"
#include "server/router/router.h"
#include "server/router/router_internal.h"

void RouterRouteFile(const std::string& path, bool fromListMaint);  // router_queue.cpp

namespace {

std::vector<std::string> g_list;  // names of the current scan, in routing order
size_t g_next = 0;                // the next one to route
bool g_scanning = false;          // re-entry guard
bool g_afterFlush = false;        // the scan must go on once its batch is settled
bool g_askedMeanwhile = false;    // a scan was asked for while a batch was being settled

bool EndsWithIn(const std::string& name) {
  size_t n = name.size();
  return n >= 3 && name[n - 3] == '.' && std::tolower((unsigned char)name[n - 2]) == 'i' &&
         std::tolower((unsigned char)name[n - 1]) == 'n';
}

void ListIncoming() {
  const std::string& dir = RouterCurrentSettings().incomingDir;
  std::vector<std::string> in, mla;
  ListFilesByExt(dir.c_str(), "in", in);
  ListFilesByExt(dir.c_str(), "mla", mla);
  struct Entry {
    int64_t mtime;
    std::string name;
  };
  std::vector<Entry> all;
  all.reserve(in.size() + mla.size());
  for (auto* v : {&in, &mla})
    for (std::string& n : *v) all.push_back({FileMTime((dir + n).c_str()), std::move(n)});
  // Oldest first; names break ties (their counters follow the clock).
  std::stable_sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) {
    return a.mtime != b.mtime ? a.mtime < b.mtime : a.name < b.name;
  });
  g_list.clear();
  g_list.reserve(all.size());
  for (Entry& e : all) g_list.push_back(std::move(e.name));
  g_next = 0;
}

// The end of a batch settled on the router's thread.
void Flushed(int) {
  if (g_afterFlush || g_askedMeanwhile) RequestIncomingScan();
  g_afterFlush = g_askedMeanwhile = false;
}

}  // namespace

void RouterFreeScanList() {
  g_list.clear();
  g_list.shrink_to_fit();
  g_next = 0;
}

int ScanIncoming() {
  if (!RouterIsStarted() || g_scanning) return 0;
  if (RouterFlushBusy()) {
    // The last slice is still on its way to the disk; its end asks for the next scan.
    g_askedMeanwhile = true;
    return 0;
  }
  g_scanning = true;
  const RouterSettings& s = RouterCurrentSettings();
  RouterBatch& b = RouterBatchState();
  b.busy.clear();
  b.committedIncoming = false;
  // A list made by an earlier call misses what came in since: once it is done, the directory is
  // listed again. One made here sees everything before this call; later files ask for their own scan.
  bool fresh = g_list.empty();
  if (fresh) {
    ListIncoming();
    g_askedMeanwhile = false;
  }
  uint32_t start = GetTickCount();
  int routed = 0;
  bool background = false;
  while (g_next < g_list.size()) {
    if (routed >= ROUTER_FILES_PER_SCAN) break;
    if (routed > 0 && GetTickCount() - start >= (uint32_t)ROUTER_SCAN_BUDGET_MS) break;
    std::string path = s.incomingDir + g_list[g_next++];
    LogWrite(LOG_ROUTING, 5200u, path.c_str());
    RouterRouteFile(path, !EndsWithIn(path));
    routed++;
    if (b.files.size() >= (size_t)ROUTER_BATCH_FILES) {
      // One batch at a time goes to the router's thread: the slice ends here.
      RouterFlushStart(Flushed);
      background = RouterFlushBusy();
      if (background) break;
    }
  }
  if (!background) {
    RouterFlushStart(Flushed);
    background = RouterFlushBusy();
  }
  bool more = g_next < g_list.size();
  if (!more) RouterFreeScanList();
  bool again = (b.committedIncoming && s.immediateRouting) || (!more && !fresh);
  b.busy.clear();
  g_scanning = false;
  if (background) {
    // The slice's batch is settled on the router's thread: whatever comes next waits for it.
    g_afterFlush = more || again;
    return 0;
  }
  return more || again ? 1 : 0;
}

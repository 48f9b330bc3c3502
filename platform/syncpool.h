// Waiting for the disk on many files at once. A journalling file system commits the syncs that
// are waiting together in one journal write, so a batch of files synced side by side costs little
// more than one file synced alone, where one thread syncing them in turn pays for each. SyncEach
// runs fn(0) .. fn(n - 1) on a small pool of threads kept for the purpose (and on the caller) and
// returns when every call has returned. The calls must touch only what each index owns; they may
// run in any order. Any thread may call it, and calls from several threads share the pool.
#pragma once
#include <cstddef>
#include <functional>

enum : size_t { SYNC_POOL_THREADS = 8 };  // helpers besides the caller

void SyncEach(size_t n, const std::function<void(size_t)>& fn);

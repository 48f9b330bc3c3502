// SyncEach: every index runs exactly once, the calls overlap (the point of it: syncs that wait
// side by side), callers on several threads at once each get their own batch back whole, and a
// batch of one runs on the caller alone.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/syncpool.h"

namespace {

TEST(SyncEach, EveryIndexOnceAndSideBySide) {
  for (size_t n : {0u, 1u, 2u, 9u, 20u, 100u}) {
    SCOPED_TRACE(n);
    std::vector<std::atomic<int>> calls(n);
    std::atomic<int> inFlight{0}, most{0};
    SyncEach(n, [&](size_t i) {
      int now = ++inFlight;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {}
      // Long enough for the helpers to take the other indexes meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      calls[i]++;
      --inFlight;
    });
    for (size_t i = 0; i < n; i++) EXPECT_EQ(calls[i].load(), 1) << "index " << i;
    if (n >= 2) {
      EXPECT_GE(most.load(), 2) << "the calls ran one after another";
    }
    EXPECT_LE(most.load(), static_cast<int>(SYNC_POOL_THREADS) + 1);
  }
}

TEST(SyncEach, CallersOnSeveralThreadsEachGetTheirOwnBatch) {
  const int kCallers = 4, kEach = 50;
  std::vector<std::vector<int>> seen(kCallers, std::vector<int>(kEach, 0));
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; c++)
    callers.emplace_back([&seen, c] {
      for (int round = 0; round < 5; round++)
        SyncEach(kEach, [&seen, c](size_t i) { seen[c][i]++; });
    });
  for (std::thread& t : callers) t.join();
  for (int c = 0; c < kCallers; c++)
    for (int i = 0; i < kEach; i++) EXPECT_EQ(seen[c][i], 5) << "caller " << c << " index " << i;
}

TEST(SyncEach, OneIndexRunsOnTheCaller) {
  std::thread::id where;
  SyncEach(1, [&where](size_t) { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, std::this_thread::get_id());
}

}  // namespace

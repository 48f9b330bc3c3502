// The tracked allocator: zero-filled blocks with their size in front, a running total of the
// bytes in use, and a General Debug line for each call. MemNew/MemDelete construct C++ records
// in such blocks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

void* MemAlloc(uint32_t size);
void* MemRealloc(void* block, uint32_t size);
void MemFree(void* block);
uint32_t MemInUse();

template <class T, class... A>
T* MemNew(A&&... args) {
  void* p = MemAlloc(sizeof(T));
  return p ? new (p) T(std::forward<A>(args)...) : nullptr;
}
template <class T>
void MemDelete(T* p) {
  if (p) { p->~T(); MemFree(p); }
}

// Prepares the allocator at start (non-zero on success).
int MemInit();

// The tracked allocator: every block carries a header that holds its requested size, is
// zero-filled (also the tail that a reallocation adds), and counts towards the bytes in use.
// Each call writes a General Debug line: "Alloc: %lx (%lx)" and "ReAlloc: %lx->%lx (%lx)" with the
// size including the header, "Free: %lx (%lx)" with the block's size. Failures return null.
#include "server/core/alloc.h"

#include <cstdlib>
#include <cstring>

#include "server/core/log.h"

namespace {

// The header keeps the blocks aligned for any record that MemNew constructs in them.
constexpr uint32_t kHeader = alignof(std::max_align_t) > 8 ? alignof(std::max_align_t) : 8;
uint32_t g_inUse = 0;

unsigned char* RawOf(void* block) { return static_cast<unsigned char*>(block) - kHeader; }

uint32_t SizeOf(void* block) {
  uint32_t size;
  memcpy(&size, RawOf(block), sizeof size);
  return size;
}

unsigned long AsNumber(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

int MemInit() { return 1; }

void* MemAlloc(uint32_t size) {
  if (size > UINT32_MAX - kHeader) return nullptr;
  uint32_t total = size + kHeader;
  auto* raw = static_cast<unsigned char*>(calloc(1, total));
  if (raw == nullptr) return nullptr;
  memcpy(raw, &size, sizeof size);
  g_inUse += size;
  void* block = raw + kHeader;
  LogWrite(LOG_DEBUG, "Alloc: %lx (%lx)", AsNumber(block), static_cast<unsigned long>(total));
  return block;
}

void* MemRealloc(void* block, uint32_t size) {
  if (block == nullptr) return MemAlloc(size);
  if (size > UINT32_MAX - kHeader) return nullptr;
  uint32_t old = SizeOf(block);
  uint32_t total = size + kHeader;
  auto* raw = static_cast<unsigned char*>(realloc(RawOf(block), total));
  if (raw == nullptr) return nullptr;  // the old block stays as it was
  if (size > old) memset(raw + kHeader + old, 0, size - old);
  memcpy(raw, &size, sizeof size);
  g_inUse = g_inUse - old + size;
  void* moved = raw + kHeader;
  LogWrite(LOG_DEBUG, "ReAlloc: %lx->%lx (%lx)", AsNumber(block), AsNumber(moved),
           static_cast<unsigned long>(total));
  return moved;
}

void MemFree(void* block) {
  if (block == nullptr) return;
  uint32_t size = SizeOf(block);
  g_inUse -= size;
  LogWrite(LOG_DEBUG, "Free: %lx (%lx)", AsNumber(block), static_cast<unsigned long>(size));
  free(RawOf(block));
}

uint32_t MemInUse() { return g_inUse; }

// The huge memory routines: fill and overlap-safe move with 32-bit sizes, and a compare with a
// 16-bit count (memory 1 minus memory 2 at the first difference).
#include "tallow/tallow.h"

#include <cstring>

extern "C" {

void* HMEMSET(void* hpvData, int cFill, int32_t lSize) {
  if (lSize < 0) return nullptr;
  if (lSize) std::memset(hpvData, cFill, static_cast<size_t>(lSize));
  return hpvData;
}

void* HMEMMOVE(void* hpvDestination, const void* hpvSource, int32_t lSize) {
  if (lSize > 0) std::memmove(hpvDestination, hpvSource, static_cast<size_t>(lSize));
  return hpvDestination;
}

int HMEMCMP(const void* hpvMemory1, const void* hpvMemory2, int16_t nCompareAmount) {
  const unsigned char* a = static_cast<const unsigned char*>(hpvMemory1);
  const unsigned char* b = static_cast<const unsigned char*>(hpvMemory2);
  for (int i = 0; i < nCompareAmount; ++i)
    if (a[i] != b[i]) return static_cast<int>(a[i]) - static_cast<int>(b[i]);
  return 0;
}

}  // extern "C"

// The far memory routines with 16-bit counts: compare (buffer 2 minus buffer 1 at the first
// difference), copy, fill and overlap-safe move.
#include "tallow/tallow.h"

#include <cstring>

extern "C" {

int LMEMCMP(const void* lpvBuffer1, const void* lpvBuffer2, int16_t nCompareSize) {
  const unsigned char* a = static_cast<const unsigned char*>(lpvBuffer1);
  const unsigned char* b = static_cast<const unsigned char*>(lpvBuffer2);
  for (int i = 0; i < nCompareSize; ++i)
    if (a[i] != b[i]) return static_cast<int>(b[i]) - static_cast<int>(a[i]);
  return 0;
}

void* LMEMCPY(void* lpvDestination, const void* lpvSource, uint16_t nSize) {
  if (nSize) std::memcpy(lpvDestination, lpvSource, nSize);
  return lpvDestination;
}

void* LMEMSET(void* lpvData, int cFill, int16_t nSize) {
  if (nSize < 0) return nullptr;
  if (nSize) std::memset(lpvData, cFill, static_cast<size_t>(nSize));
  return lpvData;
}

void* LMEMMOVE(void* lpvDestination, const void* lpvSource, uint16_t nSize) {
  if (nSize) std::memmove(lpvDestination, lpvSource, nSize);
  return lpvDestination;
}

}  // extern "C"

// The huge string routines: copies, compares (string 1 minus string 2) and a 32-bit length.
// Addresses are flat here, so a huge string is simply a string of any length.
#include "tallow/tallow.h"

#include <cstring>

#include "tallow/internal.h"

namespace {

int Compare(const char* s1, const char* s2, bool fold) {
  for (;; ++s1, ++s2) {
    unsigned char c1 = static_cast<unsigned char>(*s1);
    unsigned char c2 = static_cast<unsigned char>(*s2);
    if (fold) {
      c1 = tallow::FoldByte(c1);
      c2 = tallow::FoldByte(c2);
    }
    if (c1 != c2 || c1 == '\0') return static_cast<int>(c1) - static_cast<int>(c2);
  }
}

}  // namespace

extern "C" {

char* HSTRCPY(char* hpszDestination, const char* hpszSource) {
  if (!hpszDestination || !hpszSource) return nullptr;
  std::memmove(hpszDestination, hpszSource, std::strlen(hpszSource) + 1);
  return hpszDestination;
}

char* HSTRNCPY(char* hpszDestination, const char* hpszSource, int16_t nLength) {
  if (!hpszDestination || !hpszSource) return nullptr;
  for (int i = 0; i < nLength; ++i) {
    hpszDestination[i] = hpszSource[i];
    if (hpszSource[i] == '\0') break;
  }
  return hpszDestination;
}

int HSTRCMP(const char* hpszCompare1, const char* hpszCompare2) {
  return Compare(hpszCompare1, hpszCompare2, false);
}

int HSTRCMPI(const char* hpszCompare1, const char* hpszCompare2) {
  return Compare(hpszCompare1, hpszCompare2, true);
}

int32_t HSTRLEN(const char* hpszString) {
  if (!hpszString) return 0;
  size_t n = std::strlen(hpszString);
  return n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(n);
}

}  // extern "C"

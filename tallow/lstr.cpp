// The far string routines: search for characters and character sets, bounded compares (with the
// sign convention string 2 minus string 1), chained and bounded copies, and a bounded append.
#include "tallow/tallow.h"

#include <cstring>

#include "tallow/internal.h"

namespace {

// Bytes are compared as unsigned, so those above 7Fh rank after ASCII. "a" against "c" gives 99 -
// 97 = 2, positive because string 2 is greater. A count of zero or less reads nothing and gives 0.
int BoundedCompare(const char* s1, const char* s2, int16_t n, bool fold) {
  for (int i = 0; i < n; ++i) {
    unsigned char c1 = static_cast<unsigned char>(s1[i]);
    unsigned char c2 = static_cast<unsigned char>(s2[i]);
    if (fold) {
      c1 = tallow::FoldByte(c1);
      c2 = tallow::FoldByte(c2);
    }
    if (c1 != c2) return static_cast<int>(c2) - static_cast<int>(c1);
    if (c1 == '\0') return 0;  // both ended together
  }
  return 0;
}

}  // namespace

extern "C" {

char* LSTRCHR(const char* lpszSearch, int nChar) {
  // Narrowing first lets 0xE9 and -23 find the same byte. Unlike strchr, a search for the
  // terminator gives null.
  const char c = static_cast<char>(nChar);
  if (!lpszSearch || c == '\0') return nullptr;
  for (const char* p = lpszSearch; *p; ++p)
    if (*p == c) return const_cast<char*>(p);
  return nullptr;
}

char* LSTRRCHR(const char* lpszSearch, int nChar) {
  const char c = static_cast<char>(nChar);
  if (!lpszSearch || c == '\0') return nullptr;
  const char* found = nullptr;
  // Runs to the end, so the last match overwrites earlier ones.
  for (const char* p = lpszSearch; *p; ++p)
    if (*p == c) found = p;
  return const_cast<char*>(found);
}

char* LSTRSCAN(const char* lpszSearch, const char* lpszMatchString) {
  if (!lpszSearch || !lpszMatchString) return nullptr;
  // Stopping before the terminator matters: strchr would find a NUL in any set.
  for (const char* p = lpszSearch; *p; ++p)
    if (std::strchr(lpszMatchString, *p)) return const_cast<char*>(p);
  return nullptr;
}

char* LSTRRSCAN(const char* lpszSearch, const char* lpszMatchString) {
  if (!lpszSearch || !lpszMatchString) return nullptr;
  // Starts at the terminator and steps back before each test, so an empty string yields null and
  // the first character is still examined.
  for (const char* p = lpszSearch + std::strlen(lpszSearch); p != lpszSearch;) {
    --p;
    if (std::strchr(lpszMatchString, *p)) return const_cast<char*>(p);
  }
  return nullptr;
}

int LSTRNCMP(const char* lpszString1, const char* lpszString2, int16_t nMaxLength) {
  return BoundedCompare(lpszString1, lpszString2, nMaxLength, false);
}

int LSTRNCMPI(const char* lpszString1, const char* lpszString2, int16_t nMaxLength) {
  return BoundedCompare(lpszString1, lpszString2, nMaxLength, true);
}

char* LSTREND(const char* lpszString) {
  if (!lpszString) return nullptr;
  return const_cast<char*>(lpszString + std::strlen(lpszString));
}

// Returns the address of the copied terminator, where the next call can continue: copying "ab"
// returns lpszDest + 2.
char* LSTRECPY(char* lpszDest, const char* lpszSrc) {
  if (!lpszDest || !lpszSrc) return nullptr;
  size_t n = std::strlen(lpszSrc);
  std::memmove(lpszDest, lpszSrc, n + 1);
  return lpszDest + n;
}

int LSTRNCPY(char* lpszDest, const char* lpszSrc, int16_t nLength) {
  if (!lpszDest || !lpszSrc) return 0;
  // A source of nLength or more characters fills the count and gets no terminator.
  for (int i = 0; i < nLength; ++i) {
    lpszDest[i] = lpszSrc[i];
    if (lpszSrc[i] == '\0') break;
  }
  return 0;
}

// nLength is the whole size of the destination, not the number of characters to add. With size 8,
// "abcde" leaves room for 8 - 1 - 5 = 2, so appending "xyz" gives "abcdexy".
int LSTRNCAT(char* lpszDest, const char* lpszSrc, int16_t nLength) {
  if (!lpszDest || !lpszSrc || nLength <= 0) return 0;
  const size_t size = static_cast<size_t>(nLength);
  size_t used = 0;
  while (used < size && lpszDest[used]) ++used;
  if (used >= size) return 0;  // not terminated within its size: leave it alone
  size_t room = size - 1 - used;
  size_t n = std::strlen(lpszSrc);
  if (n > room) n = room;
  std::memmove(lpszDest + used, lpszSrc, n);
  lpszDest[used + n] = '\0';
  return 0;
}

}  // extern "C"

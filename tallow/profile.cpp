// Typed profile (INI) access over the platform's profile engine: booleans written as words,
// integers and longs clamped to a range, longs, and colours written as three numbers. Readers
// never fail (they return the default); writers return the platform write's result.
#include "tallow/tallow.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/profile.h"
#include "tallow/internal.h"

namespace {

// Values are read into a buffer of this size, so at most 19 characters are ever examined.
constexpr int kIniBufferSize = 20;

const char* const lpszTruth = "True";
const char* const lpszFalse = "False";
const char* const lpszYes = "Yes";
const char* const lpszNo = "No";
const char* const lpszWindows = "win.ini";

struct IniBuffer {
  char text[kIniBufferSize];
};

// The key's value cut to 19 characters, or "" when it is missing.
IniBuffer ReadValue(const char* app, const char* key, const char* file) {
  IniBuffer b{};
  GetPrivateProfileString(app, key, "", b.text, kIniBufferSize, file);
  b.text[kIniBufferSize - 1] = '\0';
  return b;
}

bool EqualsNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (tallow::FoldByte(static_cast<unsigned char>(*a)) !=
        tallow::FoldByte(static_cast<unsigned char>(*b)))
      return false;
  return *a == *b;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A run of decimal digits as a non-negative 32-bit value; a run too large saturates.
int32_t DigitRun(const char* p) {
  int64_t v = 0;
  for (; IsDigit(*p); ++p) {
    v = v * 10 + (*p - '0');
    if (v > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(v);
}

// Colour fields are accumulated in 16 bits, of which the low 8 are kept.
unsigned ColourField(const char* p) {
  uint16_t v = 0;
  for (; IsDigit(*p); ++p) v = static_cast<uint16_t>(v * 10 + (*p - '0'));
  return v & 0xFFu;
}

int16_t WriteText(const char* app, const char* key, const char* text, const char* file) {
  return WritePrivateProfileString(app, key, text, file) ? 1 : 0;
}

}  // namespace

extern "C" {

int16_t GETPRIVATEPROFILEBOOLEAN(const char* lpszAppName, const char* lpszKeyword,
                                 int16_t fDefault, const char* lpszFileName) {
  IniBuffer b = ReadValue(lpszAppName, lpszKeyword, lpszFileName);
  if (EqualsNoCase(b.text, lpszTruth) || EqualsNoCase(b.text, lpszYes)) return 1;
  if (EqualsNoCase(b.text, lpszFalse) || EqualsNoCase(b.text, lpszNo)) return 0;
  if (b.text[0] == '0' || b.text[0] == '1') {
    const char* p = b.text + 1;
    while (*p == ' ') ++p;
    if (*p == '\0') return static_cast<int16_t>(b.text[0] - '0');
  }
  return fDefault;
}

int16_t GETPRIVATEPROFILEINTRANGE(const char* lpszAppName, const char* lpszKeyword,
                                  int16_t nDefault, int16_t nMin, int16_t nMax,
                                  const char* lpszFileName) {
  // The platform's integer read (a value that is no number reads as 0), clamped before it is
  // narrowed to 16 bits, so that a value beyond 16 bits lands on a bound instead of wrapping.
  int v = static_cast<int>(GetPrivateProfileInt(lpszAppName, lpszKeyword, nDefault, lpszFileName));
  if (v < nMin) v = nMin;
  if (v > nMax) v = nMax;
  return static_cast<int16_t>(v);
}

int32_t GETPRIVATEPROFILELONG(const char* lpszAppName, const char* lpszKeyword, int32_t lDefault,
                              const char* lpszFileName) {
  IniBuffer b = ReadValue(lpszAppName, lpszKeyword, lpszFileName);
  const char* p = b.text;
  while (*p == ' ' || *p == '\t') ++p;
  if (!IsDigit(*p)) return lDefault;
  return DigitRun(p);
}

int32_t GETPRIVATEPROFILELONGRANGE(const char* lpszAppName, const char* lpszKeyword,
                                   int32_t lDefault, int32_t lMin, int32_t lMax,
                                   const char* lpszFileName) {
  int32_t v = GETPRIVATEPROFILELONG(lpszAppName, lpszKeyword, lDefault, lpszFileName);
  if (v < lMin) v = lMin;
  if (v > lMax) v = lMax;
  return v;
}

uint32_t GETPRIVATEPROFILERGB(const char* lpszAppName, const char* lpszKeyword,
                              uint32_t dwDefaultColor, const char* lpszFileName) {
  IniBuffer b = ReadValue(lpszAppName, lpszKeyword, lpszFileName);
  if (b.text[0] == '\0') return dwDefaultColor;
  const char* p = b.text;
  unsigned red = ColourField(p);
  while (*p && *p != ' ') ++p;  // to the first space after the start
  while (*p == ' ') ++p;
  unsigned green = ColourField(p);
  while (*p && *p != ' ') ++p;  // over the rest of the green field
  while (*p == ' ') ++p;
  unsigned blue = ColourField(p);
  return red | green << 8 | blue << 16;
}

int16_t WRITEPRIVATEPROFILEBOOLEAN(const char* lpszAppName, const char* lpszKeyword,
                                   int16_t fValue, const char* lpszFileName) {
  return WriteText(lpszAppName, lpszKeyword, fValue ? lpszTruth : lpszFalse, lpszFileName);
}

int16_t WRITEPRIVATEPROFILEINT(const char* lpszAppName, const char* lpszKeyword, int16_t nValue,
                               const char* lpszFileName) {
  char text[kIniBufferSize];
  std::snprintf(text, sizeof text, "%d", static_cast<int>(nValue));
  return WriteText(lpszAppName, lpszKeyword, text, lpszFileName);
}

int16_t WRITEPRIVATEPROFILELONG(const char* lpszAppName, const char* lpszKeyword, int32_t lValue,
                                const char* lpszFileName) {
  char text[kIniBufferSize];
  std::snprintf(text, sizeof text, "%ld", static_cast<long>(lValue));
  return WriteText(lpszAppName, lpszKeyword, text, lpszFileName);
}

int16_t WRITEPRIVATEPROFILERGB(const char* lpszAppName, const char* lpszKeyword, uint32_t dwColor,
                               const char* lpszFileName) {
  char text[kIniBufferSize];
  std::snprintf(text, sizeof text, "%d %d %d", static_cast<int>(dwColor & 0xFF),
                static_cast<int>((dwColor >> 8) & 0xFF), static_cast<int>((dwColor >> 16) & 0xFF));
  return WriteText(lpszAppName, lpszKeyword, text, lpszFileName);
}

// The win.ini twins.
int16_t GETPROFILEBOOLEAN(const char* a, const char* k, int16_t fDefault) {
  return GETPRIVATEPROFILEBOOLEAN(a, k, fDefault, lpszWindows);
}
int16_t GETPROFILEINTRANGE(const char* a, const char* k, int16_t nDefault, int16_t nMin,
                           int16_t nMax) {
  return GETPRIVATEPROFILEINTRANGE(a, k, nDefault, nMin, nMax, lpszWindows);
}
uint32_t GETPROFILERGB(const char* a, const char* k, uint32_t dwDefaultColor) {
  return GETPRIVATEPROFILERGB(a, k, dwDefaultColor, lpszWindows);
}
int32_t GETPROFILELONG(const char* a, const char* k, int32_t lDefault) {
  return GETPRIVATEPROFILELONG(a, k, lDefault, lpszWindows);
}
int32_t GETPROFILELONGRANGE(const char* a, const char* k, int32_t lDefault, int32_t lMin,
                            int32_t lMax) {
  return GETPRIVATEPROFILELONGRANGE(a, k, lDefault, lMin, lMax, lpszWindows);
}
int16_t WRITEPROFILEBOOLEAN(const char* a, const char* k, int16_t fValue) {
  return WRITEPRIVATEPROFILEBOOLEAN(a, k, fValue, lpszWindows);
}
int16_t WRITEPROFILEINT(const char* a, const char* k, int16_t nValue) {
  return WRITEPRIVATEPROFILEINT(a, k, nValue, lpszWindows);
}
int16_t WRITEPROFILELONG(const char* a, const char* k, int32_t lValue) {
  return WRITEPRIVATEPROFILELONG(a, k, lValue, lpszWindows);
}
int16_t WRITEPROFILERGB(const char* a, const char* k, uint32_t dwColor) {
  return WRITEPRIVATEPROFILERGB(a, k, dwColor, lpszWindows);
}

}  // extern "C"

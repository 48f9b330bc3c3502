// Decimal conversions of the leading digits of a text (no sign, no blanks skipped). Values too
// large for their width saturate at the largest one instead of wrapping.
#include "tallow/tallow.h"

namespace {

// The value of the digit run at p (saturated at `limit`), and the first character after it.
const char* DigitRun(const char* p, uint32_t limit, uint32_t* value) {
  uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + static_cast<unsigned>(*p - '0');
    if (v > limit) v = limit;
  }
  *value = static_cast<uint32_t>(v);
  return p;
}

}  // namespace

extern "C" {

uint16_t TWATOI(const char* lpszConvert) {
  if (!lpszConvert) return 0;
  uint32_t v;
  DigitRun(lpszConvert, 0xFFFF, &v);
  return static_cast<uint16_t>(v);
}

const char* TWATOIEX(const char* lpszConvert, int16_t /*fSigned*/, uint16_t* lpwData) {
  if (!lpszConvert || !lpwData) return nullptr;
  uint32_t v;
  const char* end = DigitRun(lpszConvert, 0xFFFF, &v);
  *lpwData = static_cast<uint16_t>(v);
  return end;
}

const char* TWATOLEX(const char* lpszConvert, int16_t /*fSigned*/, int32_t* lplData) {
  if (!lpszConvert || !lplData) return nullptr;
  uint32_t v;
  const char* end = DigitRun(lpszConvert, 0x7FFFFFFF, &v);
  *lplData = static_cast<int32_t>(v);
  return end;
}

}  // extern "C"

// The bounds-checked formatter: a small interpreter of the old format strings. It never hands the
// caller's format to the C library; each conversion is rendered here and cut to the buffer.
// Understood: %d %i %u %x %X %c %s %%, flags "-" "0" "+" " ", a width and a precision (digits or
// "*"), length modifiers h hh l ll z. Anything else after a "%" is copied as it stands.
// FormatV returns the length written, not counting the NUL that always ends the buffer.
#include "platform/format.h"

#include <cstdint>
#include <cstring>

namespace {

// The output: appends while there is room and always leaves space for the final NUL.
struct Out {
  char* buf;
  size_t size;
  size_t len;
  void put(char c) {
    // Stopping one short of size keeps len at size - 1 or less, which is what makes the final NUL
    // write in FormatV valid. With size 4, three characters go in at 0 to 2, the rest are dropped,
    // and the NUL lands at 3.
    if (len + 1 < size) buf[len++] = c;
  }
  void put(const char* s, size_t n) {
    for (size_t i = 0; i < n; i++) put(s[i]);
  }
  void pad(char c, int n) {
    for (int i = 0; i < n; i++) put(c);
  }
};

enum Length { LEN_NONE, LEN_HH, LEN_H, LEN_L, LEN_LL, LEN_Z };

// Renders an unsigned magnitude in base 10 or 16 into tmp (backwards); returns its length.
int Digits(char* end, unsigned long long v, unsigned base, bool upper) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  int n = 0;
  // The body runs before the test, so a value of 0 still yields one digit.
  do {
    *--end = set[v % base];
    v /= base;
    n++;
  } while (v != 0);
  return n;
}

// Lays out sign, padding and body in one of three orders. Zero padding must go between sign and
// digits: -42 with width 6 gives "-00042", while blank padding goes before the sign and gives "
// -42". The body is taken by length and needs no NUL. A field wider than `width` is not cut.
void EmitField(Out& out, const char* body, int bodyLen, const char* sign, bool left, bool zero,
               int width) {
  int signLen = static_cast<int>(strlen(sign));
  int padLen = width - bodyLen - signLen;
  if (padLen < 0) padLen = 0;
  if (left) {
    out.put(sign, signLen);
    out.put(body, bodyLen);
    out.pad(' ', padLen);
  } else if (zero) {
    out.put(sign, signLen);
    out.pad('0', padLen);
    out.put(body, bodyLen);
  } else {
    out.pad(' ', padLen);
    out.put(sign, signLen);
    out.put(body, bodyLen);
  }
}

}  // namespace

// Walks the format once: plain characters are copied, and each "%" sequence is parsed in the order
// flags, width, precision, length, conversion. Output that does not fit is dropped, but parsing
// goes on to the end. Unlike snprintf, the result counts only what was stored, so it cannot show
// by how much the text was cut.
int FormatV(char* buf, size_t size, const char* fmt, va_list ap) {
  if (buf == nullptr || size == 0) return 0;
  Out out{buf, size, 0};
  if (fmt == nullptr) {
    buf[0] = '\0';
    return 0;
  }
  va_list args;
  // Arguments are taken from a copy, so the caller's `ap` does not advance.
  va_copy(args, ap);
  const char* p = fmt;
  while (*p) {
    if (*p != '%') {
      out.put(*p++);
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out.put('%');
      p++;
      continue;
    }
    bool left = false, zero = false, plus = false, space = false;
    // Flags may come in any order and repeat. A leading 0 is taken here, so "%08d" means zero
    // padding with width 8.
    for (;; p++) {
      if (*p == '-') left = true;
      else if (*p == '0') zero = true;
      else if (*p == '+') plus = true;
      else if (*p == ' ') space = true;
      else break;
    }
    int width = 0;
    if (*p == '*') {
      width = va_arg(args, int);
      // A negative "*" width means left alignment with its magnitude as the width.
      if (width < 0) {
        left = true;
        width = -width;
      }
      p++;
    } else {
      while (*p >= '0' && *p <= '9') {
        // Digits past the cap are still skipped but no longer added. The largest result is 99999 *
        // 10 + 9 = 999999, so the int cannot overflow.
        if (width < 100000) width = width * 10 + (*p - '0');
        p++;
      }
    }
    int prec = -1;
    if (*p == '.') {
      p++;
      // A "." with no digits after it counts as precision 0, which differs from no precision (-1).
      prec = 0;
      if (*p == '*') {
        prec = va_arg(args, int);
        if (prec < 0) prec = -1;
        p++;
      } else {
        while (*p >= '0' && *p <= '9') {
          if (prec < 100000) prec = prec * 10 + (*p - '0');
          p++;
        }
      }
    }
    Length len = LEN_NONE;
    if (*p == 'h') {
      len = LEN_H;
      if (*++p == 'h') {
        len = LEN_HH;
        p++;
      }
    } else if (*p == 'l') {
      len = LEN_L;
      if (*++p == 'l') {
        len = LEN_LL;
        p++;
      }
    } else if (*p == 'z') {
      len = LEN_Z;
      p++;
    }
    // Left alignment wins over zero padding, since zeros after a number would change its value.
    if (left) zero = false;
    char conv = *p;
    switch (conv) {
      case 'd':
      case 'i': {
        long long v;
        switch (len) {
          case LEN_HH: v = static_cast<signed char>(va_arg(args, int)); break;
          case LEN_H: v = static_cast<short>(va_arg(args, int)); break;
          case LEN_L: v = va_arg(args, long); break;
          case LEN_LL: v = va_arg(args, long long); break;
          case LEN_Z: v = static_cast<long long>(va_arg(args, size_t)); break;
          default: v = va_arg(args, int); break;
        }
        // Negating in unsigned arithmetic also works for the most negative long long, whose
        // magnitude has no signed counterpart.
        unsigned long long mag = v < 0 ? 0ull - static_cast<unsigned long long>(v)
                                       : static_cast<unsigned long long>(v);
        char tmp[32];
        int n = Digits(tmp + sizeof tmp, mag, 10, false);
        const char* body = tmp + sizeof tmp - n;
        // Precision 0 prints no digits for the value 0; a sign and the width still apply.
        if (prec == 0 && v == 0) n = 0;
        // A precision asks for a minimum number of digits; it turns off zero padding.
        char digits[160];
        int dn = 0;
        if (prec > n) {
          int extra = prec - n;
          // The cap keeps the digits array in bounds: 120 zeros plus at most 20 digits of a 64-bit
          // value make 140 of its 160 bytes.
          if (extra > 120) extra = 120;
          memset(digits, '0', extra);
          dn = extra;
        }
        memcpy(digits + dn, body, n);
        dn += n;
        const char* sign = v < 0 ? "-" : plus ? "+" : space ? " " : "";
        // For 5 under "%08.3d" the digits become "005", and the precision turns the zero flag off,
        // so five blanks go in front.
        EmitField(out, digits, dn, sign, left, zero && prec < 0, width);
        p++;
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        unsigned long long v;
        // The narrowing casts undo argument promotion: 300 under "%hhu" prints 44.
        switch (len) {
          case LEN_HH: v = static_cast<unsigned char>(va_arg(args, unsigned)); break;
          case LEN_H: v = static_cast<unsigned short>(va_arg(args, unsigned)); break;
          case LEN_L: v = va_arg(args, unsigned long); break;
          case LEN_LL: v = va_arg(args, unsigned long long); break;
          case LEN_Z: v = va_arg(args, size_t); break;
          default: v = va_arg(args, unsigned); break;
        }
        char tmp[32];
        int n = Digits(tmp + sizeof tmp, v, conv == 'u' ? 10 : 16, conv == 'X');
        const char* body = tmp + sizeof tmp - n;
        if (prec == 0 && v == 0) n = 0;
        char digits[160];
        int dn = 0;
        if (prec > n) {
          int extra = prec - n;
          if (extra > 120) extra = 120;
          memset(digits, '0', extra);
          dn = extra;
        }
        memcpy(digits + dn, body, n);
        dn += n;
        // The sign is empty, so "+" and blank flags have no effect on unsigned conversions.
        EmitField(out, digits, dn, "", left, zero && prec < 0, width);
        p++;
        break;
      }
      case 'c': {
        // A zero character is stored and counted like any other, so strlen of the buffer can then
        // be less than the returned length.
        char c = static_cast<char>(va_arg(args, int));
        EmitField(out, &c, 1, "", left, zero, width);
        p++;
        break;
      }
      case 's': {
        const char* s = va_arg(args, const char*);
        if (s == nullptr) s = "(null)";
        size_t n = 0;
        // With a precision, at most that many bytes are read, so the string needs no NUL if it is
        // at least that long.
        if (prec >= 0) {
          while (n < static_cast<size_t>(prec) && s[n]) n++;
        } else {
          n = strlen(s);
        }
        int pad = width > static_cast<int>(n) ? width - static_cast<int>(n) : 0;
        if (!left) out.pad(zero ? '0' : ' ', pad);
        out.put(s, n);
        if (left) out.pad(' ', pad);
        p++;
        break;
      }
      default:
        // Not a conversion of ours: copy the whole sequence as it stands, consuming no argument.
        if (conv == '\0') {
          // Here p stays on the format's NUL so that the main loop ends; stepping over it would
          // read past the format.
          out.put(start, static_cast<size_t>(p - start));
        } else {
          p++;
          out.put(start, static_cast<size_t>(p - start));
        }
        break;
    }
  }
  va_end(args);
  buf[out.len] = '\0';
  return static_cast<int>(out.len);
}

int Format(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = FormatV(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

void FormatLineInto(std::vector<std::string>& lines, const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  FormatV(text, sizeof text, fmt, ap);
  va_end(ap);
  lines.emplace_back(text);
}

void CopyText(char* buf, size_t size, const char* text) {
  if (buf == nullptr || size == 0) return;
  size_t n = text ? std::strlen(text) : 0;
  // Keeps the last byte for the NUL: "hello" into size 4 becomes "hel".
  if (n >= size) n = size - 1;
  if (n) std::memcpy(buf, text, n);
  buf[n] = 0;
}

bool TextEqualsNoCase(std::string_view a, std::string_view b) {
  // Equal lengths are also what makes indexing b by a's positions valid below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    // Only A to Z are folded, whatever the locale; bytes outside ASCII must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string TextLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

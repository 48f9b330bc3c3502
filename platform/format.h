// The bounds-checked formatter for the old format strings: %d %i %u %x %X %c %s %% with the
// flags "-" and "0", a width, a precision for %s, and the "l" and "h" length modifiers
// ("%04x", "%ld", "%-30s", "%lx", "%lu"). The result is always NUL-terminated and cut to fit.
// Text that came from outside is passed as an argument, never as the format. Two small text
// primitives go with it: the bounded copy into a caller's (buffer, size), an ASCII
// case-insensitive comparison and an ASCII lower-case copy.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Returns the length written (not counting the NUL).
int FormatV(char* buf, size_t size, const char* fmt, va_list ap);
int Format(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Formats one line (cut at 1023 bytes) onto the end of `lines`: a thread's notes for the log,
// written out later on the loop's thread.
void FormatLineInto(std::vector<std::string>& lines, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Copies `text` into (buf, size), cut to fit and always NUL-terminated. Does nothing when buf is
// null or size is 0; a null text copies as "".
void CopyText(char* buf, size_t size, const char* text);

// True when `a` and `b` are equal with ASCII letters compared without regard to case.
bool TextEqualsNoCase(std::string_view a, std::string_view b);

// `s` with ASCII letters in lower case; a null text gives "".
std::string TextLower(std::string_view s);
inline std::string TextLower(const char* s) { return TextLower(std::string_view(s ? s : "")); }

// The bounds-checked formatter for the old format strings: %d %i %u %x %X %c %s %% with the
// flags "-" and "0", a width, a precision for %s, and the "l" and "h" length modifiers
// ("%04x", "%ld", "%-30s", "%lx", "%lu"). The result is always NUL-terminated and cut to fit.
// Text that came from outside is passed as an argument, never as the format.
#pragma once
#include <cstdarg>
#include <cstddef>

// Returns the length written (not counting the NUL).
int FormatV(char* buf, size_t size, const char* fmt, va_list ap);
int Format(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

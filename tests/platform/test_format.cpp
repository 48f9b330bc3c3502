// Tests of the formatter: a table of formats, arguments and results (widths, flags, lengths,
// the null string, unknown conversions), and cutting at the buffer's size.
#include <climits>
#include <cstring>
#include <string>

#include "platform/format.h"
#include "test_util.h"

namespace {

// Each case formats through a lambda so that every argument keeps its own C type.
struct Case {
  const char* name;
  std::string (*run)();
  const char* want;
};

// Formats through FormatV into a poisoned buffer and checks the returned length.
std::string F(const char* fmt, ...) {
  char buf[256];
  memset(buf, 'Z', sizeof buf);
  va_list ap;
  va_start(ap, fmt);
  int n = FormatV(buf, sizeof buf, fmt, ap);
  va_end(ap);
  EXPECT_EQ(n, static_cast<int>(strlen(buf))) << fmt;
  return buf;
}


const Case kCases[] = {
    {"plain", [] { return F("hello"); }, "hello"},
    {"percent", [] { return F("100%%"); }, "100%"},
    {"d", [] { return F("%d", -42); }, "-42"},
    {"i", [] { return F("%i", 7); }, "7"},
    {"int min", [] { return F("%d", INT_MIN); }, "-2147483648"},
    {"u", [] { return F("%u", 4000000000u); }, "4000000000"},
    {"x", [] { return F("%x", 0xBEEFu); }, "beef"},
    {"X", [] { return F("%X", 0xBEEFu); }, "BEEF"},
    {"04x", [] { return F("%04x", 0xAu); }, "000a"},
    {"03x backup", [] { return F("maillog.%03x", 0x1Fu); }, "maillog.01f"},
    {"ld", [] { return F("%ld", -5000000000L); }, "-5000000000"},
    {"lu", [] { return F("%lu", 18446744073709551615UL); }, "18446744073709551615"},
    {"lx", [] { return F("%lx", 0x123456789abUL); }, "123456789ab"},
    {"hd", [] { return F("%hd", static_cast<short>(-2)); }, "-2"},
    {"hd wraps", [] { return F("%hd", 70000); }, "4464"},
    {"hu", [] { return F("%hu", 65535); }, "65535"},
    {"width", [] { return F("[%5d]", 42); }, "[   42]"},
    {"left", [] { return F("[%-5d]", 42); }, "[42   ]"},
    {"zero", [] { return F("[%05d]", -42); }, "[-0042]"},
    {"plus", [] { return F("%+d", 3); }, "+3"},
    {"c", [] { return F("%c%c", 'o', 'k'); }, "ok"},
    {"s", [] { return F("<%s>", "text"); }, "<text>"},
    {"s width", [] { return F("[%-30s]", "abc"); }, "[abc                           ]"},
    {"s right", [] { return F("[%6s]", "abc"); }, "[   abc]"},
    {"s precision", [] { return F("[%.2s]", "abcdef"); }, "[ab]"},
    {"s star", [] { return F("[%*.*s]", 4, 1, "xyz"); }, "[   x]"},
    {"s null", [] { return F("%s", static_cast<const char*>(nullptr)); }, "(null)"},
    {"outside text is data", [] { return F("%s", "%s%d%n"); }, "%s%d%n"},
    {"unknown", [] { return F("a%qb%5yc", 1); }, "a%qb%5yc"},
    {"unknown keeps args", [] { return F("%q%d", 9); }, "%q9"},
    {"trailing percent", [] { return F("50%"); }, "50%"},
    {"mixed", [] { return F("%s=%lu (%d%%)", "size", 1024UL, 50); }, "size=1024 (50%)"},
};

TEST(Format, TableOfCases) {
  for (const Case& c : kCases) EXPECT_EQ(c.run(), c.want) << c.name;
}

TEST(Format, CutsAtTheBufferSize) {
  struct Cut {
    size_t size;
    const char* want;
  } cuts[] = {{1, ""}, {2, "a"}, {5, "abcd"}, {6, "abcde"}, {7, "abcde1"}, {64, "abcde123"}};
  for (const Cut& c : cuts) {
    char buf[80];
    memset(buf, 'Z', sizeof buf);
    int n = Format(buf, c.size, "%s%d", "abcde", 123);
    EXPECT_STREQ(buf, c.want) << c.size;
    EXPECT_EQ(n, static_cast<int>(strlen(c.want))) << c.size;
    EXPECT_EQ(buf[c.size], 'Z') << "wrote past the buffer at size " << c.size;
  }
  // Padding is cut too.
  char small[4];
  EXPECT_EQ(Format(small, sizeof small, "%-30s|", "x"), 3);
  EXPECT_STREQ(small, "x  ");
  char untouched = 'Z';
  EXPECT_EQ(Format(&untouched, 0, "abc"), 0);
  EXPECT_EQ(untouched, 'Z');
}

// The bounded copy cuts like Format and never writes past the buffer; no buffer or a zero size
// leaves everything alone, a null text copies as "". The ASCII comparisons fold A-Z only.
TEST(Format, TextPrimitives) {
  struct Cut {
    size_t size;
    const char* text;
    const char* want;
  } cuts[] = {{1, "abc", ""}, {3, "abc", "ab"}, {4, "abc", "abc"}, {8, "abc", "abc"}, {8, nullptr, ""}};
  for (const Cut& c : cuts) {
    char buf[16];
    memset(buf, 'Z', sizeof buf);
    CopyText(buf, c.size, c.text);
    EXPECT_STREQ(buf, c.want) << c.size;
    EXPECT_EQ(buf[c.size], 'Z') << "wrote past the buffer at size " << c.size;
  }
  char untouched = 'Z';
  CopyText(&untouched, 0, "abc");
  EXPECT_EQ(untouched, 'Z');
  CopyText(nullptr, 8, "abc");

  EXPECT_TRUE(TextEqualsNoCase("Message-ID", "message-id"));
  EXPECT_FALSE(TextEqualsNoCase("From", "From:"));
  EXPECT_FALSE(TextEqualsNoCase("\xc4", "\xe4"));  // only ASCII letters fold
  EXPECT_EQ(TextLower("MiXed@Host.TEST"), "mixed@host.test");
  EXPECT_EQ(TextLower("\xc4Z"), "\xc4z");
  EXPECT_EQ(TextLower(static_cast<const char*>(nullptr)), "");
}

}  // namespace

// The scrambled password storage: every length round-trips, texts that were tampered with or
// scrambled for another ID do not decode, and the validity rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/users/users.h"

namespace {

TEST(Password, RoundTripsEveryLengthAndCharacterRange) {
  const char* ids[] = {"r", "root", "Joe.Smith", "a-very-long-user-id-that-exceeds-thirty-chars"};
  const char* alphabets[] = {"abcdefghijklmnop", "ZZZZZZZZZZZZZZZZ", " ~!\"#$%&'()*+,-.",
                             "\x80\xff\xc3\xa9\x20\x7e\x21\x30\x39\x3b\x3d\x5b\x5d\x40\x5c\x2f"};
  for (const char* id : ids) {
    for (const char* alpha : alphabets) {
      for (int len = USER_PASSWORD_MIN; len <= USER_PASSWORD_MAX; ++len) {
        std::string pw(alpha, len);
        char enc[64], dec[64];
        ASSERT_TRUE(EncodePassword(id, pw.c_str(), enc, sizeof enc)) << id << " " << len;
        EXPECT_EQ(strlen(enc), static_cast<size_t>(USER_SCRAMBLED_LEN));
        for (const char* p = enc; *p; ++p)  // storable in an INI value and a ";" record
          EXPECT_TRUE(isalnum(static_cast<unsigned char>(*p)) || *p == '-' || *p == '_') << enc;
        ASSERT_TRUE(DecodePassword(id, enc, dec, sizeof dec)) << id << " " << len;
        EXPECT_EQ(pw, dec);
        EXPECT_EQ(std::string(enc).find(pw), std::string::npos) << "clear text visible";
      }
    }
  }
}

TEST(Password, IdIsCaseInsensitiveAndChangesTheText) {
  char a[64], b[64], c[64];
  ASSERT_TRUE(EncodePassword("Joe", "secret", a, sizeof a));
  ASSERT_TRUE(EncodePassword("joe", "secret", b, sizeof b));
  ASSERT_TRUE(EncodePassword("joe2", "secret", c, sizeof c));
  EXPECT_STREQ(a, b);
  EXPECT_STRNE(a, c);
  char dec[64];
  // Scrambled for another ID: the check character does not match.
  EXPECT_FALSE(DecodePassword("joe2", a, dec, sizeof dec) && strcmp(dec, "secret") == 0);
}

TEST(Password, TamperedTextsDoNotDecode) {
  char enc[64], dec[64];
  ASSERT_TRUE(EncodePassword("root", "hunter22", enc, sizeof enc));
  int refused = 0;
  for (size_t i = 0; i < strlen(enc); ++i) {
    std::string t(enc);
    t[i] = t[i] == 'a' ? 'b' : 'a';
    refused += !DecodePassword("root", t.c_str(), dec, sizeof dec);
  }
  EXPECT_GE(refused, 20);  // a single check character lets a few through, not most
  const char* bad[] = {"short", "abcdefghijklmnopqrstuvw;", "abcdefghijklmnopqrstuvwxy",
                       "abcdefghijklmnopqrstuv w"};
  for (const char* t : bad) EXPECT_FALSE(DecodePassword("root", t, dec, sizeof dec)) << t;
  EXPECT_TRUE(DecodePassword("root", "", dec, sizeof dec));
  EXPECT_STREQ(dec, "");
  // A buffer too small for the clear text is refused rather than cut.
  EXPECT_FALSE(DecodePassword("root", enc, dec, 5));
}

TEST(Password, Validity) {
  struct Case { const char* pw; bool ok; } cases[] = {
      {"abc", true}, {"ab", false}, {"", false}, {"0123456789abcdef", true},
      {"0123456789abcdefg", false}, {"with space", true}, {"tab\there", false},
      {"del\x7f", false}, {"nl\nxx", false}, {"\xe9t\xe9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidPassword(c.pw), c.ok) << c.pw;
  char enc[64];
  EXPECT_FALSE(EncodePassword("x", "ab", enc, sizeof enc));
  EXPECT_TRUE(EncodePassword("x", "", enc, sizeof enc));
  EXPECT_STREQ(enc, "");
  EXPECT_FALSE(EncodePassword("x", "abc", enc, 10));  // too small for the stored form
}

}  // namespace

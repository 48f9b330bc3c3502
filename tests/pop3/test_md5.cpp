// MD5 against the test suite of RFC 1321 (appendix A.5), the APOP example of RFC 1939, and the
// same digests when the input arrives in pieces of every size.
#include <gtest/gtest.h>

#include <string>

#include "server/pop3/md5.h"

namespace {

struct Md5Case {
  const char* input;
  const char* digest;
};

const Md5Case kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    // RFC 1939, APOP: the greeting's time stamp followed by the shared secret.
    {"<1896.697170952@dbc.mtview.ca.us>tanstaaf", "c4c9334bac560ecc979e58001b3e22fb"},
};

TEST(Md5, PublishedDigests) {
  for (const Md5Case& c : kRfc1321) {
    char hex[33];
    Md5Hex(c.input, strlen(c.input), hex);
    EXPECT_STREQ(hex, c.digest) << "input \"" << c.input << "\"";
  }
}

// Block boundaries (55, 56, 63, 64, 65 bytes and more) hashed whole and in pieces.
TEST(Md5, PiecesGiveTheSameDigest) {
  std::string data;
  for (int i = 0; i < 300; i++) data += static_cast<char>('a' + i % 26);
  for (size_t len : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 300u}) {
    char whole[33];
    Md5Hex(data.data(), len, whole);
    for (size_t piece = 1; piece <= 70; piece++) {
      Md5Context ctx;
      Md5Init(&ctx);
      for (size_t at = 0; at < len; at += piece) Md5Update(&ctx, data.data() + at, std::min(piece, len - at));
      uint8_t d[16];
      Md5Final(&ctx, d);
      char hex[33];
      Md5ToHex(d, hex);
      ASSERT_STREQ(hex, whole) << "length " << len << " piece " << piece;
    }
  }
}

TEST(Md5, MillionAs) {
  std::string a(1000000, 'a');
  char hex[33];
  Md5Hex(a.data(), a.size(), hex);
  EXPECT_STREQ(hex, "7707d6ae4e027c70eea2a935c2296f21");
}

}  // namespace

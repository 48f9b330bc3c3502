// The pieces under the session: the command table's classification, the word and address
// helpers, and the address and network parsing of the relay check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/smtp/smtp_commands.h"
#include "server/smtp/smtp_relay.h"
#include "server/smtp/smtp_settings.h"

namespace {

// A keyword matches as a prefix, so "mailx" counts as MAIL and "2500 ok" as a 250 reply, while
// input shorter than the keyword, such as "MAI", stays unknown. The dot is the exception: it must
// be the whole line, so ".x" and ".." are not the end of a message.
TEST(SmtpTable, ClassifiesByPrefixWithoutRegardToCase) {
  struct {
    const char* line;
    int id;
  } cases[] = {
      {"MAIL FROM:<a@b>", SMTP_MAIL}, {"mailx", SMTP_MAIL},  {"quit", SMTP_QUIT},
      {"2500 ok", SMTP_R250},         {"250-x", SMTP_R250},  {".", SMTP_DOT},
      {".x", SMTP_UNKNOWN},           {"..", SMTP_UNKNOWN},  {"", SMTP_UNKNOWN},
      {"MAI", SMTP_UNKNOWN},          {"xtrn h", SMTP_XTRN}, {"421 bye", SMTP_R421},
      {"EhLo x", SMTP_EHLO},          {"VRFY", SMTP_VRFY},   {"expn", SMTP_EXPN},
  };
  for (const auto& c : cases) EXPECT_EQ(SmtpClassify(c.line, strlen(c.line)), c.id) << c.line;
}

TEST(SmtpTable, WordsAndAddresses) {
  char buf[8];
  // Words count from zero and a run of spaces is one separator. A result of 12 against a buffer of
  // 8 tells the caller that the word was cut.
  EXPECT_EQ(SmtpWord("HELO  host.example  x", 1, buf, sizeof buf), 12u);
  EXPECT_STREQ(buf, "host.ex");  // cut to fit, full length reported
  EXPECT_EQ(SmtpWord("HELO", 1, buf, sizeof buf), 0u);
  EXPECT_STREQ(SmtpAfterWord("MAIL   FROM:<a> x"), "FROM:<a> x");
  char a[16];
  const char* rest = nullptr;
  ASSERT_TRUE(SmtpAngleAddress("MAIL FROM:<a@b.c>   SIZE=5", a, sizeof a, &rest));
  EXPECT_STREQ(a, "a@b.c");
  EXPECT_STREQ(rest, "SIZE=5");
  // An empty address is a success with an empty string, which keeps the null sender apart from a
  // syntax error.
  ASSERT_TRUE(SmtpAngleAddress("MAIL FROM:<>", a, sizeof a, &rest));
  EXPECT_STREQ(a, "");
  EXPECT_FALSE(SmtpAngleAddress("MAIL FROM:<a@b.c", a, sizeof a, &rest));
  EXPECT_FALSE(SmtpAngleAddress("MAIL FROM:a@b.c", a, sizeof a, &rest));
  // Unlike SmtpWord, an address of 18 characters is refused by the 16-byte buffer, not shortened
  // into a different mailbox.
  EXPECT_FALSE(SmtpAngleAddress("RCPT TO:<0123456789abcdef@x>", a, sizeof a, &rest));  // too long
}

TEST(SmtpRelay, ParsesAddresses) {
  struct {
    const char* text;
    bool ok;
    // Compared only when ok is true; brackets and the zone are dropped, and an IPv4-mapped address
    // becomes plain IPv4.
    const char* canonical;
  } cases[] = {
      {"127.0.0.1", true, "127.0.0.1"},     {"::1", true, "::1"},
      {"[::1]", true, "::1"},               {"::ffff:10.1.2.3", true, "10.1.2.3"},
      {"2001:db8::5", true, "2001:db8::5"}, {"fe80::1%eth0", true, "fe80::1"},
      {"1:2:3:4:5:6:7:8", true, "1:2:3:4:5:6:7:8"},
      {"256.1.1.1", false, ""},             {"1.2.3", false, ""},
      {"1.2.3.4.5", false, ""},             {"1:2:3:4:5:6:7:8:9", false, ""},
      {"1::2::3", false, ""},               {"", false, ""},
      {"host.example", false, ""},          {":1", false, ""},
      {"1:", false, ""},                    {"12345::", false, ""},
  };
  for (const auto& c : cases) {
    SmtpIpAddr a;
    EXPECT_EQ(SmtpParseIp(c.text, &a), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(SmtpIpText(a), c.canonical) << c.text;
    }
  }
}

TEST(SmtpRelay, NetworksMatchByPrefix) {
  std::string bad;
  auto nets = SmtpParseNetworks(" 127.0.0.0/8 ; ::1;10.20.0.0/15;2001:db8::/32;bogus;1.2.3.4/33", &bad);
  EXPECT_EQ(nets.size(), 4u);
  EXPECT_EQ(bad, "bogus;1.2.3.4/33");
  struct {
    const char* addr;
    bool in;
  } cases[] = {
      {"127.0.0.1", true},      {"127.255.255.254", true}, {"128.0.0.1", false},
      {"::1", true},            {"::2", false},            {"10.21.255.1", true},
      {"10.22.0.1", false},     {"2001:db8:ffff::1", true}, {"2001:db9::1", false},
      {"::ffff:127.0.0.9", true},
  };
  for (const auto& c : cases) {
    SmtpIpAddr a;
    ASSERT_TRUE(SmtpParseIp(c.addr, &a)) << c.addr;
    EXPECT_EQ(SmtpInNetworks(nets, a), c.in) << c.addr;
  }
  SmtpIpAddr any;
  ASSERT_TRUE(SmtpParseIp("203.0.113.9", &any));
  // An empty list matches nothing, whereas a /0 entry admits this otherwise foreign IPv4 address.
  EXPECT_FALSE(SmtpInNetworks(SmtpParseNetworks("", nullptr), any));
  EXPECT_TRUE(SmtpInNetworks(SmtpParseNetworks("0.0.0.0/0", nullptr), any));
}

TEST(SmtpSettingsTest, KeywordSet) {
  // The changes accumulate on one object: VRFY/EXPN off clears 0x10, then SIZE off clears 0x40.
  // Turning ESMTP off yields 0xFF whatever the other two say.
  SmtpSettings s;
  EXPECT_EQ(SmtpServerExtensions(s), 0xDF);
  s.doExpnAndVrfy = false;
  EXPECT_EQ(SmtpServerExtensions(s), 0xCF);
  s.doEsmtpSize = false;
  EXPECT_EQ(SmtpServerExtensions(s), 0x8F);
  s.useEsmtp = false;
  EXPECT_EQ(SmtpServerExtensions(s), 0xFF);
}

}  // namespace

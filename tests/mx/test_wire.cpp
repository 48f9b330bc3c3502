// The DNS wire format on its own: a real reply captured from nsd parsed field by field, hostile
// datagrams (pointer tricks, over-long names, counts and lengths beyond the datagram) refused
// without reading outside them, and the query builder's checks of a name.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/mx/dns_wire.h"

namespace {

std::vector<uint8_t> FromHex(const char* hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
    unsigned v = 0;
    sscanf(hex + i, "%2x", &v);
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// nsd's reply to "multi.mx.test MX": three MX (10 mxa, 5 mxb, 10 mxc), the NS record, and the
// addresses of the three exchangers and of the name server.
const char* kMulti =
    "123485000001000300010004056d756c7469026d78047465737400000f0001c00c000f000100000e100008000a03"
    "6d7861c00cc00c000f000100000e1000080005036d7862c00cc00c000f000100000e100008000a036d7863c00cc0"
    "120002000100000e100005026e73c012c02d0001000100000e100004c0000201c0410001000100000e100004c000"
    "0202c0550001000100000e100004c0000203c0670001000100000e1000047f000001";

TEST(MxWire, ParsesARealReply) {
  std::vector<uint8_t> m = FromHex(kMulti);
  DnsMessage msg;
  ASSERT_EQ(DnsParseMessage(m.data(), m.size(), &msg), DNS_PARSE_OK);
  EXPECT_EQ(msg.id, 0x1234);
  EXPECT_TRUE(msg.flags & DNS_FLAG_QR);
  EXPECT_EQ(msg.qname, "multi.mx.test");
  EXPECT_TRUE(msg.qclean);
  EXPECT_EQ(msg.qtype, DNS_TYPE_MX);
  ASSERT_EQ(msg.answers.size(), 3u);
  EXPECT_EQ(msg.answers[0].target, "mxa.multi.mx.test");
  EXPECT_EQ(msg.answers[1].preference, 5);
  EXPECT_EQ(msg.answers[1].target, "mxb.multi.mx.test");
  EXPECT_EQ(msg.answers[2].ttl, 3600u);
  ASSERT_EQ(msg.authority.size(), 1u);
  EXPECT_EQ(msg.authority[0].type, DNS_TYPE_NS);
  ASSERT_EQ(msg.additional.size(), 4u);
  EXPECT_EQ(msg.additional[1].name, "mxb.multi.mx.test");
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&msg.additional[1].address);
  EXPECT_EQ(b[0], 192);
  EXPECT_EQ(b[3], 2);
  EXPECT_EQ(msg.length, m.size());
  // Every shorter prefix is refused.
  for (size_t n = 0; n < m.size(); n++) {
    DnsMessage cut;
    EXPECT_NE(DnsParseMessage(m.data(), n, &cut), DNS_PARSE_OK) << n;
  }
}

std::vector<uint8_t> Header(uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
  return {0xab, 0xcd, 0x81, 0x80, uint8_t(qd >> 8), uint8_t(qd), uint8_t(an >> 8), uint8_t(an),
          uint8_t(ns >> 8), uint8_t(ns), uint8_t(ar >> 8), uint8_t(ar)};
}

void Add(std::vector<uint8_t>& v, std::initializer_list<uint8_t> bytes) {
  v.insert(v.end(), bytes.begin(), bytes.end());
}

// Question "a.b" MX at offset 12.
void Question(std::vector<uint8_t>& v) { Add(v, {1, 'a', 1, 'b', 0, 0, 15, 0, 1}); }

TEST(MxWire, RefusesHostileDatagrams) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int status;
  };
  std::vector<Case> cases;
  {
    auto v = Header(1, 0);
    Add(v, {0xc0, 12, 0, 15, 0, 1});  // the question's name points at itself
    cases.push_back({"pointer to itself", v, DNS_PARSE_BAD_HEADER});
  }
  {
    auto v = Header(1, 1);
    Question(v);
    Add(v, {0xc0, 30, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4, 0, 0});  // forward pointer
    cases.push_back({"forward pointer", v, DNS_PARSE_BAD_BODY});
  }
  {
    // Two names that point at each other: 21 -> 24 is forward, refused at once.
    auto v = Header(1, 1);
    Question(v);
    Add(v, {0xc0, 24, 0, 0xc0, 21, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4});
    cases.push_back({"pointer loop", v, DNS_PARSE_BAD_BODY});
  }
  {
    // A label followed by a pointer back to that label: a.a.a.a... without end.
    auto v = Header(1, 1);
    Question(v);
    Add(v, {1, 'x', 0xc0, 21, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4});
    cases.push_back({"pointer into its own name", v, DNS_PARSE_BAD_BODY});
  }
  {
    auto v = Header(1, 0);
    for (int i = 0; i < 5; i++) {
      v.push_back(63);
      v.insert(v.end(), 63, 'a');
    }
    Add(v, {0, 0, 15, 0, 1});
    cases.push_back({"name over 255 octets", v, DNS_PARSE_BAD_HEADER});
  }
  {
    auto v = Header(1, 0);
    Add(v, {0x40, 'a', 0, 0, 15, 0, 1});
    cases.push_back({"reserved label kind", v, DNS_PARSE_BAD_HEADER});
  }
  {
    auto v = Header(1, 0xffff);
    Question(v);
    cases.push_back({"answer count beyond the datagram", v, DNS_PARSE_BAD_BODY});
  }
  {
    auto v = Header(0xffff, 0);
    Question(v);
    cases.push_back({"question count beyond the datagram", v, DNS_PARSE_BAD_HEADER});
  }
  {
    auto v = Header(1, 1);
    Question(v);
    Add(v, {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 40, 1, 2, 3, 4});
    cases.push_back({"record length beyond the datagram", v, DNS_PARSE_BAD_BODY});
  }
  {
    auto v = Header(1, 1);
    Question(v);
    Add(v, {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3});
    cases.push_back({"address of three bytes", v, DNS_PARSE_BAD_BODY});
  }
  {
    // MX data of 4 bytes whose name runs on past it.
    auto v = Header(1, 1);
    Question(v);
    Add(v, {0xc0, 12, 0, 15, 0, 1, 0, 0, 0, 1, 0, 4, 0, 10, 3, 'm', 'x', 'a', 0});
    cases.push_back({"MX name beyond its data", v, DNS_PARSE_BAD_BODY});
  }
  {
    auto v = Header(1, 1);
    Question(v);
    Add(v, {0xc0, 12, 0, 5, 0, 1, 0, 0, 0, 1, 0, 3, 0xc0, 12, 0xff});
    cases.push_back({"CNAME data longer than its name", v, DNS_PARSE_BAD_BODY});
  }
  cases.push_back({"short header", {0xab, 0xcd, 0x81}, DNS_PARSE_BAD_HEADER});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy on the heap of exactly this size lets the sanitizers see any read past the end.
    std::vector<uint8_t> exact(c.bytes);
    exact.shrink_to_fit();
    DnsMessage msg;
    EXPECT_EQ(DnsParseMessage(exact.data(), exact.size(), &msg), c.status);
  }
}

TEST(MxWire, MarksNamesThatAreNoHostNames) {
  auto v = Header(1, 2);
  Question(v);
  // a.b CNAME "ev.il" (one label holding a dot); a.b MX 0 . (the root).
  Add(v, {0xc0, 12, 0, 5, 0, 1, 0, 0, 0, 1, 0, 7, 5, 'e', 'v', '.', 'i', 'l', 0});
  Add(v, {0xc0, 12, 0, 15, 0, 1, 0, 0, 0, 1, 0, 3, 0, 0, 0});
  DnsMessage msg;
  ASSERT_EQ(DnsParseMessage(v.data(), v.size(), &msg), DNS_PARSE_OK);
  EXPECT_FALSE(msg.answers[0].clean);
  EXPECT_TRUE(msg.answers[1].clean);
  EXPECT_EQ(msg.answers[1].target, "");
  EXPECT_EQ(msg.answers[1].preference, 0);
}

TEST(MxWire, BuildsQueriesOnlyForSendableNames) {
  uint8_t buf[300];
  size_t n = DnsBuildQuery(0xbeef, "Mail.Example.test.", DNS_TYPE_MX, buf, sizeof buf);
  const uint8_t want[] = {0xbe, 0xef, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 4, 'M', 'a', 'i', 'l',
                          7, 'E', 'x', 'a', 'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0, 0, 15, 0, 1};
  ASSERT_EQ(n, sizeof want);
  EXPECT_EQ(memcmp(buf, want, n), 0);
  DnsMessage back;
  EXPECT_EQ(DnsParseMessage(buf, n, &back), DNS_PARSE_OK);
  EXPECT_EQ(back.qname, "Mail.Example.test");

  std::string label63(63, 'a');
  std::string name253;
  while (name253.size() + 64 <= 253) name253 += label63 + ".";
  name253 += std::string(253 - name253.size(), 'b');
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {{"a", true}, {label63 + ".test", true}, {name253, true},
                        {name253 + "b", false}, {label63 + "a.test", false}, {"", false},
                        {".", false}, {"a..b", false}, {".a", false}, {"a b", false},
                        {"a\x01.b", false}, {"caf\xc3\xa9.test", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DnsValidName(c.name.c_str()), c.ok);
    EXPECT_EQ(DnsBuildQuery(1, c.name.c_str(), DNS_TYPE_A, buf, sizeof buf) > 0, c.ok);
  }
  EXPECT_EQ(DnsBuildQuery(1, "a.b", DNS_TYPE_A, buf, 10), 0u);
}

}  // namespace

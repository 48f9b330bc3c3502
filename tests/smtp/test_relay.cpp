// The relay check from a client outside RelayNetworks, over every form an address can take: the
// % hack, bang paths, source routes, quoted local parts, address literals, a local domain with a
// trailing dot, comments, alias domains, and all of them again with AllowUnknown. Whatever the
// session accepts goes into the queue file, and the router reads each "To:" line with its own
// normalisation: every accepted recipient must be local by that reading, or the mail would leave
// through this server. Also: RCPT without angle brackets, and a sender the router could not
// read back is refused instead of being accepted and then sent to root.
#include <cstring>
#include <string>
#include <vector>

#include "server/msgfiles/address.h"
#include "smtp_fixture.h"

namespace {

const char* const kForms[] = {
    "bob@elsewhere.example.org",
    "bob@elsewhere",
    "bob@elsewhere.example.org (a comment)",
    "bob%elsewhere.example.org@mail.example.test",
    "bob%elsewhere.example.org%mail.example.test@mail.example.test",
    "bob%elsewhere.example.org@mx.example.test",
    "bob%elsewhere.example.org@MX.example.test",
    "elsewhere.example.org!bob@mx.example.test",
    "elsewhere.example.org!bob@mail.example.test",
    "@elsewhere.example.org:bob@mx.example.test",
    "@mail.example.test:bob@elsewhere.example.org",
    "@mail.example.test,@mx.example.test:bob@elsewhere.example.org",
    "mail.example.test!elsewhere.example.org!bob",
    "elsewhere.example.org!bob",
    "\"bob@elsewhere.example.org\"@mail.example.test",
    "\"bob%elsewhere.example.org\"@mail.example.test",
    "\"bob%elsewhere.example.org\"@mx.example.test",
    "bob@[192.0.2.99]",
    "bob%elsewhere.example.org@[127.0.0.1]",
    "bob@mail.example.test.",
    "bob%elsewhere.example.org@mail.example.test.",
    "Bob <bob@elsewhere.example.org>",
    // Local ones, which must still be taken.
    "alice@mail.example.test",
    "alice@mx.example.test",
    "alice%mail.example.test@mx.example.test",
    "nobody@mx.example.test",
};

// The router's first look at a recipient line (qualify off, normalise on, map-aliases on).
bool RouterSeesLocal(const std::string& rcpt) {
  char out[300];
  bool local = false;
  return NormaliseAddress(rcpt.c_str(), out, sizeof out, "mail.example.test", "127.0.0.1", &local,
                          false, true, false, true, "mx.example.test", "", nullptr) &&
         local;
}

std::vector<std::string> RecipientLines(const std::string& file) {
  std::vector<std::string> out;
  size_t end = file.find("\r\n\r\n");
  size_t pos = file.find("\r\n") + 2;
  while (pos < end) {
    size_t eol = file.find("\r\n", pos);
    if (file.compare(pos, 4, "To: ") == 0) out.push_back(file.substr(pos + 4, eol - pos - 4));
    pos = eol + 2;
  }
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

class Relay : public SmtpTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Relay, NothingAcceptedFromOutsideLeavesThroughTheRouter) {
  SmtpSettings s = Base();
  s.allowUnknown = GetParam();
  SmtpSetSettings(s);
  std::string in = "HELO client.example.org\r\nMAIL FROM:<a@b.example>\r\n";
  for (const char* f : kForms) in += std::string("RCPT TO:<") + f + ">\r\n";
  in += "RCPT TO:bob@elsewhere.example.org\r\nDATA\r\nhi\r\n.\r\nQUIT\r\n";
  Driver d("192.0.2.7");
  std::string out = d.Send(in);
  d.Close(4);

  EXPECT_NE(out.find("501 Syntax error in parameters.\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("550 Relaying denied for <bob@elsewhere.example.org>.\r\n"), std::string::npos);
  EXPECT_NE(out.find("550 Relaying denied for <bob%elsewhere.example.org@mail.example.test>.\r\n"),
            std::string::npos);
  std::vector<std::string> files = Files("in");
  ASSERT_EQ(files.size(), 1u) << out;
  std::vector<std::string> rcpts = RecipientLines(Read(files[0]));
  // One "To:" line per "250 OK, <address>" reply (the MAIL reply is a plain "250 OK").
  EXPECT_EQ(rcpts.size(), Count(out, "250 OK, ") - 1) << out;
  EXPECT_GE(rcpts.size(), 2u);  // the local ones at least
  for (const std::string& r : rcpts) EXPECT_TRUE(RouterSeesLocal(r)) << "would be relayed: To: " << r;
}

INSTANTIATE_TEST_SUITE_P(Smtp, Relay, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "AllowUnknown" : "KnownUsersOnly");
                         });

TEST_F(SmtpTest, SenderTheRouterCannotReadIsRefused) {
  struct Case {
    const char* sender;
    const char* reply;
  } cases[] = {
      {"a(b@far.example.org", "553 Mailbox incorrect 'a(b@far.example.org'."},
      {"a@b@mail.example.test", "553 Mailbox incorrect 'a@b@mail.example.test'."},
      {"@hop", "553 Mailbox incorrect '@hop'."},
      {"a<b@far.example.org", "553 Mailbox incorrect 'a<b@far.example.org'."},
      {"joe@", "553 Mailbox incorrect 'joe@'."},
      {"a@far.example.org", "250 OK"},
      {"", "250 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    Driver d("127.0.0.1");
    std::string out = d.Send(std::string("HELO client.example.org\r\nMAIL FROM:<") + c.sender +
                             ">\r\nRCPT TO:<alice@mail.example.test>\r\nQUIT\r\n");
    std::string want = std::string(c.reply) + "\r\n";
    EXPECT_NE(out.find("250 mail.example.test\r\n" + want), std::string::npos) << out;
    bool taken = std::strcmp(c.reply, "250 OK") == 0;
    EXPECT_EQ(out.find("250 OK, alice@mail.example.test") != std::string::npos, taken) << out;
  }
  EXPECT_TRUE(Files("wrm").empty());
}

}  // namespace

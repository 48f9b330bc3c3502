// Message headers: dates (C locale, numeric zone, two-digit year only where asked), the three
// "Received:" forms, the header rewrite (table of lines, "Subject:x" is a header, folding of a
// long "Cc:"), CopyMessage (added headers, exactly one empty line, mailbox "From " quoting also
// for lines that straddle a block border or end in a bare LF, a header block longer than the
// first block, the byte limit) and the "From " quoter fed one byte at a time.
#include <gtest/gtest.h>

#include <clocale>

#include "fixture.h"
#include "server/msgfiles/headers.h"

namespace {

class Headers : public MsgDirs {
 protected:
  HeaderContext Ctx(bool mapAliases = false) {
    HeaderContext c;
    c.localNode = T_NODE;
    c.localIP = T_IP;
    c.configPath = cfg.c_str();
    c.mapAliases = mapAliases;
    c.aliasList = T_ALIASES;
    c.outgoingAlias = T_ALIAS;
    return c;
  }
  CopyParams Params(bool mailbox) {
    CopyParams p;
    p.mailbox = mailbox;
    p.localNode = T_NODE;
    p.localIP = T_IP;
    p.via = "router";
    p.configPath = cfg.c_str();
    p.sender = "sender@remote.example.net";
    p.recipient = "joe@tv.test";
    p.aliasList = T_ALIASES;
    p.outgoingAlias = T_ALIAS;
    return p;
  }
  // Copies `message` (after a two-line envelope) and returns what was written.
  std::string Copy(const std::string& message, const CopyParams& p0) {
    std::string env = "From: sender@remote.example.net\r\nTo: joe\r\n\r\n";
    std::string src = dir + "src.in", dst = dir + "dst.out";
    WriteWhole(src, env + message);
    int s = FileOpenRead(src.c_str(), true);
    int d = FileOpenWrite(dst.c_str(), true, false);
    CopyParams p = p0;
    p.sourceOffset = static_cast<int64_t>(env.size());
    EXPECT_TRUE(CopyMessage(p, s, d));
    FileClose(s);
    FileClose(d);
    return ReadWhole(dst);
  }
  static std::string AfterReceived(const std::string& copied) {
    size_t p = copied.find("+0000\r\n");
    return p == std::string::npos ? copied : copied.substr(p + 7);
  }
};

const char kDate[] = "Tue, 22 Dec 2026 03:18:21 +0000";

TEST_F(Headers, DatesAreCLocaleWithANumericZone) {
  setlocale(LC_ALL, "C.UTF-8");
  char buf[DATE_TEXT_MAX];
  FormatDate(buf, sizeof buf);
  EXPECT_STREQ(buf, kDate);
  FormatDateAt(1797909501, false, buf, sizeof buf);
  EXPECT_STREQ(buf, "Tue, 22 Dec 26 03:18:21 +0000");
  FormatMessageIdTime(buf, sizeof buf);
  EXPECT_STREQ(buf, "20261222031821");
  struct Z {
    const char* tz;
    const char* want;
  } zones[] = {
      {"EST5EDT,M3.2.0,M11.1.0", "Mon, 21 Dec 2026 22:18:21 -0500"},
      {"IST-5:30", "Tue, 22 Dec 2026 08:48:21 +0530"},
      {"PST8PDT,M3.2.0,M11.1.0", "Mon, 21 Dec 2026 19:18:21 -0800"},
  };
  for (const Z& z : zones) {
    setenv("TZ", z.tz, 1);
    tzset();
    FormatDate(buf, sizeof buf);
    EXPECT_STREQ(buf, z.want) << z.tz;
  }
  // Summer time shows its own offset.
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  tzset();
  FormatDateAt(1797909501 - 180 * 86400, true, buf, sizeof buf);
  EXPECT_NE(std::string(buf).find("-0400"), std::string::npos) << buf;
  setenv("TZ", "UTC0", 1);
  tzset();
}

TEST_F(Headers, ReceivedLineForms) {
  char buf[600];
  FormatReceivedLine(buf, sizeof buf, T_NODE, "client.example.net", "198.51.100.7",
                     "mail daemon", TORVANE_VERSION_TITLE, true);
  EXPECT_EQ(std::string(buf), std::string("Received: from client.example.net by mail.tv.test\r\n"
                                          "    (198.51.100.7::mail daemon,Torvane -Win16- V1.07beta1.6.s); ") + kDate);
  FormatReceivedLine(buf, sizeof buf, T_NODE, "client.example.net", nullptr, "mail daemon; unverified",
                     TORVANE_VERSION_TITLE, false);
  EXPECT_EQ(std::string(buf), "Received: from client.example.net by mail.tv.test\r\n"
                              "    (mail daemon; unverified,Torvane -Win16- V1.07beta1.6.s); Tue, 22 Dec 26 03:18:21 +0000");
  FormatReceivedLine(buf, sizeof buf, T_NODE, nullptr, nullptr, "router", TORVANE_VERSION_TITLE, true);
  EXPECT_EQ(std::string(buf), std::string("Received: by localhost from mail.tv.test\r\n"
                                          "    (router,Torvane -Win16- V1.07beta1.6.s); ") + kDate);
  // A greeting name from outside cannot add lines.
  FormatReceivedLine(buf, sizeof buf, T_NODE, "evil\r\nX-Forged: yes", "198.51.100.7", "mail daemon",
                     TORVANE_VERSION_TITLE, true);
  EXPECT_EQ(std::string(buf).find("\r\nX-Forged"), std::string::npos);
  // Too small a buffer: nothing, not a cut line.
  EXPECT_EQ(FormatReceivedLine(buf, 20, T_NODE, nullptr, nullptr, "router", TORVANE_VERSION_TITLE, true), 0);
  EXPECT_STREQ(buf, "");
}

TEST_F(Headers, RewriteHeaderLineTable) {
  struct R {
    const char* line;
    bool end;
    const char* out;
    unsigned seen;
  } cases[] = {
      {"Subject: hello", false, "Subject: hello\r\n", HDR_SEEN_SUBJECT},
      {"Subject:x", false, "Subject:x\r\n", HDR_SEEN_SUBJECT},
      {"subject:\tx", false, "subject:\tx\r\n", HDR_SEEN_SUBJECT},
      {"Message-ID: <a@b>", false, "Message-ID: <a@b>\r\n", HDR_SEEN_MESSAGE_ID},
      {"Date: Mon, 1 Jan 2024 00:00:00 +0000", false, "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\n", HDR_SEEN_DATE},
      {"X-Folded: one\r\n two", false, "X-Folded: one\r\n two\r\n", 0},
      {"From sender@x.example Mon Jan  1 00:00:00 2024", false, "", 0},
      {"Status: RO", false, "", 0},
      {" starts with a blank", true, "", 0},
      {"not a header line", true, "", 0},
      {"Hello world: yes", true, "", 0},
      {": no name", true, "", 0},
      {"To: joe", false, "To: Joe <joe@tv.test>\r\n", HDR_SEEN_TO},
      {"To: al", false, "To: Joe <al@tv.test>\r\n", HDR_SEEN_TO},
      {"Cc: jane, fwd, nobody, x@remote.example.net", false,
       "Cc: \"Jane Q. Doe\" <jane@tv.test>, fwd@tv.test, nobody@tv.test,\r\n    x@remote.example.net\r\n", 0},
      {"From: Someone <Joe@mail.tv.test>", false, "From: Joe <Joe@tv.test>\r\n", HDR_SEEN_FROM},
      {"To: Multiple recipients of list <mylist@tv.test>", false, "To: Multiple recipients of list <mylist@tv.test>\r\n", HDR_SEEN_TO},
      {"Reply-To: \"Doe, Jane\" <jane@remote.example.net>, joe", false,
       "Reply-To: \"Doe, Jane\" <jane@remote.example.net>, Joe <joe@tv.test>\r\n", 0},
      {"To:joe", false, "To: Joe <joe@tv.test>\r\n", HDR_SEEN_TO},
      // Group syntax stays as written; addresses outside the group are still rewritten.
      {"Cc: undisclosed-recipients:;", false, "Cc: undisclosed-recipients:;\r\n", 0},
      {"To: Team: joe, x@remote.example.net;, jane", false,
       "To: Team: joe, x@remote.example.net;, \"Jane Q. Doe\" <jane@tv.test>\r\n", HDR_SEEN_TO},
      {"To: \"Odd: name\" <joe>", false, "To: Joe <joe@tv.test>\r\n", HDR_SEEN_TO},
      {"To: @tv.test:joe@tv.test", false, "To: Joe <joe@tv.test>\r\n", HDR_SEEN_TO},  // a route, no group
  };
  HeaderContext ctx = Ctx();
  for (const R& c : cases) {
    SCOPED_TRACE(c.line);
    std::string text;
    unsigned seen = 0;
    bool end = false;
    EXPECT_TRUE(RewriteHeaderLine(text, c.line, ctx, &seen, &end));
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(text, c.out);
    EXPECT_EQ(seen, c.seen);
  }
}

TEST_F(Headers, LongAddressHeadersAreFolded) {
  std::string line = "Cc: ";
  for (int i = 0; i < 10; i++) line += (i ? ", " : "") + std::string("someone.with.a.long.name") + std::to_string(i) + "@remote.example.net";
  std::string text;
  unsigned seen = 0;
  bool end = false;
  ASSERT_TRUE(RewriteHeaderLine(text, line, Ctx(), &seen, &end));
  ASSERT_GE(text.size(), 2u);
  std::string body = text.substr(0, text.size() - 2);
  size_t start = 0;
  int lines = 0;
  for (;;) {
    size_t e = body.find("\r\n", start);
    std::string l = body.substr(start, e == std::string::npos ? std::string::npos : e - start);
    if (lines > 0) {
      EXPECT_EQ(l.compare(0, 4, "    "), 0) << l;
    }
    // The count reaches 70 with at most one element more on the line.
    EXPECT_LT(l.size(), 70u + 50u) << l;
    lines++;
    if (e == std::string::npos) break;
    EXPECT_EQ(body[e - 1], ',');
    start = e + 2;
  }
  EXPECT_EQ(lines, 10);  // each element is long enough to reach the count alone
  // Unfolding gives the elements back.
  std::string flat;
  for (size_t i = 0; i < body.size(); i++) {
    if (body.compare(i, 6, "\r\n    ") == 0) {
      flat += ' ';
      i += 5;
      continue;
    }
    flat += body[i];
  }
  EXPECT_EQ(flat, line);
}

TEST_F(Headers, CopyAddsMissingHeadersAndOneEmptyLine) {
  CopyParams p = Params(false);
  p.messageIdTag = "0a1b2c3d.in";
  std::string got = AfterReceived(Copy("Subject: hi\r\n\r\nbody\r\n", p));
  EXPECT_EQ(got, std::string("Subject: hi\r\nFrom: sender@remote.example.net\r\nTo: joe@tv.test\r\n"
                             "Date: ") + kDate + "\r\nMessage-Id: <20261222031821.0a1b2c3d.in@mail.tv.test>\r\n\r\nbody\r\n");
  // No empty line after the headers: one is inserted before the first body line.
  got = AfterReceived(Copy("From: a@remote.example.net\r\nTo: b@remote.example.net\r\nDate: x\r\nSubject: s\r\nbody line\r\nmore\r\n", Params(false)));
  EXPECT_EQ(got, "From: a@remote.example.net\r\nTo: b@remote.example.net\r\nDate: x\r\nSubject: s\r\n\r\nbody line\r\nmore\r\n");
  // "Subject:x" does not end the header block; "Status:" and a mailbox "From " line go.
  got = AfterReceived(Copy("From someone Mon Jan  1 00:00:00 2024\r\nStatus: RO\r\nSubject:x\r\nFrom:a@remote.example.net\r\nTo: b@remote.example.net\r\nDate: x\r\n\r\nbody\r\n", Params(false)));
  EXPECT_EQ(got, "Subject:x\r\nFrom: a@remote.example.net\r\nTo: b@remote.example.net\r\nDate: x\r\n\r\nbody\r\n");
  // Nothing at all: the headers are made up, no default subject gives "None".
  got = AfterReceived(Copy("", Params(false)));
  EXPECT_EQ(got, std::string("From: sender@remote.example.net\r\nTo: joe@tv.test\r\nDate: ") + kDate +
                     "\r\nSubject: None\r\n\r\n");
  // The copy starts with the router's "Received:" line.
  std::string all = Copy("Subject: hi\r\n\r\nbody\r\n", Params(false));
  EXPECT_EQ(all.compare(0, 41, "Received: by localhost from mail.tv.test\r"), 0) << all;
}

TEST_F(Headers, MailboxModeQuotesFromLines) {
  std::string msg = "Subject: s\r\nFrom: a@remote.example.net\r\nTo: b@remote.example.net\r\nDate: x\r\n\r\n"
                    "From here\r\n"
                    "From the middle of a paragraph\r\n"
                    "\r\n"
                    ">From quoted\r\n"
                    "\r\n"
                    "Fromage is not\r\n"
                    "\n"
                    "From after a bare LF line\n"
                    "\r\n"
                    ">>>From deep\r\n";
  std::string got = AfterReceived(Copy(msg, Params(true)));
  std::string body = got.substr(got.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, ">From here\r\n"
                  "From the middle of a paragraph\r\n"
                  "\r\n"
                  ">>From quoted\r\n"
                  "\r\n"
                  "Fromage is not\r\n"
                  "\n"
                  ">From after a bare LF line\n"
                  "\r\n"
                  ">>>>From deep\r\n");
  // Not in mailbox mode: unchanged.
  got = AfterReceived(Copy(msg, Params(false)));
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), msg.substr(msg.find("\r\n\r\n") + 4));
}

TEST_F(Headers, FromQuotingAcrossBlockBorders) {
  // A "From " line after an empty line, placed so that it (or the empty line before it) straddles
  // the first read border (16384 bytes into the message) and the next one (65536 further).
  const std::string hdr = "Subject: s\r\nFrom: a@remote.example.net\r\nTo: b@remote.example.net\r\nDate: x\r\n\r\n";
  for (size_t border : {size_t(16384), size_t(16384 + 65536)}) {
    for (int k = -7; k <= 7; k++) {
      SCOPED_TRACE(std::to_string(border) + " " + std::to_string(k));
      size_t start = border + static_cast<size_t>(k + 7) - 7;  // where "From " begins
      std::string pad(start - hdr.size() - 4, 'p');
      std::string body = pad + "\r\n\r\nFrom x\r\nrest\r\n";
      std::string got = AfterReceived(Copy(hdr + body, Params(true)));
      EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), pad + "\r\n\r\n>From x\r\nrest\r\n");
    }
  }
  // A line far longer than a block, then a "From " paragraph.
  std::string huge(100000, 'h');
  std::string got = AfterReceived(Copy(hdr + huge + "\r\n\r\nFrom end\r\n", Params(true)));
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), huge + "\r\n\r\n>From end\r\n");
}

TEST_F(Headers, QuoterFedOneByteAtATimeMatchesWholeBuffer) {
  // A bare CR ends a line as the mailbox reader sees it: "\rFrom e" and "mid\r\rFrom f" hold an
  // empty line before "From ", so both are quoted (unquoted, a reader would start a message).
  std::string text = "From a\r\n\r\n>From b\nFrom c\n\nFro\r\n\r\nFrom\r\n\r\n>>From d\r\n\rFrom e\r\n"
                     "mid\r\rFrom f\r\nmid\rFrom g\r\n";
  FromQuoter whole;
  std::string a;
  QuoteFromLines(whole, text.data(), text.size(), a);
  QuoteFromFinish(whole, a);
  FromQuoter bytes;
  std::string b;
  for (char c : text) QuoteFromLines(bytes, &c, 1, b);
  QuoteFromFinish(bytes, b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, ">From a\r\n\r\n>>From b\nFrom c\n\nFro\r\n\r\nFrom\r\n\r\n>>>From d\r\n\r>From e\r\n"
               "mid\r\r>From f\r\nmid\rFrom g\r\n");
}

TEST_F(Headers, BareCrInAHeaderCannotStartAMailboxMessage) {
  // Inside a header, "\r\rFrom x" is an empty line and a "From " line to a mailbox reader.
  std::string got = AfterReceived(Copy("Subject: a\r\rFrom x\r\nX-B: b\r\rFrom y\r\n\r\nbody\r\n",
                                       Params(true)));
  EXPECT_NE(got.find("Subject: a\r\r>From x\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("X-B: b\r\r>From y\r\n"), std::string::npos) << got;
  // Outside a mailbox the header is left as it stands.
  got = AfterReceived(Copy("Subject: a\r\rFrom x\r\n\r\nbody\r\n", Params(false)));
  EXPECT_NE(got.find("Subject: a\r\rFrom x\r\n"), std::string::npos) << got;
}

TEST_F(Headers, HeaderBlockLongerThanTheFirstBlock) {
  std::string msg = "Subject: s\r\n";
  while (msg.size() < 20000) msg += "X-Filler: " + std::string(60, 'f') + "\r\n";
  msg += "To: joe\r\n\r\nFrom body\r\n";
  std::string got = AfterReceived(Copy(msg, Params(true)));
  // Nothing added, nothing lost: the block is copied as it stands (apart from quoting rules,
  // which only start after the empty line).
  EXPECT_EQ(got.find("Date: "), std::string::npos);
  EXPECT_EQ(got.substr(0, msg.size() - 11), msg.substr(0, msg.size() - 11));
  EXPECT_EQ(got.substr(got.size() - 12), ">From body\r\n");
}

TEST_F(Headers, ByteLimitCopiesUnchanged) {
  CopyParams p = Params(false);
  p.processHeaders = false;
  p.byteLimit = 8192;
  std::string msg(20000, 'b');
  msg.replace(0, 12, "Status: RO\r\n");
  std::string got = AfterReceived(Copy(msg, p));
  EXPECT_EQ(got, msg.substr(0, 8192));
  got = AfterReceived(Copy(msg.substr(0, 100), p));
  EXPECT_EQ(got, msg.substr(0, 100));
}

// Outside a mailbox, what follows the header block goes over byte for byte, however long.
TEST_F(Headers, LongBodyOutsideAMailboxArrivesUnchanged) {
  std::string body;
  for (int i = 0; body.size() < 300000; i++)
    body += (i % 7 == 0 ? "From here\r\n" : ".line " + std::to_string(i) + "\r\n");
  std::string msg = "Subject: s\r\nTo: joe\r\n\r\n" + body;
  std::string got = AfterReceived(Copy(msg, Params(false)));
  ASSERT_GE(got.size(), body.size());
  EXPECT_TRUE(got.substr(got.size() - body.size()) == body);
  EXPECT_NE(got.find("Subject: s\r\n"), std::string::npos);
}

TEST_F(Headers, MailboxSeparatorAndNullSender) {
  EXPECT_EQ(FormatMailboxSeparator("joe@remote.example.net"),
            std::string("\r\nFrom joe@remote.example.net ") + kDate + "\r\n");
  EXPECT_EQ(FormatMailboxSeparator(""), std::string("\r\nFrom MAILER-DAEMON ") + kDate + "\r\n");
  // A tag follows the date, with no blank or line break of its own.
  EXPECT_EQ(FormatMailboxSeparator("joe@x", "0000abcd.in@1f4"),
            std::string("\r\nFrom joe@x ") + kDate + " 0000abcd.in@1f4\r\n");
  EXPECT_EQ(FormatMailboxSeparator("joe@x", "a b\r\nc"), std::string("\r\nFrom joe@x ") + kDate + " a_b__c\r\n");
  std::string text;
  AddMissingHeaders(text, HDR_SEEN_TO | HDR_SEEN_DATE | HDR_SEEN_SUBJECT, "", "x", nullptr, T_NODE, nullptr);
  EXPECT_EQ(text, "From: MAILER-DAEMON@mail.tv.test\r\n");
}

}  // namespace

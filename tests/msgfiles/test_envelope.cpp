// Envelope reading: the block line reader (511-character limit with the byte count running on,
// a lone CR kept, a final Ctrl-Z dropped, lines across the 16384-byte block border), the sender
// line forms (capitals and blanks, the null sender, "To:" first, blanks only), and the router's
// passes of 250 recipients with handled ("to:") lines skipped and marking in place.
#include <gtest/gtest.h>

#include "fixture.h"
#include "server/msgfiles/envelope.h"

namespace {

class Envelopes : public MsgDirs {
 protected:
  int Open(const std::string& text) {
    path = dir + "env.in";
    WriteWhole(path, text);
    fd = FileOpenReadWrite(path.c_str(), false);
    return fd;
  }
  void TearDown() override {
    FileClose(fd);
    MsgDirs::TearDown();
  }
  std::vector<std::string> Lines(size_t limit, std::vector<uint32_t>* consumed = nullptr) {
    EnvelopeReader* r = new EnvelopeReader;
    EnvelopeReaderStart(*r, fd);
    std::vector<std::string> lines;
    bool last = false;
    std::string line;
    while (!last) {
      EXPECT_TRUE(ReadEnvelopeLine(*r, line, limit, &last));
      lines.push_back(line);
      if (consumed) consumed->push_back(BytesConsumed(*r));
    }
    delete r;
    return lines;
  }
  std::string path;
  int fd = -1;
};

TEST_F(Envelopes, LineReaderLimitsCountsAndEnds) {
  std::string longLine(600, 'x');
  ASSERT_GE(Open("From: a@b.example\r\nTo: " + longLine + "\r\nkeep\rthe CR\r\nlast\x1a"), 0);
  std::vector<uint32_t> consumed;
  std::vector<std::string> lines = Lines(ENVELOPE_LINE_MAX, &consumed);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "From: a@b.example");
  EXPECT_EQ(lines[1], ("To: " + longLine).substr(0, 511));
  EXPECT_EQ(lines[2], "keep\rthe CR");
  EXPECT_EQ(lines[3], "last");  // the final Ctrl-Z is dropped
  // Every byte taken counts, including the dropped part of the long line and the line ends.
  EXPECT_EQ(consumed[0], 19u);
  EXPECT_EQ(consumed[1], 19u + 4 + 600 + 2);
  EXPECT_EQ(consumed[3], static_cast<uint32_t>(FileSize(path.c_str())));
}

TEST_F(Envelopes, LinesAcrossTheBlockBorder) {
  // Lines whose CR LF falls on and around byte 16384.
  std::string text = "From: a@b.example\r\n";
  std::vector<std::string> want = {"From: a@b.example"};
  while (text.size() < 16384 - 40) {
    std::string l = "To: r" + std::to_string(want.size()) + "@x.example";
    text += l + "\r\n";
    want.push_back(l);
  }
  std::string filler(16384 - text.size() - 1, 'f');  // its CR is the block's last byte, LF the next
  text += filler + "\r\n";
  want.push_back(filler);
  std::string straddle = "To: " + std::string(30, 's');
  text += straddle + "\r";
  text += "\n";
  want.push_back(straddle);
  text += "\r\n";
  want.push_back("");
  ASSERT_GE(Open(text), 0);
  std::vector<std::string> lines = Lines(100000);
  ASSERT_GE(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(lines[i], want[i]) << i;
}

TEST_F(Envelopes, SenderLineForms) {
  struct S {
    const char* line;
    bool ok;
    const char* sender;
    bool isNull;
  } cases[] = {
      {"From: joe@b.example", true, "joe@b.example", false},
      {"FROM:     joe@b.example", true, "joe@b.example", false},
      {"from: <>", true, "<>", true},
      {"From: < >", true, "< >", true},
      {"From:", false, "", false},
      {"From:    ", false, "", false},
      {"To: joe@b.example", false, "", false},
      {"From:joe@b.example", false, "", false},
  };
  for (const S& c : cases) {
    SCOPED_TRACE(c.line);
    std::string sender;
    bool isNull = false;
    EXPECT_EQ(ParseEnvelopeSender(c.line, sender, &isNull) != 0, c.ok);
    if (c.ok) {
      EXPECT_EQ(sender, c.sender);
      EXPECT_EQ(isNull, c.isNull);
    }
  }
  std::string a;
  EXPECT_TRUE(ParseEnvelopeRecipient("To:    joe@b.example", a));
  EXPECT_EQ(a, "joe@b.example");
  EXPECT_FALSE(ParseEnvelopeRecipient("to: joe@b.example", a));
  EXPECT_FALSE(ParseEnvelopeRecipient("X-Other: joe", a));
}

TEST_F(Envelopes, RouterReadsInPassesOf250AndSkipsHandledLines) {
  std::string text = "From:   Joe <joe@mail.tv.test>\r\n";
  for (int i = 0; i < 310; i++) {
    // Every 31st recipient was handled in an earlier run.
    text += (i % 31 == 0 ? "to: " : "To: ") + std::string("r") + std::to_string(i) + "@x.example\r\n";
  }
  text += "\r\nSubject: hi\r\n\r\nbody\r\n";
  ASSERT_GE(Open(text), 0);
  EnvelopeIdentity ident = EnvelopeIdentityFromServer();
  Envelope env;
  char err[200] = "";
  ASSERT_TRUE(ReadEnvelope(fd, env, ident, 0, ENVELOPE_PASS_MAX, err, sizeof err)) << err;
  EXPECT_EQ(env.sender, "joe@tv.test");
  EXPECT_FALSE(env.nullSender);
  ASSERT_EQ(env.recipients.size(), 250u);
  EXPECT_TRUE(env.more);
  EXPECT_EQ(env.recipients[0].address, "r1@x.example");
  EXPECT_EQ(text.substr(env.messageOffset, 12), "Subject: hi\r");
  for (const EnvelopeRecipient& r : env.recipients) {
    EXPECT_EQ(text.compare(r.offset, 4, "To: "), 0);
    ASSERT_TRUE(MarkRecipientHandled(fd, r.offset));
  }
  // The second pass, after the first was handled: the other 50.
  Envelope env2;
  ASSERT_TRUE(ReadEnvelope(fd, env2, ident, env.recipients.back().offset + 1));
  EXPECT_EQ(env2.recipients.size(), 300u - 250u);
  EXPECT_FALSE(env2.more);
  EXPECT_EQ(env2.messageOffset, env.messageOffset);
  // Marked in place: the file is the same size and no pending line before the second pass's.
  std::string now = ReadWhole(path);
  EXPECT_EQ(now.size(), text.size());
  EXPECT_EQ(now.find("\r\nTo: "), env2.recipients.front().offset - 2);
  // A third pass finds nothing left once those are marked too.
  for (const EnvelopeRecipient& r : env2.recipients) ASSERT_TRUE(MarkRecipientHandled(fd, r.offset));
  Envelope env3;
  ASSERT_TRUE(ReadEnvelope(fd, env3, ident));
  EXPECT_TRUE(env3.recipients.empty());
}

TEST_F(Envelopes, NullSenderAndBrokenEnvelopes) {
  EnvelopeIdentity ident = EnvelopeIdentityFromServer();
  Envelope env;
  ASSERT_GE(Open("From: <>\r\nTo: joe\r\n\r\nbody\r\n"), 0);
  ASSERT_TRUE(ReadEnvelope(fd, env, ident));
  EXPECT_TRUE(env.nullSender);
  EXPECT_EQ(env.sender, "");
  EXPECT_EQ(env.rawSender, "<>");
  ASSERT_EQ(env.recipients.size(), 1u);
  EXPECT_EQ(env.messageOffset, 21u);
  EXPECT_EQ(FindMessageStart(fd), 21);
  FileClose(fd);

  const char* broken[] = {
      "To: joe\r\nFrom: a@b.example\r\n\r\n",   // no sender line first
      "From:    \r\nTo: joe\r\n\r\n",            // only blanks
      "From: a@b.example\r\nTo: joe\r\n",        // no end of envelope
      "From: <a@b.example\r\nTo: joe\r\n\r\n",   // sender not parseable
      "",
  };
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    ASSERT_GE(Open(text), 0);
    EXPECT_FALSE(ReadEnvelope(fd, env, ident));
    FileClose(fd);
  }
  fd = -1;
}

}  // namespace

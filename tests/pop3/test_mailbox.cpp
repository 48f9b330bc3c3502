// The mailbox parser: messages split at "From " lines that open the file or follow an empty
// line, the sent range without the separator and the framing empty lines, sizes as sent, unique
// ids, and the same result whatever the size of the pieces the file is read in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/pop3/pop_mailbox.h"
#include "server/pop3/pop_stream.h"
#include "tests/pop3/sent.h"

namespace {

std::string Sep(const char* who) { return std::string("From ") + who + " Mon, 01 Jan 2024 10:00:00 +0000"; }

// A message as the router stores it: empty line, separator, message, empty line.
std::string Stored(const char* who, const std::string& message) { return "\r\n" + Sep(who) + "\r\n" + message + "\r\n"; }

struct ParseCase {
  const char* name;
  std::string file;
  std::vector<std::string> sent;  // per message
  bool preambleBlank;
};

const std::string kMsgA = "Subject: a\r\n\r\nbody a\r\n";
const std::string kMsgB = "Subject: b\r\n\r\nline\r\n\r\n>From quoted\r\n>>From twice\r\n.dot\r\n";
const std::string kMsgC = "Subject: c\r\n\r\nends with an empty line\r\n\r\n";

const ParseCase kCases[] = {
    {"router format", Stored("a@x", kMsgA) + Stored("b@x", kMsgB) + Stored("c@x", kMsgC),
     {kMsgA, "Subject: b\r\n\r\nline\r\n\r\nFrom quoted\r\n>>From twice\r\n..dot\r\n", kMsgC}, true},
    {"LF line ends", "\nFrom a@x date\nSubject: a\n\nbody\n\n\nFrom b@x date\nS: b\n\nb\n\n",
     {"Subject: a\r\n\r\nbody\r\n", "S: b\r\n\r\nb\r\n"}, true},
    {"bare CR line ends", "\rFrom a@x d\rS: a\r\rbody\r\r", {"S: a\r\n\r\nbody\r\n"}, true},
    {"separator on the first line", Sep("a@x") + "\r\nS: a\r\n\r\nx\r\n\r\n", {"S: a\r\n\r\nx\r\n"}, true},
    {"From not after an empty line is body", Stored("a@x", "S: a\r\n\r\nx\r\nFrom here\r\n"),
     {"S: a\r\n\r\nx\r\nFrom here\r\n"}, true},
    {"no final line end", "\r\n" + Sep("a@x") + "\r\nS: a\r\n\r\nlast", {"S: a\r\n\r\nlast\r\n"}, true},
    {"text before the first separator", "junk\r\n" + Stored("a@x", kMsgA), {kMsgA}, false},
    {"no separator at all", "just text\r\nmore\r\n", {}, false},
    {"empty file", "", {}, true},
    {"only empty lines", "\r\n\r\n", {}, true},
};

void Parse(const std::string& file, size_t piece, PopMailbox* box) {
  PopMailboxParser p(box);
  for (size_t at = 0; at < file.size(); at += piece) p.Feed(file.data() + at, std::min(piece, file.size() - at));
  p.Finish();
}

TEST(PopMailbox, SplitsAtSeparators) {
  for (const ParseCase& c : kCases) {
    PopMailbox box;
    PopMailboxParseBytes(c.file.data(), c.file.size(), &box);
    ASSERT_EQ(box.messages.size(), c.sent.size()) << c.name;
    EXPECT_EQ(box.preambleBlank, c.preambleBlank) << c.name;
    EXPECT_EQ(box.fileSize, c.file.size()) << c.name;
    uint64_t covered = box.messages.empty() ? 0 : box.messages[0].offset;
    for (size_t i = 0; i < box.messages.size(); i++) {
      const PopMessageEntry& m = box.messages[i];
      std::string sent = Sent(c.file, m);
      EXPECT_EQ(sent, c.sent[i]) << c.name << " message " << i + 1;
      EXPECT_EQ(m.octets, Unstuffed(sent)) << c.name << " message " << i + 1;
      EXPECT_EQ(c.file.compare(m.offset, 5, "From "), 0) << c.name;
      EXPECT_EQ(m.offset, covered) << c.name << ": messages follow each other";
      covered += m.size;
      EXPECT_EQ(strlen(m.uid), 32u) << c.name;
    }
    if (!box.messages.empty()) {
      EXPECT_EQ(covered, c.file.size()) << c.name;
    }
  }
}

// The file read in pieces of any size gives the same table (lines and CR LF pairs that straddle
// two reads included).
TEST(PopMailbox, PiecesGiveTheSameTable) {
  std::string longLine(20000, 'y');
  std::string file = Stored("a@x", kMsgA) + Stored("b@x", "S: b\r\n\r\n" + longLine + "\r\n\r\n>From x\r\n") +
                     "\nFrom c@x d\nS: c\n\nlf\n\r\n";
  PopMailbox whole;
  PopMailboxParseBytes(file.data(), file.size(), &whole);
  ASSERT_EQ(whole.messages.size(), 3u);
  for (size_t piece : {1u, 2u, 3u, 7u, 64u, 4095u, 8192u, 16384u}) {
    PopMailbox box;
    Parse(file, piece, &box);
    ASSERT_EQ(box.messages.size(), whole.messages.size()) << piece;
    for (size_t i = 0; i < box.messages.size(); i++) {
      const PopMessageEntry& a = box.messages[i];
      const PopMessageEntry& b = whole.messages[i];
      EXPECT_EQ(a.offset, b.offset) << piece;
      EXPECT_EQ(a.size, b.size) << piece;
      EXPECT_EQ(a.contentStart, b.contentStart) << piece;
      EXPECT_EQ(a.contentEnd, b.contentEnd) << piece;
      EXPECT_EQ(a.octets, b.octets) << piece;
      EXPECT_STREQ(a.uid, b.uid) << piece;
    }
  }
}

// Ids: a "Status:" line does not change them (the QUIT rewrite adds one); a different message
// gets another; two alike get ids of their own.
TEST(PopMailbox, UniqueIds) {
  PopMailbox plain, withStatus, other, twice;
  std::string a = Stored("a@x", "Received: r\r\nSubject: a\r\n\r\nbody\r\n");
  std::string aStatus = Stored("a@x", "Received: r\r\nSubject: a\r\nStatus: RO\r\n\r\nbody\r\n");
  std::string aOther = Stored("a@x", "Received: r\r\nSubject: a\r\n\r\nbodies\r\n");
  PopMailboxParseBytes(a.data(), a.size(), &plain);
  PopMailboxParseBytes(aStatus.data(), aStatus.size(), &withStatus);
  PopMailboxParseBytes(aOther.data(), aOther.size(), &other);
  std::string two = a + a;
  PopMailboxParseBytes(two.data(), two.size(), &twice);
  EXPECT_STREQ(plain.messages[0].uid, withStatus.messages[0].uid);
  EXPECT_STRNE(plain.messages[0].uid, other.messages[0].uid);
  ASSERT_EQ(twice.messages.size(), 2u);
  EXPECT_STREQ(twice.messages[0].uid, plain.messages[0].uid);
  EXPECT_EQ(std::string(twice.messages[1].uid), std::string(plain.messages[0].uid) + "-2");
}

}  // namespace

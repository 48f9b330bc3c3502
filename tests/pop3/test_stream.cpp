// The RETR/TOP line transformation: dot-stuffing, the un-quoting of ">From " after an empty
// line, line ends made CR LF, TOP's header and line budget, and the same output whatever the
// size of the pieces the stored bytes arrive in (a line that straddles two reads is never split
// or changed).
#include <gtest/gtest.h>

#include <string>

#include "server/pop3/pop_stream.h"

namespace {

std::string Send(const std::string& raw, int budget, size_t piece) {
  PopSendState st;
  PopSendStart(&st, budget);
  std::string out;
  for (size_t at = 0; at < raw.size() && !st.done; at += piece) {
    size_t n = std::min(piece, raw.size() - at);
    size_t used = PopSendBytes(&st, raw.data() + at, n, out);
    if (st.done) break;
    EXPECT_EQ(used, n);
  }
  PopSendFinish(&st, out);
  return out;
}

struct StreamCase {
  const char* name;
  std::string raw;
  int budget;
  std::string sent;
};

const StreamCase kCases[] = {
    {"plain lines", "a\r\nb\r\n", -1, "a\r\nb\r\n"},
    {"dot-stuffing", ".\r\n...\r\nx.\r\n", -1, "..\r\n....\r\nx.\r\n"},
    {"quoted From after empty line", "a\r\n\r\n>From x\r\n", -1, "a\r\n\r\nFrom x\r\n"},
    {"two > keep one", "\r\n>>From x\r\n", -1, "\r\n>From x\r\n"},
    {"quoted From not after empty line stays", "a\r\n>From x\r\n", -1, "a\r\n>From x\r\n"},
    {"> without From stays", "\r\n>Frog\r\n\r\n>\r\n\r\n>>Fro\r\n", -1, "\r\n>Frog\r\n\r\n>\r\n\r\n>>Fro\r\n"},
    {"From unquoted only at line start", "\r\nx>From y\r\n", -1, "\r\nx>From y\r\n"},
    {"bare LF and CR become CR LF", "a\nb\rc\r\n\n", -1, "a\r\nb\r\nc\r\n\r\n"},
    {"last line without end", "a\r\nlast", -1, "a\r\nlast\r\n"},
    {"8-bit bytes pass", "caf\xc3\xa9 \xff\x80\r\n", -1, "caf\xc3\xa9 \xff\x80\r\n"},
    {"TOP 0: headers and the empty line", "H: 1\r\nH: 2\r\n\r\nb1\r\nb2\r\nb3\r\n", 0, "H: 1\r\nH: 2\r\n\r\n"},
    {"TOP 2: and two body lines", "H: 1\r\n\r\nb1\r\nb2\r\nb3\r\n", 2, "H: 1\r\n\r\nb1\r\nb2\r\n"},
    {"TOP: a blank line ends the headers", "H: 1\r\n \t\r\nb1\r\n", 0, "H: 1\r\n \t\r\n"},
    {"TOP: continuation lines are headers", "H: 1\r\n  more\r\n\r\nb\r\n", 0, "H: 1\r\n  more\r\n\r\n"},
    {"TOP beyond the end", "H: 1\r\n\r\nb1\r\n", 10, "H: 1\r\n\r\nb1\r\n"},
    {"TOP dot-stuffs the body", "H: 1\r\n\r\n.b\r\n", 1, "H: 1\r\n\r\n..b\r\n"},
};

TEST(PopStream, Cases) {
  for (const StreamCase& c : kCases)
    for (size_t piece : {1u, 2u, 3u, 5u, 7u, 1000u}) EXPECT_EQ(Send(c.raw, c.budget, piece), c.sent) << c.name << " piece " << piece;
}

// A 20,000-character line and a CR LF that falls between two reads.
TEST(PopStream, LongLinesPassWhole) {
  std::string longLine(20000, 'x');
  longLine[0] = '.';
  std::string raw = "a\r\n" + longLine + "\r\n\r\n>From " + longLine + "\r\n";
  std::string want = "a\r\n." + longLine + "\r\n\r\nFrom " + longLine + "\r\n";
  for (size_t piece : {1u, 4096u, 8192u, 16383u, 16384u, 20001u, 20003u, 1u << 20}) EXPECT_EQ(Send(raw, -1, piece), want) << piece;
}

// The bytes taken by TOP stop right after the last line sent.
TEST(PopStream, TopStopsAfterItsLines) {
  PopSendState st;
  PopSendStart(&st, 1);
  std::string raw = "H: 1\r\n\r\nb1\r\nb2\r\n", out;
  size_t used = PopSendBytes(&st, raw.data(), raw.size(), out);
  EXPECT_TRUE(st.done);
  EXPECT_EQ(used, std::string("H: 1\r\n\r\nb1\r\n").size());
  EXPECT_EQ(out, "H: 1\r\n\r\nb1\r\n");
}

}  // namespace

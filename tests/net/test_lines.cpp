// Line assembly over a real loopback connection: each case sends its chunks (each one a separate
// send, with loop turns in between) and checks the lines and the exact line endings the session
// got, including bare CR, bare LF, over-long lines in pieces or discarded, and lines split
// across reads.
#include "tests/net/net_fixture.h"

namespace nettest {
namespace {

struct LineCase {
  const char* name;
  Mode mode;
  int maximum;
  std::vector<std::string> chunks;
  std::vector<Line> expected;
};

const int CRLF = NET_EOL_CRLF, LF = NET_EOL_LF, CR = NET_EOL_CR, PART = NET_EOL_PARTIAL;

std::vector<LineCase> Cases() {
  return {
      {"crlf", Mode::Ex, 100, {"HELO a\r\n", "MAIL FROM:<x@y>\r\n"},
       {{"HELO a", CRLF}, {"MAIL FROM:<x@y>", CRLF}}},
      {"bare_lf", Mode::Ex, 100, {"one\ntwo\r\n"}, {{"one", LF}, {"two", CRLF}}},
      {"bare_cr", Mode::Ex, 100, {"a\rb\r\n"}, {{"a", CR}, {"b", CRLF}}},
      {"cr_cr", Mode::Ex, 100, {"a\r\rb\n"}, {{"a", CR}, {"", CR}, {"b", LF}}},
      {"empty_lines", Mode::Ex, 100, {"\r\n\n\r\n"}, {{"", CRLF}, {"", LF}, {"", CRLF}}},
      // The CR at the end of one read waits for the next byte to say what it is.
      {"split", Mode::Ex, 100, {"ab", "c\r", "\nd\r", "\n"}, {{"abc", CRLF}, {"d", CRLF}}},
      {"split_bare_cr", Mode::Ex, 100, {"ab\r", "x\r\n"}, {{"ab", CR}, {"x", CRLF}}},
      // Only CR LF "." CR LF is the end of a message: the caller sees which ending each dot had.
      {"smuggling", Mode::Ex, 100, {"a\n.\nb\r.\rc\r\n.\r\n"},
       {{"a", LF}, {".", LF}, {"b", CR}, {".", CR}, {"c", CRLF}, {".", CRLF}}},
      {"exact_maximum", Mode::Ex, 8, {"01234567\r\n"}, {{"01234567", CRLF}}},
      {"over_long_pieces", Mode::Ex, 8, {"0123456789abcdefXY\r\nok\r\n"},
       {{"01234567", PART}, {"89abcdef", PART}, {"XY", CRLF}, {"ok", CRLF}}},
      {"over_long_split", Mode::Ex, 8, {"012345", "6789", "\r\n"},
       {{"01234567", PART}, {"89", CRLF}}},
      {"plain_too_long", Mode::Plain, 8, {"short\r\n0123456789abcdef\r\nok\n"},
       {{"short", 0}, {"", NET_LINE_TOO_LONG}, {"ok", 0}}},
      {"plain_too_long_split", Mode::Plain, 8, {"0123456789", "abcdefghijkl", "mn\r", "\nnext\r\n"},
       {{"", NET_LINE_TOO_LONG}, {"next", 0}}},
      {"plain_bare_cr", Mode::Plain, 100, {"USER a\rPASS b\r\n"}, {{"USER a", 0}, {"PASS b", 0}}},
  };
}

class LineTest : public NetTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineTest, DeliversLinesWithTheirEndings) {
  const LineCase& c = GetParam();
  world->nextMode = c.mode;
  world->nextMaximum = c.maximum;
  uint16_t port = Listen();
  ASSERT_NE(port, 0);
  int fd = Connect(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WaitSessions(1));
  Session* s = world->sessions[0];
  for (const std::string& chunk : c.chunks) {
    ClientSend(fd, chunk);
    // Let the chunk arrive as a read of its own.
    size_t before = s->lines.size();
    Pump([&] { return s->lines.size() > before; }, 100);
  }
  Pump([&] { return s->lines.size() >= c.expected.size(); });
  ASSERT_EQ(s->lines.size(), c.expected.size());
  for (size_t i = 0; i < c.expected.size(); i++) {
    EXPECT_EQ(s->lines[i].text, c.expected[i].text) << "line " << i;
    EXPECT_EQ(s->lines[i].ending, c.expected[i].ending) << "line " << i;
  }
  EXPECT_EQ(NetPending(s->node), 0);
  EXPECT_EQ(s->closedCount, 0);
}

INSTANTIATE_TEST_SUITE_P(Net, LineTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<LineCase>& p) { return std::string(p.param.name); });

// A line far longer than the receive ring neither stalls the session nor loses a byte: in pieces
// it arrives whole; with NetReadLine it is refused once and the next line still arrives.
TEST_F(NetTest, LineLongerThanTheRing) {
  std::string big(50000, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  for (Mode mode : {Mode::Ex, Mode::Echo}) {
    world->nextMode = mode;
    world->nextMaximum = 2047;
    uint16_t port = Listen();
    ASSERT_NE(port, 0);
    size_t index = world->sessions.size();
    int fd = Connect(port);
    ASSERT_TRUE(WaitSessions(index + 1));
    Session* s = world->sessions[index];
    ClientSend(fd, big + "\r\nafter\r\n");
    if (mode == Mode::Ex) {
      ASSERT_TRUE(Pump([&] { return !s->lines.empty() && s->lines.back().text == "after"; }));
      std::string joined;
      for (size_t i = 0; i + 1 < s->lines.size(); i++) {
        joined += s->lines[i].text;
        EXPECT_EQ(s->lines[i].ending, i + 2 < s->lines.size() ? NET_EOL_PARTIAL : NET_EOL_CRLF);
      }
      EXPECT_EQ(joined, big);
    } else {
      std::string got;
      ASSERT_TRUE(Pump([&] {
        ClientDrain(fd, got);
        return got.find("echo:after\r\n") != std::string::npos;
      }));
      EXPECT_EQ(got, "500 too long\r\necho:after\r\n");
    }
    NetRemoveNode(listener, NET_REASON_USER);
  }
}

}  // namespace
}  // namespace nettest

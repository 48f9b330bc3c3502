// torpost's command line as programs and shells hand it over, and the line ends and sender line
// of the messages it is given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "injector/torpost.h"

namespace {

// One row of the table. When ok is false only error is compared, and when ok is true error is
// ignored and the other fields are compared.
struct LineCase {
  std::vector<std::string> args;
  bool ok;
  std::string file, sender, subject, error;
  // headers is expected true unless the line has -r or -R; verbose is expected only with -V.
  bool headers, verbose;
  std::vector<std::string> rcpts;
};

TEST(TorpostCommandLine, TableOfLines) {
  // Arguments may arrive split or joined: the pieces -t"Hello and there" must give the subject
  // Hello there, while "joe fred  <  my file.txt " in one piece must give two recipients and a
  // file name that keeps its inner space.
  const std::vector<LineCase> cases = {
      {{"joe", "<", "msg.txt"}, true, "msg.txt", "", "", "", true, false, {"joe"}},
      {{"joe", "fred", "<msg.txt"}, true, "msg.txt", "", "", "", true, false, {"joe", "fred"}},
      {{"joe fred  <  my file.txt "}, true, "my file.txt", "", "", "", true, false, {"joe", "fred"}},
      {{"-r", "-sfred", "-t\"Hello", "there\"", "joe", "<", "note.txt"}, true, "note.txt", "fred", "Hello there", "", false, false, {"joe"}},
      {{"-R", "-S", "fred", "-tHello there", "-V", "joe"}, true, "", "fred", "Hello there", "", false, true, {"joe"}},
      {{"-f", "a.txt", "joe"}, true, "a.txt", "", "", "", true, false, {"joe"}},
      {{"-fa.txt", "joe"}, true, "a.txt", "", "", "", true, false, {"joe"}},
      {{"--config", "x.ini", "joe"}, true, "", "", "", "", true, false, {"joe"}},
      {{"-x", "joe"}, false, "", "", "", "Unknown option 'x'.", true, false, {}},
      {{"-rv", "joe"}, false, "", "", "", "Unknown option 'v'.", true, false, {}},
      {{"-f", "a", "-f", "b", "joe"}, false, "", "", "", "Option '-f' given twice.", true, false, {}},
      {{"-f", "a", "joe", "<", "b"}, false, "", "", "", "The input file is named twice.", true, false, {}},
      {{"-s", "a", "-s", "b", "joe"}, false, "", "", "", "Option '-s' given twice.", true, false, {}},
      {{"joe", "<"}, false, "", "", "", "Do not have the name of a file to send.", true, false, {}},
      {{"-f"}, false, "", "", "", "Option '-f' needs a file.", true, false, {}},
  };
  for (const LineCase& c : cases) {
    // Holds the program name as argv[0] and owns the bytes that argv points to, so it must be
    // filled before the pointers are taken; a later insert could move the strings.
    std::vector<std::string> storage = {"torpost"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    // Fresh for each row, so that options set by one line cannot show up in the next.
    PostOptions opt;
    std::string err;
    std::string name = storage.size() > 1 ? storage[1] : "";
    ASSERT_EQ(ParsePostCommandLine(static_cast<int>(argv.size()), argv.data(), opt, err), c.ok ? 1 : 0) << name;
    if (!c.ok) {
      EXPECT_EQ(err, c.error) << name;
      continue;
    }
    EXPECT_EQ(opt.inputFile, c.file) << name;
    EXPECT_EQ(opt.sender, c.sender) << name;
    EXPECT_EQ(opt.subject, c.subject) << name;
    EXPECT_EQ(opt.headersInFile, c.headers) << name;
    EXPECT_EQ(opt.verbose, c.verbose) << name;
    EXPECT_EQ(opt.recipients, c.rcpts) << name;
  }
}

TEST(TorpostMessage, LineEndsBecomeCrLf) {
  // In "a\r\n\nb\x1a" the CR LF pair counts as one line end, the lone LF becomes a second, and the
  // final 0x1A is dropped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n"},
      {"a\rb", "a\r\nb"},
      {"a\n\nb", "a\r\n\r\nb"},
      {"a\r\n\nb\x1a", "a\r\n\r\nb"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(MakeCrLf(in), out);
}

TEST(TorpostMessage, SenderIsTheSecondWordOfTheFirstLine) {
  EXPECT_EQ(SenderFromFirstLine("From fred Mon Dec 21\r\nx"), "fred");
  EXPECT_EQ(SenderFromFirstLine("From \t fred@h.test\r\n"), "fred@h.test");
  EXPECT_EQ(SenderFromFirstLine("Nothing\r\nFrom x y\r\n"), "");
  // A second word alone is not enough: a first line that does not begin with From gives no sender,
  // even at 600 characters.
  EXPECT_EQ(SenderFromFirstLine(std::string(600, 'a') + " late"), "");
}

}  // namespace

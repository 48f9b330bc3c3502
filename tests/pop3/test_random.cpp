// Mailboxes made of random pieces (separators, quoted and dotted lines, status lines, bare CR
// and LF, blank lines, text before the first message, lines without an end), a bounded number of
// them: the table is the same whatever the read size, sizes match what RETR sends, and after a
// QUIT rewrite with random deletions every kept message has the same id and, "Status:" lines
// aside, the same content.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/files.h"
#include "server/pop3/pop_mailbox.h"
#include "server/pop3/pop_rewrite.h"
#include "server/pop3/pop_stream.h"
#include "tests/pop3/sent.h"

namespace {

const char* const kPieces[] = {"\r\n", "\r\n", "\n", "\r", "x", "text ", ".", "..", ">", ">>", "From ",
                               "From ", "Status: O", "Status: RO", " ", "\t", "Subject: s", "\xff\x80"};

std::string RandomMailbox(std::mt19937& rng, int index) {
  std::string box;
  if (rng() % 4 == 0) box += "preamble text\r\n";
  int messages = 1 + static_cast<int>(rng() % 6);
  for (int m = 0; m < messages; m++) {
    box += "\r\nFrom sender" + std::to_string(index) + "-" + std::to_string(m) + " date\r\n";
    int pieces = static_cast<int>(rng() % 60);
    for (int p = 0; p < pieces; p++) box += kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
    if (rng() % 3) box += "\r\n";
    if (rng() % 3) box += "\r\n";
  }
  return box;
}

std::string WithoutStatusLines(const std::string& sent) {
  std::string out;
  size_t at = 0;
  while (at < sent.size()) {
    size_t nl = sent.find("\r\n", at);
    size_t end = nl == std::string::npos ? sent.size() : nl + 2;
    if (sent.compare(at, 7, "Status:") != 0) out.append(sent, at, end - at);
    at = end;
  }
  return out;
}

TEST(PopRandomMailboxes, TableAndRewriteHold) {
  char tmpl[] = "/tmp/tv-pop3rand-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/r.mbx";
  std::mt19937 rng(20240101);
  for (int round = 0; round < 300; round++) {
    std::string file = RandomMailbox(rng, round);
    PopMailbox whole;
    PopMailboxParseBytes(file.data(), file.size(), &whole);
    // Any read size gives the same table.
    PopMailbox pieces;
    {
      PopMailboxParser p(&pieces);
      size_t step = 1 + rng() % 13;
      for (size_t at = 0; at < file.size(); at += step) p.Feed(file.data() + at, std::min(step, file.size() - at));
      p.Finish();
    }
    ASSERT_EQ(pieces.messages.size(), whole.messages.size()) << round;
    std::vector<std::string> sent;
    for (size_t i = 0; i < whole.messages.size(); i++) {
      const PopMessageEntry& m = whole.messages[i];
      ASSERT_EQ(pieces.messages[i].contentEnd, m.contentEnd) << round;
      ASSERT_STREQ(pieces.messages[i].uid, m.uid) << round;
      ASSERT_LE(m.contentStart, m.contentEnd) << round;
      ASSERT_LE(m.contentEnd, m.offset + m.size) << round;
      sent.push_back(Sent(file, m));
      ASSERT_EQ(m.octets, Unstuffed(sent.back())) << round << " message " << i;
    }
    // Rewrite with random deletions and read marks, then parse the result again.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
    PopMailbox box;
    ASSERT_EQ(PopMailboxOpen(path.c_str(), &box), POP_MBX_OK);
    PopRewriteJob job;
    PopRewriteJobFor(&job, box);
    job.changed = true;
    std::vector<size_t> kept;
    for (size_t i = 0; i < box.messages.size(); i++) {
      if (rng() % 3 == 0) continue;
      kept.push_back(i);
      job.keep.push_back(PopRewriteKeep{box.messages[i].offset, box.messages[i].contentEnd, rng() % 2 == 0});
    }
    int r = PopRewriteMailbox(&job);
    PopMailboxClose(&box);
    ASSERT_NE(r, POP_REWRITE_FAILED) << job.error;
    std::string after;
    if (r == POP_REWRITE_DELETED) {
      ASSERT_TRUE(kept.empty());
      continue;
    }
    ASSERT_TRUE(FileReadAll(path.c_str(), after));
    PopMailbox again;
    PopMailboxParseBytes(after.data(), after.size(), &again);
    ASSERT_EQ(again.messages.size(), kept.size()) << round << "\n" << file;
    for (size_t k = 0; k < kept.size(); k++) {
      const PopMessageEntry& o = whole.messages[kept[k]];
      const PopMessageEntry& n = again.messages[k];
      EXPECT_STREQ(n.uid, o.uid) << round << " message " << kept[k] << "\nbefore: "
                                  << ::testing::PrintToString(file.substr(o.offset, o.size)) << "\nafter:  "
                                  << ::testing::PrintToString(after.substr(n.offset, n.size));
      EXPECT_EQ(WithoutStatusLines(Sent(after, again.messages[k])), WithoutStatusLines(sent[kept[k]]))
          << round << " message " << kept[k];
    }
  }
  std::string cmd = std::string("rm -rf '") + tmpl + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
}

}  // namespace

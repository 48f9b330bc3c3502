// The daemon's replies to a table of queries over a scratch user directory: the list and
// forward refusals with the error file, found users (through an alias, with the verbose switch,
// with new mail and the finger file), and every kind of "no such user", which must be answered
// byte for byte alike; the filter to plain text and the cap on the reply's size.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/profile.h"
#include "server/core/config.h"
#include "server/core/globals.h"
#include "server/finger/finger_reply.h"
#include "server/users/users.h"

namespace {

// Runs the reply builder against real files: each fixture test gets a fresh directory under /tmp
// holding a configuration, a finger file and two refusal texts, and checks the bytes that come
// back. SetUp writes the files first, then points the global settings at them and flushes the
// profile and user caches; TearDown flushes again before deleting the directory. Tests vary a case
// by rewriting files with Put or unlinking them, then call Ask.
class FingerReply : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tv-finger-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = std::string(tmpl) + "/";
    cfg = dir + "torvane.ini";
    Put("alice.plan", "Plan:\x07 ring\x1b[31m\nsecond\r\nthird\rcaf\xc3\xa9\ttab\x1a");
    Put("nouser.txt", "Nobody by that name here.\r\n");
    Put("error.txt", "No such service.\r\n");
    // Both alice and bob have mailbox entries, but her UserExtra line holds 16 and names a finger
    // file while his holds 1, and the tests expect him to be refused. No .mbx file is written
    // here, so replies carry no new-mail line until a test adds one.
    std::string ini = "[Torvane]\r\nUserDirectory=" + dir + "\r\nSysOptFgrNoUser=" + dir +
                      "nouser.txt\r\nSysOptFgrErr=" + dir + "error.txt\r\n[Users]\r\n" +
                      "alice=u;Alice Liddell;" + dir + "alice.mbx;;\r\n" +
                      "bob=u;Bob;" + dir + "bob.mbx;;\r\n" +
                      "ali=a;alice\r\n"
                      "tobob=a;bob\r\n"
                      "owner=f;someone@example.org\r\n"
                      "lst=l;The List;" + dir + "lst.cfl;alice\r\n"
                      "[UserExtra]\r\nalice=16;;" + dir + "alice.plan\r\nbob=1;;\r\n";
    std::ofstream(cfg, std::ios::binary) << ini;
    Srv().userDir.clear();
    SetConfigPath(cfg);
    ProfileFlushCache();
    UserCacheFlush();
  }
  void TearDown() override {
    UserCacheFlush();
    ProfileFlushCache();
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  void Put(const std::string& name, const std::string& data) {
    std::ofstream(dir + name, std::ios::binary | std::ios::trunc) << data;
  }
  std::string Ask(const std::string& query, int* outcome = nullptr) {
    return FingerBuildReply(1, query.data(), query.size(), cfg.c_str(), outcome);
  }
  std::string dir, cfg;
};

// The plan from SetUp after filtering: BEL, ESC, 0x1a and the two bytes above 0x7f are gone, but
// "[31m" stays because it is printable. LF, CR LF and the lone CR each became CR LF, and no line
// end is added after "tab".
const char kAlice[] = "User Id: alice                          Name: Alice Liddell\r\n"
                      "Plan: ring[31m\r\nsecond\r\nthird\r\ncaf\ttab";
const char kNoUser[] = "Unable to find specified user.\r\nNobody by that name here.\r\n";
const char kList[] = "Finger online user list request denied.\r\nNo such service.\r\n";
const char kForward[] = "Finger forward request denied.\r\nNo such service.\r\n";

TEST_F(FingerReply, EachQueryGetsItsReply) {
  struct Case {
    const char* query;
    int outcome;
    const char* reply;
  } cases[] = {
      {"", FINGER_LIST_DENIED, kList},
      {"   ", FINGER_LIST_DENIED, kList},
      {"/W", FINGER_LIST_DENIED, kList},  // what "finger -l @host" sends, without its blank
      {"/W ", FINGER_LIST_DENIED, kList},
      {"/w\t", FINGER_LIST_DENIED, kList},
      {"alice@elsewhere.example", FINGER_FORWARD_DENIED, kForward},
      {"/W alice@elsewhere.example", FINGER_FORWARD_DENIED, kForward},
      {"@", FINGER_FORWARD_DENIED, kForward},
      {"alice", FINGER_FOUND, kAlice},
      {"ALICE ", FINGER_FOUND, kAlice},
      {"/W alice", FINGER_FOUND, kAlice},
      {"/w  alice", FINGER_FOUND, kAlice},
      {"ali", FINGER_FOUND, kAlice},
      // Unknown names, entries that are no mailbox user and users without the finger right:
      {"nobody", FINGER_NO_USER, kNoUser},
      {"bob", FINGER_NO_USER, kNoUser},
      {"tobob", FINGER_NO_USER, kNoUser},
      {"owner", FINGER_NO_USER, kNoUser},
      {"lst", FINGER_NO_USER, kNoUser},
      {"/Walice", FINGER_NO_USER, kNoUser},
      {"../alice", FINGER_NO_USER, kNoUser},
  };
  for (const Case& c : cases) {
    int outcome = -1;
    EXPECT_EQ(Ask(c.query, &outcome), c.reply) << "query '" << c.query << "'";
    EXPECT_EQ(outcome, c.outcome) << "query '" << c.query << "'";
  }
}

TEST_F(FingerReply, NewMailAndMissingFiles) {
  Put("alice.mbx", "\r\nFrom a@example.org Mon, 01 Jan 2024 10:00:00 +0000\r\nSubject: x\r\n\r\nhi\r\n\r\n");
  std::string r = Ask("alice");
  // Searching backwards from position 0 can match only there, so this is a prefix test; the rest
  // of the plan is left unchecked.
  EXPECT_EQ(r.rfind("User Id: alice                          Name: Alice Liddell\r\n"
                    "New mail has arrived.\r\nPlan:", 0), 0u) << r;
  // A finger file that cannot be read leaves it out; a refusal's file names itself instead.
  unlink((dir + "alice.plan").c_str());
  unlink((dir + "nouser.txt").c_str());
  EXPECT_EQ(Ask("alice"), "User Id: alice                          Name: Alice Liddell\r\n"
                          "New mail has arrived.\r\n");
  EXPECT_EQ(Ask("bob"), "Unable to find specified user.\r\nUnable to read file: '" + dir + "nouser.txt'\r\n");
  // The two refusals must stay alike on this error path too, or the difference would reveal that
  // bob exists.
  EXPECT_EQ(Ask("bob"), Ask("nobody"));
}

TEST_F(FingerReply, ReplyIsCappedAndPlain) {
  std::string big;
  // Each 12-byte line loses its 0x01 and gains a CR, so it still yields 12 bytes, 36000 in all.
  // That must exceed the cap, or the lower bound below fails; raising FINGER_REPLY_MAX beyond it
  // means a longer loop.
  for (int i = 0; i < 3000; i++) big += "0123456789\x01\n";
  Put("alice.plan", big);
  std::string r = Ask("alice");
  EXPECT_LE(r.size(), static_cast<size_t>(FINGER_REPLY_MAX));
  EXPECT_GT(r.size(), static_cast<size_t>(FINGER_REPLY_MAX) - 20);
  for (size_t i = 0; i < r.size(); i++) {
    unsigned char c = static_cast<unsigned char>(r[i]);
    // A CR may stand without its LF only as the last byte, where the cap can cut a line end in
    // two.
    bool plain = c == '\t' || (c >= 32 && c <= 126) ||
                 (c == '\r' && (i + 1 == r.size() || r[i + 1] == '\n')) || (c == '\n' && i > 0 && r[i - 1] == '\r');
    ASSERT_TRUE(plain) << "byte " << static_cast<int>(c) << " at " << i;
  }
}

// The last input needs its explicit length of 20 because it contains a NUL. Its literal is split
// so that a hex escape does not swallow the next letter: "\x07" directly before "esc" would read
// the "e" as another digit.
TEST(FingerFilter, KeepsPrintableTabAndLineEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\tb", "a\tb"},
      {"a\r\nb\nc\rd", "a\r\nb\r\nc\r\nd"},
      {"\r\r\n", "\r\n\r\n"},
      {std::string("nul\0bel\x07" "esc\x1b" "del\x7f" "hi\x80\xff", 20), "nulbelescdelhi"},
  };
  for (const Case& c : cases) EXPECT_EQ(FingerFilterText(c.in), c.out);
}

}  // namespace

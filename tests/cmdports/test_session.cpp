// Whole command-port dialogues fed to the session state machine over a scratch user directory:
// a table of dialogues with their exact replies (every one ending CR LF), the password stored
// for the resolved user and checked afterwards, the service right enforced with a reply, blanks
// inside passwords, failed logins answered later and later from one address, the controller
// port changing nothing, and a log without any password in it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/profile.h"
#include "platform/tick.h"
#include "server/cmdports/cmd_failures.h"
#include "server/cmdports/cmd_session.h"
#include "server/core/config.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/users/users.h"

namespace {

// Plays complete command-port conversations without a network or real waiting. Dialogue feeds
// prepared text to CommandRun through ReadFeed, gathers the replies and moves an overridden clock
// forward whenever the session holds an answer back. Replies are compared as whole strings, and
// Login then checks which password the configuration really holds. SetUp gives each test new
// accounts and resets the module, while sessions inside one test share the failure counts, which
// the delay test relies on.
const char kNode[] = "mail.example.test";

// Input text and the position of the next unread line; the text itself is never changed.
struct Feed {
  std::string in;
  size_t pos = 0;
};

// Line source for the session: hands over one line without its line end and returns its length,
// adding no terminating NUL. For "USER ali\r\n" the line feed is at 9, the length is 8 and the
// next line starts at 10. Returns -1 when no complete line is left and -2 when the line exceeds
// `maximum`.
int ReadFeed(void* ctx, char* buf, int maximum) {
  Feed* f = static_cast<Feed*>(ctx);
  size_t nl = f->in.find('\n', f->pos);
  if (nl == std::string::npos) return -1;
  // The first test keeps an empty line from looking at the character before its own start, which
  // belongs to the previous line or does not exist.
  size_t end = nl > f->pos && f->in[nl - 1] == '\r' ? nl - 1 : nl;
  size_t len = end - f->pos, start = f->pos;
  // Moves on before the length check, so an overlong line is used up and the next call reads the
  // one after it.
  f->pos = nl + 1;
  if (len > static_cast<size_t>(maximum)) return -2;
  f->in.copy(buf, len, start);
  return static_cast<int>(len);
}

class CmdSession : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tv-cmd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = std::string(tmpl) + "/";
    cfg = dir + "torvane.ini";
    char a[64], c[64], b[64];
    // The passwords go through the same encoding that the login check has to match. "a b c" serves
    // the case with blanks inside a password.
    ASSERT_TRUE(EncodePassword("alice", "secret1", a, sizeof a));
    ASSERT_TRUE(EncodePassword("carol", "secret3", c, sizeof c));
    ASSERT_TRUE(EncodePassword("blank", "a b c", b, sizeof b));
    // Carol has the right password but, through her UserExtra entry, not the right to change it.
    // ali and cal are aliases, so the change must reach the record behind them, and nopw has an
    // empty password field.
    std::string ini = "[Torvane]\r\nUserDirectory=" + dir + "\r\n[Users]\r\n" +
                      "alice=u;Alice;" + dir + "alice.mbx;" + a + ";\r\n" +
                      "carol=u;Carol;" + dir + "carol.mbx;" + c + ";\r\n" +
                      "blank=u;Blank;" + dir + "blank.mbx;" + b + ";\r\n" +
                      "nopw=u;No Password;" + dir + "nopw.mbx;;\r\n" +
                      "ali=a;alice\r\n" +
                      "cal=a;carol\r\n" +
                      "[UserExtra]\r\ncarol=1;;\r\n";
    std::ofstream(cfg, std::ios::binary) << ini;
    Srv().userDir.clear();
    SetConfigPath(cfg);
    // Records cached from an earlier directory must go before the session looks up users.
    ProfileFlushCache();
    UserCacheFlush();
    CommandResetModule();
    CommandSetNodeName(kNode);
    CommandSetConfigPath(cfg.c_str());
    // From here the tick count moves only when a test advances it, so measured waits do not depend
    // on the speed of the machine.
    TickSetOverride(100000);
    LogSetOptions(0xffffffffu, 0);
  }
  void TearDown() override {
    TickClearOverride();
    UserCacheFlush();
    ProfileFlushCache();
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Feeds `input` to a fresh session and runs it until it waits for more input or closes;
  // held answers are let through by advancing the clock (the time taken goes to *waited).
  std::string Dialogue(const std::string& input, bool controller = false, const char* peer = "192.0.2.1",
                       uint32_t* waited = nullptr) {
    CommandSession s;
    // Session number 7 is what the log test later finds as "CP-0007".
    CommandSessionInit(&s, 7, controller, peer);
    Feed feed{input, 0};
    CommandLineSource src{ReadFeed, &feed};
    std::string out;
    uint32_t start = GetTickCount();
    // The limit stops a session that would wait for ever: 10000 turns of 250 ms are 2500 seconds
    // of overridden time.
    for (int i = 0; i < 10000; i++) {
      int why = CommandRun(&s, &src);
      out += s.out;
      // Replies are taken after every run and cleared, otherwise a held answer would be gathered
      // twice.
      s.out.clear();
      // Only a wait for time is worth another turn. A session that wants more input has used up
      // the feed, and a closed one is finished.
      if (why != CMD_WAIT_TIME) break;
      TickAdvance(250);
    }
    if (waited) *waited = GetTickCount() - start;
    s.closing = s.state == CMD_ST_CLOSE;
    CommandSessionEnd(&s, 4);
    return out;
  }
  // Checks a password against the configuration file. The flushes keep a record cached before the
  // change from answering.
  int Login(const char* user, const char* password) {
    UserCacheFlush();
    ProfileFlushCache();
    return UserCheckPassword(user, password, cfg.c_str());
  }
  std::string dir, cfg;
};

const std::string kHello = "200 hello\r\n";
const std::string kSend = "300 send password:\r\n";
// Sent after PASS whether or not the password was right. A wrong password, an unknown user and a
// user without a password all get the authentication failure only after NEWPASS.
const std::string kThanks = "200 thank you, send your new password:\r\n";
const std::string kBye = "200 bye\r\n";
const std::string kProto = "500 protocol error\r\n";
const std::string kChanged = "200 password changed.  thanks!\r\n";
const std::string kLength = "500 new password must be between 3 and 16 characters\r\n";
const std::string kAuth = "500 authentication failure\r\n";
const std::string kWaitQuit = "500 illegal command while waiting for quit\r\n";

TEST_F(CmdSession, Dialogues) {
  // In the case with blanks, "NEWPASS  x y " stores "x y ": the blanks before the password are
  // dropped and the one after it is kept. The control character case splits its literal after
  // \x01, as "cd" would otherwise be read as more hex digits. In every refused case the old
  // password must still log in.
  struct Case {
    const char* name;
    std::string input;
    std::string output;
    const char* user;     // afterwards this user logs in with `password`
    const char* password;
  } cases[] = {
      {"change", "USER alice\r\nPASS secret1\r\nNEWPASS newpass1\r\nQUIT\r\n",
       kHello + kSend + kThanks + kChanged + kBye, "alice", "newpass1"},
      {"lower case words", "user alice\r\npass secret1\r\nnewpass abc\r\nquit\r\n",
       kHello + kSend + kThanks + kChanged + kBye, "alice", "abc"},
      {"through an alias", "USER ali\r\nPASS secret1\r\nNEWPASS viaalias\r\nQUIT\r\n",
       kHello + kSend + kThanks + kChanged + kBye, "alice", "viaalias"},
      {"blanks are part of passwords", "USER blank\r\nPASS a b c\r\nNEWPASS  x y \r\nQUIT\r\n",
       kHello + kSend + kThanks + kChanged + kBye, "blank", "x y "},
      {"USERS is no command", "USERS alice\r\nQUIT\r\n", kHello + kProto + kBye, "alice", "secret1"},
      {"NEWPASS before PASS", "USER alice\r\nNEWPASS newpass1\r\nQUIT\r\n", kHello + kSend + kProto + kBye,
       "alice", "secret1"},
      {"missing arguments", "USER\r\nUSER alice\r\nPASS \r\nPASS secret1\r\nNEWPASS\r\nQUIT\r\n",
       kHello + "500 username required\r\n" + kSend + "500 password required\r\n" + kThanks +
           "500 new password required\r\n" + kBye,
       "alice", "secret1"},
      {"too short", "USER alice\r\nPASS secret1\r\nNEWPASS ab\r\nQUIT\r\n", kHello + kSend + kThanks + kLength + kBye,
       "alice", "secret1"},
      {"too long", "USER alice\r\nPASS secret1\r\nNEWPASS 12345678901234567\r\nQUIT\r\n",
       kHello + kSend + kThanks + kLength + kBye, "alice", "secret1"},
      {"control character", "USER alice\r\nPASS secret1\r\nNEWPASS ab\x01" "cd\r\nQUIT\r\n",
       kHello + kSend + kThanks + "500 new password must not hold control characters\r\n" + kBye, "alice",
       "secret1"},
      {"same as old", "USER alice\r\nPASS secret1\r\nNEWPASS secret1\r\nQUIT\r\n",
       kHello + kSend + kThanks + "500 passwords must be different\r\n" + kBye, "alice", "secret1"},
      {"only QUIT after the change", "USER alice\r\nPASS secret1\r\nNEWPASS newpass2\r\nUSER alice\r\nQUIT\r\n",
       kHello + kSend + kThanks + kChanged + kWaitQuit + kBye, "alice", "newpass2"},
      {"no right", "USER carol\r\nPASS secret3\r\nNEWPASS newpass3\r\nQUIT\r\n",
       kHello + kSend + kThanks + "500 not allowed to change password\r\n" + kBye, "carol", "secret3"},
      {"no right through an alias", "USER cal\r\nPASS secret3\r\nNEWPASS newpass3\r\nQUIT\r\n",
       kHello + kSend + kThanks + "500 not allowed to change password\r\n" + kBye, "carol", "secret3"},
      {"wrong password", "USER alice\r\nPASS secret2\r\nNEWPASS newpass4\r\nQUIT\r\n",
       kHello + kSend + kThanks + kAuth + kBye, "alice", "secret1"},
      {"password cut at a blank does not pass", "USER alice\r\nPASS secret1 trailing\r\nNEWPASS newpass4\r\nQUIT\r\n",
       kHello + kSend + kThanks + kAuth + kBye, "alice", "secret1"},
      {"unknown user", "USER nobody\r\nPASS secret1\r\nNEWPASS newpass4\r\nQUIT\r\n",
       kHello + kSend + kThanks + kAuth + kBye, "alice", "secret1"},
      {"user without a password", "USER nopw\r\nPASS secret1\r\nNEWPASS newpass4\r\nQUIT\r\n",
       kHello + kSend + kThanks + kAuth + kBye, "alice", "secret1"},
  };
  bool first = true;
  for (const Case& c : cases) {
    // The framework has already run SetUp for the first case and runs TearDown after the last, so
    // the pair is called only in between.
    if (!first) {  // a fresh directory and failure count for each dialogue
      TearDown();
      SetUp();
    }
    first = false;
    EXPECT_EQ(Dialogue(c.input), c.output) << c.name;
    EXPECT_EQ(Login(c.user, c.password), USER_PASS_OK) << c.name;
  }
}

TEST_F(CmdSession, OverlongLineIsAProtocolError) {
  // The session must answer with a single protocol error and still read the QUIT on the following
  // line.
  std::string line(CMD_LINE_MAX + 10, 'x');
  EXPECT_EQ(Dialogue(line + "\r\nQUIT\r\n"), kHello + kProto + kBye);
}

TEST_F(CmdSession, FailuresFromOneAddressAreAnsweredLaterEachTime) {
  const std::string bad = "USER alice\r\nPASS wrong-one\r\nNEWPASS newpass5\r\nQUIT\r\n";
  std::vector<uint32_t> waits;
  for (int i = 0; i < 3; i++) {
    uint32_t waited = 0;
    EXPECT_EQ(Dialogue(bad, false, "192.0.2.1", &waited), kHello + kSend + kThanks + kAuth + kBye);
    waits.push_back(waited);
  }
  // The clock moves in steps of 250 ms, so a wait can come out longer than the delay; the tests
  // set lower bounds, not exact values.
  EXPECT_GE(waits[0], CMD_FAIL_DELAY_MS);
  EXPECT_GE(waits[1], 2 * CMD_FAIL_DELAY_MS);
  EXPECT_GE(waits[2], 3 * CMD_FAIL_DELAY_MS);
  // Another address starts from the beginning; a success is not held.
  uint32_t other = 0, good = 0;
  Dialogue(bad, false, "192.0.2.2", &other);
  // This is the fourth failure in all but the first from this address, so it must stay below the
  // delay for a second one.
  EXPECT_LT(other, 2 * CMD_FAIL_DELAY_MS);
  EXPECT_EQ(Dialogue("USER alice\r\nPASS secret1\r\nNEWPASS newpass5\r\nQUIT\r\n", false, "192.0.2.1", &good),
            kHello + kSend + kThanks + kChanged + kBye);
  // Three failures are on record for this address, yet a correct login is answered without any
  // wait. It also shows that the failed attempts left the old password in place.
  EXPECT_EQ(good, 0u);
}

// The greeting and goodbye carry the node name given in SetUp. USER is prompted as usual, but no
// new password is asked for: between the prompt and the goodbye there is one protocol error.
TEST_F(CmdSession, ControllerPortChangesNothing) {
  std::string greet = std::string("200 Hello from command port for ") + kNode + ".\r\n";
  std::string bye = std::string("200 Goodbye from command port for ") + kNode + ".\r\n";
  EXPECT_EQ(Dialogue("USER alice\r\nPASS secret1\r\nNEWPASS newpass6\r\nQUIT\r\n", true),
            greet + kSend + kProto + bye);
  EXPECT_EQ(Login("alice", "secret1"), USER_PASS_OK);
}

TEST_F(CmdSession, NoPasswordReachesTheLog) {
  int before = LogViewCount();
  // Passwords also turn up where a command is expected, before USER and with words after them,
  // since a log of unknown commands could give them away. The second dialogue logs in with the
  // password set by the first.
  Dialogue("secret1\r\nPASS secret1\r\nUSER alice\r\nsecret1\r\nPASS secret1\r\nsecret1 again\r\n"
           "NEWPASS topsecret9\r\nQUIT\r\n");
  Dialogue("USER alice\r\nPASS topsecret9\r\nNEWPASS x\r\nNEWPASS topsecret8\r\nQUIT\r\n");
  Dialogue("USER alice\r\nPASS wrongsecret7\r\nNEWPASS topsecret6\r\nQUIT\r\n");
  int after = LogViewCount();
  ASSERT_GT(after, before);
  int seen = 0;
  for (int i = 0; i < LogViewCount(); i++) {
    std::string line = LogViewLine(i);
    // Lines without this session's tag are passed over.
    if (line.find("CP-0007") == std::string::npos) continue;
    seen++;
    for (const char* pw : {"secret1", "topsecret9", "topsecret8", "wrongsecret7", "topsecret6"})
      EXPECT_EQ(line.find(pw), std::string::npos) << line;
  }
  // Without this the loop would pass on a log that holds no lines of the session at all.
  EXPECT_GT(seen, 10);
  // A refused new password ends the attempt: the one before stays.
  EXPECT_EQ(Login("alice", "topsecret9"), USER_PASS_OK);
}

}  // namespace

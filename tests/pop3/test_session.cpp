// Whole POP3 sessions fed to the state machine as bytes, with a scratch user directory and
// mailbox: the login paths (USER/PASS, APOP with the greeting's stamp, unknown users, refused
// service, locked mailboxes, the delay and close after failures), every transaction command
// with bad message numbers, RETR/TOP output, UIDL across sessions, the session limit, output
// held back for a slow reader, what QUIT or a dropped session leave in the file, the share of
// sessions per address, the deadline of a command, and a QUIT whose update runs on the loop's
// worker while a host look-up hangs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/loop.h"
#include "platform/profile.h"
#include "platform/tick.h"
#include "server/core/config.h"
#include "server/core/globals.h"
#include "server/net/net.h"
#include "server/pop3/md5.h"
#include "server/pop3/pop3.h"
#include "server/pop3/pop_session.h"
#include "server/users/users.h"

namespace {

// Goes into the server through PopSetNodeName and into the expected greeting and APOP digests.
// kQuit and the session limit reply spell the same name out and must change with it.
const char kNode[] = "mail.example.test";

// The leading empty line lets the separator be recognised after earlier text; the trailing one
// frames the message and is not part of what RETR sends.
std::string Stored(const char* who, const std::string& message) {
  return std::string("\r\nFrom ") + who + " Mon, 01 Jan 2024 10:00:00 +0000\r\n" + message + "\r\n";
}

// Two messages as the router stores them, and what RETR sends of them.
const std::string kHead1 = "Received: by localhost from mail.example.test\r\nSubject: one\r\n";
// Holds both line transformations at once: "...dots" goes out with a fourth dot, and ">From
// quoted" loses its ">".
const std::string kMsg1 = kHead1 + "\r\nline 1\r\n...dots\r\n\r\n>From quoted\r\nlast\r\n";
const std::string kSent1 = kHead1 + "\r\nline 1\r\n....dots\r\n\r\nFrom quoted\r\nlast\r\n";
const std::string kMsg2 = "Subject: two\r\n\r\nbody two\r\n";
const std::string kBox = Stored("bob@example.org", kMsg1) + Stored("carol@example.org", kMsg2);
// Sizes are counted before dot-stuffing, so the dot added to "...dots" is not in them. These
// strings are built in order of declaration at start-up: they must stay below the messages and
// above kWelcome and kSessions, which use them.
const std::string O1 = std::to_string(kMsg1.size() - 1);  // one ">" taken off
const std::string O2 = std::to_string(kMsg2.size());
const std::string OT = std::to_string(kMsg1.size() - 1 + kMsg2.size());

// Input not yet taken by a session. Bytes before pos are consumed; Run() appends behind them, so a
// line may arrive in several parts.
struct Feed {
  std::string in;
  size_t pos = 0;
};

// Hands the session one line without its line end. It returns the length, -1 when no complete line
// is there yet, or -2 when the line is longer than the buffer. For "STAT\r\n" at position 0 the
// line feed is at 5, the length is 4 and pos becomes 6.
int ReadFeed(void* ctx, char* buf, int maximum) {
  Feed* f = static_cast<Feed*>(ctx);
  size_t nl = f->in.find('\n', f->pos);
  // A partial line is left where it is, so the next call sees it again together with whatever was
  // added.
  if (nl == std::string::npos) return -1;
  // The first test keeps an empty line at the very start of the input from reading the byte before
  // it.
  size_t end = nl > f->pos && f->in[nl - 1] == '\r' ? nl - 1 : nl;
  size_t len = end - f->pos;
  size_t start = f->pos;
  // Moved before the length check: an over-long line is used up as well, and the session goes on
  // with the next command instead of meeting the same line again.
  f->pos = nl + 1;
  if (len > static_cast<size_t>(maximum)) return -2;
  memcpy(buf, f->in.data() + start, len);
  return static_cast<int>(len);
}

// Gives each test its own directory, user list and mailbox path, a reset POP3 module and a clock
// that stands still unless the test moves it. Sessions come from New(), are driven by Run() and
// are freed by End() or at TearDown.
class Pop3Session : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tv-pop3-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = std::string(tmpl) + "/";
    cfg = dir + "torvane.ini";
    mbx = dir + "alice.mbx";
    char a[64], c[64];
    ASSERT_TRUE(EncodePassword("alice", "secret1", a, sizeof a));
    ASSERT_TRUE(EncodePassword("carol", "secret3", c, sizeof c));
    // The four users cover the login outcomes: alice can log in, bob has an empty password field,
    // carol has a password but is refused the service by her UserExtra entry, and ali is an alias
    // of alice.
    std::string ini = "[Torvane]\r\nUserDirectory=" + dir + "\r\n[Users]\r\n" +
                      "alice=u;Alice;" + mbx + ";" + a + ";\r\n" +
                      "bob=u;Bob;" + dir + "bob.mbx;;\r\n" +
                      "carol=u;Carol;" + dir + "carol.mbx;" + c + ";\r\n" +
                      "ali=a;alice\r\n" +
                      "[UserExtra]\r\ncarol=0;;\r\n";
    std::ofstream(cfg, std::ios::binary) << ini;
    // Server settings and caches are shared by the whole process. They are emptied because each
    // test has another directory and configuration file, and the values of the previous test would
    // point to one already removed.
    Srv().userDir.clear();
    SetConfigPath(cfg);
    ProfileFlushCache();
    UserCacheFlush();
    PopResetModule();
    PopSetNodeName(kNode);
    PopSetConfigPath(cfg.c_str());
    // With no runner, QUIT's update is finished by the time Run() returns, which the tests that
    // compare the reply and the file right after it depend on.
    PopSetJobRunner(nullptr);
    // The tick count is part of the greeting's stamp, so it must be fixed for Greeting() and
    // Digest() to foretell it.
    TickSetOverride(123456);
  }
  void TearDown() override {
    // Ends what the test left open, so that no session keeps a mailbox lock or a place in the
    // session count for the next test.
    for (PopSession* s : sessions) {
      PopSessionEnd(s, 4);
      delete s;
    }
    TickClearOverride();
    UserCacheFlush();
    ProfileFlushCache();
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // The fixture owns the session. The number becomes part of the greeting's stamp, so it must
  // match the one given to Greeting() and Digest().
  PopSession* New(uint16_t number = 7) {
    PopSession* s = new PopSession();
    PopSessionInit(s, number);
    sessions.push_back(s);
    return s;
  }
  void End(PopSession* s) {
    PopSessionEnd(s, 4);
    // The session must come from New() and not have been ended before, since erasing the end
    // iterator is undefined. Taking it off the list keeps TearDown from freeing it twice.
    sessions.erase(std::find(sessions.begin(), sessions.end(), s));
    delete s;
  }
  // Feeds `input` and runs until the session waits for more (delays pass on the clock).
  std::string Run(PopSession* s, const std::string& input, int* why = nullptr) {
    feed.in += input;
    PopLineSource src{ReadFeed, &feed};
    std::string out;
    // The bound turns a session that never settles into a failed comparison instead of a test that
    // hangs.
    for (int i = 0; i < 1000000; i++) {
      int w = PopRun(s, &src);
      // Output is taken after every step, so a session that stopped for a full buffer can go
      // straight on in the next turn.
      out.append(PopPendingData(s), PopPending(s));
      PopConsume(s, PopPending(s));
      if (w == POP_WAIT_TIME) {
        // The clock moves only by such calls, so login delays cost no real time. It stays moved
        // afterwards: a test that greets a new session later has to set it back to 123456 first.
        TickAdvance(250);
        continue;
      }
      if (w == POP_WAIT_OUTPUT) continue;
      // Waiting for input, for a job or for the close all end the run; the caller tells them apart
      // by this value.
      if (why) *why = w;
      break;
    }
    return out;
  }
  std::string Greeting(uint16_t number = 7) {
    char buf[200];
    snprintf(buf, sizeof buf, "+OK POP3 server %s ready <%05u.%u@%s>\r\n", kNode, number, 123456u, kNode);
    return buf;
  }
  void WriteBox(const std::string& text) { std::ofstream(mbx, std::ios::binary | std::ios::trunc) << text; }
  std::string ReadBox() {
    std::string s;
    FileReadAll(mbx.c_str(), s);
    return s;
  }
  // A session logged in as alice; its greeting and login replies are checked and dropped.
  PopSession* LoggedIn(const std::string& octets = OT) {
    // Needs a mailbox with two messages, an unmoved clock and an empty feed. The caller passes
    // another total when the messages have grown by their status lines.
    PopSession* s = New();
    EXPECT_EQ(Run(s, "USER alice\r\nPASS secret1\r\n"),
              Greeting() + "+OK alice welcome here\r\n+OK mailbox for alice has 2 messages (" + octets + " octets)\r\n");
    return s;
  }

  std::string dir, cfg, mbx;
  // Shared by all sessions of a test: lines one session leaves unread would be taken by the next,
  // hence the resets to an empty Feed.
  Feed feed;
  std::vector<PopSession*> sessions;
};

struct SessionCase {
  const char* name;
  std::string input;
  std::string output;  // after the greeting
  std::string fileAfter;
};

const std::string kQuit = "+OK POP3 server mail.example.test signing off.\r\n";
const std::string kLogin = "USER alice\r\nPASS secret1\r\n";
// The first line answers USER and the second PASS. The first is also given for names that do not
// exist, so it does not reveal which users there are.
const std::string kWelcome = "+OK alice welcome here\r\n+OK mailbox for alice has 2 messages (" + OT + " octets)\r\n";
const std::string kNoSuch = "-ERR no such message\r\n";

// The files afterwards show when QUIT writes. A session that only looks leaves the mailbox byte
// for byte as it was, and so does one dropped after DELE. Once a message is deleted or read, every
// message kept gets a status line: RO if it was sent, UO if not. TOP counts as reading: message 2
// is only asked for with "TOP 2", yet ends as RO. LAST follows DELE too, and RSET puts it back to
// 0.
const SessionCase kSessions[] = {
    {"login, STAT, LIST, QUIT", kLogin + "STAT\r\nLIST\r\nLIST 2\r\nNOOP\r\nQUIT\r\n",
     kWelcome + "+OK 2 " + OT + "\r\n+OK 2 messages (" + OT + " octets)\r\n1 " + O1 + "\r\n2 " + O2 + "\r\n.\r\n+OK 2 " +
         O2 + "\r\n+OK\r\n" + kQuit,
     kBox},
    {"lower case and longer command words", "user alice\r\npassword secret1\r\nstatistics\r\nquit\r\n",
     kWelcome + "+OK 2 " + OT + "\r\n" + kQuit, kBox},
    {"wrong password", "USER alice\r\nPASS wrong1\r\nQUIT\r\n", "+OK alice welcome here\r\n-ERR invalid password\r\n" + kQuit, kBox},
    {"unknown user answered as a wrong password", "USER nobody\r\nPASS wrong1\r\n",
     "+OK nobody welcome here\r\n-ERR invalid password\r\n", kBox},
    {"user without a password", "USER bob\r\nPASS anything\r\n", "+OK bob welcome here\r\n-ERR invalid password\r\n", kBox},
    {"service refused", "USER carol\r\nPASS secret3\r\n", "+OK carol welcome here\r\n-ERR Not allowed to access service\r\n", kBox},
    {"alias logs in to its target's mailbox", "USER ali\r\nPASS secret1\r\n",
     "+OK ali welcome here\r\n+OK mailbox for ali has 2 messages (" + OT + " octets)\r\n", kBox},
    {"commands before the login", "STAT\r\nPASS secret1\r\n+OK\r\nUSER alice\r\nUSER alice\r\nRETR 1\r\n",
     "-ERR unknown command\r\n-ERR unknown command\r\n-ERR unknown command\r\n+OK alice welcome here\r\n"
     "-ERR unknown command\r\n-ERR unknown command\r\n",
     kBox},
    {"bad message numbers", kLogin + "LIST 0\r\nLIST 3\r\nLIST 3x\r\nRETR 0\r\nRETR 3\r\nRETR 3x\r\nDELE 0\r\nDELE 3\r\n"
                                     "DELE 3x\r\nTOP 3 0\r\nTOP x 1\r\nUIDL 3\r\nUIDL 1x\r\n",
     kWelcome + kNoSuch + kNoSuch + kNoSuch + kNoSuch + kNoSuch + kNoSuch + kNoSuch + kNoSuch + kNoSuch + kNoSuch +
         kNoSuch + kNoSuch + kNoSuch,
     kBox},
    {"DELE, STAT, RSET, LAST", kLogin + "DELE 1\r\nSTAT\r\nLIST 1\r\nDELE 1\r\nRETR 1\r\nLIST\r\nRSET\r\nSTAT\r\nLAST\r\n"
                                         "DELE 2\r\nLAST\r\nQUIT\r\n",
     kWelcome + "+OK message 1 deleted\r\n+OK 1 " + O2 + "\r\n" + kNoSuch + "-ERR message 1 already deleted\r\n" + kNoSuch +
         "+OK 1 messages (" + O2 + " octets)\r\n2 " + O2 + "\r\n.\r\n+OK\r\n+OK 2 " + OT + "\r\n+OK 0\r\n" +
         "+OK message 2 deleted\r\n+OK 2\r\n" + kQuit,
     Stored("bob@example.org", kHead1 + "Status: UO\r\n\r\nline 1\r\n...dots\r\n\r\n>From quoted\r\nlast\r\n")},
    {"RETR and TOP", kLogin + "RETR 1\r\nTOP 1 0\r\nTOP 1 2\r\nTOP 2\r\nLAST\r\nQUIT\r\n",
     kWelcome + "+OK " + O1 + " octets\r\n" + kSent1 + ".\r\n+OK\r\n" + kHead1 + "\r\n.\r\n+OK\r\n" + kHead1 +
         "\r\nline 1\r\n....dots\r\n.\r\n+OK\r\nSubject: two\r\n\r\n.\r\n+OK 2\r\n" + kQuit,
     Stored("bob@example.org", kHead1 + "Status: RO\r\n\r\nline 1\r\n...dots\r\n\r\n>From quoted\r\nlast\r\n") +
         Stored("carol@example.org", "Subject: two\r\nStatus: RO\r\n\r\nbody two\r\n")},
    {"QUIT after deleting everything", kLogin + "DELE 1\r\nDELE 2\r\nQUIT\r\n",
     kWelcome + "+OK message 1 deleted\r\n+OK message 2 deleted\r\n" + kQuit, "<none>"},
    {"dropped without QUIT", kLogin + "DELE 1\r\nRETR 2\r\n",
     kWelcome + "+OK message 1 deleted\r\n+OK " + O2 + " octets\r\n" + kMsg2 + ".\r\n", kBox},
    {"CAPA before and after the login", "CAPA\r\n" + kLogin + "CAPA\r\n",
     "+OK Capability list follows\r\nTOP\r\nUSER\r\nUIDL\r\nPIPELINING\r\n.\r\n" + kWelcome +
         "+OK Capability list follows\r\nTOP\r\nUSER\r\nUIDL\r\nPIPELINING\r\n.\r\n",
     kBox},
    {"over-long command line", kLogin + std::string(3000, 'X') + "\r\nNOOP\r\n", kWelcome + "-ERR unknown command\r\n+OK\r\n", kBox},
    {"QUIT before the login", "QUIT\r\n", kQuit, kBox},
};

TEST_F(Pop3Session, Table) {
  for (const SessionCase& c : kSessions) {
    WriteBox(kBox);
    feed = Feed();
    // Failed logins in an earlier case move the clock on, and the stamp in each greeting must
    // again carry 123456.
    PopResetModule();
    TickSetOverride(123456);
    PopSession* s = New();
    std::string out = Run(s, c.input);
    EXPECT_EQ(out, Greeting() + c.output) << c.name;
    // Ended before the file is read, so that whatever the end of a dropped session does to the
    // mailbox is checked as well.
    End(s);
    if (c.fileAfter == "<none>") {
      EXPECT_FALSE(FileExists(mbx.c_str())) << c.name;
    } else {
      EXPECT_EQ(ReadBox(), c.fileAfter) << c.name;
    }
    EXPECT_EQ(PopActiveSessions(), 0) << c.name;
  }
}

// The answer to a failed login waits, longer each time; the third failure closes.
TEST_F(Pop3Session, FailedLoginsSlowDownThenClose) {
  WriteBox(kBox);
  PopSession* s = New();
  // Stepped by hand, because Run() would let the delay pass unseen.
  feed.in = "USER alice\r\nPASS wrong1\r\nPASS secret1\r\n";
  PopLineSource src{ReadFeed, &feed};
  ASSERT_EQ(PopRun(s, &src), POP_WAIT_TIME);
  std::string out(PopPendingData(s), PopPending(s));
  EXPECT_EQ(out, Greeting() + "+OK alice welcome here\r\n");  // no answer yet
  PopConsume(s, PopPending(s));
  // One millisecond short of the delay nothing may be sent; the next one releases the answer.
  TickAdvance(POP_LOGIN_DELAY_MS - 1);
  EXPECT_EQ(PopRun(s, &src), POP_WAIT_TIME);
  EXPECT_EQ(PopPending(s), 0u);
  TickAdvance(1);
  EXPECT_EQ(PopRun(s, &src), POP_WAIT_INPUT);
  // The correct password queued behind the wrong one is not accepted: after a failure the user
  // name has to be given again, so PASS is an unknown command here.
  EXPECT_EQ(std::string(PopPendingData(s), PopPending(s)), "-ERR invalid password\r\n-ERR unknown command\r\n");
  PopConsume(s, PopPending(s));
  // Two more failures (APOP counts too): the third answer is sent and the session closes.
  int why = 0;
  // Run() passes the remaining delays on the clock. NOOP gets no reply because the session is
  // closed before it is read.
  std::string rest = Run(s, "USER alice\r\nPASS wrong2\r\nAPOP alice 0123456789abcdef0123456789abcdef\r\nNOOP\r\n", &why);
  EXPECT_EQ(rest, "+OK alice welcome here\r\n-ERR invalid password\r\n-ERR invalid password\r\n");
  EXPECT_EQ(why, POP_WAIT_CLOSE);
}

std::string Digest(uint16_t number, uint32_t ticks, const char* secret) {
  char text[200];
  snprintf(text, sizeof text, "<%05u.%u@%s>%s", number, ticks, kNode, secret);
  char hex[33];
  Md5Hex(text, strlen(text), hex);
  return hex;
}

TEST_F(Pop3Session, ApopUsesTheGreetingStamp) {
  WriteBox(kBox);
  std::string good = Digest(7, 123456, "secret1");
  std::string upper = good;
  for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  // A digest made of figures alone would look the same in upper case, and the first attempt below
  // would then succeed.
  ASSERT_NE(upper, good);
  PopSession* s = New();
  // The first digest is right but in upper case, the second belongs to a stamp one tick later.
  // Both are refused, and the third attempt still succeeds because only a third failure closes the
  // session.
  std::string out = Run(s, "APOP alice " + upper + "\r\nAPOP alice " + Digest(7, 123457, "secret1") + "\r\nAPOP alice " +
                               good + "\r\nSTAT\r\n");
  EXPECT_EQ(out, Greeting() + "-ERR invalid password\r\n-ERR invalid password\r\n+OK alice welcome here\r\n+OK 2 " + OT + "\r\n");
  // A user without a password, and one without the right to POP3.
  TickSetOverride(123456);
  // The clock was set back because the refusals above moved it. The delay after bob's refusal
  // moves it again, yet carol's digest still uses 123456: the stamp stays that of the greeting.
  // Her digest is right, so her answer is about the service and not the password.
  PopSession* b = New(8);
  EXPECT_EQ(Run(b, "APOP bob " + Digest(8, 123456, "") + "\r\nAPOP carol " + Digest(8, 123456, "secret3") + "\r\n"),
            Greeting(8) + "-ERR invalid password\r\n-ERR Not allowed to access service\r\n");
}

// The mailbox stays locked for the session; another session (or the router) cannot have it,
// and both login methods say so.
TEST_F(Pop3Session, LockedMailboxIsSaidSo) {
  WriteBox(kBox);
  PopSession* first = LoggedIn();
  // This open comes from the same process as the session, so the lock has to conflict between
  // descriptors. Record locks of fcntl belong to the process and would let it through.
  int fd = FileOpenLocked(mbx.c_str(), O_WRONLY | O_APPEND, 0, true);
  EXPECT_LT(fd, 0) << "the router could append while the session holds the mailbox";
  if (fd >= 0) close(fd);
  PopSession* s = New(9);
  EXPECT_EQ(Run(s, "USER alice\r\nPASS secret1\r\nAPOP alice " + Digest(9, 123456, "secret1") + "\r\n"),
            Greeting(9) + "+OK alice welcome here\r\n-ERR unable to lock mailbox\r\n-ERR unable to lock mailbox\r\n");
  // Ending the first session gives up the lock, and the same mailbox can be opened by the next
  // login.
  End(first);
  PopSession* again = New(10);
  EXPECT_EQ(Run(again, "APOP alice " + Digest(10, 123456, "secret1") + "\r\n"), Greeting(10) + "+OK alice welcome here\r\n");
}

TEST_F(Pop3Session, MissingAndEmptyMailboxes) {
  // A mailbox that does not exist yet is no login error: it counts as empty, and QUIT does not
  // create the file.
  PopSession* s = New();
  EXPECT_EQ(Run(s, kLogin + "STAT\r\nLIST\r\nUIDL\r\nQUIT\r\n"),
            Greeting() + "+OK alice welcome here\r\n+OK mailbox for alice has 0 messages (0 octets)\r\n+OK 0 0\r\n"
                         "+OK 0 messages (0 octets)\r\n.\r\n+OK\r\n.\r\n" + kQuit);
  EXPECT_FALSE(FileExists(mbx.c_str()));
  WriteBox("");
  feed = Feed();
  PopSession* e = New();
  Run(e, kLogin + "QUIT\r\n");
  EXPECT_FALSE(FileExists(mbx.c_str())) << "an empty mailbox file is removed at QUIT";
}

// Ids stay the same across sessions and across the rewrite that adds "Status:" lines.
TEST_F(Pop3Session, UidlIsStable) {
  WriteBox(kBox);
  PopSession* s = LoggedIn();
  std::string first = Run(s, "UIDL\r\nUIDL 2\r\nRETR 1\r\nQUIT\r\n");
  End(s);
  ASSERT_NE(ReadBox(), kBox);  // rewritten with status lines
  // Cuts the whole UIDL listing out of the replies, from its "+OK" to the closing dot line, so
  // that it can be compared with the second session's answer as one string.
  size_t a = first.find("+OK\r\n1 ");
  ASSERT_NE(a, std::string::npos) << first;
  std::string list = first.substr(a, first.find(".\r\n", a) + 3 - a);
  feed = Feed();
  // Each message now holds "Status: RO" (or UO) and a line end: 12 more octets.
  PopSession* t = LoggedIn(std::to_string(std::stoul(OT) + 24));
  std::string second = Run(t, "UIDL\r\n");
  EXPECT_EQ(second, list);
  // Skips the four characters of the line end and "2 ", then takes the 32 characters of the id,
  // which must be the one the single "UIDL 2" gave.
  std::string id2 = list.substr(list.find("\r\n2 ") + 4, 32);
  EXPECT_NE(first.find("+OK 2 " + id2 + "\r\n"), std::string::npos);
}

TEST_F(Pop3Session, SessionLimit) {
  std::vector<PopSession*> open;
  for (int i = 0; i < POP_SESSION_LIMIT; i++) {
    PopSession* s = New(static_cast<uint16_t>(20 + i));
    // Running with no input makes the session greet, and it is the greeted sessions that fill the
    // limit.
    EXPECT_EQ(Run(s, ""), Greeting(static_cast<uint16_t>(20 + i)));
    open.push_back(s);
  }
  PopSession* extra = New(99);
  int why = 0;
  // The reply spells out 10, so a change of POP_SESSION_LIMIT has to be followed here.
  EXPECT_EQ(Run(extra, "", &why), "-ERR POP3 server mail.example.test has 10 POP sessions. Unable to accept more\r\n");
  EXPECT_EQ(why, POP_WAIT_CLOSE);
  End(extra);
  // One place given back is enough for the next session to be greeted.
  End(open[0]);
  PopSession* next = New(100);
  EXPECT_EQ(Run(next, ""), Greeting(100));
}

TEST_F(Pop3Session, OneAddressHoldsOnlyItsShare) {
  std::vector<PopSession*> open;
  for (int i = 0; i < POP_PER_ADDRESS_DEFAULT; i++) {
    PopSession* s = New(static_cast<uint16_t>(20 + i));
    // Set before the first run, since that is where the session is either greeted or refused.
    s->peer = "192.0.2.7";
    EXPECT_EQ(Run(s, ""), Greeting(static_cast<uint16_t>(20 + i)));
    open.push_back(s);
  }
  PopSession* extra = New(99);
  extra->peer = "192.0.2.7";
  int why = 0;
  EXPECT_EQ(Run(extra, "", &why), "-ERR Too many POP sessions from your address; try again later\r\n");
  EXPECT_EQ(why, POP_WAIT_CLOSE);
  // Another address is still greeted, which shows that the refusal comes from the share and not
  // from the overall limit.
  PopSession* other = New(98);
  other->peer = "192.0.2.8";
  EXPECT_EQ(Run(other, ""), Greeting(98));
  End(extra);
  End(open[0]);
  PopSession* next = New(100);
  next->peer = "192.0.2.7";
  EXPECT_EQ(Run(next, ""), Greeting(100));
}

// However the bytes of a command trickle in, the line must be complete within the deadline of
// the server being ready for it; each command has a deadline of its own. No update follows.
TEST_F(Pop3Session, ACommandMustBeCompleteInTime) {
  WriteBox(kBox);
  PopSession* s = LoggedIn();
  const uint32_t deadline = POP_COMMAND_SECONDS * 1000u;
  int why = 0;
  // Together the three waits are far longer than one deadline, so each command must start a new
  // one. The third, for a message that does not exist, does so as well although it fails.
  for (int i = 0; i < 3; i++) {  // three commands, each just in time: longer than one deadline
    TickAdvance(deadline - 1);
    EXPECT_EQ(Run(s, "DELE " + std::to_string(i + 1) + "\r\n", &why).substr(0, 3), i < 2 ? "+OK" : "-ER");
  }
  TickAdvance(deadline - 1);
  EXPECT_EQ(Run(s, "ST", &why), "");  // part of a line: the clock runs on
  EXPECT_EQ(why, POP_WAIT_INPUT);
  // Exactly at the deadline the session gives up, even though another byte has just come: "STA" is
  // still no complete line.
  TickAdvance(1);
  EXPECT_EQ(Run(s, "A", &why), "-ERR autologout: no command within 600 seconds\r\n");
  EXPECT_EQ(why, POP_WAIT_CLOSE);
  // The two deletions made above are dropped, since the session did not end with QUIT.
  EXPECT_EQ(ReadBox(), kBox);
}

// A resolver that holds every look-up until released.
struct HangingResolver {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  // Look-ups now held in Hang(). The test waits for it to rise before it sends QUIT and to fall to
  // 0 before it removes the hook.
  int inside = 0;
};
HangingResolver g_hang;

// Announces that it has started, then sleeps until released. The wait gives up the mutex, so the
// test can read the count and set the flag meanwhile.
int Hang(const char*, NetHostResult*) {
  std::unique_lock<std::mutex> lock(g_hang.m);
  g_hang.inside++;
  g_hang.cv.notify_all();
  g_hang.cv.wait(lock, [] { return g_hang.released; });
  g_hang.inside--;
  g_hang.cv.notify_all();
  return NET_HOST_NOT_FOUND;
}

void NobodyWaits(uint32_t, int, const NetHostResult*, void*) {}

// QUIT's update runs as the server runs it, on the loop's worker: a host look-up that hangs
// (another session's HELO name) does not hold it up.
TEST_F(Pop3Session, QuitsUpdateDoesNotWaitBehindAHangingLookup) {
  ASSERT_TRUE(LoopInit());
  char err[200] = "";
  ASSERT_TRUE(PopLayerInit(err, sizeof err)) << err;  // the server's job runner
  // Given again after the layer has started, so that the test's own name and configuration are the
  // ones in force.
  PopSetNodeName(kNode);
  PopSetConfigPath(cfg.c_str());
  g_hang.released = false;
  NetSetResolveHook(Hang);
  uint32_t handle = 0;
  int error = 0;
  ASSERT_TRUE(NetAsyncGetHostByName("hang.example.test", NobodyWaits, nullptr, &handle, &error));
  {
    std::unique_lock<std::mutex> lock(g_hang.m);
    // Without this wait the update could run before the look-up has begun, and the test would
    // prove nothing. The time limit keeps a look-up that never starts from blocking it for good.
    ASSERT_TRUE(g_hang.cv.wait_for(lock, std::chrono::seconds(10), [] { return g_hang.inside > 0; }));
  }
  WriteBox(kBox);
  PopSession* s = LoggedIn();
  int why = 0;
  // QUIT has no reply yet: it is held until the worker has finished the update, and the session
  // waits for the job meanwhile.
  EXPECT_EQ(Run(s, "DELE 1\r\nQUIT\r\n", &why), "+OK message 1 deleted\r\n");
  EXPECT_EQ(why, POP_WAIT_JOB);
  // Measured in real time, because the worker is a real thread and the overridden tick does not
  // move by itself.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (s->state == POP_UPDATING && std::chrono::steady_clock::now() < end) LoopRunOnce(10);
  EXPECT_EQ(std::string(PopPendingData(s), PopPending(s)), kQuit) << "the update waited";
  std::string box = ReadBox();
  EXPECT_EQ(box.find("Subject: one"), std::string::npos);
  EXPECT_NE(box.find("Subject: two"), std::string::npos);
  NetCancelLookups();
  {
    std::unique_lock<std::mutex> lock(g_hang.m);
    g_hang.released = true;
    g_hang.cv.notify_all();
    // No thread may still be inside Hang() when the hook is taken away and the loop shut down.
    g_hang.cv.wait(lock, [] { return g_hang.inside == 0; });
  }
  NetSetResolveHook(nullptr);
  // Taken out before the loop stops, so that a session ended later does not hand its work to a
  // loop that is gone.
  PopSetJobRunner(nullptr);
  LoopShutdown();
}

// A reader that takes nothing holds back only its own output: the session stops producing at
// the mark and goes on where it stopped; nothing is lost or split.
TEST_F(Pop3Session, OutputWaitsForTheReader) {
  std::string body;
  // Every seventh line starts with a dot, so stuffing is needed all through the message, also
  // around the points where output stops. The line of 20000 characters added below covers one far
  // longer than the rest.
  for (int i = 0; i < 200000; i++) body += (i % 7 == 0 ? ".line " : "line ") + std::to_string(i) + "\r\n";
  body += std::string(20000, 'z') + "\r\n";
  std::string msg = "Subject: big\r\n\r\n" + body;
  WriteBox(Stored("a@x", msg) + Stored("bob@example.org", kMsg2));
  PopSession* s = New();
  feed.in = kLogin + "RETR 1\r\nNOOP\r\n";
  PopLineSource src{ReadFeed, &feed};
  std::string out;
  int stops = 0;
  for (;;) {
    int why = PopRun(s, &src);
    if (why != POP_WAIT_OUTPUT) break;
    stops++;
    EXPECT_GE(PopPending(s), static_cast<size_t>(POP_OUT_HIGH));
    // RETR has been taken, but the NOOP behind it must stay unread until the message is out, or
    // replies would pile up beyond the mark.
    EXPECT_EQ(feed.pos, feed.in.find("NOOP")) << "took a command while output was backed up";
    out.append(PopPendingData(s), PopPending(s));
    PopConsume(s, PopPending(s));
  }
  out.append(PopPendingData(s), PopPending(s));
  // More than one stop shows that the session paused and resumed within the message.
  EXPECT_GT(stops, 1);
  std::string stuffed;
  size_t at = 0;
  while (at < msg.size()) {
    // Every line of msg ends in CR LF, so the search cannot fail before the end is reached.
    size_t nl = msg.find("\r\n", at) + 2;
    if (msg[at] == '.') stuffed += '.';
    stuffed += msg.substr(at, nl - at);
    at = nl;
  }
  std::string head = Greeting() + "+OK alice welcome here\r\n";
  ASSERT_EQ(out.compare(0, head.size(), head), 0);
  // The announced size is that of the message without the added dots, while the text that follows
  // contains them. The final "+OK" answers the NOOP held back until then.
  std::string want = "+OK " + std::to_string(msg.size()) + " octets\r\n" + stuffed + ".\r\n+OK\r\n";
  // Compared from the end; the line with the mailbox's totals, between the head and this part, is
  // in neither comparison.
  EXPECT_EQ(out.substr(out.size() - want.size()), want);
}

}  // namespace

// The POP3 session: the state machine of one connection, from the greeting through USER/PASS or
// APOP, the transaction commands (STAT, LIST, RETR, TOP, DELE, NOOP, LAST, RSET, UIDL, CAPA) to
// QUIT and its mailbox update. It knows nothing of sockets: command lines come from a
// PopLineSource (the network layer's NetReadLine, or a test's bytes) and replies are appended to
// the session's output, which the caller hands on as the connection takes it. The session stops
// producing while that output holds POP_OUT_HIGH bytes or more, so a slow reader holds back
// only its own session.
//
// Functions returning int return non-zero for success unless they say otherwise.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/pop3/pop_mailbox.h"
#include "server/pop3/pop_rewrite.h"
#include "server/pop3/pop_stream.h"

// Session states; the node's owner state word holds them.
enum PopState : int {
  POP_GREETING = 1,
  POP_AUTHORIZATION = 2,
  POP_USER_ANSWER = 3,
  POP_PASSWORD = 4,
  POP_PASSWORD_ANSWER = 5,
  POP_TRANSACTION = 6,
  POP_LISTING = 7,
  POP_SENDING = 8,
  POP_CLOSING = 9,
  POP_UPDATING = 10,  // QUIT in the transaction: the mailbox update is running
};

// Command codes (the log's "Illegal command %d(%s)" shows them).
enum : int {
  POP_CMD_NONE = 0,
  POP_CMD_OK = 1,  // "+OK": recognised, never legal
  POP_CMD_QUIT = 2,
  POP_CMD_USER = 5,
  POP_CMD_PASS = 8,
  POP_CMD_STAT = 13,
  POP_CMD_LIST = 14,
  POP_CMD_RETR = 20,
  POP_CMD_DELE = 23,
  POP_CMD_NOOP = 25,
  POP_CMD_LAST = 26,
  POP_CMD_RSET = 27,
  POP_CMD_TOP = 28,
  POP_CMD_APOP = 29,
  POP_CMD_UIDL = 30,
  POP_CMD_CAPA = 31,
  POP_CMD_STLS = 32,
};

// Status codes of the login steps; they also select the reply.
enum : int {
  POP_ST_ILLEGAL = -1,     // "-ERR unknown command"
  POP_ST_NONE = 0,
  POP_ST_USER_KNOWN = 1,   // USER of a known name; APOP accepted
  POP_ST_USER_UNKNOWN = 7, // USER of an unknown name (answered alike)
  POP_ST_LOGIN_OK = 9,     // PASS accepted and mailbox open
  POP_ST_BAD_PASSWORD = 10,// "-ERR invalid password"
  POP_ST_NOT_ALLOWED = 11, // "-ERR Not allowed to access service"
  POP_ST_LOCKED = 12,      // "-ERR unable to lock mailbox"
};

enum : int {
  POP_SESSION_LIMIT = 10,        // concurrent sessions; the next one is refused
  POP_PER_ADDRESS_DEFAULT = 3,   // of those, from one client address (MaxPopSessionsPerAddress)
  POP_COMMAND_SECONDS = 600,     // a command line must be complete this long after the server
                                 // is ready for it (PopCommandTimeout), or the session ends
  POP_LINE_MAX = 2047,           // longest command line taken
  POP_IDLE_SECONDS = 300,
  POP_LOGIN_FAILURES_MAX = 3,    // authentication failures before the connection is closed
  POP_LOGIN_DELAY_MS = 1000,     // the n-th failure is answered after n times this
};
enum : size_t {
  POP_OUT_HIGH = 256 * 1024,     // output held back before the session waits for the reader
};

// Why PopRun returned.
enum : int {
  POP_WAIT_INPUT = 1,   // needs another command line
  POP_WAIT_OUTPUT = 2,  // output is backed up: run again when the reader has taken some
  POP_WAIT_TIME = 3,    // a failed login's delay: run again at the next poll
  POP_WAIT_JOB = 4,     // the mailbox update is running: PopUpdateDone resumes
  POP_WAIT_CLOSE = 5,   // finished: close the connection once the output is sent
};

// Where command lines come from: same results as NetReadLine (a length, -1 when no whole line is
// there yet, -2 when an over-long line was discarded).
struct PopLineSource {
  int (*readLine)(void* ctx, char* buf, int maximum);
  void* ctx;
};

struct PopSession {
  uint16_t number = 0;
  bool closing = false;
  bool usedApop = false;
  uint32_t greetingTicks = 0;
  int status = POP_ST_NONE;
  char userName[50] = {0};
  bool userKnown = false;
  bool counted = false;
  int state = POP_GREETING;
  // Listing and sending.
  int current = 0;
  int last = 0;
  bool uidListing = false;
  bool newCommand = false;
  bool isTop = false;
  bool mailboxChanged = false;
  PopSendState send;
  uint64_t sendPos = 0;
  std::vector<char> readBuf;     // allocated at login
  // The mailbox.
  PopMailbox mailbox;
  bool tableBuilt = false;
  int highestAccessed = -1;
  int undeletedCount = 0;
  uint64_t mailboxOctets = 0;
  uint64_t undeletedOctets = 0;
  // Failed logins.
  int loginFailures = 0;
  bool holding = false;
  uint32_t holdUntil = 0;
  bool closeAfterAnswer = false;
  // QUIT's update while it runs.
  PopRewriteJob* job = nullptr;
  // Output not yet taken by the connection.
  std::string out;
  size_t outPos = 0;
  // Owner's data (the glue keeps its node here).
  void* owner = nullptr;
  // The client's address (empty when unknown: then only the overall limit applies) and since
  // when the session has waited for its next command line.
  std::string peer;
  uint32_t waitSince = 0;
  // TLS: STLS may be offered (the server has a certificate), the session runs inside TLS, and
  // STLS was answered: the glue starts TLS before it reads another line.
  bool tlsAvailable = false;
  bool tls = false;
  bool startTls = false;
};

// Module state: the node name of the greeting, the configuration file of the user directory
// (empty: the ConfigFile), the count of active sessions and the session-number counter.
void PopSetNodeName(const char* node);
const char* PopNodeName();
void PopSetConfigPath(const char* path);
int PopActiveSessions();
uint16_t PopNextSessionNumber();       // 0 first (the listener), then 1, 2, ...
void PopSetSessionCounter(uint16_t next);  // tests
void PopResetModule();                 // tests: counters back to 0
// Sessions one address may hold at once (at least 1), and the deadline of a command line in
// seconds (at least 1); PopResetModule restores the defaults.
void PopSetLimits(int perAddress, int commandSeconds);

// Runs the mailbox update of QUIT. The default runs it at once; the server runs it on the
// worker thread and calls PopUpdateDone on the loop's thread.
using PopJobRunner = void (*)(PopSession* session, PopRewriteJob* job);
void PopSetJobRunner(PopJobRunner runner);

void PopSessionInit(PopSession* s, uint16_t number);
// Advances the session as far as it can. Returns a POP_WAIT_* value.
int PopRun(PopSession* s, const PopLineSource* src);
// The update of QUIT has finished (job->result set): answers QUIT and goes to closing.
void PopUpdateDone(PopSession* s);
// The connection is gone (or the test is over): logs the end by the node's phase, closes the
// mailbox without applying any deletion and releases the session's count. A running update
// is left to finish on its own; it must then be disowned by the caller (s->job).
void PopSessionEnd(PopSession* s, int phase);

// The server is stopping: a session between commands gets "-ERR POP3 server <node> closing:
// the server is stopping." and goes to closing, its mailbox closed without any deletion (there
// was no QUIT); one in the middle of a multi-line answer goes to closing without it (inside a
// message it would read as the message's text). Returns false for a session whose QUIT update
// is running: its "+OK" comes when the update is done.
bool PopSessionFarewell(PopSession* s);

// Output waiting to be sent.
inline size_t PopPending(const PopSession* s) { return s->out.size() - s->outPos; }
inline const char* PopPendingData(const PopSession* s) { return s->out.data() + s->outPos; }
void PopConsume(PopSession* s, size_t count);

// Command parsing, shared with the tests: the code of a command word and the argument after it.
int PopCommandCode(const char* line, size_t length, size_t* argStart);
// A decimal number followed by a blank, a tab or the end; an empty text reads as 0. Returns
// false for anything else (or a number too large). *next gets the text after it.
bool PopParseNumber(const char* text, long* value, const char** next);

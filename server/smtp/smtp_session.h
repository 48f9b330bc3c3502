// The SMTP server session as a state machine that knows nothing of sockets: bytes go in with
// SmtpSessionFeed, SmtpSessionRun advances the session as far as its input allows, and the replies
// wait in SmtpSessionOutput for whoever carries them to the peer. The glue (smtp_server.cpp)
// connects a session to its NetNode; tests and fuzzers feed whole dialogues as bytes. From its
// creation to its closed notice a session keeps its line in the main window's node list
// (Connecting, Connected after HELO, Receiving during a message, Closing after QUIT) and counts
// as one incoming connection.
//
// States are the owner states of the session's node; a mail transaction inside Receive runs
// through the steps RcvFrom .. DataEnd. Work that completes later (the HELO name look-up, the
// group commit of a received message) is reported back through SmtpSessionLookupDone and the
// commit queue; the session then asks its glue to run it again through SmtpSessionIo::wake.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/msgfiles/queuefile.h"
#include "server/smtp/smtp_relay.h"

// Owner states of a server session (the numbers are the node's owner state).
enum class SmtpState : int {
  Listening = 6,
  Receive = 8,
  Greeting = 9,
  WaitForHello = 10,
  VerifyCheck = 11,
  HelloReply = 12,
  Closing = 15,
  Close = 16,
  VerifyWait = 19,
};

// Steps of a mail transaction in Receive.
enum class SmtpStep : int {
  RcvFrom = 0,        // read MAIL, SEND, SOML or SAML
  FromReply = 1,      // send the pending reply of MAIL
  RcvRcptOrData = 2,  // read RCPT or DATA
  RcptReply = 3,      // send the pending reply of RCPT
  DataStart = 4,      // DATA accepted or refused
  RcvData = 5,        // read the message
  DataEnd = 6,        // the final "." came: commit and answer
};

// Verification results of the HELO name.
enum : int {
  SMTP_VERIFY_MISMATCH = 0,
  SMTP_VERIFY_OK = 1,
  SMTP_VERIFY_NOT_STARTED = 2,  // not started or timed out
  SMTP_VERIFY_ERROR = 3,
};

enum : size_t {
  SMTP_LINE_MAX = 2048,      // longest command line (without its ending)
  SMTP_PEER_NAME_MAX = 201,  // characters kept of the HELO name
  SMTP_ADDRESS_MAX = 256,    // longest address in MAIL and RCPT
  SMTP_INPUT_MAX = 16384,    // bytes a session buffers before it stops taking input
  SMTP_OUTPUT_MAX = 16384,   // unsent reply bytes beyond which no new command is read
};

enum : uint32_t { SMTP_VERIFY_TIMEOUT_MS = 45000 };

struct SmtpSession;

// What the session needs from its surroundings. Any member may be null.
struct SmtpSessionIo {
  // Starts the look-up of the HELO name; returns non-zero and sets *handle, or 0 with *error.
  int (*startLookup)(SmtpSession* s, const char* name, uint32_t* handle, int* error);
  void (*cancelLookup)(SmtpSession* s, uint32_t handle);
  // Something finished outside the session's own run (a look-up, a commit): run it again.
  void (*wake)(SmtpSession* s);
};

struct SmtpSession {
  uint16_t number = 0;
  char peerName[SMTP_PEER_NAME_MAX + 1] = {0};
  bool busy = false;
  bool lookupPending = false;
  bool esmtp = false;
  uint16_t extensions = 0;
  uint32_t lookupStart = 0;
  SmtpState state = SmtpState::Greeting;
  SmtpStep step = SmtpStep::RcvFrom;
  bool quitSeen = false;
  int recipients = 0;
  uint32_t lookupHandle = 0;
  SmtpIpAddr peerAddr{};
  std::string peerText;          // the peer address in its text form
  bool lookupDone = false;       // a completion has been stored
  int lookupError = 0;
  std::string lookedUp[8];       // addresses the look-up found
  int lookedUpCount = 0;
  long bytesReceived = 0;
  long linesReceived = 0;
  std::string fileName;          // the work file's path
  bool mailUsed = true;
  long declaredSize = -1;
  int verifyResult = SMTP_VERIFY_NOT_STARTED;
  int verifyError = 0;
  int pendingCode = 0;
  std::string pendingReply;      // the reply the next step sends
  bool receiving = false;
  QueueFile file;                // the work file of the open transaction (fd -1 when none)
  bool senderNull = false;      // MAIL gave the null reverse-path "<>"
  bool listed = false;          // the session has its line in the main window's node list

  // Input and output.
  std::string in;
  size_t inPos = 0;
  std::string out;
  bool discardingLine = false;   // dropping the rest of a command line that is too long
  bool refuse = false;           // too many sessions: greet with 421 and close
  bool refuseAddress = false;    // too many sessions from this address: greet with 421 and close
  // Deadlines (ticks): since when the session has waited for the client's next command line or
  // block of message data, the 354 of the message, and the byte count where the block began.
  uint32_t waitSince = 0;
  uint32_t dataSince = 0;
  long blockStart = 0;
  // DATA parser.
  int dataState = 0;
  bool bareLf = false;           // a bare LF came in the message data: the message is refused
  bool tooBig = false;           // the message passed MaxEsmtpSize: the message is refused
  bool writeFailed = false;
  long nextProgressLog = 20000;
  // Commit.
  bool commitPending = false;
  bool commitDone = false;
  bool commitOk = false;
  bool commitWriteFailed = false;  // the commit found that the writes of the message failed
  std::string committedPath;

  // TLS and authentication.
  bool tlsAvailable = false;     // STARTTLS may be offered (the server has a certificate)
  bool tls = false;              // the session runs inside TLS
  bool startTls = false;         // STARTTLS was answered: the glue starts TLS before more input
  bool clearAuthOk = false;      // the peer may authenticate without TLS (ClearTextAuthNetworks)
  std::string authUser;          // the authenticated user; empty when none
  int authStep = 0;              // a running AUTH exchange (smtp_auth.h), 0 when none
  std::string authName;          // LOGIN: the user name given so far
  int authFailures = 0;
  bool authHolding = false;      // a failed attempt's answer waits until authHoldUntil
  uint32_t authHoldUntil = 0;
  std::string authReply;         // the held answer of a failed attempt

  const SmtpSessionIo* io = nullptr;
  void* glue = nullptr;          // the glue's own pointer (the node)
};

// A new server session for a peer (its address as text); number from the session counter.
// `refuse` makes the session answer 421 and close (session limit).
SmtpSession* SmtpSessionCreate(const char* peerAddress, const SmtpSessionIo* io, void* glue,
                               bool refuse = false);
// Frees the session (after SmtpSessionClosed).
void SmtpSessionDestroy(SmtpSession* s);

// Takes up to `len` bytes; returns how many were taken (the rest waits for room).
size_t SmtpSessionFeed(SmtpSession* s, const void* data, size_t len);
size_t SmtpSessionRoom(const SmtpSession* s);
// The event handler: runs steps while they make progress. Returns non-zero if any did.
int SmtpSessionRun(SmtpSession* s);
// Replies waiting to be sent; the carrier erases what it has sent.
inline std::string& SmtpSessionOutput(SmtpSession* s) { return s->out; }
// The look-up of the HELO name completed (error 0: the addresses are given).
void SmtpSessionLookupDone(SmtpSession* s, int error, int count, const char* const* addresses);
// The closed notice: the connection is gone (phase of the node, the close reason's text).
void SmtpSessionClosed(SmtpSession* s, int phase, const char* reasonText);

// The server is stopping: queues "421 <node> Service closing transmission channel" and goes to
// Close (input that follows is not read). A session already in Close keeps its last reply.
void SmtpSessionFarewell(SmtpSession* s);

// Number of live server sessions, and of those from one peer address (as SmtpSessionCreate
// takes it).
int SmtpSessionCount();
int SmtpSessionCountFrom(const char* peerAddress);

// The server (smtp_server.cpp) at the program's stop: closes the listener, lets each message
// whose commit is under way get its answer, then says farewell to every session and closes it
// once its replies are out. Returns the number of its connections still open; called again, it
// tells only sessions it has not told yet.
int SmtpServerFarewell();
// The next number of the session counter that server and client sessions share (the number of
// a session's log lines and of its node list line).
uint16_t SmtpNextSessionNumber();

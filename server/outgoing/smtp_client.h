// The SMTP client session: carries one connection to an exchanger or smart host. It connects,
// reads the greeting, chooses EHLO or HELO, optionally asks the peer with XTRN to release mail
// queued for this node, and then sends queue files one after another over the same connection
// (RSET first when the previous file's transaction stopped before the end of its data): MAIL
// FROM (with SIZE when the peer announced a limit), one RCPT TO per recipient, DATA and the
// dot-stuffed body. Each file's outcome goes into
// the owner's SmtpClientReport; every recipient's answer goes back through the source's
// recipientResult. The body is pumped whenever the connection has room, one chunk of whole
// dot-stuffed lines per pass and a bounded number of passes per loop turn, so that one fast peer
// never starves the others; a large chunk goes to the socket without a copy into the send ring.
//
// Reply codes that a step does not list are classed by their first digit (2 success, 4 retry
// later, 5 permanent); a reply that makes no sense in its step (or a refused greeting) ends the
// session with QUIT, so the owner moves on to another exchanger.
//
// Lifetime: SmtpConnect returns a client that stays valid for its owner until the owner calls
// SmtpEnd, even after its connection has gone (SmtpIsAlive then says false).
//
// Functions returning int or bool report success as non-zero / true.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The service kind of outgoing SMTP connections (kind 1 belongs to the SMTP server's sessions).
enum : int { NET_KIND_SMTP_CLIENT = 12 };

enum : int {
  SMTP_CLIENT_IDLE_SECONDS = 300,
  SMTP_CLIENT_REPLY_MAX = 2048,     // a whole (multi-line) reply is kept up to this size
  SMTP_CLIENT_PASS_BUDGET = 65536,  // body bytes gathered per pass (a line is never split for it)
  SMTP_CLIENT_ERROR_MAX = 200,      // characters of the error text
};

// Answers to one RCPT.
enum : int {
  SMTP_RCPT_ACCEPTED = 1,  // 2xx
  SMTP_RCPT_REJECTED = 2,  // 5xx: refused for good
  SMTP_RCPT_DEFERRED = 3,  // 4xx: try again later
};

// Owner states of a client connection (the node's owner state).
enum : int {
  SMTP_CS_CONNECTING = 0,
  SMTP_CS_WAIT_INIT = 1,
  SMTP_CS_ISSUED_HELLO = 2,
  SMTP_CS_SENDING = 3,
  SMTP_CS_QUIT = 13,
  SMTP_CS_SENT_QUIT = 14,
  SMTP_CS_FORCE_CLOSE = 17,
  SMTP_CS_RESOLVING = 20,  // waiting for the host name look-up before connecting
  SMTP_CS_SENT_STARTTLS = 21,  // STARTTLS sent: its answer, then the handshake and EHLO again
  SMTP_CS_SENT_AUTH = 22,      // AUTH PLAIN sent to the smart host: its answer
};

// Client phases inside SMTP_CS_SENDING.
enum : int {
  SMTP_CP_START = 0,
  SMTP_CP_FILE = 1,
  SMTP_CP_MAIL_REPLY = 2,
  SMTP_CP_NEXT_RCPT = 3,
  SMTP_CP_RCPT_REPLY = 4,
  SMTP_CP_DATA = 5,
  SMTP_CP_DATA_REPLY = 6,
  SMTP_CP_BODY_START = 7,
  SMTP_CP_BODY = 8,
  SMTP_CP_DOT = 9,
  SMTP_CP_DOT_REPLY = 10,
  SMTP_CP_SENT = 11,
  SMTP_CP_FAILED = 12,
  SMTP_CP_RETRY = 13,
  SMTP_CP_IDLE = 14,
  SMTP_CP_XTRN = 15,
  SMTP_CP_XTRN_REPLY = 16,
  SMTP_CP_XTRN_ALIAS = 17,
  SMTP_CP_XTRN_ALIAS_REPLY = 18,
  SMTP_CP_RSET_REPLY = 19,
};

// Where a file's outcome is reported. The owner sets it up before handing a file over; the client
// sets finished 0, delivered 1 and retry needed 1 when it starts the file.
struct SmtpClientReport {
  uint16_t finished = 0;     // the file's outcome for this attempt is known
  uint16_t delivered = 1;    // sent, or to be retried (keeps the owner from bouncing)
  uint16_t retryNeeded = 1;  // try again later
  bool transferStarted = false;  // MAIL was sent for this file
  char errorText[SMTP_CLIENT_ERROR_MAX + 1] = {0};
};

// The queue file being sent, as the owner offers it.
struct SmtpClientSource {
  void* ctx = nullptr;
  // The sender ("" with *isNull for the null reverse-path) and the message size in bytes;
  // false when there is no file at all (a session that only releases mail with XTRN) or the
  // sender is unknown (*noFile says which).
  bool (*sender)(void* ctx, std::string* sender, bool* isNull, long* size, bool* noFile) = nullptr;
  // The next recipient of this session: its index (>= 0) and address, or -1 when none is left.
  int (*nextRecipient)(void* ctx, std::string* address) = nullptr;
  // The peer's answer to RCPT for the recipient of that index (SMTP_RCPT_*).
  void (*recipientResult)(void* ctx, int index, int result) = nullptr;
  // The next piece of the message: *lineStart when it begins a line, *lineEnd when the line ends
  // after it (pieces of one over-long line come one after another). False at the end.
  bool (*nextBodyPiece)(void* ctx, const char** data, size_t* len, bool* lineStart,
                        bool* lineEnd) = nullptr;
  // Optional, for speed: the next run of whole lines exactly as they go on the wire (about `max`
  // bytes at most) and their number; false when the next line must come through nextBodyPiece.
  bool (*nextBodySpan)(void* ctx, size_t max, const char** data, size_t* len,
                       long* lines) = nullptr;
  // The file's name without its directory.
  const char* (*fileName)(void* ctx) = nullptr;
  // Something the owner waits for happened: connected, a file finished, the connection went.
  // Runs from the loop turn after the event, never inside a network handler.
  void (*notify)(void* ctx) = nullptr;
};

struct SmtpClient;

// Settings of the client side (read by OutInit; tests set them directly).
struct SmtpClientSettings {
  std::string localNode;      // for HELO/EHLO and XTRN
  std::string outgoingAlias;  // a second XTRN when set
  uint16_t port = 25;         // RemoteSmtpPort
  bool useEsmtp = true;       // UseEsmtpProtocol
  bool forceEsmtp = true;     // ForceEsmtpProtocol
  bool doEsmtpSize = true;    // DoEsmtpSize
  uint16_t ownExtensions = 0xFF;  // the server's own ESMTP keyword set (the peer's is masked)
  int budget = SMTP_CLIENT_PASS_BUDGET;  // body bytes gathered per pass
  // TLS: STARTTLS whenever the peer offers it. OutgoingPlainFallback: an exchanger that offers
  // none, or whose handshake failed on the last attempt, gets the mail in clear text; off, it
  // is kept for retry. A smart host has a port of its own (SmartHostPort, 0: `port`), may
  // require TLS with a certificate that the system's CA store vouches for and that names it
  // (SmartHostTls), and may want AUTH PLAIN with SmartHostUser and SmartHostPassword (sent only
  // inside TLS, never logged).
  bool plainFallback = true;
  uint16_t smartPort = 0;
  bool smartTls = false;
  std::string smartUser;
  std::string smartPassword;
};
void SmtpClientConfigure(const SmtpClientSettings& s);
const SmtpClientSettings& SmtpClientConfig();

// Registers the service kind and the loop-turn hook (idempotent per loop).
void SmtpClientInstall();

// Starts a connection to `host` (a dotted IPv4 address, or a name looked up asynchronously) on
// the configured port. Logs and returns null on a failure that is known at once (err gets the
// text); a later failure shows as SmtpIsAlive false with nothing transferred.
SmtpClient* SmtpConnect(const char* host, const char* displayName, bool quitAfterFile,
                        bool releaseFirst, const SmtpClientSource* src, SmtpClientReport* report,
                        char* err, size_t errSize);
// The same for the smart host: its port, TLS and AUTH settings apply.
SmtpClient* SmtpConnectSmart(const char* host, const char* displayName, bool quitAfterFile,
                             bool releaseFirst, const SmtpClientSource* src,
                             SmtpClientReport* report, char* err, size_t errSize);
// Hands the next file to a connection that is idle between files: true when taken.
bool SmtpReuse(SmtpClient* c, const SmtpClientSource* src, SmtpClientReport* report);
bool SmtpIsIdle(const SmtpClient* c);
// The connection still exists, and it is established (greeting may still be pending).
bool SmtpIsAlive(const SmtpClient* c);
bool SmtpIsConnected(const SmtpClient* c);
// Ends the owner's use: graceful and idle sends QUIT, otherwise the node is closed at once. The
// client is freed once its node has gone; the owner must not use it afterwards.
void SmtpEnd(SmtpClient* c, bool graceful);
// Detaches the current owner without ending the connection (a pool keeps it idle).
void SmtpDetach(SmtpClient* c);
const char* SmtpHostText(const SmtpClient* c);
uint16_t SmtpNumber(const SmtpClient* c);  // the node number used in log lines
int SmtpClientPhase(const SmtpClient* c);
int SmtpClientState(const SmtpClient* c);
long SmtpPeerSizeLimit(const SmtpClient* c);
bool SmtpUsesEsmtp(const SmtpClient* c);

// Live client connections (for the status display).
int SmtpClientCount();
// Runs the deferred work now (owner notices, body passes); the loop turn does this by itself.
void SmtpClientRunPending();

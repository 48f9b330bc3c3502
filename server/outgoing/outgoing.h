// Outgoing delivery: the scan of the outgoing directory, the routing decision for every
// recipient (mail exchangers and the smart host through the MX resolver, gateways, retry or bounce),
// the SMTP sessions that carry each group of recipients, the retry queue with its four levels,
// the two-day warning and the seven-day expiry, and the per-domain exceptions.
//
// The spine starts it with OutInit, runs OutScan from the job table and ends it with OutShutdown;
// the connection modes start and end with ConnModeInit and ConnModeEnd. RetryRequestNode (XTRN)
// is declared in server/smtp/smtp_hooks.h. The rest is what the settings dialogs and tests use.
//
// Functions returning int return non-zero for success and copy a failure text into (err, size).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- The spine's entry points ----------------------------------------------------------------
int OutInit(char* err, size_t errSize);
void OutShutdown();
// One outgoing scan; connectNow is the dial-up connection's turn. Returns non-zero to ask for
// another run at the next tick.
int OutScan(bool connectNow);
int ConnModeInit();
void ConnModeEnd();
int ConnModeDialupInterval();  // minutes

// ---- Settings -------------------------------------------------------------------------------
struct OutSettings {
  std::string localNode;       // LocalNode
  std::string localIP;         // LocalIP
  std::string incomingDir;     // SystemIncoming, ending in "/"
  std::string outgoingDir;     // SystemOutgoing, ending in "/"
  std::string configPath;      // the ConfigFile
  std::string smartHost;       // SmartHost: ";"-separated; empty means none
  std::string incomingAlias;   // IncomingAlias (";"-separated)
  std::string outgoingAlias;   // OutgoingAlias
  bool netAlwaysPresent = true;
  bool connectAtStart = false;
  int routingMode = 5;         // RoutingMode 1..5 (0 reads as 5)
  int retryLevelStart = 1;     // RetryLevelStart 0..3
  bool retryConstant = false;  // RetryConstant (kept for the dialog)
  bool disableSmarthost = false;  // DisableSmarthost
  int forceConnectionMode = 0;    // ForceConnectionMode
  int remotePort = 25;         // RemoteSmtpPort: the port of exchangers and smart hosts
  // TLS of outgoing sessions (see SmtpClientSettings): OutgoingPlainFallback, SmartHostPort
  // (0: RemoteSmtpPort), SmartHostTls, SmartHostUser, SmartHostPassword.
  bool plainFallback = true;
  int smartPort = 0;
  bool smartTls = false;
  std::string smartUser;
  std::string smartPassword;
  int maxSessions = 10;        // OutgoingSessions: SMTP client sessions at once
  int keepIdleMs = 0;          // an idle connection left when a scan ends waits this long for the
                               // next scan before it is ended (0: it ends with the scan)
};
// The settings in force (OutInit reads them; tests may replace them before OutInitWith).
const OutSettings& OutCfg();
// OutInit with explicit settings (tests): keeps them, sets up the client, recovers retry files.
int OutInitWith(const OutSettings& s, char* err, size_t errSize);
// Reads the settings from Srv() and the ConfigFile.
OutSettings OutReadSettings();

// ---- The scan -------------------------------------------------------------------------------
// True while a scan is running (files or retries being sent).
bool OutScanBusy();
// Runs the scan's pending work now (tests; the loop turn and the timer do this by themselves).
void OutScanRunPending();
// Counters since OutInit (tests and the status display).
struct OutStats {
  long filesDone = 0;       // files deleted after every recipient was settled
  long filesRetried = 0;    // files that became retry files
  long delivered = 0;       // recipients delivered
  long bounced = 0;         // recipients bounced
  long sessions = 0;        // connections opened
  long reused = 0;          // files sent over a connection kept from an earlier file
  long scans = 0;           // scans run
  long listings = 0;        // readings of the outgoing directory
  long retryWalks = 0;      // walks of the retry queue
};
const OutStats& OutGetStats();

// ---- Retry queue ----------------------------------------------------------------------------
enum : uint32_t {
  RETRY_EXPIRY_SECONDS = 604800,   // seven days after the file's time
  RETRY_WARNING_SECONDS = 172800,  // two days after the file's time
  RETRY_XTRN_MIN_MS = 60000,       // XTRN for one host is honoured at most this often
  RETRY_QUIET_MAX_MS = 600000,     // the longest a scan leaves the queue unwalked
};

struct RetryItem {
  std::string file;         // full path of the retry file (".our")
  std::string host;         // the destination host (gateway node or node)
  uint32_t lastAttempt = 0; // tick count of the last attempt or of creation
  int64_t fileTime = 0;     // modification time of the file when the item was made
  int level = 0;            // 0..3
  int attempts = 0;         // attempts at this level
  bool asked = false;       // due at once (XTRN or forced)
  bool firstOfHost = false;
  int hostMessages = 0;     // on the first item: items of its host
  bool held = true;         // the host failed as a whole (no connection, or the session failed):
                            // its items wait in one line behind the first, and new mail for it
                            // goes to retry. An item that is not held stands alone: only some
                            // recipients were put off by the host, which takes other mail.
  bool warned = false;      // the two-day warning of its file went out (in this run or before)
  bool ignoreKeep = false;  // released by its host: send regardless of "keep until asked"
  uint32_t examined = 0;    // the scan generation that last looked at it
  RetryItem* next = nullptr;
  RetryItem* prev = nullptr;
};

// Level intervals and limits.
uint32_t RetryLevelInterval(int level);  // milliseconds
int RetryLevelLimit(int level);          // attempts before the next level, 0 for none
const char* RetryLevelName(int level);

int RetryAdd(const char* file, const char* host, bool asked, bool held = true);
// After an attempt: whether the host failed as a whole this time (moves the item into or out of
// its host's line).
void RetrySetHeld(RetryItem* item, bool held);
void RetryRemove(RetryItem* item);
bool RetryIsDue(RetryItem* item);
bool RetryIsExpired(const RetryItem* item);
void RetryCountAttempt(RetryItem* item);
// Bounces a queue file to its envelope's sender (and/or root) with `text`; deletes the file
// when asked to and everything succeeded.
int RetryBounceFile(const char* file, const char* text, bool deleteFile, bool copyToRoot,
                    bool rootOnly);
// The two-day warning of the item's file to its sender (copy to root), once a message: true
// when it went out now. A message warned in an earlier run (noted in the outgoing directory's
// "warnings.lst") is not warned again.
bool RetryWarnIfDue(RetryItem* item);
// Expiry handling of one item that is not due: bounces and removes it when it has expired.
// Returns true when the item was removed.
bool RetryExpireIfDue(RetryItem* item);
// Start-up: every "*.our" of the outgoing directory becomes an ".out" file again.
int RetryRecover(char* err, size_t errSize);
void RetryClear();

RetryItem* RetryHead();
int RetryCount();
bool RetryHas(const RetryItem* item);  // the item is still in the queue
// The next item that became the first of its host's line (due at once) when the one before it
// went, oldest first; nullptr when there is none. Taken once.
RetryItem* RetryTakeHandedOver();
bool RetryHostKnown(const char* host);      // the host is held (it is in the retry node list)
RetryItem* RetryFirstOfHost(const char* host);  // the first held item of the host

// The quiet window. The time until the item can next need a scan (its attempt falls due, or its
// two-day warning or its expiry), in milliseconds, at most `cap`; 0 when it needs one now.
uint32_t RetryMsUntilEvent(const RetryItem* item, uint32_t cap);
// After a walk of the whole queue that found nothing to do: no item can need a scan for `ms`.
void RetryNoteQuiet(uint32_t ms);
// Inside that window, with no item asked for (XTRN, Force Retry) or handed its host's line since,
// and no setting written. An item added or tried since shrinks the window to its own next time.
bool RetryQuiet();

// What the "Current Retries..." dialog shows and does.
struct RetryHostLine {
  std::string text;   // "Host: %s, Messages: %d, Level: %s"
  RetryItem* item;    // the host's first item
};
std::vector<RetryHostLine> RetryHostLines();
// "&Force Retry": marks the host's first item asked and asks for a scan (or logs that the
// scan is busy). Returns false when the item is no longer queued.
bool RetryForce(RetryItem* item);
// "&Bounce Message": bounces the item's file to its sender with the manual text and the reason,
// deletes it and removes the file's items. Returns false (and logs 5101) when that failed.
bool RetryBounceManual(RetryItem* item, const char* reason);

// ---- Exceptions and connection modes --------------------------------------------------------
// Readers of the [Exceptions] section; each tries the name, then the name without its first
// label, and so on.
int ExceptionMode(const char* name);          // 0..5, or -1
int ExceptionRetryStart(const char* name);    // 0..3, or -1
bool ExceptionRetryConstant(const char* name);
bool ExceptionGateway(const char* name, char* text, size_t maximum);
int ExceptionTimeout(const char* name);       // seconds 5..300, or -1
void ExceptionKeep(const char* name, bool* untilAsked, int* keepMinutes);
// The comma-separated fields of an [Exceptions] record, each without the blanks around it.
std::vector<std::string> ExceptionFields(const std::string& value);
// Local nodes of the dial-up mode.
bool IsDialupLocalNode(const char* host);
// Also reads the forced connection's type and target (ForceConnectionMode, SysOptForce and
// SysOptForceName, default "localhost"); run at start and after the "System Mode" dialog.
void LocalNodesLoad();
// "Forcing": the force-connection period in minutes as read from ForceConnectionTimeout: a stored
// value that the dialog offers (5 minutes to 24 hours) reads as itself, any other as 1440.
int ConnModeReadInterval();
const int* ConnModePeriods(size_t* count);  // the offered periods, in minutes
int ConnModeForceMode();                    // 0 XTRN through the smart host, 1 a TCP connection
void ForceTarget(char* text, size_t maximum, int* port);
// The forced TCP connection of a dial-up period, queued with the finger client (which refuses a
// target that is this server itself). Returns non-zero when it was queued.
int ConnModeRegisterForced();
// Queues a forced TCP connection (filled in by the spine with the finger client's queue; the
// default queues nothing and returns 0).
int ConnModeQueueTcp(const char* host, int port);
// "Connection Modes" confirmed: the global routing mode, retry start level and retry constant in
// force from now on (a mode outside 1..5 or a level outside 0..3 leaves the current one).
void OutSetRouting(int mode, int retryLevelStart, bool retryConstant);
// "System Mode" confirmed: the forced connection's type in force from now on.
void OutSetForceMode(int mode);

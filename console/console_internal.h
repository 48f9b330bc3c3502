// Inside the console: a request as the routes see it (already read whole by the HTTP glue), the
// reply they build, the session table with the set-up token, and the JSON view of the ui model.
// The routes are plain functions of a request, so they are tested without a listener.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct ConsoleRequest {
  std::string method;   // "GET", "POST"
  std::string path;     // without the query
  std::string query;    // after "?" (may be empty)
  std::string body;
  std::string host;     // Host header
  std::string origin;   // Origin header
  std::string referer;  // Referer header
  std::string token;    // X-Torvane-Token header
  std::string cookie;   // the value of the session cookie, "" when none
  std::string peer;     // the client's address ("127.0.0.1"), "" when unknown
  bool resumed = false; // a held request run again: answer at once, never hold again
};

struct ConsoleReply {
  int status = 200;
  std::string type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Held answers (the HTTP glue keeps the connection without blocking the loop): a log-in
  // failure is answered after delayMs; a state request with waitForChange is answered when the
  // model's version or the log view's serial moves from the values given, or after 25 seconds.
  uint32_t delayMs = 0;
  bool waitForChange = false;
  uint64_t waitVersion = 0, waitLogSerial = 0;
  // A file view streamed in pieces by the glue instead of `body`: `body` goes first, then the
  // file (HTML-escaped when fileEscaped), then `tail`.
  std::string file;
  bool fileEscaped = false;
  std::string tail;
};

void ConsoleRoute(const ConsoleRequest& req, ConsoleReply& reply);
std::string ConsoleCookieName();  // "tvsession" followed by the port
// The console's own address and port (set by ConsoleStart; tests set them here; by default
// 127.0.0.1 and 8250) and whether a Host header names them: the listen address (an IPv6 one in
// brackets) or "localhost", with the port (which may be left out only for port 80). A console
// listening on a wildcard address takes any numeric host with its port. Anything else is a
// name that some other site's DNS may point at us, and is refused before any session is seen.
void ConsoleSetOwnAddress(const std::string& address, uint16_t port);
bool ConsoleHostAllowed(const std::string& host);

// ---- Sessions and the set-up token -------------------------------------------------------------
struct ConsoleSession {
  std::string id;     // the cookie value
  std::string csrf;   // the X-Torvane-Token value
  int64_t lastSeen = 0;
};
ConsoleSession* AuthFind(const std::string& id);   // null for an unknown or expired id
ConsoleSession* AuthCreate();
void AuthDrop(const std::string& id);
void AuthReset();                                  // tests
bool AuthPersonPresent();                          // a session was seen in the last 15 seconds
// The set-up token: made (and its address printed) when root has no password; "" otherwise.
void AuthPrepareSetup(const std::string& address, uint16_t port);
const std::string& AuthSetupToken();
bool AuthSetupTokenMatches(const std::string& offered);
void AuthSetupDone();
// Log-in guessing, per client address: a failure is logged (never with the password) and its
// answer waits one second more for each failure of the run (AuthLoginFailed returns the wait in
// ms); after kAuthLockRun failures in a run the address is locked out for kAuthLockSeconds
// (attempts in parallel count alike, so the lock-out bounds them too). A success ends the run;
// so do 15 minutes without a failure.
enum : int { kAuthLockRun = 10, kAuthLockSeconds = 300, kAuthDelayStepMs = 1000 };
int64_t AuthLockedFor(const std::string& peer);   // seconds left of a lock-out (0: none)
uint32_t AuthLoginFailed(const std::string& peer, const char* what);
void AuthLoginSucceeded(const std::string& peer);
// The session whose person opened the dialogs now open ("" when none are open): only it sees
// them and acts on them; the others see the window with its menu disabled.
const std::string& AuthDialogOwner();
void AuthSetDialogOwner(const std::string& sessionId);

// ---- The model as JSON and the person's actions ---------------------------------------------------
// `logSince` is the serial of the last log line the page has (0: none): the lines after it are
// sent, or all of them with "logReset" when the page's lines are no longer all kept.
std::string ConsoleStateJson(const ConsoleSession& session, uint64_t actionsSince, uint64_t logSince = 0);
// Applies one action of the page ({"t":"menu","id":101}, {"t":"click","dlg":3,"id":1}, ...).
// Returns false with a reason in *why when it was refused.
bool ConsoleApplyEvent(const std::string& body, std::string* why);
// Help topics that exist as pages ("contents", "50", ...).
bool ConsoleHelpTopic(const std::string& topic, std::string* page);
void ConsoleInstallHelp();

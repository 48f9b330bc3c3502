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
};

struct ConsoleReply {
  int status = 200;
  std::string type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

void ConsoleRoute(const ConsoleRequest& req, ConsoleReply& reply);
std::string ConsoleCookieName();  // "tvsession" followed by the port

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

// ---- The model as JSON and the person's actions ---------------------------------------------------
std::string ConsoleStateJson(const ConsoleSession& session, uint64_t actionsSince);
// Applies one action of the page ({"t":"menu","id":101}, {"t":"click","dlg":3,"id":1}, ...).
// Returns false with a reason in *why when it was refused.
bool ConsoleApplyEvent(const std::string& body, std::string* why);
// Help topics that exist as pages ("contents", "50", ...).
bool ConsoleHelpTopic(const std::string& topic, std::string* page);
void ConsoleInstallHelp();

// The console's routes: the page and its assets, log-in and the one-time set-up, the JSON state of
// the ui model, the person's actions, help topics, the file views of Edit Log and Print Log and the
// files offered for download. A request whose Host is not the console's own address is refused
// first (421), whatever it carries, so that a page of another site whose name was pointed at us
// never reaches a session. Every route but the page, its assets, log-in and set-up needs a session;
// every POST must come from the console's own page (Origin or Referer naming the Host it was sent
// to) and, within a session, carry the session's token. Failed log-ins are answered later and
// locked out per client address; a state request may wait for the model to change (a long poll).
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "console/console.h"
#include "console/console_internal.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/ui/ui.h"
#include "server/core/log.h"
#include "server/core/log_dialogs.h"

using nlohmann::json;

namespace {

void Json(ConsoleReply& r, int status, const json& j) {
  r.status = status;
  r.type = "application/json";
  r.body = j.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool SameToken(const std::string& offered, const std::string& token) {
  if (offered.empty() || offered.size() != token.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); i++) diff |= static_cast<unsigned char>(offered[i] ^ token[i]);
  return diff == 0;
}

void Error(ConsoleReply& r, int status, const char* text) { Json(r, status, json{{"error", text}}); }

void SetCookie(ConsoleReply& r, const std::string& value, bool expire) {
  std::string c = ConsoleCookieName() + "=" + value + "; Path=/; HttpOnly; SameSite=Strict";
  if (expire) c += "; Max-Age=0";
  r.headers.emplace_back("Set-Cookie", c);
}

bool RootHasPassword() {
  const ConsoleServices& services = ConsoleGetServices();
  return services.rootHasPassword && services.rootHasPassword();
}

bool RootPasswordMatches(const std::string& offered) {
  const ConsoleServices& services = ConsoleGetServices();
  return services.rootPasswordMatches && services.rootPasswordMatches(offered.c_str());
}

bool SetRootPassword(const std::string& clear, char* err, size_t errSize) {
  const ConsoleServices& services = ConsoleGetServices();
  return services.setRootPassword && services.setRootPassword(clear.c_str(), err, errSize);
}

std::string Field(const json& j, const char* key) {
  auto it = j.find(key);
  return (it != j.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// A numeric argument of the query ("since=12&l=40"), 0 when absent.
uint64_t Arg(const std::string& query, const char* name) {
  std::string key = std::string(name) + "=";
  for (size_t at = 0; at < query.size();) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    if (query.compare(at, key.size(), key) == 0) return std::strtoull(query.c_str() + at + key.size(), nullptr, 10);
    at = end + 1;
  }
  return 0;
}

uint64_t SinceOf(const std::string& query) { return Arg(query, "since"); }

void Locked(ConsoleReply& r, int64_t seconds) {
  char text[160];
  Format(text, sizeof text, "Too many failed log-ins: try again in %d minute(s).", static_cast<int>((seconds + 59) / 60));
  Error(r, 429, text);
}

// A refused log-in or set-up: counted, logged and answered later.
void Refused(ConsoleReply& r, const ConsoleRequest& req, const char* what, int status, const char* text) {
  r.delayMs = AuthLoginFailed(req.peer, what);
  if (int64_t left = AuthLockedFor(req.peer)) return Locked(r, left);
  Error(r, status, text);
}

// A locked-out address is refused before anything offered is looked at; true when refused.
bool Throttled(ConsoleReply& r, const ConsoleRequest& req) {
  if (int64_t left = AuthLockedFor(req.peer)) {
    Locked(r, left);
    return true;
  }
  return false;
}

// A new session starts with no dialog open: those of an earlier session go.
ConsoleSession* OpenSession(ConsoleReply& r, const ConsoleRequest& req) {
  AuthLoginSucceeded(req.peer);
  UiCloseAllDialogs();
  AuthSetDialogOwner("");
  ConsoleSession* s = AuthCreate();
  SetCookie(r, s->id, false);
  return s;
}

// Whether session `s` may act with this event: the dialogs (and their questions) belong to the
// session that opened them; the window's own questions and the window itself to anyone.
bool MayAct(const ConsoleSession& s, const json& e) {
  const std::string& owner = AuthDialogOwner();
  if (owner.empty() || owner == s.id) return true;
  std::string t = e.contains("t") && e["t"].is_string() ? e["t"].get<std::string>() : "";
  if (t == "size" || t == "mouse" || t == "menu") return true;
  if (t == "answer") {
    auto q = e.find("q");
    uint32_t id = (q != e.end() && q->is_number_integer()) ? q->get<uint32_t>() : 0;
    for (const UiQuestion* question : UiQuestions())
      if (question->id == id) return question->owner == 0;
  }
  return false;
}

void Page(ConsoleReply& r, const std::string& asset) {
  const char* type = nullptr;
  if (!ConsoleAsset(asset, &r.body, &type)) {
    r.status = 404;
    r.type = "text/plain";
    r.body = "Not found.";
    return;
  }
  r.type = type;
}

void Help(const std::string& topic, ConsoleReply& r) {
  std::string page;
  if (ConsoleHelpTopic(topic, &page)) {
    r.type = "text/html; charset=utf-8";
    r.body = page;
    return;
  }
  r.status = 404;
  r.type = "text/html; charset=utf-8";
  r.body = "<!doctype html><title>Torvane Help</title><p>Unable to invoke help topic.</p>";
}

// A chosen log file, streamed by the glue in pieces (never read whole on the loop). It must
// still be one of the files the log's choices allow.
void View(const std::string& rest, const std::string& query, ConsoleReply& r) {
  std::string path = LogViewPath(static_cast<uint32_t>(std::strtoul(rest.c_str(), nullptr, 10)));
  if (path.empty() || !LogChoiceAllowed(path, LOG_CHOICE_VIEW) || !FileExists(path.c_str())) {
    r.status = 404;
    r.type = "text/plain";
    r.body = "Error 2 while loading file";
    return;
  }
  r.file = path;
  if (Arg(query, "print") != 1) {
    r.type = "text/plain; charset=utf-8";
    return;
  }
  r.type = "text/html; charset=utf-8";
  r.fileEscaped = true;
  r.body = "<!doctype html><meta charset=utf-8><title>Print Log</title><pre>";
  r.tail = "</pre><script src=\"/assets/print.js\"></script>";
}

// A file the model offered to the person (a report), sent as an attachment under its name.
void Download(const std::string& rest, ConsoleReply& r) {
  std::string name, bytes;
  if (!UiDownload(std::strtoull(rest.c_str(), nullptr, 10), &name, &bytes)) return Error(r, 404, "Not found.");
  std::string safe;
  for (char c : name)
    safe += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' ? c : '_';
  r.type = "text/plain; charset=utf-8";
  r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + (safe.empty() ? "report.txt" : safe) + "\"");
  r.body = bytes;
}

}  // namespace

bool ConsoleSameOrigin(const char* host, const char* origin, const char* referer) {
  if (host == nullptr || *host == '\0') return false;
  std::string expect = std::string("http://") + host;
  if (origin && *origin) return strcmp(origin, expect.c_str()) == 0;
  if (referer && *referer) {
    std::string ref = referer;
    return ref.compare(0, expect.size() + 1, expect + "/") == 0;
  }
  return false;
}

void ConsoleRoute(const ConsoleRequest& req, ConsoleReply& r) {
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
  const std::string& p = req.path;
  if (!ConsoleHostAllowed(req.host)) return Error(r, 421, "Misdirected request: this is not the console's address.");

  if (req.method == "GET") {
    if (p == "/" || p == "/setup") return Page(r, "index.html");
    if (p.rfind("/assets/", 0) == 0) return Page(r, p.substr(8));
    ConsoleSession* s = AuthFind(req.cookie);
    if (p == "/api/state") {
      if (s == nullptr) {
        return Json(r, 401, json{{"error", "Log-in required."},
                                 {"setup", !AuthSetupToken().empty() && !RootHasPassword()}});
      }
      // A long poll: with wait=1 and nothing new since the page's version (v) and log line (l),
      // the glue holds the answer until something changes.
      if (!req.resumed && Arg(req.query, "wait") == 1) {
        if (ConsoleGetServices().refreshWindow) ConsoleGetServices().refreshWindow();
        if (Arg(req.query, "v") == UiVersion() && Arg(req.query, "l") == LogViewSerial()) {
          r.waitForChange = true;
          r.waitVersion = UiVersion();
          r.waitLogSerial = LogViewSerial();
        }
      }
      r.type = "application/json";
      r.body = ConsoleStateJson(*s, SinceOf(req.query), Arg(req.query, "l"));
      return;
    }
    if (s == nullptr) return Error(r, 401, "Log-in required.");
    if (p.rfind("/help/", 0) == 0) return Help(p.substr(6), r);
    if (p.rfind("/view/", 0) == 0) return View(p.substr(6), req.query, r);
    if (p.rfind("/download/", 0) == 0) return Download(p.substr(10), r);
    return Error(r, 404, "Not found.");
  }
  if (req.method != "POST") return Error(r, 405, "Method not allowed.");

  // Every state-changing request comes from the console's own page.
  if (!ConsoleSameOrigin(req.host.c_str(), req.origin.c_str(), req.referer.c_str()))
    return Error(r, 403, "Cross-site request refused.");
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return Error(r, 400, "Bad request.");

  if (p == "/api/login") {
    if (!RootHasPassword()) return Error(r, 403, "root has no password yet: use the set-up address.");
    if (Throttled(r, req)) return;
    if (!RootPasswordMatches(Field(body, "password"))) return Refused(r, req, "log-in", 403, "Wrong password.");
    ConsoleSession* s = OpenSession(r, req);
    return Json(r, 200, json{{"ok", true}, {"token", s->csrf}});
  }
  if (p == "/api/setup") {
    if (Throttled(r, req)) return;
    if (RootHasPassword() || !AuthSetupTokenMatches(Field(body, "token")))
      return Refused(r, req, "set-up", 403, "The set-up address is not valid (any more).");
    char err[300] = "";
    if (!SetRootPassword(Field(body, "password"), err, sizeof err))
      return Error(r, 400, err[0] ? err : "Unable to set the password.");
    AuthSetupDone();
    ConsoleSession* s = OpenSession(r, req);
    return Json(r, 200, json{{"ok", true}, {"token", s->csrf}});
  }

  ConsoleSession* s = AuthFind(req.cookie);
  if (s == nullptr) return Error(r, 401, "Log-in required.");
  if (!SameToken(req.token, s->csrf)) return Error(r, 403, "Cross-site request refused.");
  if (p == "/api/logout") {
    // The dialogs this session opened go with it.
    if (AuthDialogOwner() == s->id) UiCloseAllDialogs();
    AuthDrop(s->id);
    SetCookie(r, "", true);
    return Json(r, 200, json{{"ok", true}});
  }
  if (p == "/api/event") {
    std::string why = "the dialogs belong to another session";
    bool ok = MayAct(*s, body) && ConsoleApplyEvent(req.body, &why);
    if (UiDialogs().empty()) AuthSetDialogOwner("");
    else if (ok && AuthDialogOwner().empty()) AuthSetDialogOwner(s->id);
    r.type = "application/json";
    r.body = ConsoleStateJson(*s, SinceOf(req.query), Arg(req.query, "l"));
    if (!ok) r.headers.emplace_back("X-Torvane-Refused", why);
    return;
  }
  return Error(r, 404, "Not found.");
}

// The console's routes: the page and its assets, log-in and the one-time set-up, the JSON state
// of the ui model, the person's actions, help topics and the file views of Edit Log and Print
// Log. Every route but the page, its assets, log-in and set-up needs a session; every POST must
// come from the console's own page (Origin or Referer naming the Host it was sent to) and, within
// a session, carry the session's token.
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "console/console.h"
#include "console/console_internal.h"
#include "platform/files.h"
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

uint64_t SinceOf(const std::string& query) {
  size_t at = query.find("since=");
  if (at == std::string::npos) return 0;
  return std::strtoull(query.c_str() + at + 6, nullptr, 10);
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

void View(const std::string& rest, const std::string& query, ConsoleReply& r) {
  std::string path = LogViewPath(static_cast<uint32_t>(std::strtoul(rest.c_str(), nullptr, 10)));
  std::string text;
  if (path.empty() || !FileReadAll(path.c_str(), text)) {
    r.status = 404;
    r.type = "text/plain";
    r.body = "Error 2 while loading file";
    return;
  }
  if (query.find("print=1") == std::string::npos) {
    r.type = "text/plain; charset=utf-8";
    r.body = text;
    return;
  }
  std::string esc;
  for (char c : text) {
    if (c == '<') esc += "&lt;";
    else if (c == '>') esc += "&gt;";
    else if (c == '&') esc += "&amp;";
    else esc += c;
  }
  r.type = "text/html; charset=utf-8";
  r.body = "<!doctype html><meta charset=utf-8><title>Print Log</title><pre>" + esc +
           "</pre><script src=\"/assets/print.js\"></script>";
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

  if (req.method == "GET") {
    if (p == "/" || p == "/setup") return Page(r, "index.html");
    if (p.rfind("/assets/", 0) == 0) return Page(r, p.substr(8));
    ConsoleSession* s = AuthFind(req.cookie);
    if (p == "/api/state") {
      if (s == nullptr) {
        return Json(r, 401, json{{"error", "Log-in required."},
                                 {"setup", !AuthSetupToken().empty() && !RootHasPassword()}});
      }
      r.type = "application/json";
      r.body = ConsoleStateJson(*s, SinceOf(req.query));
      return;
    }
    if (s == nullptr) return Error(r, 401, "Log-in required.");
    if (p.rfind("/help/", 0) == 0) return Help(p.substr(6), r);
    if (p.rfind("/view/", 0) == 0) return View(p.substr(6), req.query, r);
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
    if (!RootPasswordMatches(Field(body, "password")))
      return Error(r, 403, "Wrong password.");
    ConsoleSession* s = AuthCreate();
    SetCookie(r, s->id, false);
    return Json(r, 200, json{{"ok", true}, {"token", s->csrf}});
  }
  if (p == "/api/setup") {
    if (RootHasPassword() || !AuthSetupTokenMatches(Field(body, "token")))
      return Error(r, 403, "The set-up address is not valid (any more).");
    char err[300] = "";
    if (!SetRootPassword(Field(body, "password"), err, sizeof err))
      return Error(r, 400, err[0] ? err : "Unable to set the password.");
    AuthSetupDone();
    ConsoleSession* s = AuthCreate();
    SetCookie(r, s->id, false);
    return Json(r, 200, json{{"ok", true}, {"token", s->csrf}});
  }

  ConsoleSession* s = AuthFind(req.cookie);
  if (s == nullptr) return Error(r, 401, "Log-in required.");
  if (!SameToken(req.token, s->csrf)) return Error(r, 403, "Cross-site request refused.");
  if (p == "/api/logout") {
    AuthDrop(s->id);
    SetCookie(r, "", true);
    return Json(r, 200, json{{"ok", true}});
  }
  if (p == "/api/event") {
    std::string why;
    bool ok = ConsoleApplyEvent(req.body, &why);
    r.type = "application/json";
    r.body = ConsoleStateJson(*s, SinceOf(req.query));
    if (!ok) r.headers.emplace_back("X-Torvane-Refused", why);
    return;
  }
  return Error(r, 404, "Not found.");
}

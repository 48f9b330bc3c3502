// Sessions of the console and the one-time set-up token. A session id and its request token are
// 128-bit random texts; sessions expire after 8 hours without a request and at most 32 exist
// (the oldest goes). The set-up token exists only while root has no password: its address is
// printed to standard output (standard error with a hidden window), never logged, and it is
// used up by the first password set.
#include <sys/random.h>

#include <cstdio>
#include <map>
#include <string>

#include "console/console.h"
#include "console/console_internal.h"
#include "platform/tick.h"
#include "server/core/globals.h"

namespace {

constexpr int64_t kIdleSeconds = 8 * 3600;
constexpr int64_t kPresentSeconds = 15;
constexpr size_t kMaxSessions = 32;

struct AuthState {
  std::map<std::string, ConsoleSession> sessions;
  std::string setupToken;
  int64_t lastRequest = -1000000;
};

AuthState& A() {
  static AuthState state;
  return state;
}

bool Equal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string ConsoleRandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n <= 0) continue;  // EINTR; the kernel's pool is ready long before a server starts
    got += static_cast<size_t>(n);
  }
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

ConsoleSession* AuthFind(const std::string& id) {
  if (id.empty()) return nullptr;
  AuthState& a = A();
  int64_t now = WallClockNow();
  for (auto it = a.sessions.begin(); it != a.sessions.end(); ++it) {
    if (!Equal(it->first, id)) continue;
    if (now - it->second.lastSeen > kIdleSeconds) {
      a.sessions.erase(it);
      return nullptr;
    }
    it->second.lastSeen = now;
    a.lastRequest = now;
    return &it->second;
  }
  return nullptr;
}

ConsoleSession* AuthCreate() {
  AuthState& a = A();
  while (a.sessions.size() >= kMaxSessions) {
    auto oldest = a.sessions.begin();
    for (auto it = a.sessions.begin(); it != a.sessions.end(); ++it)
      if (it->second.lastSeen < oldest->second.lastSeen) oldest = it;
    a.sessions.erase(oldest);
  }
  ConsoleSession s;
  s.id = ConsoleRandomHex(16);
  s.csrf = ConsoleRandomHex(16);
  s.lastSeen = WallClockNow();
  a.lastRequest = s.lastSeen;
  auto [it, ok] = a.sessions.emplace(s.id, s);
  (void)ok;
  return &it->second;
}

void AuthDrop(const std::string& id) { A().sessions.erase(id); }

void AuthReset() { A() = AuthState(); }

bool AuthPersonPresent() { return !A().sessions.empty() && WallClockNow() - A().lastRequest <= kPresentSeconds; }

void AuthPrepareSetup(const std::string& address, uint16_t port) {
  AuthState& a = A();
  a.setupToken.clear();
  const ConsoleServices& services = ConsoleGetServices();
  if (!services.rootMaySetUp || !services.rootMaySetUp()) return;
  a.setupToken = ConsoleRandomHex(16);
  std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  // The token is a secret and never reaches the log. A hidden window ("/h") keeps standard
  // output quiet, so the address then goes to standard error.
  FILE* out = Srv().hidden ? stderr : stdout;
  fprintf(out, "Console set-up: root has no password yet. Open http://%s:%u/setup#%s to set it.\n", host.c_str(),
          static_cast<unsigned>(port), a.setupToken.c_str());
  fflush(out);
}

const std::string& AuthSetupToken() { return A().setupToken; }

bool AuthSetupTokenMatches(const std::string& offered) {
  const std::string& t = A().setupToken;
  return !t.empty() && Equal(t, offered);
}

void AuthSetupDone() { A().setupToken.clear(); }

// Sessions of the console and the one-time set-up token. A session id and its request token are
// 128-bit random texts; sessions expire after 8 hours without a request and at most 32 exist
// (the oldest goes). The set-up token exists only while root has no password: its address is
// printed to standard output (standard error with a hidden window), never logged, and it is
// used up by the first password set. Failed log-ins are counted per client address, logged
// without what was offered, answered later each time and locked out after a run.
#include <sys/random.h>

#include <cstdio>
#include <map>
#include <string>

#include "console/console.h"
#include "console/console_internal.h"
#include "platform/tick.h"
#include "server/core/globals.h"
#include "server/core/log.h"

namespace {

constexpr int64_t kIdleSeconds = 8 * 3600;
constexpr int64_t kPresentSeconds = 15;
constexpr size_t kMaxSessions = 32;

constexpr int64_t kRunEndsSeconds = 15 * 60;

struct Failures {
  int run = 0;
  int64_t last = 0;          // wall-clock second of the last failure
  int64_t lockedUntil = 0;
};

struct AuthState {
  std::map<std::string, ConsoleSession> sessions;
  std::string setupToken;
  int64_t lastRequest = -1000000;
  std::map<std::string, Failures> failures;
  std::string dialogOwner;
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
      if (a.dialogOwner == it->first) a.dialogOwner.clear();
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
    if (a.dialogOwner == oldest->first) a.dialogOwner.clear();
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

void AuthDrop(const std::string& sessionId) {
  std::string id = sessionId;  // may be the key being erased
  if (A().dialogOwner == id) A().dialogOwner.clear();
  A().sessions.erase(id);
}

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

int64_t AuthLockedFor(const std::string& peer) {
  auto it = A().failures.find(peer);
  if (it == A().failures.end()) return 0;
  int64_t left = it->second.lockedUntil - WallClockNow();
  return left > 0 ? left : 0;
}

uint32_t AuthLoginFailed(const std::string& peer, const char* what) {
  AuthState& a = A();
  Failures& f = a.failures[peer];
  int64_t now = WallClockNow();
  if (f.run > 0 && now - f.last > kRunEndsSeconds && f.lockedUntil <= now) f.run = 0;
  f.run++;
  f.last = now;
  const char* from = peer.empty() ? "an unknown address" : peer.c_str();
  LogWrite(LOG_ALWAYS, "Console: %s failed from %s (%d in a row).", what, from, f.run);
  if (f.run >= kAuthLockRun && f.lockedUntil <= now) {
    f.lockedUntil = now + kAuthLockSeconds;
    LogWrite(LOG_ALWAYS, "Console: log-in from %s locked out for %d minutes after %d failures.", from,
             kAuthLockSeconds / 60, f.run);
  }
  int steps = f.run < kAuthLockRun ? f.run : kAuthLockRun;
  uint32_t delay = static_cast<uint32_t>(steps) * kAuthDelayStepMs;
  // Bounded: an address is forgotten with its run; a flood of addresses keeps the newest.
  if (a.failures.size() > 1024) {
    for (auto it = a.failures.begin(); it != a.failures.end();) {
      if (it->first != peer && it->second.lockedUntil <= now) it = a.failures.erase(it);
      else ++it;
    }
  }
  return delay;
}

void AuthLoginSucceeded(const std::string& peer) { A().failures.erase(peer); }

const std::string& AuthDialogOwner() { return A().dialogOwner; }
void AuthSetDialogOwner(const std::string& sessionId) { A().dialogOwner = sessionId; }

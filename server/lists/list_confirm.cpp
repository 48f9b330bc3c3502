// The requests of the list server that wait for their confirmation: each is one key of the
// list's [Confirm] section, named by a random token of LIST_TOKEN_HEX hexadecimal digits from
// the kernel's random source. A token is taken (and removed) once; one found after its expiry is
// removed and reported as expired; expired ones are dropped whenever a new one is stored.
#include <sys/random.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/format.h"
#include "platform/profile.h"
#include "server/lists/list_internal.h"
#include "server/lists/lists.h"
#include "server/users/users.h"

namespace {

// Each random byte becomes two hexadecimal digits, so a token has 20. LIST_CONFIRM_VALUE_MAX also
// sizes the buffers that read a request back.
enum : size_t { LIST_TOKEN_BYTES = 10, LIST_CONFIRM_VALUE_MAX = 700 };

int64_t (*g_clock)() = nullptr;

// A fresh token, or "" when the random source fails.
std::string NewToken() {
  unsigned char raw[LIST_TOKEN_BYTES];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n <= 0) return "";
    got += (size_t)n;
  }
  static const char hex[] = "0123456789abcdef";
  std::string t;
  for (unsigned char b : raw) {
    t += hex[b >> 4];
    t += hex[b & 15];
  }
  return t;
}

bool IsToken(const std::string& t) {
  if (t.size() != 2 * LIST_TOKEN_BYTES) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The keys of the [Confirm] section.
std::vector<std::string> Keys(const char* cfl) {
  std::vector<char> buf(64 * 1024);
  // With a null key the call returns the names of the section's keys, each ended by a null
  // character, so `i` steps over one name and its null. The result is a copy, which lets
  // ListConfirmCreate delete keys while it goes through them.
  int n = GetPrivateProfileString("Confirm", nullptr, "", buf.data(), buf.size(), cfl);
  std::vector<std::string> keys;
  for (int i = 0; i < n;) {
    std::string k(buf.data() + i);
    if (k.empty()) break;
    keys.push_back(k);
    i += (int)k.size() + 1;
  }
  return keys;
}

// Splits "expires;address;command;argument".
bool Parse(const std::string& value, int64_t* expires, ListConfirmation* c) {
  // Only the argument may contain ';', since it is all that follows the third one:
  // "900;joe;join;a;b" gives the argument "a;b". With fewer than three the result is false and
  // nothing is set.
  size_t a = value.find(';');
  size_t b = a == std::string::npos ? a : value.find(';', a + 1);
  size_t e = b == std::string::npos ? b : value.find(';', b + 1);
  if (e == std::string::npos) return false;
  *expires = std::atoll(value.substr(0, a).c_str());
  c->address = value.substr(a + 1, b - a - 1);
  c->command = value.substr(b + 1, e - b - 1);
  c->argument = value.substr(e + 1);
  return true;
}

// A request is one line of the configuration file, so a line break in the argument would end it
// early; control characters become blanks. The cast keeps bytes above 127, which can be negative
// as char, from counting as controls.
std::string Clean(const std::string& text) {
  std::string out = text;
  for (char& ch : out)
    if ((unsigned char)ch < 32 || ch == 127) ch = ' ';
  return out;
}

}  // namespace

// A clock set here must count seconds since 1970 like the system clock, as its results are stored
// as expiry times; null brings the system clock back.
void ListServerSetClock(int64_t (*now)()) { g_clock = now; }

int64_t ListNow() {
  if (g_clock) return g_clock();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string ListConfirmCreate(const ListConfirmation& c, const ListDomain& d) {
  const char* cfl = c.cfl.c_str();
  int64_t now = ListNow();
  std::string self = ListMatchAddress(c.address.c_str(), d);
  int waiting = 0;
  for (const auto& key : Keys(cfl)) {
    char value[LIST_CONFIRM_VALUE_MAX + 1];
    GetPrivateProfileString("Confirm", key.c_str(), "", value, sizeof value, cfl);
    ListConfirmation old;
    int64_t expires = 0;
    bool same = false;
    if (Parse(value, &expires, &old))
      same = old.command == c.command &&
             TextEqualsNoCase(ListMatchAddress(old.address.c_str(), d), self);
    // `same` drops an earlier request of the same address for the same command, so asking again
    // replaces the old token and doesn't use up LIST_CONFIRM_MAX. A request counts as expired from
    // the very second of its expiry time, as in ListConfirmTake.
    if (!Parse(value, &expires, &old) || expires <= now || same)
      WritePrivateProfileString("Confirm", key.c_str(), nullptr, cfl);
    else
      waiting++;
  }
  if (waiting >= LIST_CONFIRM_MAX) return "";
  std::string token = NewToken();
  if (token.empty()) return "";
  char expires[24];
  Format(expires, sizeof expires, "%lld", (long long)(now + (int64_t)LIST_CONFIRM_DAYS * 86400));
  std::string value = std::string(expires) + ";" + c.address + ";" + c.command + ";" + Clean(c.argument);
  // A longer value would be cut when it is read back, so it is refused; "" tells the caller that
  // there is no token to confirm with.
  if (value.size() > LIST_CONFIRM_VALUE_MAX) return "";
  if (!WritePrivateProfileString("Confirm", token.c_str(), value.c_str(), cfl)) return "";
  return token;
}

int ListConfirmTake(const char* userConfig, const std::string& given, ListConfirmation* c) {
  std::string token = TextLower(given);
  if (!IsToken(token)) return CONFIRM_UNKNOWN;
  UserKeyList* keys = ReadUserKeys(userConfig);
  char id[USER_RECORD_MAX];
  int kind = 0;
  int result = CONFIRM_UNKNOWN;
  while (keys && NextUserKey(keys, id, sizeof id, &kind)) {
    if (kind != USER_KIND_LIST) continue;
    char file[256];
    if (!GetConfigFile(id, file, sizeof file, userConfig)) continue;
    std::string cfl = ListConfigPathOf(file, userConfig);
    if (cfl.empty()) continue;
    char value[LIST_CONFIRM_VALUE_MAX + 1];
    GetPrivateProfileString("Confirm", token.c_str(), "", value, sizeof value, cfl.c_str());
    if (!value[0]) continue;
    // The key is removed before its content is looked at, so a token can't be used again whatever
    // comes of it: a malformed request goes the same way and is reported as unknown.
    WritePrivateProfileString("Confirm", token.c_str(), nullptr, cfl.c_str());
    int64_t expires = 0;
    if (!Parse(value, &expires, c)) break;
    if (expires <= ListNow()) {
      result = CONFIRM_EXPIRED;
      break;
    }
    // The list and its path are set only for CONFIRM_FOUND; with CONFIRM_EXPIRED just address,
    // command and argument have been filled in.
    c->list = id;
    c->cfl = cfl;
    result = CONFIRM_FOUND;
    break;
  }
  FreeUserKeys(keys);
  return result;
}

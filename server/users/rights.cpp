// Service access rights: the service table, the system and default sets with the ports
// ([Torvane] SysAccess, SysAccessDef, SysOpt*), the per-user sets of [UserExtra], and what the two
// access dialogs load and save. Missing or malformed values fall back to the defaults.
#include "server/users/rights.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/format.h"
#include "platform/profile.h"
#include "server/core/config.h"
#include "server/users/users.h"

namespace {

// Holds the service sets and ports in one shared state, g, which ReadAccessRightsFrom fills from
// the configuration and the system getters answer from without touching the file. Per-user values
// are read from the file on each call and fall back to the default set in g, so that load has to
// come first for a configured default to count. The dialog pair works on the caller's struct and
// leaves g alone, so saved settings show up in the getters after the next ReadAccessRightsFrom. A
// row's position in this table is also its index in the port arrays.
const ServiceInfo kServices[SVC_COUNT] = {
    {SVC_POP3, "Pop3 Mailbox Access",
     "Allows message retrieval from postoffice using the Post-Office Protocol, version 3.",
     "SysOptPop", 110, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false, false},
    {SVC_PASSWORD, "Remote Password Changing",
     "Allows users to change passwords from a remote station using a simple password changing "
     "protocol.",
     "SysOptPswd", 106, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false, false},
    {SVC_CONTROL, "Control Port", "Allows users to change settings for the system from a remote site.",
     "SysOptCtrl", 107, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false, false},
    {SVC_RMCP, "Remote Mail Checking Protocol",
     "Allows users to check on the status of a mailbox from a remote site using an extremely "
     "efficient checking protocol.",
     "SysOptRmcp", 50, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false, true},
    {SVC_FINGER, "Finger Access",
     "Allows users to query on the status of a mailbox and to supply information about themselves "
     "using the Finger protocol.",
     "SysOptFngr", 79, "SysOptFgrNoUser", "No User File:", "Select name of no user file...",
     "SysOptFgrErr", "Error File:", "Select name of error file...", false, false},
    {SVC_REMOTE_FINGER, "Remote Finger Notification",
     "Allows the daemon to call a remote site with a query for a user.  Sometimes used as a method "
     "to trigger a client program into reading a mailbox.",
     "SysOptRFngr", 79, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false, false},
    {SVC_FORCE, "Forced Connection To TCP/IP Port",
     "Allows the daemon to force a connection to a given TCP/IP port when a forced connection is "
     "desired.",
     "SysOptForce", 79, "SysOptForceName", "Node Name", nullptr, nullptr, nullptr, nullptr, true,
     false},
};

const char kExtra[] = "UserExtra";

// Usable before any load: the initial values match the start-up defaults. The ports stand in the
// row order of kServices, so a service added or moved there must be added or moved here too.
struct State {
  uint32_t access = ACCESS_START_DEFAULT;
  uint32_t accessDefault = ACCESS_START_DEFAULT;
  unsigned port[SVC_COUNT] = {110, 106, 107, 50, 79, 79, 79};
};
State g;

// Null and the empty string both select the configured path.
const char* PathOf(const char* cfg) { return cfg && cfg[0] ? cfg : ConfigPath().c_str(); }

// A 32-bit decimal set; `def` when missing, empty or not a whole number.
uint32_t ReadSet(const char* key, uint32_t def, const char* path) {
  // "0" is a valid set with no services and is kept, while an empty value yields the default.
  // "19x" leaves end on the x and is refused as well.
  char buf[40];
  GetPrivateProfileString("Torvane", key, "", buf, sizeof buf, path);
  if (!buf[0]) return def;
  char* end = nullptr;
  unsigned long long v = strtoull(buf, &end, 10);
  // strtoull accepts a minus sign and wraps the number, hence the test for '-'. A number too long
  // for 64 bits comes back as the largest value, so the range test catches it too.
  if (*end || buf[0] == '-' || v > 0xffffffffULL) return def;
  return static_cast<uint32_t>(v);
}

unsigned ReadPort(const ServiceInfo& s, const char* path) {
  // Reading 0 for a missing key lets one range test cover missing, zero, negative and too large:
  // 65535 is kept, 65536 gives the default port.
  long v = GetPrivateProfileLong("Torvane", s.portKey, 0, path);
  if (v <= 0 || v > 65535) return s.defaultPort;
  return static_cast<unsigned>(v);
}

// Matches one exact bit. A combined mask such as 3 (SVC_POP3 with SVC_PASSWORD) equals no row and
// gives -1.
int Index(uint32_t bit) {
  for (int i = 0; i < SVC_COUNT; ++i)
    if (kServices[i].bit == bit) return i;
  return -1;
}

// The [UserExtra] value of a user, its key being the ID with aliases resolved.
std::string ExtraValue(const char* id, const char* cfg) {
  char key[USER_ID_MAX + 1];
  // An ID that does not resolve still gets a key of its own. WriteUserAccess derives its key by
  // the same two calls; change both together or a saved value will not be found again.
  if (!ResolveUserId(id, key, sizeof key, cfg)) UserKeyOf(id, key, sizeof key);
  if (!key[0]) return std::string();
  char buf[USER_RECORD_MAX + 40];
  GetPrivateProfileString(kExtra, key, "", buf, sizeof buf, PathOf(cfg));
  return buf;
}

}  // namespace

const ServiceInfo* ServiceTable() { return kServices; }

// The pointer leads into the static table, so it stays valid and must not be freed; null means
// that no single service has this bit.
const ServiceInfo* ServiceByBit(uint32_t bit) {
  int i = Index(bit);
  return i < 0 ? nullptr : &kServices[i];
}

// Replaces the whole of g, so keys missing from this file reset their values to the defaults
// instead of keeping those of an earlier load.
uint32_t ReadAccessRightsFrom(const char* cfg) {
  const char* path = PathOf(cfg);
  g.access = ReadSet("SysAccess", ACCESS_START_DEFAULT, path);
  g.accessDefault = ReadSet("SysAccessDef", ACCESS_START_DEFAULT, path);
  for (int i = 0; i < SVC_COUNT; ++i) g.port[i] = ReadPort(kServices[i], path);
  return g.access;
}

// Cannot fail, since bad values have defaults: the result is 1 and err is just cleared. Either
// pointer may be null.
int ReadAccessRights(uint32_t* bits, char* err, size_t errSize) {
  uint32_t v = ReadAccessRightsFrom(nullptr);
  if (bits) *bits = v;
  if (err && errSize) err[0] = 0;
  return 1;
}

uint32_t GetSystemAccess() { return g.access; }
uint32_t GetDefaultAccess() { return g.accessDefault; }

unsigned GetServicePort(uint32_t bit) {
  int i = Index(bit);
  return i < 0 ? 0 : g.port[i];
}

uint32_t GetUserAccess(const char* id, const char* cfg) {
  std::string v = ExtraValue(id, cfg);
  // The first character must be a digit because strtoull would also take leading blanks and signs.
  // "19;addr;file" stops at the semicolon and gives 19; "19 ;" gives the default set.
  if (v.empty() || v[0] < '0' || v[0] > '9') return g.accessDefault;
  char* end = nullptr;
  unsigned long long n = strtoull(v.c_str(), &end, 10);
  if ((*end && *end != ';') || n > 0xffffffffULL) return g.accessDefault;
  return static_cast<uint32_t>(n);
}

int GetUserExtraText(const char* id, int field, char* buf, size_t size, const char* cfg) {
  CopyText(buf, size, "");
  // 0 is returned just for an unknown field number. An absent text is a success with an empty
  // buffer.
  if (field != 0 && field != 1) return 0;
  std::string v = ExtraValue(id, cfg);
  size_t a = v.find(';');
  if (a == std::string::npos) return 1;
  size_t b = v.find(';', a + 1);
  // For "19;a@b;info.txt" the semicolons are at 2 and 6: field 0 takes 3 characters from position
  // 3, "a@b", and field 1 takes everything from position 7, even if it holds further semicolons.
  std::string text = field == 0 ? v.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1)
                                : (b == std::string::npos ? std::string() : v.substr(b + 1));
  size_t max = field == 0 ? 100 : 200;
  if (text.size() > max) text.resize(max);
  CopyText(buf, size, text.c_str());
  return 1;
}

int WriteUserAccess(const char* id, uint32_t bits, const char* fingerAddress, const char* fingerFile,
                    char* err, size_t errSize, const char* cfg) {
  const char* addr = fingerAddress ? fingerAddress : "";
  const char* file = fingerFile ? fingerFile : "";
  char key[USER_ID_MAX + 1];
  if (!ResolveUserId(id, key, sizeof key, cfg)) UserKeyOf(id, key, sizeof key);
  if (!UserIdIsSafe(key)) {
    CopyText(err, errSize, "Invalid user ID.");
    return 0;
  }
  // The value is split at semicolons on reading, so one inside a text would shift the fields;
  // strchr rules it out for the file whatever the flag allows. The limits of 100 and 200 equal the
  // cuts in GetUserExtraText.
  if (!UserFieldIsSafe(addr, false) || !UserFieldIsSafe(file, true) || strchr(file, ';') ||
      strlen(addr) > 100 || strlen(file) > 200) {
    CopyText(err, errSize, "Invalid finger address or finger file.");
    return 0;
  }
  std::string value = std::to_string(bits) + ";" + addr + ";" + file;
  if (!WritePrivateProfileString(kExtra, key, value.c_str(), PathOf(cfg))) {
    CopyText(err, errSize, "Unable to write the access rights.");
    return 0;
  }
  return 1;
}

void LoadSystemAccessSettings(SystemAccessSettings* s, const char* cfg) {
  const char* path = PathOf(cfg);
  memset(s, 0, sizeof(*s));
  // With the key missing the dialog starts from 63, the six lowest bits without SVC_FORCE, while
  // the running system uses 19 (1 + 2 + 16). Saving the untouched dialog therefore writes 63 and
  // widens the set.
  s->access = ReadSet("SysAccess", ACCESS_DIALOG_DEFAULT, path);
  s->accessDefault = ReadSet("SysAccessDef", ACCESS_DIALOG_DEFAULT, path);
  for (int i = 0; i < SVC_COUNT; ++i) s->port[i] = ReadPort(kServices[i], path);
  GetPrivateProfileString("Torvane", "SysOptFgrNoUser", "", s->fingerNoUser, sizeof s->fingerNoUser, path);
  GetPrivateProfileString("Torvane", "SysOptFgrErr", "", s->fingerError, sizeof s->fingerError, path);
  GetPrivateProfileString("Torvane", "SysOptForceName", "", s->forceName, sizeof s->forceName, path);
}

int SaveSystemAccessSettings(const SystemAccessSettings* s, char* err, size_t errSize, const char* cfg) {
  const char* path = PathOf(cfg);
  if (!UserFieldIsSafe(s->fingerNoUser, true) || !UserFieldIsSafe(s->fingerError, true) ||
      !UserFieldIsSafe(s->forceName, true)) {
    CopyText(err, errSize, "Invalid text.");
    return 0;
  }
  // The && chain and the loop condition stop at the first failed write; keys written before it
  // keep their new values.
  bool ok = WritePrivateProfileString("Torvane", "SysAccess", std::to_string(s->access).c_str(), path) &&
            WritePrivateProfileString("Torvane", "SysAccessDef", std::to_string(s->accessDefault).c_str(), path);
  for (int i = 0; ok && i < SVC_COUNT; ++i) {
    // A port of 0 means "use the default" and is stored as the default number, so the file ends up
    // with an explicit port for each service.
    unsigned p = s->port[i] ? s->port[i] : kServices[i].defaultPort;
    ok = WritePrivateProfileString("Torvane", kServices[i].portKey, std::to_string(p).c_str(), path);
  }
  ok = ok && WritePrivateProfileString("Torvane", "SysOptFgrNoUser", s->fingerNoUser, path) &&
       WritePrivateProfileString("Torvane", "SysOptFgrErr", s->fingerError, path) &&
       WritePrivateProfileString("Torvane", "SysOptForceName", s->forceName, path);
  if (!ok) CopyText(err, errSize, "Unable to write the access settings.");
  return ok ? 1 : 0;
}

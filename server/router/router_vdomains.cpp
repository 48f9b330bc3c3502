// Secondary virtual domains (vdomains.h): reading [VirtualDomains] at start, walking the loaded
// domains, the names of a domain's file and directory, and the test of whether an address
// belongs to one of them, which the router and the SMTP server's recipient check share.
#include "server/router/vdomains.h"

#include "platform/format.h"
#include "platform/profile.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/msgfiles/address.h"
#include "server/router/router.h"
#include "server/router/router_special.h"

namespace {

constexpr size_t kValueMax = 300;

// Built on first use, so it does not depend on the order in which static objects are initialised.
// LoadVirtualDomains and VirtualDomainsClear change this one list, and references into it do not
// outlive either call.
std::vector<VirtualDomain>& Domains() {
  static std::vector<VirtualDomain> d;
  return d;
}

// Strips spaces and tabs only; a string made up of nothing else becomes empty, which the loader
// takes as a free slot.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Keeps the final slash so that a file name can be appended directly: "/srv/mail/main.ini" gives
// "/srv/mail/". A path without a slash, or null, gives an empty string, and the appended name is
// then relative to the working directory.
std::string DirOf(const char* path) {
  std::string p = path ? path : "";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

void Fill(const VirtualDomain& d, char* symbolic, size_t symSize, char* name, size_t nameSize) {
  if (symbolic && symSize) Format(symbolic, symSize, "%s", d.symbolic.c_str());
  if (name && nameSize) Format(name, nameSize, "%s", d.name.c_str());
}

}  // namespace

// The slot is written as four lower-case hex digits, so slot 26 gives "Win001a.Vsd", in the same
// directory as the main configuration file.
std::string VirtualDomainFile(int slot, const char* mainConfig) {
  char name[32];
  Format(name, sizeof name, "Win%04x.Vsd", slot);
  return DirOf(mainConfig) + name;
}

// Appends without adding a separator, so mainUserDir must already end in a slash. Slot 26 under
// "/srv/users/" gives "/srv/users/vsd001a/".
std::string VirtualDomainUserDir(int slot, const char* mainUserDir) {
  char name[32];
  Format(name, sizeof name, "vsd%04x/", slot);
  return std::string(mainUserDir ? mainUserDir : "") + name;
}

// Returns 0 if any entry was malformed, yet the well-formed ones are still loaded. The new list is
// built aside and replaces the old one only at the end.
int LoadVirtualDomains(char* err, size_t errSize, const char* cfg) {
  if (err && errSize) err[0] = '\0';
  std::vector<VirtualDomain> loaded;
  LogWrite(LOG_ALWAYS, "Searching for secondary domains...");
  long slots = GetPrivateProfileLong("VirtualDomains", "NumDomains", 0, cfg);
  long wanted = GetPrivateProfileLong("VirtualDomains", "NumActualDomains", 0, cfg);
  bool ok = true;
  // NumDomains bounds the slot numbers tried, NumActualDomains the domains accepted. With 5 and 2,
  // and only Domain2 and Domain4 filled, slots 1 to 4 are read and the loop stops before 5.
  // Malformed entries do not count towards the second limit.
  for (long n = 1; n <= slots && (long)loaded.size() < wanted; n++) {
    char key[32], value[kValueMax] = "";
    Format(key, sizeof key, "Domain%ld", n);
    GetPrivateProfileString("VirtualDomains", key, "", value, sizeof value, cfg);
    std::string v = Trim(value);
    if (v.empty()) continue;  // a free slot
    size_t semi = v.find(';');
    // An entry reads "symbolic;domain", split at the first semicolon: "Sales ; sales.example.org"
    // gives "Sales" and "sales.example.org". A second semicolon lands in the domain part and makes
    // the entry malformed.
    std::string domain = semi == std::string::npos ? std::string() : Trim(v.substr(semi + 1));
    if (semi == std::string::npos || domain.empty() || domain.find_first_of(" \t;@") != std::string::npos) {
      LogWrite(LOG_ALWAYS, "SVD: Error in config file. (%s=%s)", key, v.c_str());
      // Only the first malformed entry fills err; each one is logged.
      if (ok && err && errSize) Format(err, errSize, "%s", "SVD: Error in config file.");
      ok = false;
      continue;
    }
    VirtualDomain d;
    d.symbolic = Trim(v.substr(0, semi));
    d.name = domain;
    // Keeps the number from the key, not the position in the list, because the domain's file name
    // is derived from it and must not shift when an earlier slot is free.
    d.slot = (int)n;
    d.configFile = VirtualDomainFile(d.slot, cfg);
    loaded.push_back(d);
    LogWrite(LOG_ALWAYS, "Added secondary domain: %s", d.name.c_str());
  }
  Domains() = std::move(loaded);
  return ok ? 1 : 0;
}

int VdLoad(char* err, size_t errSize) {
  return LoadVirtualDomains(err, errSize, Srv().configPath.c_str());
}

void VirtualDomainsClear() { Domains().clear(); }

const std::vector<VirtualDomain>& VirtualDomainsLoaded() { return Domains(); }

// Starts a walk that NextVirtualDomain continues with the same cursor.
int FirstVirtualDomain(int* cursor, char* symbolic, size_t symSize, char* name, size_t nameSize) {
  if (cursor) *cursor = 0;
  return NextVirtualDomain(cursor, symbolic, symSize, name, nameSize);
}

// The cursor is a list index, while the result is the slot number. With slots 2 and 4 loaded, the
// calls return 2, 4 and then -1, and the cursor ends at 2. A null cursor gives the first domain
// every time, so a loop needs a real one.
int NextVirtualDomain(int* cursor, char* symbolic, size_t symSize, char* name, size_t nameSize) {
  int i = cursor ? *cursor : 0;
  if (i < 0 || (size_t)i >= Domains().size()) return -1;
  const VirtualDomain& d = Domains()[(size_t)i];
  Fill(d, symbolic, symSize, name, nameSize);
  if (cursor) *cursor = i + 1;
  return d.slot;
}

// Tries the domains in load order, which is ascending slot order, and the first under which the
// address is local wins. The outputs are written only on success.
bool VirtualDomainOf(const char* address, const char* localIP, VirtualDomain* domain,
                     std::string* normalised) {
  for (const VirtualDomain& d : Domains()) {
    std::string out;
    bool local = false;
    // An address that cannot be normalised under one domain is treated like one that is not local
    // there, and the search goes on.
    if (!NormaliseAddress(address, out, d.name.c_str(), localIP ? localIP : "", &local, false, true,
                          false, true, "", "", nullptr) ||
        !local)
      continue;
    if (domain) *domain = d;
    if (normalised) *normalised = out;
    return true;
  }
  return false;
}

// The number handed back is the slot, which is at least 1; RouterMailboxOf relies on it not being
// negative to tell secondary domains from the primary one.
bool RouterTryVirtualDomains(const std::string& address, int* number, std::string* name,
                             std::string* configFile, std::string* normalised) {
  VirtualDomain d;
  if (!VirtualDomainOf(address.c_str(), RouterCurrentSettings().localIP.c_str(), &d, normalised))
    return false;
  if (number) *number = d.slot;
  if (name) *name = d.name;
  if (configFile) *configFile = d.configFile;
  return true;
}

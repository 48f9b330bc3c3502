// The list configuration file: its [Configuration] keys with their defaults, the option letters
// of a member, the matching of addresses against member entries, and the list number with the
// names it gives the list's files. Booleans are read and written with the utility library's
// profile helpers ("True"/"False"), integers with "%d".
#include <cstring>
#include <set>
#include <string>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/profile.h"
#include "platform/tick.h"
#include "server/core/globals.h"
#include "server/lists/list_internal.h"
#include "server/lists/lists.h"
#include "server/msgfiles/address.h"
#include "server/users/users.h"
#include "tallow/tallow.h"

namespace {

const char* const kCfg = "Configuration";

bool Bool(const char* key, bool def, const char* cfl) {
  return GETPRIVATEPROFILEBOOLEAN(kCfg, key, def ? 1 : 0, cfl) != 0;
}

int WriteBool(const char* key, bool v, const char* cfl) {
  return WritePrivateProfileString(kCfg, key, v ? "True" : "False", cfl);
}

int WriteInt(const char* section, const char* key, long v, const char* cfl) {
  char text[24];
  Format(text, sizeof text, "%ld", v);
  return WritePrivateProfileString(section, key, text, cfl);
}

}  // namespace

// A missing key and an empty value both come back as "", so callers can't tell them apart. The
// text is cut silently at `max` characters, and a `max` above 1023 has no effect because the
// buffer already ends there.
std::string ListProfileText(const char* section, const char* key, const char* cfl, size_t max) {
  char buf[1024];
  GetPrivateProfileString(section, key, "", buf, sizeof buf, cfl);
  std::string s = buf;
  if (s.size() > max) s.resize(max);
  return s;
}

// Reads a subset of the keys of ReadListConfig. The defaults must stay equal to the ones there, or
// a file that lacks a key would look different to the two readers.
ListSettings ReadListSettings(const char* cfl) {
  ListSettings s;
  s.closedList = Bool("ClosedList", true, cfl);
  s.sendWelcome = Bool("SendWelcome", false, cfl);
  s.moderated = Bool("Moderated", false, cfl);
  s.moderatedAdd = Bool("ModeratedAdd", false, cfl);
  s.sendFooter = Bool("SendFooter", false, cfl);
  s.listBulked = Bool("ListBulked", false, cfl);
  s.listDigested = Bool("ListDigested", false, cfl);
  s.listStats = Bool("ListStats", false, cfl);
  return s;
}

ListConfig ReadListConfig(const char* cfl) {
  ListConfig c;
  c.closedList = Bool("ClosedList", true, cfl);
  c.moderated = Bool("Moderated", false, cfl);
  c.moderatedAdd = Bool("ModeratedAdd", false, cfl);
  c.sendWelcome = Bool("SendWelcome", false, cfl);
  c.welcomeFile = ListProfileText(kCfg, "WelcomeFile", cfl, LIST_PATH_MAX);
  c.sendFooter = Bool("SendFooter", false, cfl);
  c.footerFile = ListProfileText(kCfg, "FooterFile", cfl, LIST_PATH_MAX);
  c.sendCopyToOwner = Bool("SendCopyToOwner", false, cfl);
  c.listOnlyOwner = Bool("ListOnlyOwner", false, cfl);
  c.listSendMods = Bool("ListSendMods", false, cfl);
  c.listAutoReject = Bool("ListAutoReject", false, cfl);
  c.listAutoRejectFile = ListProfileText(kCfg, "ListAutoRejectFile", cfl, LIST_PATH_MAX);
  c.listBulked = Bool("ListBulked", false, cfl);
  c.listDigested = Bool("ListDigested", false, cfl);
  c.listStats = Bool("ListStats", false, cfl);
  c.listStatsFile = ListProfileText(kCfg, "ListStatsFile", cfl, LIST_PATH_MAX);
  c.listRepro = Bool("ListRepro", true, cfl);
  c.listAck = Bool("ListAck", false, cfl);
  c.listConceal = Bool("ListConceal", false, cfl);
  c.listDefDigest = Bool("ListDefDigest", false, cfl);
  c.listDigestVolume = (int)GetPrivateProfileLong(kCfg, "ListDigestVolume", 0, cfl);
  c.listDigestNumber = (int)GetPrivateProfileLong(kCfg, "ListDigestNumber", 0, cfl);
  c.listId = ListProfileText(kCfg, "ListId", cfl, 4);
  c.listName = ListProfileText(kCfg, "ListName", cfl, 100);
  return c;
}

// The writes are separate and `ok` gathers their results with &, so one failure makes the result 0
// but doesn't stop the later writes; the file can then hold a mix of old and new values.
int WriteListConfig(const char* cfl, const ListConfig& c) {
  int ok = 1;
  ok &= WriteBool("ClosedList", c.closedList, cfl);
  ok &= WriteBool("Moderated", c.moderated, cfl);
  ok &= WriteBool("ModeratedAdd", c.moderatedAdd, cfl);
  ok &= WriteBool("SendWelcome", c.sendWelcome, cfl);
  ok &= WritePrivateProfileString(kCfg, "WelcomeFile", c.welcomeFile.substr(0, LIST_PATH_MAX).c_str(), cfl);
  ok &= WriteBool("SendFooter", c.sendFooter, cfl);
  ok &= WritePrivateProfileString(kCfg, "FooterFile", c.footerFile.substr(0, LIST_PATH_MAX).c_str(), cfl);
  ok &= WriteBool("SendCopyToOwner", c.sendCopyToOwner, cfl);
  ok &= WriteBool("ListOnlyOwner", c.listOnlyOwner, cfl);
  ok &= WriteBool("ListSendMods", c.listSendMods, cfl);
  ok &= WriteBool("ListAutoReject", c.listAutoReject, cfl);
  ok &= WritePrivateProfileString(kCfg, "ListAutoRejectFile",
                                  c.listAutoRejectFile.substr(0, LIST_PATH_MAX).c_str(), cfl);
  ok &= WriteBool("ListBulked", c.listBulked, cfl);
  ok &= WriteBool("ListDigested", c.listDigested, cfl);
  ok &= WriteBool("ListStats", c.listStats, cfl);
  ok &= WritePrivateProfileString(kCfg, "ListStatsFile", c.listStatsFile.substr(0, LIST_PATH_MAX).c_str(), cfl);
  ok &= WriteBool("ListRepro", c.listRepro, cfl);
  ok &= WriteBool("ListAck", c.listAck, cfl);
  ok &= WriteBool("ListConceal", c.listConceal, cfl);
  ok &= WriteBool("ListDefDigest", c.listDefDigest, cfl);
  // A volume of 0 or less is not written, so the stored one survives; the digest number is written
  // whatever its value.
  if (c.listDigestVolume > 0) ok &= WriteInt(kCfg, "ListDigestVolume", c.listDigestVolume, cfl);
  ok &= WriteInt(kCfg, "ListDigestNumber", c.listDigestNumber, cfl);
  // An empty ListId or ListName leaves the stored key as it is. The number is part of the names of
  // the list's files, so clearing it would cut the list off from them.
  if (!c.listId.empty()) ok &= WritePrivateProfileString(kCfg, "ListId", c.listId.c_str(), cfl);
  if (!c.listName.empty()) ok &= WritePrivateProfileString(kCfg, "ListName", c.listName.c_str(), cfl);
  return ok;
}

// ---- Option letters ---------------------------------------------------------------------------

std::string FormatOptionLetters(MemberOptions o) {
  std::string s;
  if (o & MEMBER_REPRO) s += 'r';
  if (o & MEMBER_ACK) s += 'a';
  if (o & MEMBER_CONCEAL) s += 'c';
  if (o & MEMBER_NOMAIL) s += 'm';
  if (o & MEMBER_DIGEST) s += 'd';
  return s;
}

// The scan ends at the first ';', so a whole member entry can be passed as well as bare letters:
// "rD;joe;Joe" gives MEMBER_REPRO and MEMBER_DIGEST. Unknown characters are skipped, repeated ones
// change nothing, and null or "" gives 0.
MemberOptions ParseOptionLetters(const char* entry) {
  MemberOptions o = 0;
  for (const char* p = entry; p && *p && *p != ';'; p++) {
    switch (*p) {
      case 'r': case 'R': o |= MEMBER_REPRO; break;
      case 'a': case 'A': o |= MEMBER_ACK; break;
      case 'c': case 'C': o |= MEMBER_CONCEAL; break;
      case 'm': case 'M': o |= MEMBER_NOMAIL; break;
      case 'd': case 'D': o |= MEMBER_DIGEST; break;
      default: break;
    }
  }
  return o;
}

// ---- Addresses --------------------------------------------------------------------------------

ListDomain ListDomainFromServer() {
  const ServerGlobals& g = Srv();
  ListDomain d;
  d.domain = g.outgoingAlias.empty() ? g.localNode : g.outgoingAlias;
  d.localIP = g.localIP;
  d.aliasList = g.incomingAliases;
  d.outgoingAlias = g.outgoingAlias;
  d.userConfig = g.configPath;
  return d;
}

// Gives the form in which two addresses are compared. A null or empty address, or one that can't
// be normalised, gives "", which FindMember takes as no match before it reads any entry.
std::string ListMatchAddress(const char* address, const ListDomain& d) {
  std::string out;
  bool local = false;
  if (!address || !address[0]) return "";
  if (!NormaliseAddress(address, out, d.domain.c_str(), d.localIP.c_str(), &local, false, true,
                        false, true, d.aliasList.c_str(), d.outgoingAlias.c_str(), nullptr))
    return "";
  // A local address is replaced by the user id it resolves to, so different addresses of one
  // account compare equal. If it resolves to none, the normalised address stays.
  if (local) {
    char id[USER_RECORD_MAX];
    const char* cfg = d.userConfig.empty() ? nullptr : d.userConfig.c_str();
    if (ResolveUserId(out.c_str(), id, sizeof id, cfg)) out = id;
  }
  return out;
}

// An entry is "letters;address;name" with the name optional, and only the first two ';' divide it:
// "rd;joe;Joe; Jr" gives letters "rd", address "joe" and name "Joe; Jr". Without a ';' the result
// is false and `*m` is untouched.
bool ListSplitEntry(const std::string& entry, ListMember* m) {
  size_t first = entry.find(';');
  if (first == std::string::npos) return false;
  size_t second = entry.find(';', first + 1);
  m->letters = entry.substr(0, first);
  m->address = entry.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  m->name = second == std::string::npos ? "" : entry.substr(second + 1);
  m->options = ParseOptionLetters(m->letters.c_str());
  return true;
}

std::string ListSlotKey(int slot) {
  char key[24];
  Format(key, sizeof key, "User%d", slot);
  return key;
}

// Returns the first slot whose address has the same match form as `address`, or -1. Both sides
// pass through ListMatchAddress with the same `d`, so two addresses of one local user count as
// equal. `*entry` is set only on a hit.
int FindMember(const char* cfl, const char* address, bool pending, const ListDomain& d,
               std::string* entry) {
  const char* section = pending ? "AddUsers" : "Users";
  std::string want = ListMatchAddress(address, d);
  if (want.empty()) return -1;
  long n = GetPrivateProfileLong(section, "NumUsers", 0, cfl);
  // NumUsers is the highest slot to look at, not a count of members: an empty or malformed slot is
  // passed over and the search goes on behind it. LIST_SLOTS_MAX bounds the loop when the stored
  // number is larger.
  for (int slot = 1; slot <= n && slot <= LIST_SLOTS_MAX; slot++) {
    std::string text = ListProfileText(section, ListSlotKey(slot).c_str(), cfl, 1000);
    ListMember m;
    if (text.empty() || !ListSplitEntry(text, &m)) continue;
    if (TextEqualsNoCase(ListMatchAddress(m.address.c_str(), d), want)) {
      if (entry) *entry = text;
      return slot;
    }
  }
  return -1;
}

// With a null address this gives the list's default options, built from its own keys. Otherwise 0
// can mean a member without letters or no member at all; `*slot`, which is -1 for no member, tells
// the two apart.
MemberOptions ReadMemberOptions(const char* cfl, const char* address, const ListDomain& d,
                                int* slot) {
  if (slot) *slot = -1;
  if (!address) {
    MemberOptions o = 0;
    if (Bool("ListRepro", true, cfl)) o |= MEMBER_REPRO;
    if (Bool("ListAck", false, cfl)) o |= MEMBER_ACK;
    if (Bool("ListConceal", false, cfl)) o |= MEMBER_CONCEAL;
    if (Bool("ListDefDigest", false, cfl)) o |= MEMBER_DIGEST;
    return o;
  }
  std::string entry;
  int s = FindMember(cfl, address, false, d, &entry);
  if (slot) *slot = s;
  return s < 0 ? 0 : ParseOptionLetters(entry.c_str());
}

// Replaces only the text before the first ';' and keeps address and name as stored: "r;joe;Joe"
// set to MEMBER_DIGEST becomes "d;joe;Joe". A slot below 1, such as the -1 of FindMember, or an
// entry without ';' writes nothing and returns 0.
int SetMemberOptions(const char* cfl, int slot, MemberOptions o) {
  if (slot < 1) return 0;
  std::string key = ListSlotKey(slot);
  std::string text = ListProfileText("Users", key.c_str(), cfl, 1000);
  size_t semi = text.find(';');
  if (semi == std::string::npos) return 0;
  std::string value = FormatOptionLetters(o) + text.substr(semi);
  return WritePrivateProfileString("Users", key.c_str(), value.c_str(), cfl);
}

// ---- List numbers and names -------------------------------------------------------------------

unsigned ListNumberOf(const char* cfl) {
  // Up to 8 characters are read although 4 are allowed, so that a longer value is seen and
  // refused; a limit of 4 here would turn "12345" into the number 0x1234.
  std::string text = ListProfileText(kCfg, "ListId", cfl, 8);
  if (text.empty() || text.size() > 4) return 0;
  unsigned v = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return 0;
    // With four digits at most the value stays within 0xffff: "001a" gives 1 * 16 + 10 = 26. The
    // value 0, also returned for empty or non-hexadecimal text, means that the list has no usable
    // number.
    v = v * 16 + (unsigned)digit;
  }
  return v;
}

std::string ListConfigPathOf(const char* configFile, const char* userConfig) {
  if (!configFile || !configFile[0]) return "";
  if (configFile[0] == '/') return configFile;
  // A relative name is taken from the directory of the user configuration, or of the server's own
  // if none is given, not from the working directory. The parts are joined without a separator, so
  // DirOf has to return one at its end.
  std::string base = DirOf(userConfig && userConfig[0] ? userConfig : Srv().configPath.c_str());
  return base + configFile;
}

namespace {

// Every list number in use in the directory of `cfg`, except that of `skip`.
void CollectIds(const char* cfg, const std::string& skip, std::set<unsigned>& used) {
  UserKeyList* keys = ReadUserKeys(cfg);
  char id[USER_RECORD_MAX];
  int kind = 0;
  while (keys && NextUserKey(keys, id, sizeof id, &kind)) {
    if (kind != USER_KIND_LIST) continue;
    char file[256];
    if (!GetConfigFile(id, file, sizeof file, cfg)) continue;
    std::string path = ListConfigPathOf(file, cfg);
    if (path.empty() || AbsolutePath(path) == skip) continue;
    unsigned n = ListNumberOf(path.c_str());
    if (n) used.insert(n);
  }
  FreeUserKeys(keys);
}

}  // namespace

// Gives the list the lowest number that no other list uses: with 1, 2 and 4 taken it writes "0003"
// and returns 3. The list's own old number is left out of the set and can be given again. 0 means
// that none is free or the write failed.
unsigned AssignListId(const char* cfl, const char* mainConfig) {
  std::set<unsigned> used;
  std::string skip = AbsolutePath(cfl);
  CollectIds(mainConfig, skip, used);
  // The secondary domains' directories share the incoming directory, and so the numbers.
  long slots = GetPrivateProfileLong("VirtualDomains", "NumDomains", 0, mainConfig);
  for (long i = 1; i <= slots && i <= 0xffff; i++) {
    char key[24];
    Format(key, sizeof key, "Domain%ld", i);
    if (ListProfileText("VirtualDomains", key, mainConfig, 300).empty()) continue;
    char name[32];
    // The file name carries the slot number in hexadecimal, so Domain26 belongs to Win001a.Vsd;
    // the loop's limit of 0xffff keeps it to four digits.
    Format(name, sizeof name, "Win%04lx.Vsd", i);
    std::string vsd = DirOf(mainConfig) + name;
    if (FileExists(vsd.c_str())) CollectIds(vsd.c_str(), skip, used);
  }
  for (unsigned n = 1; n <= LIST_ID_MAX; n++) {
    if (used.count(n)) continue;
    char text[8];
    Format(text, sizeof text, "%04x", n);
    return WritePrivateProfileString(kCfg, "ListId", text, cfl) ? n : 0;
  }
  return 0;
}

// The first four digits are the list number; the last four start at the low tick bits and go up by
// one for each name already taken, wrapping after 0xffff: list 26 with a start of 0xffff tries
// 001affff, then 001a0000. The file is not created here, and "" means that all LIST_NAME_TRIES
// names were taken.
std::string ListFileName(const std::string& dir, unsigned number, const char* ext) {
  unsigned low = GetTickCount() & 0xffff;
  for (size_t i = 0; i < LIST_NAME_TRIES; i++) {
    char name[64];
    Format(name, sizeof name, "%04x%04x.%s", number & 0xffff, (low + (unsigned)i) & 0xffff, ext);
    std::string path = dir + name;
    if (!FileExists(path.c_str())) return path;
  }
  return "";
}

std::string DigestFileName(const std::string& dir, unsigned number, bool articles) {
  char name[32];
  Format(name, sizeof name, "%04x.%s", number & 0xffff, articles ? "md2" : "md1");
  return dir + name;
}

// Look-ups, writes and key iteration over the [Users] section. Each configuration file's section
// is parsed once into memory and parsed again when the file's stamp changes (looked at once per
// loop turn; while the file was modified within the last two seconds, when the stamp alone cannot
// tell, at most every 100 ms); every write through this module drops the parsed copy. Look-ups return non-zero when found.
#include "server/users/users.h"

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/loop.h"
#include "platform/profile.h"
#include "platform/tick.h"
#include "server/core/config.h"
#include "server/core/globals.h"
#include "server/core/log.h"

namespace {

const char kSection[] = "Users";

// How often a recently changed file (see Dir) is parsed again while its size and time stand.
constexpr uint32_t kRacyReloadMs = 100;

struct Directory {
  FileStampInfo stamp;
  bool loaded = false;
  uint32_t loadedAt = 0;     // tick count of the last parse
  uint64_t checkedTurn = 0;  // the loop turn of the last look at the file's stamp
  bool racy = true;
  std::vector<std::string> order;           // lower-case keys in file order (first of each)
  std::map<std::string, std::string> recs;  // lower-case key -> record text
};

std::map<std::string, Directory>& Cache() {
  static std::map<std::string, Directory> cache;
  return cache;
}

std::string KeyOf(const char* name) {
  std::string k;
  if (name)
    for (const char* p = name; *p && *p != '@'; ++p) k += *p;
  return TextLower(k);
}

const char* PathOf(const char* cfg) {
  if (cfg && cfg[0]) return cfg;
  return ConfigPath().c_str();
}

// No byte above 126 (and none below 32: no control characters).
bool PlainAscii(const std::string& key) {
  for (unsigned char c : key)
    if (c < 32 || c > 126) return false;
  return true;
}

void Load(Directory& d, const char* path) {
  d.order.clear();
  d.recs.clear();
  std::vector<char> buf(65536);
  int n = 0;
  for (;;) {
    n = GetPrivateProfileString(kSection, nullptr, "", buf.data(), static_cast<int>(buf.size()), path);
    if (n < static_cast<int>(buf.size()) - 2 || buf.size() >= (64u << 20)) break;
    buf.resize(buf.size() * 4);
  }
  const char* p = buf.data();
  const char* end = buf.data() + (n > 0 ? n : 0);
  char rec[USER_RECORD_MAX];
  while (p < end && *p) {
    std::string raw(p);
    p += raw.size() + 1;
    std::string key = TextLower(raw);
    if (!PlainAscii(key)) {
      // IDs are plain ASCII everywhere (the dialog and every writer refuse others): an entry
      // written by hand with other bytes is neither looked up, listed nor delivered to.
      LogWrite(LOG_ALWAYS, "User ID '%s' holds characters other than plain ASCII; the entry is ignored.",
               key.c_str());
      continue;
    }
    if (d.recs.count(key)) continue;
    GetPrivateProfileString(kSection, raw.c_str(), "", rec, sizeof rec, path);
    d.recs[key] = rec;
    d.order.push_back(key);
  }
}

// A change of size, modification time or inode is seen at the first look-up of the next loop turn
// (at once outside a running loop); within one turn the file is looked at once, as a message's
// look-ups come in bursts and writes through this module drop the parsed copy themselves. A file
// changed within the last two seconds can change again without its stamp moving (a coarse
// clock); it is parsed again only when the last parse is kRacyReloadMs old, so that a burst of
// look-ups after a write does not parse it each time.
Directory& Dir(const char* cfg) {
  const char* path = PathOf(cfg);
  Directory& d = Cache()[path];
  uint64_t turn = LoopTurnCount();
  if (d.loaded && turn != 0 && d.checkedTurn == turn) return d;
  d.checkedTurn = turn;
  FileStampInfo st = FileStamp(path);
  uint32_t tick = GetTickCount();
  bool changed = !d.loaded || !(st == d.stamp);
  if (changed || (d.racy && tick - d.loadedAt >= kRacyReloadMs)) {
    Load(d, path);
    d.loaded = true;
    d.loadedAt = tick;
    d.stamp = st;
    int64_t mt = st.exists ? st.mtimeNs / 1000000000 : -1;
    int64_t now = WallClockNow();
    d.racy = mt < 0 || now - mt <= 2 || now < mt;
  }
  return d;
}

void Drop(const char* cfg) { Cache().erase(PathOf(cfg)); }

bool Remote(const char* target) { return strchr(target, '@') || strchr(target, '!'); }

// The record of `name`; with `follow`, aliases to local IDs are followed up to the bound.
bool Find(const char* name, UserRecord* rec, bool follow, const char* cfg) {
  Directory& d = Dir(cfg);
  std::string cur = KeyOf(name);
  std::set<std::string> seen;
  for (int step = 0; step <= USER_ALIAS_DEPTH; ++step) {
    if (cur.empty()) return false;
    auto it = d.recs.find(cur);
    if (it == d.recs.end()) return false;
    UserParseRecord(it->second.c_str(), rec);
    CopyText(rec->id, sizeof rec->id, cur.c_str());
    if (!follow || rec->kind != USER_KIND_ALIAS) return true;
    if (Remote(rec->target)) return false;
    seen.insert(cur);
    cur = TextLower(rec->target);
    if (seen.count(cur)) return false;
  }
  return false;
}

int WriteRecord(const char* id, const std::string& value, const char* cfg) {
  if (!UserIdIsSafe(id) || value.size() >= USER_RECORD_MAX) return 0;
  std::string key = TextLower(id);
  int ok = WritePrivateProfileString(kSection, key.c_str(), value.c_str(), PathOf(cfg));
  Drop(cfg);
  return ok ? 1 : 0;
}

bool Safe(const char* s) { return UserFieldIsSafe(s, false); }
const char* Z(const char* s) { return s ? s : ""; }

}  // namespace

void UserCacheFlush() { Cache().clear(); }

int UserFind(const char* name, UserRecord* rec, bool followAliases, const char* cfg) {
  return Find(name, rec, followAliases, cfg) ? 1 : 0;
}

int UserResolve(const char* name, UserRecord* rec, const char* cfg) {
  return Find(name, rec, true, cfg) ? 1 : 0;
}

int LookupRecord(const char* name, char* buf, size_t size, bool followAliases, const char* cfg) {
  UserRecord r;
  if (!Find(name, &r, followAliases, cfg)) return 0;
  Directory& d = Dir(cfg);
  CopyText(buf, size, d.recs[r.id].c_str());
  return 1;
}

int GetUserKind(const char* name, const char* cfg) {
  UserRecord r;
  if (!Find(name, &r, false, cfg)) return USER_KIND_NONE;
  return r.kind;
}

int GetDisplayName(const char* name, char* buf, size_t size, const char* cfg) {
  UserRecord r;
  if (!Find(name, &r, true, cfg)) return 0;
  if (r.kind == USER_KIND_FORWARD || r.kind == USER_KIND_NONE) return 0;
  CopyText(buf, size, r.name);
  return 1;
}

int GetAliasTarget(const char* name, char* buf, size_t size, const char* cfg) {
  UserRecord r;
  if (!Find(name, &r, false, cfg) || r.kind != USER_KIND_ALIAS || !r.target[0]) return 0;
  CopyText(buf, size, r.target);
  return 1;
}

int GetMailboxPath(const char* name, char* buf, size_t size, bool followAliases, const char* cfg) {
  UserRecord r;
  if (!Find(name, &r, followAliases, cfg)) return 0;
  if (r.kind == USER_KIND_ALIAS || r.kind == USER_KIND_FORWARD || r.kind == USER_KIND_NONE) return 0;
  if (!r.file[0]) return 0;
  CopyText(buf, size, r.file);
  return 1;
}

int GetStoredPassword(const char* name, char* buf, size_t size, const char* cfg) {
  UserRecord r;
  if (!Find(name, &r, true, cfg) || r.kind != USER_KIND_USER) return 0;
  CopyText(buf, size, r.password);
  memset(r.password, 0, sizeof r.password);
  return 1;
}

int GetCarbonCopy(const char* name, char* buf, size_t size, const char* cfg) {
  UserRecord r;
  if (!Find(name, &r, true, cfg) || r.kind != USER_KIND_USER) return 0;
  CopyText(buf, size, r.carbonCopy);
  return 1;
}

int GetForwardAddress(const char* name, char* buf, size_t size, const char* cfg) {
  UserRecord r;
  if (!Find(name, &r, true, cfg) || r.kind != USER_KIND_FORWARD || !r.target[0]) return 0;
  CopyText(buf, size, r.target);
  return 1;
}

int GetConfigFile(const char* name, char* buf, size_t size, const char* cfg) {
  UserRecord r;
  if (!Find(name, &r, true, cfg)) return 0;
  if ((r.kind != USER_KIND_LIST && r.kind != USER_KIND_RESPONDER) || !r.file[0]) return 0;
  CopyText(buf, size, r.file);
  return 1;
}

int GetListOwner(const char* name, char* buf, size_t size, const char* cfg) {
  UserRecord r;
  if (!Find(name, &r, true, cfg) || r.kind != USER_KIND_LIST || !r.owner[0]) return 0;
  CopyText(buf, size, r.owner);
  return 1;
}

int GetPluginNumber(const char* name, const char* cfg) {
  UserRecord r;
  if (!Find(name, &r, true, cfg) || r.kind != USER_KIND_PLUGIN) return -1;
  return r.plugin;
}

int ResolveUserId(const char* name, char* buf, size_t size, const char* cfg) {
  UserRecord r;
  if (!Find(name, &r, true, cfg)) return 0;
  CopyText(buf, size, r.id);
  return 1;
}

bool UserExists(const char* name, const char* cfg) {
  UserRecord r;
  return Find(name, &r, true, cfg);
}

bool UserIsLocal(const char* name, bool allowUnknown, char* buf, size_t size, const char* cfg) {
  std::string key = KeyOf(name);
  UserRecord r;
  CopyText(buf, size, "");
  if (key.empty()) return false;
  if (key != "unknown" && Find(key.c_str(), &r, true, cfg)) {
    CopyText(buf, size, key.c_str());
    return true;
  }
  if (key.compare(0, 6, "owner-") == 0 && key.size() > 6) {
    std::string list = key.substr(6);
    if (Find(list.c_str(), &r, false, cfg)) {
      if (r.kind != USER_KIND_LIST || !r.owner[0]) return false;
      std::string owner = TextLower(r.owner);
      CopyText(buf, size, owner.c_str());
      return true;
    }
  }
  if (allowUnknown && Find("unknown", &r, true, cfg)) {
    CopyText(buf, size, "unknown");
    return true;
  }
  return false;
}

int UserDirectoryOf(const char* cfg, char* buf, size_t size) {
  std::string dir;
  bool main = !cfg || !cfg[0] || ConfigPath() == cfg;
  if (main) dir = Srv().userDir;
  if (dir.empty()) {
    char tmp[256];
    GetPrivateProfileString("Torvane", "UserDirectory", "", tmp, sizeof tmp, PathOf(cfg));
    dir = tmp;
  }
  for (char& c : dir)
    if (c == '\\') c = '/';
  if (dir.empty()) dir = DirOf(PathOf(cfg));
  if (dir.empty()) dir = "./";
  if (dir.back() != '/') dir += '/';
  if (dir.size() >= size) return 0;
  CopyText(buf, size, dir.c_str());
  return 1;
}

namespace {

// `p` with "." and empty segments removed and ".." applied; false when an absolute path climbs
// above its root.
bool NormalPath(const std::string& p, std::string& out) {
  bool abs = !p.empty() && p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (parts.empty() || parts.back() == "..") {
        if (abs) return false;
        parts.push_back(seg);
      } else {
        parts.pop_back();
      }
      continue;
    }
    parts.push_back(seg);
  }
  out.assign(abs ? 1 : 0, '/');
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  return true;
}

// The normalised user directory and the normalised absolute form of `path` against it.
bool AbsoluteAgainst(const char* userDir, const char* path, std::string& nd, std::string& nf) {
  if (!userDir || !userDir[0] || !path || !path[0]) return false;
  for (const char* q = path; *q; ++q)
    if (static_cast<unsigned char>(*q) < 32) return false;
  std::string dir(userDir), full(path);
  for (char& c : dir)
    if (c == '\\') c = '/';
  for (char& c : full)
    if (c == '\\') c = '/';
  if (full[0] != '/') full = dir + (dir.back() == '/' ? "" : "/") + full;
  return NormalPath(dir, nd) && NormalPath(full, nf) && !nf.empty() && nf[0] == '/';
}

}  // namespace

bool UserPathInside(const char* userDir, const char* path, char* buf, size_t size) {
  std::string nd, nf;
  if (!AbsoluteAgainst(userDir, path, nd, nf)) return false;
  if (nd.find("..") == 0) return false;
  std::string prefix = nd.empty() ? "" : (nd.back() == '/' ? nd : nd + "/");
  if (nf.size() <= prefix.size() || nf.compare(0, prefix.size(), prefix) != 0) return false;
  if (buf) {
    if (nf.size() >= size) return false;
    CopyText(buf, size, nf.c_str());
  }
  return true;
}

bool UserPathAbsolute(const char* userDir, const char* path, char* buf, size_t size) {
  std::string nd, nf;
  if (!AbsoluteAgainst(userDir, path, nd, nf) || nf == "/") return false;
  if (buf) {
    if (nf.size() >= size) return false;
    CopyText(buf, size, nf.c_str());
  }
  return true;
}

int UserMailboxPath(const char* name, char* buf, size_t size, const char* cfg) {
  UserRecord r;
  if (!Find(name, &r, true, cfg) || r.kind != USER_KIND_USER || !r.file[0]) return 0;
  if (strcmp(r.file, "null") == 0) {
    CopyText(buf, size, "null");
    return 1;
  }
  char dir[300];
  if (!UserDirectoryOf(cfg, dir, sizeof dir)) return 0;
  // The administrator wrote this path: it may lie anywhere (a relative one is taken in the
  // user directory).
  if (!UserPathAbsolute(dir, r.file, buf, size)) {
    LogWrite(LOG_ALWAYS, "Mailbox of user '%s' is not a usable path; ignored.", r.id);
    return 0;
  }
  return 1;
}

// ---- Iteration ----

struct UserKeyList {
  std::string cfg;
  std::vector<std::string> keys;
  std::vector<std::string> recs;
  size_t pos = 0;
};

UserKeyList* ReadUserKeys(const char* cfg) {
  auto list = std::make_unique<UserKeyList>();
  list->cfg = PathOf(cfg);
  Directory& d = Dir(cfg);
  size_t total = 0;
  for (const std::string& k : d.order) total += k.size() + 1;
  if (total < USER_KEYLIST_MAX) {
    for (const std::string& k : d.order) {
      list->keys.push_back(k);
      list->recs.push_back(d.recs[k]);
    }
  }
  return list.release();
}

int NextUserKey(UserKeyList* list, char* id, size_t idSize, int* kind, char* name, size_t nameSize) {
  if (!list) return 0;
  while (list->pos < list->keys.size()) {
    size_t i = list->pos++;
    UserRecord r;
    int k = UserParseRecord(list->recs[i].c_str(), &r);
    if (k == USER_KIND_NONE) continue;
    if (k == USER_KIND_ALIAS && Remote(r.target)) continue;
    CopyText(id, idSize, list->keys[i].c_str());
    if (kind) *kind = k;
    if (name && nameSize) {
      if (!GetDisplayName(list->keys[i].c_str(), name, nameSize, list->cfg.c_str())) name[0] = 0;
    }
    return 1;
  }
  return 0;
}

void FreeUserKeys(UserKeyList* list) { delete list; }

// ---- Writing ----

int WriteUserRecord(const char* id, const char* fullName, const char* mailbox, const char* scrambled,
                    const char* carbonCopy, const char* cfg) {
  if (!Safe(fullName) || !Safe(mailbox) || !Safe(scrambled) || !Safe(carbonCopy)) return 0;
  return WriteRecord(id, std::string("u;") + Z(fullName) + ";" + Z(mailbox) + ";" + Z(scrambled) +
                             ";" + Z(carbonCopy), cfg);
}

int WriteAliasRecord(const char* id, const char* target, const char* cfg) {
  if (!target || !target[0] || !Safe(target)) return 0;
  return WriteRecord(id, std::string("a;") + TextLower(target), cfg);
}

int WriteForwardRecord(const char* id, const char* address, const char* cfg) {
  if (!address || !address[0] || !UserFieldIsSafe(address, true)) return 0;
  return WriteRecord(id, std::string("f;") + address, cfg);
}

int WriteResponderRecord(const char* id, const char* name, const char* file, const char* cfg) {
  if (!Safe(name) || !Safe(file)) return 0;
  return WriteRecord(id, std::string("r;") + Z(name) + ";" + Z(file), cfg);
}

int WriteListRecord(const char* id, const char* name, const char* file, const char* owner,
                    const char* cfg) {
  if (!Safe(name) || !Safe(file) || !Safe(owner)) return 0;
  return WriteRecord(id, std::string("l;") + Z(name) + ";" + Z(file) + ";" + TextLower(Z(owner)), cfg);
}

int WritePluginRecord(const char* id, const char* name, int number, const char* cfg) {
  if (!Safe(name) || number < 0) return 0;
  return WriteRecord(id, std::string("d;") + Z(name) + ";" + std::to_string(number), cfg);
}

int DeleteRecord(const char* id, const char* cfg) {
  // Keys written by hand may fall outside the safe set; deleting them is allowed, but a text
  // that could not be a key at all is refused.
  if (!id || !id[0] || !UserFieldIsSafe(id, false) || strchr(id, '=') || strchr(id, '[')) return 0;
  std::string key = TextLower(id);
  const char* path = PathOf(cfg);
  WritePrivateProfileString(kSection, key.c_str(), "", path);
  int ok = WritePrivateProfileString(kSection, key.c_str(), nullptr, path);
  Drop(cfg);
  return ok ? 1 : 0;
}

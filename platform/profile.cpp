// The private-profile (INI) engine. Reads parse the file once and keep it in a cache keyed by path
// and checked against size, mtime (ns), inode and device (on each call outside a running loop, at
// the first call of each loop turn inside one: a message's routing reads the same settings many
// times over, and writes through this engine drop the cached copy themselves); writes lock a side
// file ("<file>.lck"), re-read the file from disk, edit its lines (every line not touched is kept
// byte for byte), write "<file>.tmp<pid>" with the old file's mode (0600 for a new file), fsync,
// rename it over the file and fsync the directory. Lines are written with CR LF; LF alone is
// accepted on reading. Names compare without regard to case and the first match wins.
#include "platform/profile.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "platform/files.h"
#include "platform/loop.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& s, size_t from, size_t to) {
  while (from < to && IsBlank(s[from])) from++;
  while (to > from && IsBlank(s[to - 1])) to--;
  return s.substr(from, to - from);
}

std::string Lower(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One line of the file as it stands, and what it is.
struct Line {
  enum Kind { OTHER, SECTION, KEY } kind = OTHER;
  std::string text;  // the line without its end
  std::string name;  // section or key name, trimmed
  std::string value; // key value, trimmed (quotes kept)
};

std::vector<Line> SplitLines(const std::string& data) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t eol = data.find('\n', pos);
    size_t next = eol == std::string::npos ? data.size() : eol + 1;
    size_t end = eol == std::string::npos ? data.size() : eol;
    if (end > pos && data[end - 1] == '\r') end--;
    Line line;
    line.text = data.substr(pos, end - pos);
    const std::string& t = line.text;
    size_t i = 0;
    while (i < t.size() && IsBlank(t[i])) i++;
    if (i < t.size() && t[i] == '[') {
      size_t close = t.find(']', i + 1);
      line.kind = Line::SECTION;
      line.name = Trim(t, i + 1, close == std::string::npos ? t.size() : close);
    } else if (i < t.size() && t[i] != ';') {
      size_t eq = t.find('=', i);
      if (eq != std::string::npos) {
        line.kind = Line::KEY;
        line.name = Trim(t, i, eq);
        line.value = Trim(t, eq + 1, t.size());
        if (line.name.empty()) line.kind = Line::OTHER;
      }
    }
    lines.push_back(std::move(line));
    pos = next;
  }
  return lines;
}

// The read-side index of a parsed file.
struct Section {
  std::string name;                                  // as first written
  std::vector<std::string> keys;                     // distinct keys in order, first spelling
  std::unordered_map<std::string, std::string> vals; // lower-case key -> value (first wins)
};

struct Parsed {
  std::vector<Section> sections;                      // distinct sections in order
  std::unordered_map<std::string, size_t> byName;     // lower-case name -> index
};

std::shared_ptr<Parsed> BuildIndex(const std::string& data) {
  auto parsed = std::make_shared<Parsed>();
  Section* current = nullptr;
  bool currentIsFirst = false;
  for (const Line& line : SplitLines(data)) {
    if (line.kind == Line::SECTION) {
      std::string low = Lower(line.name);
      auto it = parsed->byName.find(low);
      if (it == parsed->byName.end()) {
        parsed->byName.emplace(low, parsed->sections.size());
        parsed->sections.push_back(Section{line.name, {}, {}});
        current = &parsed->sections.back();
        currentIsFirst = true;
      } else {
        // A later section of the same name is shadowed by the first.
        current = nullptr;
        currentIsFirst = false;
      }
    } else if (line.kind == Line::KEY && current && currentIsFirst) {
      std::string low = Lower(line.name);
      if (current->vals.emplace(low, line.value).second) current->keys.push_back(line.name);
    }
  }
  return parsed;
}

struct CacheEntry {
  int64_t size;
  int64_t mtimeNs;
  uint64_t ino;
  uint64_t dev;
  std::shared_ptr<Parsed> parsed;
  uint64_t checkedTurn;  // the loop turn of the last look at the stamp (0: none)
};

std::mutex g_cacheMutex;
std::unordered_map<std::string, CacheEntry> g_cache;

// The parsed file, or nullptr when it cannot be read.
std::shared_ptr<Parsed> Load(const char* file) {
  uint64_t turn = LoopTurnCount();
  if (turn != 0) {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    auto it = g_cache.find(file);
    if (it != g_cache.end() && it->second.checkedTurn == turn) return it->second.parsed;
  }
  struct stat st {};
  if (stat(file, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  int64_t mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    auto it = g_cache.find(file);
    if (it != g_cache.end() && it->second.size == st.st_size && it->second.mtimeNs == mtimeNs &&
        it->second.ino == st.st_ino && it->second.dev == st.st_dev) {
      it->second.checkedTurn = turn;
      return it->second.parsed;
    }
  }
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat fst {};
  std::string data;
  bool ok = fstat(fd, &fst) == 0;
  char chunk[16384];
  while (ok) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  if (!ok) return nullptr;
  auto parsed = BuildIndex(data);
  // Key the cache by what was actually read (the descriptor's own stat).
  int64_t fNs = static_cast<int64_t>(fst.st_mtim.tv_sec) * 1000000000LL + fst.st_mtim.tv_nsec;
  if (static_cast<int64_t>(data.size()) == fst.st_size) {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    // What was read is the file as its stamp was at the start only when the two stamps agree.
    bool same = fst.st_size == st.st_size && fNs == mtimeNs && fst.st_ino == st.st_ino;
    g_cache[file] = CacheEntry{fst.st_size, fNs, fst.st_ino, fst.st_dev, parsed, same ? turn : 0};
  }
  return parsed;
}

void Forget(const char* file) {
  std::lock_guard<std::mutex> lock(g_cacheMutex);
  g_cache.erase(file);
}

int CopyOut(const std::string& text, char* buf, int size) {
  size_t n = text.size();
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  memcpy(buf, text.data(), n);
  buf[n] = '\0';
  return static_cast<int>(n);
}

// A NUL-separated list ending in a double NUL; a list that does not fit is cut and still ends
// in two NULs, and the result is then size - 2.
int CopyList(const std::vector<std::string>& names, char* buf, int size) {
  std::string all;
  for (const std::string& n : names) {
    all += n;
    all += '\0';
  }
  if (size == 1) {
    buf[0] = '\0';
    return 0;
  }
  if (all.size() + 1 <= static_cast<size_t>(size)) {
    memcpy(buf, all.data(), all.size());
    buf[all.size()] = '\0';
    if (all.empty()) buf[1] = '\0';
    return static_cast<int>(all.size());
  }
  memcpy(buf, all.data(), static_cast<size_t>(size - 2));
  buf[size - 2] = '\0';
  buf[size - 1] = '\0';
  return size - 2;
}

// The value of a key as the readers see it: trimmed, and without one surrounding pair of
// matching quotes, double or single.
bool Lookup(const char* section, const char* key, const char* file, std::string& out) {
  if (section == nullptr || key == nullptr || file == nullptr) return false;
  auto parsed = Load(file);
  if (!parsed) return false;
  auto s = parsed->byName.find(Lower(Trim(section, 0, strlen(section))));
  if (s == parsed->byName.end()) return false;
  const Section& sec = parsed->sections[s->second];
  auto k = sec.vals.find(Lower(Trim(key, 0, strlen(key))));
  if (k == sec.vals.end()) return false;
  out = k->second;
  if (out.size() >= 2 && (out.front() == '"' || out.front() == '\'') && out.back() == out.front())
    out = out.substr(1, out.size() - 2);
  return true;
}

// Parses an optionally signed decimal number after leading blanks; false when no digit follows.
bool ParseDecimal(const std::string& s, long long& value) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) i++;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  long long v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (v < (LLONG_MAX - 9) / 10) v = v * 10 + (s[i] - '0');
    i++;
  }
  value = neg ? -v : v;
  return true;
}

bool HasLineBreak(const char* s) { return s && (strchr(s, '\r') || strchr(s, '\n')); }

std::string Joined(const std::vector<Line>& lines) {
  std::string out;
  for (const Line& l : lines) {
    out += l.text;
    out += "\r\n";
  }
  return out;
}

// Applies one write to the lines; returns false when nothing needed to change.
bool Edit(std::vector<Line>& lines, const char* section, const char* key, const char* value) {
  std::string secLow = Lower(Trim(section, 0, strlen(section)));
  if (key == nullptr) {
    // Delete every section of that name with all of its lines.
    bool changed = false;
    std::vector<Line> kept;
    bool dropping = false;
    for (Line& l : lines) {
      if (l.kind == Line::SECTION) dropping = Lower(l.name) == secLow;
      if (dropping) {
        changed = true;
        continue;
      }
      kept.push_back(std::move(l));
    }
    lines.swap(kept);
    return changed;
  }
  std::string keyName = Trim(key, 0, strlen(key));
  std::string keyLow = Lower(keyName);
  // The first section of that name: [begin, end) are its lines after the header.
  size_t header = lines.size();
  for (size_t i = 0; i < lines.size(); i++)
    if (lines[i].kind == Line::SECTION && Lower(lines[i].name) == secLow) {
      header = i;
      break;
    }
  if (header == lines.size()) {
    if (value == nullptr) return false;
    if (!lines.empty() && !Trim(lines.back().text, 0, lines.back().text.size()).empty()) {
      lines.push_back(Line{});
    }
    Line h;
    h.kind = Line::SECTION;
    h.name = Trim(section, 0, strlen(section));
    h.text = "[" + h.name + "]";
    lines.push_back(h);
    Line k;
    k.kind = Line::KEY;
    k.name = keyName;
    k.text = keyName + "=" + value;
    lines.push_back(k);
    return true;
  }
  size_t end = header + 1;
  while (end < lines.size() && lines[end].kind != Line::SECTION) end++;
  if (value == nullptr) {
    bool changed = false;
    for (size_t i = end; i-- > header + 1;) {
      if (lines[i].kind == Line::KEY && Lower(lines[i].name) == keyLow) {
        lines.erase(lines.begin() + static_cast<long>(i));
        changed = true;
      }
    }
    return changed;
  }
  for (size_t i = header + 1; i < end; i++) {
    if (lines[i].kind == Line::KEY && Lower(lines[i].name) == keyLow) {
      std::string text = lines[i].name + "=" + value;
      if (text == lines[i].text) return false;
      lines[i].text = text;
      return true;
    }
  }
  // A new key goes after the last non-blank line of the section.
  size_t at = end;
  while (at > header + 1 && Trim(lines[at - 1].text, 0, lines[at - 1].text.size()).empty()) at--;
  Line k;
  k.kind = Line::KEY;
  k.name = keyName;
  k.text = keyName + "=" + value;
  lines.insert(lines.begin() + static_cast<long>(at), k);
  return true;
}

int WriteFileAtomically(const char* file, const std::string& data, const struct stat* old) {
  std::string tmp = std::string(file) + ".tmp" + std::to_string(static_cast<long>(getpid()));
  int fd = open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  bool ok = true;
  if (old) {
    if (fchmod(fd, old->st_mode & 07777) != 0) ok = false;
    if (ok && geteuid() == 0) {
      int r = fchown(fd, old->st_uid, old->st_gid);
      (void)r;
    }
  }
  if (ok) ok = FileWriteAll(fd, data.data(), data.size()) != 0;
  if (ok) ok = FileReplace(fd, tmp.c_str(), file) == 0;
  close(fd);
  if (!ok) unlink(tmp.c_str());
  return ok ? 1 : 0;
}

}  // namespace

int GetPrivateProfileString(const char* section, const char* key, const char* def, char* buf,
                            int size, const char* file) {
  if (buf == nullptr || size <= 0) return 0;
  if (section == nullptr || key == nullptr) {
    std::vector<std::string> names;
    std::shared_ptr<Parsed> parsed = file ? Load(file) : nullptr;
    if (parsed) {
      if (section == nullptr) {
        for (const Section& s : parsed->sections) names.push_back(s.name);
      } else {
        auto s = parsed->byName.find(Lower(Trim(section, 0, strlen(section))));
        if (s != parsed->byName.end()) names = parsed->sections[s->second].keys;
      }
    }
    return CopyList(names, buf, size);
  }
  std::string value;
  if (!Lookup(section, key, file, value)) value = def ? def : "";
  return CopyOut(value, buf, size);
}

long GetPrivateProfileLong(const char* section, const char* key, long def, const char* file) {
  std::string value;
  long long v;
  if (!Lookup(section, key, file, value) || !ParseDecimal(value, v)) return def;
  if (v > LONG_MAX) return LONG_MAX;
  if (v < LONG_MIN) return LONG_MIN;
  return static_cast<long>(v);
}

unsigned GetPrivateProfileInt(const char* section, const char* key, int def, const char* file) {
  std::string value;
  if (!Lookup(section, key, file, value) || value.empty()) return static_cast<unsigned>(def);
  long long v;
  if (!ParseDecimal(value, v)) return 0;  // a value that is not a number reads as 0
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  return static_cast<unsigned>(static_cast<int>(v));
}

int WritePrivateProfileString(const char* section, const char* key, const char* value,
                              const char* file) {
  if (file == nullptr) return 0;
  if (section == nullptr) {
    // All null: only flush the cached copy, as the classic call did.
    Forget(file);
    return key == nullptr && value == nullptr ? 1 : 0;
  }
  // Names and values are one line each; a line break would forge other sections and keys.
  if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value)) return 0;
  if (strchr(section, ']')) return 0;
  if (key) {
    std::string k = Trim(key, 0, strlen(key));
    if (k.empty() || k.find('=') != std::string::npos || k[0] == '[' || k[0] == ';') return 0;
  }
  std::string lockPath = std::string(file) + ".lck";
  int lockFd = open(lockPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lockFd < 0) return 0;
  while (flock(lockFd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(lockFd);
      return 0;
    }
  }
  int result = 0;
  struct stat st {};
  bool exists = stat(file, &st) == 0;
  std::string data;
  if (!exists && errno != ENOENT) {
    result = 0;
  } else if (exists && !FileReadAll(file, data)) {
    result = 0;
  } else {
    std::vector<Line> lines = SplitLines(data);
    if (!Edit(lines, section, key, value)) {
      result = 1;  // already as asked
    } else {
      result = WriteFileAtomically(file, Joined(lines), exists ? &st : nullptr);
    }
  }
  Forget(file);
  close(lockFd);  // releases the lock
  return result;
}

void ProfileFlushCache() {
  std::lock_guard<std::mutex> lock(g_cacheMutex);
  g_cache.clear();
}

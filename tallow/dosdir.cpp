// DOS drive and directory services over POSIX: the one drive C:, the current directory in DOS
// form, changing and making directories, the directory search (case-insensitive, DOS wildcard
// rules, results in the 43-byte search record) and the volume label. Results are 0 or a DOS
// error code unless a function says otherwise.
#include "tallow/tallow.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tallow/internal.h"

static_assert(sizeof(TwFindData) == 43, "the DOS search record is 43 bytes");
static_assert(offsetof(TwFindData, attrib) == 21, "attribute at offset 21");
static_assert(offsetof(TwFindData, size) == 26, "size at offset 26");
static_assert(offsetof(TwFindData, name) == 30, "name at offset 30");

namespace tallow {

int DosToPosix(const char* dosPath, std::string& out) {
  if (!dosPath) return TW_DOSERR_PATH_NOT_FOUND;
  const char* p = dosPath;
  if (p[0] && p[1] == ':') {
    if (UpperByte(static_cast<unsigned char>(p[0])) != 'A' + TW_CURRENT_DRIVE)
      return TW_DOSERR_INVALID_DRIVE;
    p += 2;
  }
  out.assign(p);
  std::replace(out.begin(), out.end(), '\\', '/');
  if (out.empty()) out.assign(1, '.');
  return 0;
}

int DosErrorFromErrno(int err, bool missingIsPath) {
  switch (err) {
    case ENOENT: return missingIsPath ? TW_DOSERR_PATH_NOT_FOUND : TW_DOSERR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return TW_DOSERR_PATH_NOT_FOUND;
    case EXDEV: return TW_DOSERR_NOT_SAME_DEVICE;
    case EMFILE:
    case ENFILE: return 4;  // too many open files
    case ENOMEM: return 8;  // not enough memory
    default: return TW_DOSERR_ACCESS_DENIED;
  }
}

}  // namespace tallow

namespace {

using tallow::FoldByte;

// ---- The directory search ----------------------------------------------------------------------

struct Entry {
  std::string name;
  uint8_t attrib;
  uint16_t time, date;
  uint32_t size;
};

struct Search {
  bool live = false;
  uint32_t generation = 0;
  uint64_t lastUse = 0;
  std::vector<Entry> entries;
  size_t next = 0;
};

// DOS has no "end of search" call, so searches that are given up are never closed: a small set
// of slots is kept and the one used longest ago is taken over when all are busy. A record whose
// slot was taken over simply finds no more files.
constexpr int kSearchSlots = 32;
Search gSearches[kSearchSlots];
uint32_t gGeneration = 0;
uint64_t gUseClock = 0;

constexpr uint8_t kStateMark[4] = {'T', 'W', 'F', 'S'};

void SaveState(TwFindData* fd, uint16_t slot, uint32_t generation) {
  std::memset(fd->reserved, 0, sizeof fd->reserved);
  std::memcpy(fd->reserved, kStateMark, 4);
  std::memcpy(fd->reserved + 4, &slot, 2);
  std::memcpy(fd->reserved + 6, &generation, 4);
}

Search* LoadState(const TwFindData* fd) {
  if (std::memcmp(fd->reserved, kStateMark, 4) != 0) return nullptr;
  uint16_t slot;
  uint32_t generation;
  std::memcpy(&slot, fd->reserved + 4, 2);
  std::memcpy(&generation, fd->reserved + 6, 4);
  if (slot >= kSearchSlots) return nullptr;
  Search* s = &gSearches[slot];
  return (s->live && s->generation == generation) ? s : nullptr;
}

void Release(Search* s) {
  s->live = false;
  s->entries.clear();
  s->entries.shrink_to_fit();
  s->next = 0;
}

// Hands the next entry to the record; ends the search when it was the last.
void Deliver(TwFindData* fd, Search* s) {
  const Entry& e = s->entries[s->next++];
  fd->attrib = e.attrib;
  fd->wrTime = e.time;
  fd->wrDate = e.date;
  fd->size = e.size;
  std::memset(fd->name, 0, sizeof fd->name);
  std::memcpy(fd->name, e.name.data(), std::min(e.name.size(), sizeof fd->name - 1));
  // The OEM to ANSI conversion of the old system is the identity here: names are bytes.
  ++gUseClock;
  s->lastUse = gUseClock;
  if (s->next >= s->entries.size()) Release(s);
}

// One field of a DOS pattern against one field of a name, without regard to case: "*" matches
// any run, "?" any one character (or nothing at the end of the field).
bool MatchField(const char* p, const char* s) {
  for (;;) {
    if (*p == '\0') return *s == '\0';
    if (*p == '*') {
      while (*p == '*') ++p;
      if (*p == '\0') return true;
      for (; *s; ++s)
        if (MatchField(p, s)) return true;
      return MatchField(p, s);
    }
    if (*p == '?') {
      if (*s) ++s;
      ++p;
      continue;
    }
    if (FoldByte(static_cast<unsigned char>(*p)) != FoldByte(static_cast<unsigned char>(*s)))
      return false;
    ++p;
    ++s;
  }
}

// Splits a name into base and extension at its last "."; "." and ".." have no extension.
void SplitName(const std::string& name, std::string& base, std::string& ext) {
  size_t dot = name.rfind('.');
  if (name == "." || name == ".." || dot == std::string::npos) {
    base = name;
    ext.clear();
  } else {
    base = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
}

bool MatchName(const std::string& pattern, const std::string& name) {
  std::string pb, pe, nb, ne;
  SplitName(pattern, pb, pe);
  SplitName(name, nb, ne);
  return MatchField(pb.c_str(), nb.c_str()) && MatchField(pe.c_str(), ne.c_str());
}

void DosTimeDate(time_t t, uint16_t* dosTime, uint16_t* dosDate) {
  struct tm tm {};
  localtime_r(&t, &tm);
  int year = tm.tm_year + 1900;
  if (year < 1980) {
    *dosTime = 0;
    *dosDate = static_cast<uint16_t>(1 << 5 | 1);
    return;
  }
  if (year > 2107) {
    *dosTime = static_cast<uint16_t>(23 << 11 | 59 << 5 | 29);
    *dosDate = static_cast<uint16_t>(127 << 9 | 12 << 5 | 31);
    return;
  }
  *dosTime = static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  *dosDate = static_cast<uint16_t>((year - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
}

uint8_t AttributesOf(const std::string& name, const struct stat& st) {
  uint8_t a = 0;
  if (S_ISDIR(st.st_mode))
    a |= TW_ATTR_DIRECTORY;
  else if (S_ISREG(st.st_mode))
    a |= TW_ATTR_ARCHIVE;
  else
    a |= TW_ATTR_SYSTEM;
  if (!(st.st_mode & S_IWUSR)) a |= TW_ATTR_READONLY;
  if (name[0] == '.' && name != "." && name != "..") a |= TW_ATTR_HIDDEN;
  return a;
}

// Reads the matching entries of a directory; 0 or a DOS error.
int Collect(const std::string& dir, const std::string& pattern, uint16_t wAttrib,
            std::vector<Entry>& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return tallow::DosErrorFromErrno(errno, true);
  const uint8_t selective = TW_ATTR_HIDDEN | TW_ATTR_SYSTEM | TW_ATTR_DIRECTORY;
  while (struct dirent* de = readdir(d)) {
    std::string name = de->d_name;
    if (name.size() > sizeof(TwFindData::name) - 1) continue;  // cannot be returned whole
    if (!MatchName(pattern, name)) continue;
    std::string full = dir;
    if (full.back() != '/') full += '/';
    full += name;
    struct stat st {};
    if (stat(full.c_str(), &st) != 0) continue;  // vanished, or a dangling link
    Entry e;
    e.name = name;
    e.attrib = AttributesOf(name, st);
    if ((e.attrib & selective) & ~wAttrib) continue;
    DosTimeDate(st.st_mtime, &e.time, &e.date);
    e.size = st.st_size > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
    out.push_back(std::move(e));
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return 0;
}

}  // namespace

extern "C" {

int16_t TWDOSGETCURRENTDRIVE(void) { return TW_CURRENT_DRIVE; }

int16_t TWDOSSETCURRENTDRIVE(int16_t nDrive) { return nDrive == TW_CURRENT_DRIVE ? 1 : 0; }

int16_t TWDOSGETCURRENTDIR(int16_t nDrive, char* lpszBuf) {
  if (!tallow::IsCurrentDrive1(nDrive)) return TW_DOSERR_INVALID_DRIVE;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return static_cast<int16_t>(tallow::DosErrorFromErrno(errno, true));
  const char* rest = cwd;
  while (*rest == '/') ++rest;
  const size_t n = std::strlen(rest);
  if (n > TW_DOS_CURDIR_SIZE - 2) return TW_DOSERR_BUFFER_OVERFLOW;
  lpszBuf[0] = '\\';
  for (size_t i = 0; i <= n; ++i) lpszBuf[1 + i] = rest[i] == '/' ? '\\' : rest[i];
  return 0;
}

int16_t TWDOSGETCURRENTPATH(char* lpszBuf, uint16_t wLen) {
  if (!lpszBuf || wLen < 68) return 0;
  lpszBuf[0] = static_cast<char>('A' + TWDOSGETCURRENTDRIVE());
  lpszBuf[1] = ':';
  if (TWDOSGETCURRENTDIR(0, lpszBuf + 2) != 0) {
    lpszBuf[0] = '\0';
    return 0;
  }
  return 1;
}

int16_t TWDOSCHANGEDIR(const char* lpszPath) {
  if (!lpszPath) return 0;
  const char* rest = lpszPath;
  const int16_t oldDrive = TWDOSGETCURRENTDRIVE();
  bool driveGiven = lpszPath[0] && lpszPath[1] == ':';
  if (driveGiven) {
    int16_t drive =
        static_cast<int16_t>(tallow::UpperByte(static_cast<unsigned char>(lpszPath[0])) - 'A');
    TWDOSSETCURRENTDRIVE(drive);
    if (TWDOSGETCURRENTDRIVE() != drive) {
      TWDOSSETCURRENTDRIVE(oldDrive);
      return -1;
    }
    if (access(".", X_OK) != 0) {  // the drive's current directory must be usable
      TWDOSSETCURRENTDRIVE(oldDrive);
      return 0;
    }
    rest = lpszPath + 2;
    if (*rest == '\0') return 1;
  }
  std::string path;
  if (tallow::DosToPosix(rest, path) != 0 || chdir(path.c_str()) != 0) {
    if (driveGiven) TWDOSSETCURRENTDRIVE(oldDrive);
    return 0;
  }
  return 1;
}

int16_t TWDOSMAKEDIR(const char* lpszPath) {
  std::string path;
  if (int err = tallow::DosToPosix(lpszPath, path)) return static_cast<int16_t>(err);
  if (mkdir(path.c_str(), 0777) != 0) return static_cast<int16_t>(tallow::DosErrorFromErrno(errno, true));
  return 0;
}

int16_t TWDOSFINDFIRST(TwFindData* lpFind, const char* lpszFileSpec, uint16_t wAttrib) {
  if (!lpFind || !lpszFileSpec) return TW_DOSERR_FILE_NOT_FOUND;
  std::memset(lpFind, 0, sizeof *lpFind);
  // Directory part (with its drive) and the name pattern after the last separator.
  const char* spec = lpszFileSpec;
  const char* afterDrive = (spec[0] && spec[1] == ':') ? spec + 2 : spec;
  const char* lastSep = nullptr;
  for (const char* q = afterDrive; *q; ++q)
    if (tallow::IsSep(*q)) lastSep = q;
  const char* pattern = lastSep ? lastSep + 1 : afterDrive;
  std::string dosDir(spec, static_cast<size_t>(pattern - spec));
  std::string dir;
  if (int err = tallow::DosToPosix(dosDir.c_str(), dir)) return static_cast<int16_t>(err);
  if (*pattern == '\0') return TW_DOSERR_FILE_NOT_FOUND;
  // Linux file systems have no DOS volume label: a search for labels alone finds nothing.
  if (wAttrib == TW_ATTR_VOLUME) return TW_DOSERR_FILE_NOT_FOUND;

  std::vector<Entry> entries;
  if (int err = Collect(dir, pattern, wAttrib, entries)) return static_cast<int16_t>(err);
  if (entries.empty()) return TW_DOSERR_FILE_NOT_FOUND;

  int slot = 0;
  for (int i = 0; i < kSearchSlots; ++i) {
    if (!gSearches[i].live) {
      slot = i;
      break;
    }
    if (gSearches[i].lastUse < gSearches[slot].lastUse) slot = i;
  }
  Search* s = &gSearches[slot];
  Release(s);
  s->live = true;
  if (++gGeneration == 0) ++gGeneration;
  s->generation = gGeneration;
  s->entries = std::move(entries);
  s->next = 0;
  SaveState(lpFind, static_cast<uint16_t>(slot), s->generation);
  Deliver(lpFind, s);
  return 0;
}

int16_t TWDOSFINDNEXT(TwFindData* lpFind) {
  if (!lpFind) return TW_DOSERR_NO_MORE_FILES;
  Search* s = LoadState(lpFind);
  if (!s) return TW_DOSERR_NO_MORE_FILES;
  Deliver(lpFind, s);
  return 0;
}

int16_t TWDOSGETVOLUME(char chDrive, char* lpszBuf) {
  if (!lpszBuf) return 0;
  char pattern[8] = "C:\\*.*";
  const char* spec = pattern;
  if (chDrive)
    pattern[0] = chDrive;
  else
    spec = pattern + 3;  // "*.*" on the current drive
  TwFindData fd;
  if (TWDOSFINDFIRST(&fd, spec, TW_ATTR_VOLUME) != 0) return 0;
  std::memcpy(lpszBuf, fd.name, sizeof fd.name);
  return 1;
}

}  // extern "C"

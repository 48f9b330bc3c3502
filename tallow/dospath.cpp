// DOS path strings: split a path into drive, directory, name and extension; build one from its
// parts; remove "." and ".." components; qualify a name against the current directory; add a
// default extension. Pure string work except the current directory that qualification reads.
#include "tallow/tallow.h"

#include <cstring>
#include <string>
#include <vector>

#include "tallow/internal.h"

namespace {

using tallow::IsSep;

// Copies [begin, begin + len) cut to size - 1 characters, terminated.
void CopyCut(char* dst, size_t size, const char* begin, size_t len) {
  if (!dst) return;
  if (len > size - 1) len = size - 1;
  std::memcpy(dst, begin, len);
  dst[len] = '\0';
}

// Appends to a bounded output, dropping what does not fit.
struct Out {
  char* buf;
  size_t size, len = 0;
  void Put(char c) {
    if (len + 1 < size) buf[len++] = c;
    buf[len] = '\0';
  }
};

std::string Undot(const std::string& in) {
  size_t i = 0;
  std::string out;
  if (in.size() >= 2 && in[1] == ':') {
    out = in.substr(0, 2);
    i = 2;
  }
  const bool rooted = i < in.size() && IsSep(in[i]);
  if (rooted) out += in[i++];
  struct Part {
    std::string name;
    char sep;  // the separator that followed it, or 0
  };
  std::vector<Part> kept;
  while (i < in.size()) {
    size_t j = i;
    while (j < in.size() && !IsSep(in[j])) ++j;
    Part part{in.substr(i, j - i), j < in.size() ? in[j] : '\0'};
    i = j < in.size() ? j + 1 : j;
    if (part.name.empty() || part.name == ".") continue;
    if (part.name == "..") {
      if (!kept.empty() && kept.back().name != "..")
        kept.pop_back();
      else if (!rooted)
        kept.push_back(part);  // a relative path may climb above its start
      continue;
    }
    kept.push_back(part);
  }
  const bool trailing = !in.empty() && IsSep(in.back());
  for (size_t k = 0; k < kept.size(); ++k) {
    out += kept[k].name;
    if (k + 1 < kept.size())
      out += kept[k].sep ? kept[k].sep : '\\';
    else if (trailing)
      out += in.back();
  }
  return out;
}

}  // namespace

extern "C" {

void TWSPLITPATH(const char* lpszPath, char* lpszDrive, char* lpszDir, char* lpszFname,
                 char* lpszExt) {
  if (lpszDrive) lpszDrive[0] = '\0';
  if (lpszDir) lpszDir[0] = '\0';
  if (lpszFname) lpszFname[0] = '\0';
  if (lpszExt) lpszExt[0] = '\0';
  if (!lpszPath) return;
  const char* p = lpszPath;
  if (p[0] && p[1] == ':') {
    CopyCut(lpszDrive, TW_MAXDRIVE, p, 2);
    p += 2;
  }
  const char* nameStart = p;
  for (const char* q = p; *q; ++q)
    if (IsSep(*q)) nameStart = q + 1;
  CopyCut(lpszDir, TW_MAXDIR, p, static_cast<size_t>(nameStart - p));
  const char* end = nameStart + std::strlen(nameStart);
  const char* dot = std::strrchr(nameStart, '.');
  const char* nameEnd = dot ? dot : end;
  CopyCut(lpszFname, TW_MAXFNAME, nameStart, static_cast<size_t>(nameEnd - nameStart));
  if (dot) CopyCut(lpszExt, TW_MAXEXT, dot, static_cast<size_t>(end - dot));
}

char* TWMAKEPATH(char* lpPath, const char* lpDrive, const char* lpDir, const char* lpFname,
                 const char* lpExt) {
  if (!lpPath) return nullptr;
  Out out{lpPath, TW_MAXPATH};
  lpPath[0] = '\0';
  if (lpDrive && *lpDrive) {
    out.Put(*lpDrive);
    out.Put(':');
  }
  if (lpDir && *lpDir) {
    for (const char* p = lpDir; *p; ++p) out.Put(*p == '/' ? '\\' : *p);
    if (!IsSep(lpDir[std::strlen(lpDir) - 1])) out.Put('\\');
  }
  char* afterDir = lpPath + out.len;
  if (lpFname)
    for (const char* p = lpFname; *p && *p != '.'; ++p) out.Put(*p);
  if (lpExt && *lpExt) {
    if (*lpExt != '.') out.Put('.');
    for (const char* p = lpExt; *p; ++p) out.Put(*p);
  }
  return afterDir;
}

char* TWUNDOTPATH(char* szPath) {
  if (!szPath) return nullptr;
  std::string result = Undot(szPath);  // never longer than the input
  std::memcpy(szPath, result.c_str(), result.size() + 1);
  return szPath;
}

int16_t TWQUALIFYPATHNAME(char* lpszFile) {
  if (!lpszFile) return 0;
  std::string name = lpszFile;
  for (char& c : name) c = static_cast<char>(tallow::UpperByte(static_cast<unsigned char>(c)));
  char drive[TW_MAXDRIVE], dir[TW_MAXDIR], fname[TW_MAXFNAME], ext[TW_MAXEXT];
  TWSPLITPATH(name.c_str(), drive, dir, fname, ext);
  if (!drive[0]) {
    drive[0] = static_cast<char>('A' + TWDOSGETCURRENTDRIVE());
    drive[1] = ':';
    drive[2] = '\0';
  }
  std::string d = dir;
  if (d.empty() || !IsSep(d[0])) {
    char cur[TW_DOS_CURDIR_SIZE];
    if (TWDOSGETCURRENTDIR(static_cast<int16_t>(drive[0] - 'A' + 1), cur) != 0) return 0;
    std::string c = cur;  // the OEM to ANSI conversion is the identity here
    if (!IsSep(c.back())) c += '\\';
    d = c + d;
  }
  d = Undot(d);
  if (d.empty() || !IsSep(d.back())) d += '\\';
  if (d.size() > TW_MAXDIR - 1) return 0;  // would not fit a DOS directory
  char out[TW_MAXPATH];
  TWMAKEPATH(out, drive, d.c_str(), fname, ext);
  std::memcpy(lpszFile, out, std::strlen(out) + 1);
  return 1;
}

int16_t TWADDEXTENSION(char* lpszPath, const char* lpszExt, uint16_t wBufLen) {
  if (!lpszPath || !lpszExt) return 0;
  const char* ext = std::strchr(lpszExt, '.');
  ext = ext ? ext + 1 : lpszExt;
  size_t extLen = std::strcspn(ext, ";");
  if (extLen == 0) return 0;  // nothing to add
  const char* p = lpszPath;
  if (p[0] && p[1] == ':') p += 2;
  while (*p == '.') ++p;
  if (std::strchr(p, '.')) return 0;
  const size_t len = std::strlen(lpszPath);
  if (wBufLen < len + extLen + 2) return 0;
  lpszPath[len] = '.';
  std::memcpy(lpszPath + len + 1, ext, extLen);
  lpszPath[len + 1 + extLen] = '\0';
  return 1;
}

}  // extern "C"

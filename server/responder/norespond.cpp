// The no-response patterns: the match of an address against one pattern, and MayAutoRespond over
// the patterns of [NoResponding], which logs the count, each pattern tried and the outcome under
// General Debug; and the built-in daemon addresses that are never answered.
#include <cstring>
#include <string>

#include "platform/format.h"
#include "platform/profile.h"
#include "server/core/log.h"
#include "server/responder/responder.h"

// Decides which addresses get no automatic answer. MayAutoRespond reads the patterns from the ini
// file and tries them in order with MatchNoResponsePattern until one fits, while
// ReadNoResponsePatterns gives the same patterns as a list. Both use "mailer-daemon@*" when no
// count is stored. IsDaemonAddress is independent of the file and tests fixed names.
bool MatchNoResponsePattern(const char* address, const char* pattern) {
  std::string a = TextLower(address), p = TextLower(pattern);
  size_t i = 0, j = 0;
  while (i < p.size()) {
    if (p[i] == '*') {
      if (i + 1 == p.size()) return true;
      size_t rest = p.size() - (i + 1);
      // The parts before and after the star must not overlap: "ab*ba" against "aba" leaves 1
      // character for a rest of 2 and fails.
      if (a.size() < j || a.size() - j < rest) return false;
      j = a.size() - rest;
      i++;
      continue;
    }
    if (j >= a.size() || a[j] != p[i]) return false;
    i++;
    j++;
  }
  return true;
}

std::vector<std::string> ReadNoResponsePatterns(const char* iniPath) {
  std::vector<std::string> out;
  long n = GetPrivateProfileLong("NoResponding", "NumItems", 0, iniPath);
  for (long i = 1; i <= n && i <= NORESPOND_ITEMS_MAX; i++) {
    char key[24], value[NORESPOND_PATTERN_MAX + 1];
    Format(key, sizeof key, "NoRespond%ld", i);
    GetPrivateProfileString("NoResponding", key, "", value, sizeof value, iniPath);
    if (value[0]) out.push_back(value);
  }
  if (n <= 0) out.push_back("mailer-daemon@*");
  return out;
}

// Folds `address` to lower case in place, so the caller's buffer must be writable and stays
// changed.
bool MayAutoRespond(char* address, const char* iniPath) {
  for (char* c = address; c && *c; c++)
    if (*c >= 'A' && *c <= 'Z') *c = (char)(*c - 'A' + 'a');
  long n = GetPrivateProfileLong("NoResponding", "NumItems", 0, iniPath);
  LogWrite(LOG_DEBUG, "NumNrs = %ld", n);
  bool found = false;
  if (n <= 0) {
    found = MatchNoResponsePattern(address, "mailer-daemon@*");
  } else {
    for (long i = 1; i <= n && i <= NORESPOND_ITEMS_MAX && !found; i++) {
      char key[24], value[NORESPOND_PATTERN_MAX + 1];
      Format(key, sizeof key, "NoRespond%ld", i);
      GetPrivateProfileString("NoResponding", key, "", value, sizeof value, iniPath);
      LogWrite(LOG_DEBUG, "Select = %s", key);
      LogWrite(LOG_DEBUG, "String = %s", value);
      // An empty pattern would match every address, so a missing key is skipped.
      if (value[0]) found = MatchNoResponsePattern(address, value);
    }
  }
  LogWrite(LOG_DEBUG, "Found Match = %d", found ? 1 : 0);
  return !found;
}

bool IsDaemonAddress(const char* address) {
  std::string a = TextLower(address ? address : "");
  // Without an "@", rfind gives npos and the whole text counts as the local part.
  std::string local = a.substr(0, a.rfind('@'));
  auto ends = [&local](const char* tail) {
    size_t n = std::strlen(tail);
    return local.size() >= n && local.compare(local.size() - n, n, tail) == 0;
  };
  return local == "mailer-daemon" || local == "postmaster" || local.rfind("owner-", 0) == 0 ||
         ends("-request");
}

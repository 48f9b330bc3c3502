// Fuzzes the profile (INI) engine: the input is "section NUL key NUL value NUL" followed by the
// file's contents. The file is written to a scratch path; every section and key is listed and
// read (into a buffer of the exact size, and into a tiny one, which must get a prefix of the
// same value); then the key is written and read back, every other key must read as before, and
// the key is deleted again. A violated expectation aborts.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_common.h"
#include "platform/profile.h"

namespace {

std::string g_file;

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "fuzz_profile: %s\n", what);
    abort();
  }
}

std::vector<std::string> List(const char* section) {
  std::vector<std::string> out;
  int size = 1 << 16;
  std::unique_ptr<char[]> buf(new char[size]);
  int n = GetPrivateProfileString(section, nullptr, "", buf.get(), size, g_file.c_str());
  Check(n >= 0 && n < size, "list length out of range");
  Check(buf[n] == 0, "list not terminated");
  for (int i = 0; i < n;) {
    size_t len = strlen(buf.get() + i);
    out.emplace_back(buf.get() + i, len);
    i += static_cast<int>(len) + 1;
  }
  return out;
}

std::string Read(const std::string& sec, const std::string& key, int size) {
  std::unique_ptr<char[]> buf(new char[size]);  // exact size: a write past it is caught
  int n = GetPrivateProfileString(sec.c_str(), key.c_str(), "\x01", buf.get(), size, g_file.c_str());
  Check(n >= 0 && n < size, "value length out of range");
  Check(buf[n] == 0, "value not terminated");
  return std::string(buf.get(), n);
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) a++;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) b--;
  return s.substr(a, b - a);
}

// Names the engine can write and read back unchanged.
bool PlainName(const std::string& s, bool isKey) {
  if (s.empty() || s.size() > 200 || Trim(s) != s) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f || c == '[' || c == ']' || c == '=' || c == ';' || c == '"') return false;
  (void)isKey;
  return true;
}

// What reading a key gives, pair by pair (the first match of each name wins).
std::map<std::pair<std::string, std::string>, std::string> Snapshot() {
  std::map<std::pair<std::string, std::string>, std::string> m;
  for (const std::string& sec : List(nullptr)) {
    if (sec.empty()) continue;
    for (const std::string& key : List(sec.c_str())) {
      auto id = std::make_pair(Lower(Trim(sec)), Lower(Trim(key)));
      if (m.count(id)) continue;
      m[id] = Read(sec, key, 4096);
    }
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FuzzServer& srv = FuzzServerSetUp();
  if (g_file.empty()) g_file = srv.root + "profile.ini";
  FuzzInput in(data, size);
  std::string sec = in.Until(0), key = in.Until(0), value = in.Until(0);
  std::string body = in.Rest();
  unlink((g_file + ".lck").c_str());
  int fd = open(g_file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  Check(fd >= 0, "cannot write the scratch file");
  Check(write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()), "short write");
  close(fd);
  ProfileFlushCache();

  auto before = Snapshot();
  for (const auto& kv : before) {
    std::string full = Read(kv.first.first, kv.first.second, 4096);
    std::string tiny = Read(kv.first.first, kv.first.second, 3);
    Check(full.compare(0, tiny.size(), tiny) == 0, "a small buffer got something else");
    (void)GetPrivateProfileLong(kv.first.first.c_str(), kv.first.second.c_str(), -1, g_file.c_str());
    (void)GetPrivateProfileInt(kv.first.first.c_str(), kv.first.second.c_str(), -1, g_file.c_str());
  }
  if (!PlainName(sec, false) || !PlainName(key, true)) return 0;
  // A value reads back trimmed and without one surrounding pair of matching quotes, double or
  // single.
  std::string expect = Trim(value);
  if (expect.size() >= 2 && (expect.front() == '"' || expect.front() == '\'') &&
      expect.back() == expect.front())
    expect = expect.substr(1, expect.size() - 2);
  bool lineBreak = value.find_first_of("\r\n") != std::string::npos;
  int ok = WritePrivateProfileString(sec.c_str(), key.c_str(), value.c_str(), g_file.c_str());
  if (lineBreak) {
    Check(!ok, "a value with a line break was written");
    return 0;
  }
  if (!ok) return 0;  // e.g. the scratch file system is full
  Check(Read(sec, key, 4096) == expect, "a written key reads back differently");
  auto id = std::make_pair(Lower(sec), Lower(key));
  auto after = Snapshot();
  for (const auto& kv : before) {
    if (kv.first == id) continue;
    auto it = after.find(kv.first);
    Check(it != after.end(), "writing one key lost another");
    Check(it->second == kv.second, "writing one key changed another");
  }
  Check(WritePrivateProfileString(sec.c_str(), key.c_str(), nullptr, g_file.c_str()) != 0,
        "deleting a key failed");
  Check(Read(sec, key, 16) == "\x01", "a deleted key is still there");
  return 0;
}

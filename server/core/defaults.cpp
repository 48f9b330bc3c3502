// The embedded default configuration written at a first start, the built-in defaults of the smart
// host and the name server, and directory creation for the start-up. Functions that return int
// return non-zero on success and copy a failure text into the caller's buffer.
#include "server/core/defaults.h"

#include <unistd.h>  // close() of a descriptor from the file layer

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/profile.h"

namespace {

void SetErr(char* err, size_t errSize, const char* fmt, const std::string& a, const char* b) {
  if (err && errSize) Format(err, errSize, fmt, a.c_str(), b);
}

std::string Absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

}  // namespace

int MakeDirTree(const std::string& dir, char* err, size_t errSize) {
  if (dir.empty()) {
    SetErr(err, errSize, "'%s': %s", dir, "empty directory name");
    return 0;
  }
  // Every prefix that ends before a "/" is a directory to make, then the whole name.
  for (size_t pos = 1; pos <= dir.size(); pos++) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (DirExists(prefix.c_str())) continue;
    if (FileExists(prefix.c_str())) {
      SetErr(err, errSize, "Cannot create directory '%s': %s", prefix, strerror(ENOTDIR));
      return 0;
    }
    errno = 0;
    if (!MakeDir(prefix.c_str(), 0700) || !DirExists(prefix.c_str())) {
      int e = errno ? errno : ENOTDIR;
      SetErr(err, errSize, "Cannot create directory '%s': %s", prefix, strerror(e));
      return 0;
    }
  }
  return 1;
}

std::string BuiltInSmartHost() { return std::string(); }

std::string BuiltInNameServer(const char* resolvConf) {
  std::string text;
  if (resolvConf && FileReadAll(resolvConf, text)) {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t eol = text.find('\n', pos);
      if (eol == std::string::npos) eol = text.size();
      std::string line = text.substr(pos, eol - pos);
      pos = eol + 1;
      size_t i = line.find_first_not_of(" \t");
      if (i == std::string::npos || line.compare(i, 10, "nameserver") != 0) continue;
      i += 10;
      if (i >= line.size() || (line[i] != ' ' && line[i] != '\t')) continue;
      i = line.find_first_not_of(" \t", i);
      if (i == std::string::npos) continue;
      size_t end = line.find_first_of(" \t\r#;", i);
      std::string address = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
      if (!address.empty()) return address;
    }
  }
  return "127.0.0.1";
}

int WriteDefaultConfig(const std::string& path, const char* hostName, char* err, size_t errSize) {
  std::string file = Absolute(path);
  std::string dir = DirOf(file);
  if (!MakeDirTree(dir, err, errSize)) return 0;

  char host[256] = "";
  Format(host, sizeof host, "%s", hostName && *hostName ? hostName : "localhost");

  const std::string users = dir + "users/";
  const std::string in = dir + "in/";
  const std::string out = dir + "out/";
  struct Key {
    const char* key;
    std::string value;
  };
  // Loopback only, unprivileged ports, no questions at start: VerifyNode off with the identity
  // filled in, and HELO names not checked. The keys' own defaults, when absent, stay as they are.
  const Key keys[] = {
      {"UserDirectory", users},    {"SystemIncoming", in},         {"SystemOutgoing", out},
      {"LocalNode", host},         {"LocalIP", "127.0.0.1"},       {"VerifyNode", "False"},
      {"VerifyIncoming", "False"}, {"ListenAddress", "127.0.0.1"}, {"SmtpPort", "2525"},
      {"SysOptPop", "1100"},       {"SysOptFngr", "1079"},         {"SysOptPswd", "1106"},
      {"SysOptCtrl", "1107"},
      // A configuration for trying the server out in a directory of one's own: started as root
      // it stays root, as it always did (the system service's configuration does not).
      {"RunAsRoot", "True"},
  };

  // The file is written whole under a temporary name and renamed into place without replacing
  // anything, so that a half-written file is never taken for a configuration at the next start.
  std::string text =
      "; Torvane configuration, written at the first start. The servers listen on 127.0.0.1 on\r\n"
      "; unprivileged ports; no smart host is set (mail that needs one stays queued). Started\r\n"
      "; as root, it keeps running as root (RunAsRoot).\r\n"
      "[Torvane]\r\n";
  for (const Key& k : keys) text += std::string(k.key) + "=" + k.value + "\r\n";
  const std::string tmp = file + ".new";
  std::remove(tmp.c_str());
  int fd = FileCreateExcl(tmp.c_str(), 0600);
  if (fd < 0) {
    SetErr(err, errSize, "Cannot create '%s': %s", tmp, strerror(errno));
    return 0;
  }
  bool written = FileWriteAll(fd, text.data(), text.size()) != 0;
  int e = errno;
  if (written && FileCommit(fd, tmp.c_str(), file.c_str()) != 0) {
    written = false;
    e = errno;
  }
  close(fd);
  if (!written) {
    std::remove(tmp.c_str());
    SetErr(err, errSize, "Cannot write '%s': %s", file, strerror(e ? e : EIO));
    return 0;
  }
  ProfileFlushCache();
  for (const std::string* d : {&users, &in, &out}) {
    if (!MakeDirTree(*d, err, errSize)) return 0;
  }
  return 1;
}

// The command line `torvane --config FILE --set-password ID`: reads the new password from
// standard input (one line; one trailing newline is removed), checks it, and stores it scrambled
// in the user's record (aliases followed). Returns the process exit code: 0 on success, 1 when
// the ID is unknown, the password invalid or the file cannot be written. The password is never
// echoed or logged.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "server/core/config.h"
#include "server/users/users.h"

namespace {

void Wipe(std::string& s) {
  for (char& c : s) *const_cast<volatile char*>(&c) = 0;
  s.clear();
}

}  // namespace

int UsersSetPasswordCli(const char* id) {
  const std::string& cfg = ConfigPath();
  if (cfg.empty() || !FileExists(cfg.c_str())) {
    std::fprintf(stderr, "torvane: configuration file '%s' not found.\n", cfg.c_str());
    return 1;
  }
  UserRecord r;
  if (!id || !id[0] || !UserResolve(id, &r, cfg.c_str()) || r.kind != USER_KIND_USER) {
    std::fprintf(stderr, "torvane: '%s' is not a user with a mailbox in the user directory.\n",
                 id ? id : "");
    return 1;
  }
  // Read at most a little more than the longest password, so an over-long input is refused.
  std::string pw;
  char chunk[64];
  size_t n;
  while (pw.size() < 256 && (n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) pw.append(chunk, n);
  memset(chunk, 0, sizeof chunk);
  if (!pw.empty() && pw.back() == '\n') {
    pw.pop_back();
    if (!pw.empty() && pw.back() == '\r') pw.pop_back();
  }
  if (!IsValidPassword(pw.c_str())) {
    Wipe(pw);
    std::fprintf(stderr,
                 "torvane: invalid password: it must have %d to %d characters and no control "
                 "characters (read from standard input, one line).\n",
                 static_cast<int>(USER_PASSWORD_MIN), static_cast<int>(USER_PASSWORD_MAX));
    return 1;
  }
  char err[200];
  int ok = UserSetPassword(r.id, pw.c_str(), err, sizeof err, cfg.c_str());
  Wipe(pw);
  if (!ok) {
    std::fprintf(stderr, "torvane: unable to set the password of '%s': %s\n", r.id, err);
    return 1;
  }
  std::fprintf(stdout, "torvane: password of user '%s' set.\n", r.id);
  return 0;
}

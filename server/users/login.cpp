// Password checks against the directory for the services: a clear password for a name (POP3
// PASS, the password changer), the POP3 login with its service right and mailbox, the clear
// password for APOP, and storing a new password. Clear passwords are wiped after use and never
// logged.
#include <cstring>
#include <string>

#include "platform/format.h"
#include "server/users/rights.h"
#include "server/users/users.h"

int UserCheckPassword(const char* name, const char* offered, const char* cfg) {
  UserRecord r;
  if (!UserResolve(name, &r, cfg) || r.kind != USER_KIND_USER) return USER_PASS_NO_RECORD;
  int result;
  if (!r.password[0]) result = USER_PASS_EMPTY;
  else result = CheckPassword(r.id, offered, r.password, cfg) ? USER_PASS_OK : USER_PASS_WRONG;
  UserWipe(r.password, sizeof r.password);
  return result;
}

int UserPopLogin(const char* name, const char* offered, char* mailbox, size_t size, const char* cfg) {
  CopyText(mailbox, size, "");
  int result = UserCheckPassword(name, offered, cfg);
  if (result != USER_PASS_OK) return result;
  if (!(GetUserAccess(name, cfg) & SVC_POP3)) return USER_PASS_NO_ACCESS;
  if (!UserMailboxPath(name, mailbox, size, cfg)) return USER_PASS_NO_MAILBOX;
  return USER_PASS_OK;
}

int UserGetPasswordClear(const char* name, char* buf, size_t size, const char* cfg) {
  CopyText(buf, size, "");
  UserRecord r;
  if (!UserResolve(name, &r, cfg) || r.kind != USER_KIND_USER || !r.password[0]) return 0;
  int ok = DecodePassword(r.id, r.password, buf, size) && buf[0];
  UserWipe(r.password, sizeof r.password);
  if (!ok) CopyText(buf, size, "");
  return ok ? 1 : 0;
}

int UserSetPassword(const char* name, const char* clear, char* err, size_t errSize, const char* cfg) {
  UserRecord r;
  if (!UserResolve(name, &r, cfg) || r.kind != USER_KIND_USER) {
    CopyText(err, errSize, "No such user.");
    return 0;
  }
  if (!IsValidPassword(clear)) {
    CopyText(err, errSize, "A password must have 3 to 16 characters, none of them a control character.");
    return 0;
  }
  char enc[USER_SCRAMBLED_LEN + 1];
  if (!EncodePassword(r.id, clear, enc, sizeof enc)) {
    CopyText(err, errSize, "Unable to encode the password.");
    return 0;
  }
  int ok = WriteUserRecord(r.id, r.name, r.file, enc, r.carbonCopy, cfg);
  UserWipe(enc, sizeof enc);
  UserWipe(r.password, sizeof r.password);
  if (!ok) CopyText(err, errSize, "Unable to write the user record.");
  return ok;
}

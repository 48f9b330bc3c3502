// Bulk additions of users and the users report. A user line is "ID;password;full name;mailbox";
// the ID must be new in the directory, the password is taken whole (never cut to fit) and must
// be one the users dialog accepts, and the entry is added through the users dialog's own
// operation, so that every check of the dialog (a safe ID and fields, a usable mailbox path no
// other user names) applies here too. Returns as documented in bulk.h.
#include <cstdio>
#include <cstring>

#include "server/bulk/bulk.h"
#include "server/users/useradmin.h"
#include "server/users/users.h"

namespace {

// Questions the dialog would ask a person (an existing mailbox file) are answered No here.
int AnswerNo(void*, const char*) { return 7; }  // IDNO

struct UserLines {
  const BulkDirectory* dir;
};

int UserLine(void* ctx, int number, const std::string& raw, std::string& err) {
  const BulkDirectory& dir = *static_cast<UserLines*>(ctx)->dir;
  std::string line = BulkStripComment(raw);
  if (line.empty()) return 2;
  size_t a = line.find(';');
  if (a == std::string::npos) {
    err = BulkLineText("Line %d: Cannot find first separator.", number, "");
    return 0;
  }
  size_t b = line.find(';', a + 1);
  if (b == std::string::npos) {
    err = BulkLineText("Line %d: Cannot find second separator.", number, "");
    return 0;
  }
  size_t c = line.find(';', b + 1);
  if (c == std::string::npos) {
    err = BulkLineText("Line %d: Cannot find third separator.", number, "");
    return 0;
  }
  std::string id = line.substr(0, a);
  std::string password = line.substr(a + 1, b - a - 1);
  std::string name = line.substr(b + 1, c - b - 1);
  std::string mailbox = line.substr(c + 1);
  char found[USER_RECORD_MAX];
  if (LookupRecord(id.c_str(), found, sizeof found, false, dir.cfg.c_str())) {
    err = BulkLineText("Line %d: User named '%s' already exists.", number, BulkShown(id));
    return 0;
  }
  UserEntryFields f;
  std::memset(&f, 0, sizeof f);
  f.kind = USER_KIND_USER;
  if (id.size() >= sizeof f.id || name.size() >= sizeof f.text1 || mailbox.size() >= sizeof f.file) {
    err = BulkLineText("Line %d: Error adding user name '%s'.", number, BulkShown(id));
    return 0;
  }
  if (!password.empty() && (password.size() >= sizeof f.password || !IsValidPassword(password.c_str()))) {
    err = BulkLineText("Line %d: Error adding user name '%s'.", number, BulkShown(id)) +
          " A password has 3 to 16 characters, none of them control characters.";
    UserWipe(password.data(), password.size());
    return 0;
  }
  std::snprintf(f.id, sizeof f.id, "%s", id.c_str());
  std::snprintf(f.text1, sizeof f.text1, "%s", name.empty() ? id.c_str() : name.c_str());
  std::snprintf(f.password, sizeof f.password, "%s", password.c_str());
  std::snprintf(f.file, sizeof f.file, "%s", mailbox.c_str());
  UserWipe(password.data(), password.size());
  UserAdminContext uc{dir.cfg.c_str(), nullptr, AnswerNo, nullptr, 0};
  char msg[300] = "";
  int ok = UserAdd(&f, &uc, msg, sizeof msg);
  UserWipe(f.password, sizeof f.password);
  if (!ok) {
    err = BulkLineText("Line %d: Error adding user name '%s'.", number, BulkShown(id));
    if (msg[0]) err += std::string(" ") + msg;
    return 0;
  }
  return 1;
}

}  // namespace

std::string BulkAddUsersFromText(const std::string& text, const BulkDirectory& dir) {
  UserLines ctx{&dir};
  int count = 0;
  std::string err;
  if (!BulkReadText(text, UserLine, &ctx, &count, err)) return err;
  char buf[80];
  std::snprintf(buf, sizeof buf, "Number of items added: %d", count);
  return buf;
}

std::string BulkUsersReport(const std::string& cfg) {
  std::string out;
  UserKeyList* keys = ReadUserKeys(cfg.c_str());
  char id[USER_ID_MAX + 1];
  char name[101];
  int kind = 0;
  while (NextUserKey(keys, id, sizeof id, &kind, name, sizeof name)) {
    char line[300];
    std::snprintf(line, sizeof line, "%d,%s,%s\r\n", kind, id, kind == USER_KIND_FORWARD ? "" : name);
    out += line;
  }
  FreeUserKeys(keys);
  return out;
}

std::vector<std::string> BulkListIds(const std::string& cfg) {
  std::vector<std::string> ids;
  UserKeyList* keys = ReadUserKeys(cfg.c_str());
  char id[USER_ID_MAX + 1];
  int kind = 0;
  while (NextUserKey(keys, id, sizeof id, &kind)) {
    char file[256];
    if (kind == USER_KIND_LIST && GetConfigFile(id, file, sizeof file, cfg.c_str()) && file[0]) ids.push_back(id);
  }
  FreeUserKeys(keys);
  return ids;
}

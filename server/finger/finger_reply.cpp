// Builds the finger daemon's reply to one query line and filters it to plain text. A query is a
// user name, optionally after the verbose switch "/W" (a blank or the end must follow it); an
// empty query asks for the user list and one holding "@" asks to forward, both refused. A user
// who is unknown, is not a mailbox user, or lacks the finger right gets the same refusal, so
// that the answer tells nothing about who exists. Returns the reply as finger_reply.h says.
#include "server/finger/finger_reply.h"

#include <cstring>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/profile.h"
#include "server/core/config.h"
#include "server/core/log.h"
#include "server/users/rights.h"
#include "server/users/users.h"

namespace {

const char kListDenied[] = "Finger online user list request denied.";
const char kForwardDenied[] = "Finger forward request denied.";
const char kNoUser[] = "Unable to find specified user.";

const char* PathOf(const char* cfg) { return cfg && cfg[0] ? cfg : ConfigPath().c_str(); }

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Appends up to `room` bytes of the file at `path`, a final Ctrl-Z removed. False when the file
// cannot be read.
bool AppendFile(std::string* out, const char* path, size_t room) {
  int fd = FileOpenRead(path, true);
  if (fd < 0) return false;
  std::string data(room, '\0');
  size_t got = 0;
  bool ok = true;
  while (got < room) {
    size_t n = 0;
    if (!FileRead(fd, &data[got], room - got, &n)) {
      ok = false;
      break;
    }
    if (n == 0) break;
    got += n;
  }
  FileClose(fd);
  if (!ok) return false;
  data.resize(got);
  if (!data.empty() && data.back() == 26) data.pop_back();
  out->append(data);
  return true;
}

size_t Room(const std::string& reply) {
  return reply.size() >= FINGER_REPLY_MAX ? 0 : FINGER_REPLY_MAX - reply.size();
}

}  // namespace

std::string FingerFilterText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') i++;
      out += "\r\n";
    } else if (c == '\n') {
      out += "\r\n";
    } else if (c == '\t' || (c >= 32 && c <= 126)) {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string FingerBuildReply(uint16_t number, const char* line, size_t length, const char* cfg,
                             int* outcome) {
  const char* path = PathOf(cfg);
  char noUserFile[201], errorFile[201];
  GetPrivateProfileString("Torvane", "SysOptFgrNoUser", "", noUserFile, sizeof noUserFile, path);
  GetPrivateProfileString("Torvane", "SysOptFgrErr", "", errorFile, sizeof errorFile, path);

  std::string query(line, length);
  LogWrite(LOG_ALL, "Fgr-%04x: Finger command: '%s'", number, query.c_str());

  // The verbose switch, then blanks on both sides.
  size_t a = 0, b = query.size();
  if (b >= 2 && query[0] == '/' && (query[1] == 'w' || query[1] == 'W') && (b == 2 || Blank(query[2])))
    a = 2;
  while (a < b && Blank(query[a])) a++;
  while (b > a && Blank(query[b - 1])) b--;
  std::string name = query.substr(a, b - a);

  std::string reply;
  int result = FINGER_NO_USER;
  const char* refusal = kNoUser;
  if (name.empty()) {
    result = FINGER_LIST_DENIED;
    refusal = kListDenied;
  } else if (name.find('@') != std::string::npos) {
    result = FINGER_FORWARD_DENIED;
    refusal = kForwardDenied;
  } else {
    UserRecord rec;
    if (name.size() > USER_ID_MAX || !UserIdIsSafe(name.c_str()) ||
        !UserResolve(name.c_str(), &rec, cfg) || rec.kind != USER_KIND_USER) {
      LogWrite(LOG_ALL, "Fgr-%04x: No such user '%s'.", number, name.c_str());
    } else {
      UserWipe(rec.password, sizeof rec.password);
      if (!(GetUserAccess(rec.id, cfg) & SVC_FINGER)) {
        LogWrite(LOG_ALL, "Fgr-%04x: Finger access for '%s' not permitted.", number, rec.id);
      } else {
        result = FINGER_FOUND;
        char head[300];
        Format(head, sizeof head, "User Id: %-30s Name: %s\r\n", rec.id, rec.name);
        reply = head;
        char mailbox[512];
        if (UserMailboxPath(rec.id, mailbox, sizeof mailbox, cfg) && std::strcmp(mailbox, "null") != 0 &&
            FileExists(mailbox))
          reply += "New mail has arrived.\r\n";
        char file[256];
        if (GetUserExtraText(rec.id, 1, file, sizeof file, cfg) && file[0] &&
            !AppendFile(&reply, file, Room(reply)))
          LogWrite(LOG_ALL, "Fgr-%04x: Unable to attach file: '%s'.", number, file);
        LogWrite(LOG_ALL, "Fgr-%04x: User %s successful.", number, rec.id);
      }
    }
  }
  if (result != FINGER_FOUND) {
    LogWrite(LOG_ALL, "Fgr-%04x: %s", number, refusal);
    reply = refusal;
    reply += "\r\n";
    const char* file = result == FINGER_NO_USER ? noUserFile : errorFile;
    if (file[0] && !AppendFile(&reply, file, Room(reply))) {
      reply += "Unable to read file: '";
      reply += file;
      reply += "'\r\n";
    }
  }
  reply = FingerFilterText(reply);
  if (reply.size() > FINGER_REPLY_MAX) reply.resize(FINGER_REPLY_MAX);
  if (outcome) *outcome = result;
  return reply;
}

// The command ports' session (cmd_session.h): replies, the state machine of USER, PASS, NEWPASS
// and QUIT, and the password change with its checks (the new password's form, the user and old
// password against the directory, the service right of the resolved ID, the store). A failed
// authentication's answer is held back longer for each failure from the same address
// (cmd_failures.h). The argument of PASS and NEWPASS is the whole rest of the line, blanks
// included. Log lines name events and users, never a password or a line that may hold one.
#include "server/cmdports/cmd_session.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "platform/format.h"
#include "platform/tick.h"
#include "server/cmdports/cmd_failures.h"
#include "server/core/log.h"
#include "server/net/net.h"
#include "server/users/rights.h"
#include "server/users/users.h"

namespace {

// Module-wide values, not per session: `node` goes into the controller port's greeting and
// goodbye, `counter` supplies the session numbers of the CP-%04x log prefix.
struct ModuleState {
  std::string node;
  std::string configPath;
  uint16_t counter = 0;
};
ModuleState g;

// The pointer belongs to `g.configPath`, so it must not be kept across a CommandSetConfigPath.
const char* Cfg() { return g.configPath.empty() ? nullptr : g.configPath.c_str(); }

// Indexed by the CMD_* codes, so the order here and the enum must change together.
const char* kNames[] = {"", "USER", "PASS", "NEWPASS", "QUIT"};

void Reply(CommandSession* s, const std::string& text) { s->out += text + "\r\n"; }

// The state stays as it is, so the client may try again with the right command. Only the matched
// command's name is logged: PASS sent to session 3 in state 2 gives "CP-0003: Protocol Error:
// 2->(PASS)".
void ProtocolError(CommandSession* s, int code) {
  Reply(s, "500 protocol error");
  LogWrite(LOG_ALWAYS, "CP-%04x: Protocol Error: %d->(%s)", s->number, s->state,
           code ? kNames[code] : "unknown command");
}

// `oldInvalid` describes `oldPassword`, so both are reset together; whoever still needs either
// must use it before calling this.
void Wipe(CommandSession* s) {
  UserWipe(s->oldPassword, sizeof s->oldPassword);
  s->oldInvalid = false;
}

// The change itself, for the new password `pw`. Returns with the reply given (or held).
void ChangePassword(CommandSession* s, const char* pw, size_t length) {
  LogWrite(LOG_ALWAYS, "CP-%04x: User entered new password.", s->number);
  // Set before the first check, so that every return below leaves the session taking only QUIT: a
  // connection gets one attempt, whatever its result.
  s->state = CMD_ST_QUIT;
  if (length < USER_PASSWORD_MIN || length > USER_PASSWORD_MAX) {
    char text[120];
    Format(text, sizeof text, "500 new password must be between %d and %d characters",
           static_cast<int>(USER_PASSWORD_MIN), static_cast<int>(USER_PASSWORD_MAX));
    Reply(s, text);
    LogWrite(LOG_ALWAYS, "CP-%04x: New password not long enough.", s->number);
    return;
  }
  if (!IsValidPassword(pw)) {
    Reply(s, "500 new password must not hold control characters");
    LogWrite(LOG_ALWAYS, "CP-%04x: New password not valid.", s->number);
    return;
  }
  // An old password marked invalid was never stored, so there is nothing to compare with; that
  // case goes on and fails as an authentication failure.
  if (!s->oldInvalid && std::strcmp(pw, s->oldPassword) == 0) {
    Reply(s, "500 passwords must be different");
    LogWrite(LOG_ALWAYS, "CP-%04x: New and old passwords the same.", s->number);
    return;
  }
  UserRecord rec;
  // A name that resolves to another kind of record, or to a user with an empty stored password,
  // counts as not found.
  bool found = UserResolve(s->userName, &rec, Cfg()) && rec.kind == USER_KIND_USER && rec.password[0];
  bool ok = found && !s->oldInvalid && CheckPassword(rec.id, s->oldPassword, rec.password, Cfg());
  // Both the record's password and the session's are wiped before the result is acted on, so no
  // branch below has to do it. `ok` must be worked out first, since Wipe also clears `oldInvalid`.
  UserWipe(rec.password, sizeof rec.password);
  Wipe(s);
  if (!ok) {
    if (!found)
      LogWrite(LOG_ALWAYS, "CP-%04x: Authentication failure: user '%s'.", s->number, s->userName);
    else
      LogWrite(LOG_ALWAYS, "CP-%04x: Authentication failure: password", s->number);
    LogWrite(LOG_ALWAYS, "CP-%04x: Error verifying user and password.", s->number);
    // The client gets the same answer for an unknown user and a wrong password; only the log tells
    // them apart. The text waits in `held` until CommandRun moves it to `out`, and it carries its
    // own CR LF because it bypasses Reply.
    s->holding = true;
    s->holdUntil = GetTickCount() + CommandFailureDelay(s->peer, GetTickCount());
    s->held = "500 authentication failure\r\n";
    return;
  }
  uint32_t bit = s->controller ? SVC_CONTROL : SVC_PASSWORD;
  // The right is tested only after the password has matched, so a client that failed to
  // authenticate does not learn whether the user has it.
  if (!(GetUserAccess(rec.id, Cfg()) & bit)) {
    LogWrite(LOG_ALWAYS, "CP-%04x: User does not have access privileges.", s->number);
    Reply(s, "500 not allowed to change password");
    return;
  }
  char err[200];
  if (UserSetPassword(rec.id, pw, err, sizeof err, Cfg())) {
    Reply(s, "200 password changed.  thanks!");
    LogWrite(LOG_ALWAYS, "CP-%04x: Password for '%s' changed.", s->number, s->userName);
  } else {
    Reply(s, "400 unable to change password");
    LogWrite(LOG_ALWAYS, "CP-%04x: Error setting password.", s->number);
  }
}

// One command line in states 2 to 5.
void Command(CommandSession* s, char* line, size_t length) {
  size_t at = 0;
  int code = CommandCode(line, length, &at);
  const char* arg = line + at;
  size_t argLength = length - at;
  // Taken ahead of the state switch, so QUIT works at any step of the dialogue; an argument after
  // it is ignored.
  if (code == CMD_QUIT) {
    char text[400];
    if (s->controller)
      Format(text, sizeof text, "200 Goodbye from command port for %s.", g.node.c_str());
    else
      Format(text, sizeof text, "200 bye");
    Reply(s, text);
    LogWrite(LOG_ALWAYS, "CP-%04x: User requesting close.", s->number);
    s->state = CMD_ST_CLOSE;
    return;
  }
  switch (s->state) {
    case CMD_ST_USER:
      if (code != CMD_USER) return ProtocolError(s, code);
      if (argLength == 0) {
        Reply(s, "500 username required");
        LogWrite(LOG_ALWAYS, "CP-%04x: Null user name entered.", s->number);
        return;
      }
      // The name ends at the first NUL byte, if the argument holds one. It is not looked up yet:
      // an unknown user is also asked for a password and fails only in ChangePassword.
      CopyText(s->userName, sizeof s->userName, std::string(arg, argLength).c_str());
      LogWrite(LOG_ALWAYS, "CP-%04x: User '%s' requesting password change.", s->number, s->userName);
      Reply(s, "300 send password:");
      s->state = CMD_ST_PASS;
      return;
    case CMD_ST_PASS:
      if (code != CMD_PASS) return ProtocolError(s, code);
      if (argLength == 0) {
        Reply(s, "500 password required");
        LogWrite(LOG_ALWAYS, "CP-%04x: Null password entered", s->number);
        return;
      }
      if (s->controller) return;  // the controller port takes no password
      Wipe(s);
      // 64 bytes are kept, which leaves room for the terminator in the 65-byte buffer; 65 bytes
      // set the mark. A NUL byte sets it too, since "abc", NUL, "xyz" would otherwise be compared
      // as just "abc". The client gets the usual reply and is refused after NEWPASS.
      s->oldInvalid = argLength > CMD_PASSWORD_KEPT || std::memchr(arg, '\0', argLength);
      if (!s->oldInvalid) std::memcpy(s->oldPassword, arg, argLength);
      LogWrite(LOG_ALWAYS, "CP-%04x: User entered password.", s->number);
      Reply(s, "200 thank you, send your new password:");
      s->state = CMD_ST_NEWPASS;
      return;
    case CMD_ST_NEWPASS:
      if (code != CMD_NEWPASS) return ProtocolError(s, code);
      if (argLength == 0) {
        Reply(s, "500 new password required");
        LogWrite(LOG_ALWAYS, "CP-%04x: Null new password entered", s->number);
        return;
      }
      // ChangePassword treats the text as a C string, which would end at the NUL while the length
      // counted everything. Length 0 makes its minimum length check refuse the password.
      if (std::memchr(arg, '\0', argLength)) argLength = 0;  // never a valid password
      ChangePassword(s, arg, argLength);
      return;
    default:  // waiting for QUIT
      Reply(s, "500 illegal command while waiting for quit");
      LogWrite(LOG_ALWAYS, "CP-%04x: Illegal command waiting for quit.", s->number);
      return;
  }
}

}  // namespace

void CommandSetNodeName(const char* node) { g.node = node ? node : ""; }
void CommandSetConfigPath(const char* path) { g.configPath = path ? path : ""; }
// Wraps from 65535 to 0, so a number always fits the four hex digits in the log but can come up
// again.
uint16_t CommandNextSessionNumber() { return g.counter++; }
void CommandResetModule() {
  g.counter = 0;
  CommandFailuresReset();
}

// "PASS  x" gives CMD_PASS with the argument at 6, while "PASSWORD x" gives CMD_NONE and 0,
// because the lengths must agree as well. Blanks at the end of the line stay in the argument.
int CommandCode(const char* line, size_t length, size_t* argStart) {
  size_t word = 0;
  while (word < length && line[word] != ' ' && line[word] != '\t') word++;
  int code = CMD_NONE;
  // Starts past the empty name at index 0, so an empty line or one that begins with a blank
  // matches nothing.
  for (int c = CMD_USER; c <= CMD_QUIT; c++)
    if (std::strlen(kNames[c]) == word && strncasecmp(line, kNames[c], word) == 0) code = c;
  size_t at = 0;
  if (code != CMD_NONE) {
    at = word;
    while (at < length && (line[at] == ' ' || line[at] == '\t')) at++;
  }
  if (argStart) *argStart = at;
  return code;
}

void CommandSessionInit(CommandSession* s, uint16_t number, bool controller, const char* peer) {
  *s = CommandSession();
  s->number = number;
  s->controller = controller;
  CopyText(s->peer, sizeof s->peer, peer ? peer : "");
}

int CommandRun(CommandSession* s, const CommandLineSource* src) {
  // Bounds the work of one call when the source keeps delivering lines.
  for (int round = 0; round < 1000; round++) {
    // While an answer is held no line is read, not even QUIT, so replies keep the order of the
    // commands.
    if (s->holding) {
      // The signed difference keeps this right when the tick count wraps: with `holdUntil` at 0x64
      // and the clock at 0xFFFFFF9C it is -200, so the wait goes on.
      if (static_cast<int32_t>(GetTickCount() - s->holdUntil) < 0) return CMD_WAIT_TIME;
      s->holding = false;
      s->out += s->held;
      s->held.clear();
    }
    // Tested before reading, so lines sent after QUIT are never run.
    if (s->state == CMD_ST_CLOSE) return CMD_WAIT_CLOSE;
    if (s->state == CMD_ST_GREETING) {
      char text[400];
      if (s->controller)
        Format(text, sizeof text, "200 Hello from command port for %s.", g.node.c_str());
      else
        Format(text, sizeof text, "200 hello");
      Reply(s, text);
      s->state = CMD_ST_USER;
      continue;
    }
    // Leaves room for the terminator that is written at `line[n]` when a line has the full 2047
    // bytes.
    char line[CMD_LINE_MAX + 2];
    int n = src->readLine(src->ctx, line, CMD_LINE_MAX);
    if (n == NET_LINE_NONE) return CMD_WAIT_INPUT;
    if (n == NET_LINE_TOO_LONG) {
      ProtocolError(s, CMD_NONE);
      continue;
    }
    line[n] = '\0';
    Command(s, line, static_cast<size_t>(n));
    // The line may have held a password, so the whole buffer is wiped after each command.
    UserWipe(line, sizeof line);
  }
  return CMD_WAIT_INPUT;
}

void CommandSessionEnd(CommandSession* s, int phase) {
  if (phase == NET_PHASE_CONNECTING)
    LogWrite(LOG_ALWAYS, "CP-%04x: Closed while opening.", s->number);
  else if (phase != NET_PHASE_CONNECTED && phase != NET_PHASE_DRAINED)
    LogWrite(LOG_ALWAYS, "CP-%04x: Closed while in state %d.", s->number, phase);
  if (!s->closing) LogWrite(LOG_ALWAYS, "CP-%04x: Unexpected close.", s->number);
  // A connection can go away between PASS and NEWPASS, when the old password is still stored.
  Wipe(s);
  s->held.clear();
}

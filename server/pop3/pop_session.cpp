// The POP3 session state machine (see pop_session.h): the greeting with its APOP time stamp and
// the session limit, USER/PASS and APOP against the user directory with the same answer for an
// unknown user as for a wrong password and a growing delay (then a close) after failures, the
// transaction commands over the parsed mailbox, RETR and TOP streamed from the file in large
// blocks, and QUIT with its mailbox update. Replies are appended to the session's output; the
// caller sends them. Returns through PopRun why it stopped. However slowly its bytes trickle in,
// a command line must be complete within the command deadline of the server being ready for it
// (RFC 1939's autologout, without the update), and one address holds only so many sessions.
#include "server/pop3/pop_session.h"

#include <cstdarg>
#include <cstring>
#include <strings.h>
#include <unordered_map>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/tick.h"
#include "server/core/alloc.h"
#include "server/core/log.h"
#include "server/pop3/md5.h"
#include "server/router/router.h"
#include "server/users/rights.h"
#include "server/users/users.h"

namespace {

// State shared by the sessions of this module. Sessions are counted here from their greeting until
// PopSessionEnd, so a listening record, which is never greeted, takes a number but no place in
// active or perAddress. The members have no lock; the work handed to the worker thread touches
// just its job.
struct Module {
  std::string node = "localhost";
  std::string cfg;
  int active = 0;
  // Unsigned 16 bits, so after 65535 the numbers start again at 0 and may repeat in a long run.
  uint16_t counter = 0;
  PopJobRunner runner = nullptr;
  char line[POP_LINE_MAX + 1] = {0};  // the one input line buffer of every session
  int perAddressLimit = POP_PER_ADDRESS_DEFAULT;
  int commandSeconds = POP_COMMAND_SECONDS;
  std::unordered_map<std::string, int> perAddress;  // counted sessions by client address
};

Module& M() {
  static Module m;
  return m;
}

// Turns an empty configuration path into null for the user and mailbox calls.
const char* Cfg() { return M().cfg.empty() ? nullptr : M().cfg.c_str(); }

struct CommandName {
  const char* name;
  int code;
};
// PopCommandCode takes the first entry that matches the start of the typed word. No name here
// begins with another one; a new name that did would have to stand before the shorter name.
const CommandName kCommands[] = {
    {"+OK", POP_CMD_OK},     {"QUIT", POP_CMD_QUIT}, {"USER", POP_CMD_USER}, {"PASS", POP_CMD_PASS},
    {"STAT", POP_CMD_STAT},  {"LIST", POP_CMD_LIST}, {"RETR", POP_CMD_RETR}, {"DELE", POP_CMD_DELE},
    {"NOOP", POP_CMD_NOOP},  {"LAST", POP_CMD_LAST}, {"RSET", POP_CMD_RSET}, {"TOP", POP_CMD_TOP},
    {"APOP", POP_CMD_APOP},  {"UIDL", POP_CMD_UIDL}, {"CAPA", POP_CMD_CAPA},
    {"STLS", POP_CMD_STLS},
};

// ReadCommand's value for a line that did not fit the buffer. It differs from -1, which means that
// no full line is there yet.
const int kLineTooLong = -2;

// The network layer's node phases, as the closed notice reports them.
const int kPhaseConnecting = 3;
const int kPhaseConnected = 4;
const int kPhasePeerClosed = 5;
const int kPhaseDrained = 6;

// One reply, formatted into a 1026-byte buffer and logged up to its CR under POP3 Debug.
void Reply(PopSession* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Adds the CR LF itself, so formats must not carry one. Message text does not pass through here:
// Sending appends it to the output directly, because it may be far longer than this buffer.
void Reply(PopSession* s, const char* fmt, ...) {
  char buf[1026];
  va_list ap;
  va_start(ap, fmt);
  int n = FormatV(buf, sizeof buf - 2, fmt, ap);
  va_end(ap);
  if (LogWanted(LOG_POP3_DEBUG)) LogWrite(LOG_POP3_DEBUG, "P3-%04x --> %s", s->number, buf);
  s->out.append(buf, static_cast<size_t>(n));
  s->out += "\r\n";
}

void ReplyStatus(PopSession* s) {
  switch (s->status) {
    case POP_ST_ILLEGAL: Reply(s, "-ERR unknown command"); break;
    case POP_ST_BAD_PASSWORD: Reply(s, "-ERR invalid password"); break;
    case POP_ST_NOT_ALLOWED: Reply(s, "-ERR Not allowed to access service"); break;
    default: Reply(s, "-ERR unable to lock mailbox"); break;
  }
}

// STLS is listed under the same conditions under which PopRun accepts it: TLS is available, not
// yet active, and the session is in POP_AUTHORIZATION. After USER has been answered the state is
// POP_PASSWORD, so the line is left out.
void Capabilities(PopSession* s) {
  Reply(s, "+OK Capability list follows");
  Reply(s, "TOP");
  Reply(s, "USER");
  Reply(s, "UIDL");
  Reply(s, "PIPELINING");
  if (s->tlsAvailable && !s->tls && s->state == POP_AUTHORIZATION) Reply(s, "STLS");
  Reply(s, ".");
}

// Copies at most size - 1 bytes, lowers A to Z only, and ends with a NUL; size must be at least 1.
// With size 5, "Robert" becomes "robe".
void CopyName(char* dst, size_t size, const char* src, size_t len) {
  if (len > size - 1) len = size - 1;
  for (size_t i = 0; i < len; i++) {
    char c = src[i];
    dst[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  dst[len] = 0;
}

// ---- Login ----------------------------------------------------------------------------------

bool Holding(PopSession* s) {
  if (!s->holding) return false;
  // The signed difference keeps the comparison right when the 32-bit tick count wraps. With
  // holdUntil at 0x00000100 and the clock at 0xFFFFFF00 the difference is negative, so the hold
  // goes on, although the clock is the larger number.
  if (static_cast<int32_t>(GetTickCount() - s->holdUntil) >= 0) {
    s->holding = false;
    return false;
  }
  return true;
}

// An authentication failure: its answer waits, longer each time; the last one closes.
void LoginFailed(PopSession* s) {
  // The count is shared by PASS and APOP and is not reset between tries, so switching methods does
  // not shorten the delay. The third failure waits 3 * POP_LOGIN_DELAY_MS. Nothing sleeps here:
  // PopRun returns POP_WAIT_TIME until Holding says the time is over, and only then is the answer
  // written.
  s->loginFailures++;
  s->holding = true;
  s->holdUntil = GetTickCount() + static_cast<uint32_t>(s->loginFailures) * POP_LOGIN_DELAY_MS;
  if (s->loginFailures >= POP_LOGIN_FAILURES_MAX) {
    s->closeAfterAnswer = true;
    LogWrite(LOG_POP3, "P3-%04x: %d failed logins, closing session.", s->number, s->loginFailures);
  }
}

// The user's right to POP3 and the mailbox, opened under its lock and split into messages.
bool OpenMailbox(PopSession* s) {
  // The access check needs a resolved id; if the name does not resolve, the key made from the name
  // itself is checked instead. A refusal sets POP_ST_NOT_ALLOWED, while the other failures here
  // leave the status alone, so that the callers can report them as a locked mailbox.
  char resolved[USER_ID_MAX + 1];
  if (!ResolveUserId(s->userName, resolved, sizeof resolved, Cfg()))
    UserKeyOf(s->userName, resolved, sizeof resolved);
  if (!(GetUserAccess(resolved, Cfg()) & SVC_POP3)) {
    LogWrite(LOG_POP3, "P3-%04x: User '%s' not allowed to access service.", s->number, s->userName);
    s->status = POP_ST_NOT_ALLOWED;
    return false;
  }
  char path[512];
  if (!UserMailboxPath(s->userName, path, sizeof path, Cfg())) {
    LogWrite(LOG_POP3, "P3-%04x: Unable to access mailbox.", s->number);
    return false;
  }
  // Drops whatever an earlier login try left, so the message table starts empty. For the path
  // "null" no file is opened at all, and the login succeeds with zero messages.
  PopMailboxClose(&s->mailbox);
  s->mailbox = PopMailbox();
  if (strcmp(path, "null") != 0) {
    int r = PopMailboxOpen(path, &s->mailbox);
    if (r == POP_MBX_LOCKED) {
      // The router may be settling a delivery to it on its own thread: that ends in moments.
      RouterFlushWait();
      // One more try only: if the mailbox is still locked after the wait, somebody else holds it
      // and the login is refused.
      r = PopMailboxOpen(path, &s->mailbox);
    }
    if (r == POP_MBX_LOCKED) {
      LogWrite(LOG_POP3, "P3-%04x: Mailbox for %s is in use.", s->number, s->userName);
      return false;
    }
    if (r != POP_MBX_OK) {
      LogWrite(LOG_POP3, "P3-%04x: Unable to access mailbox.", s->number);
      return false;
    }
  }
  // Sending reads through this buffer and takes its size as the largest block, so it must be sized
  // before the session can reach POP_SENDING.
  s->readBuf.resize(POP_READ_BLOCK);
  s->tableBuilt = true;
  s->undeletedCount = static_cast<int>(s->mailbox.messages.size());
  s->mailboxOctets = 0;
  for (const PopMessageEntry& m : s->mailbox.messages) s->mailboxOctets += m.octets;
  // From here on undeletedCount and undeletedOctets describe the messages not marked deleted, and
  // mailboxOctets keeps the full sum for RSET. With messages of 120, 300 and 80 octets the sum is
  // 500; after DELE 2, STAT answers "+OK 2 200", and RSET brings back 3 and 500.
  s->undeletedOctets = s->mailboxOctets;
  return true;
}

void CloseMailbox(PopSession* s) {
  PopMailboxClose(&s->mailbox);
  s->tableBuilt = false;
}

// Only records whether the name exists; the reply is written in POP_USER_ANSWER and is the same
// either way. The difference survives in userKnown, which makes a later PASS fail.
void UserStep(PopSession* s, const char* arg) {
  CopyName(s->userName, sizeof s->userName, arg, strlen(arg));
  char display[200];
  if (s->userName[0] && GetDisplayName(s->userName, display, sizeof display, Cfg())) {
    s->status = POP_ST_USER_KNOWN;
    LogWrite(LOG_POP3, 5221u, s->number, s->userName);
  } else {
    s->status = POP_ST_USER_UNKNOWN;
    LogWrite(LOG_POP3, "P3-%04x: User %s does not exist.", s->number, s->userName);
  }
  s->usedApop = false;
}

void PassStep(PopSession* s, const char* arg) {
  // Clears the status so that after OpenMailbox a value of POP_ST_NONE can only mean that no
  // specific reason was set.
  s->status = POP_ST_NONE;
  char stored[USER_RECORD_MAX];
  bool ok = false;
  if (!GetStoredPassword(s->userName, stored, sizeof stored, Cfg())) {
    LogWrite(LOG_POP3, "P3-%04x: Unable to access password for user.", s->number);
  } else {
    ok = s->userKnown && stored[0] && CheckPassword(s->userName, arg, stored, Cfg());
    LogWrite(LOG_POP3, ok ? 5173u : 5174u, s->number, s->userName);
  }
  UserWipe(stored, sizeof stored);
  if (!ok) {
    // A name without a user record is answered exactly as a wrong password.
    s->status = POP_ST_BAD_PASSWORD;
    LoginFailed(s);
    LogWrite(LOG_POP3, "P3-%04x: Password not okay.", s->number);
    return;
  }
  if (!OpenMailbox(s)) {
    // The password was right, so this is not counted as a failed login and brings no delay.
    // POP_ST_NOT_ALLOWED, if OpenMailbox set it, is kept.
    if (s->status == POP_ST_NONE) s->status = POP_ST_LOCKED;
    CloseMailbox(s);
    LogWrite(LOG_POP3, "P3-%04x: Password not okay.", s->number);
    return;
  }
  s->status = POP_ST_LOGIN_OK;
  LogWrite(LOG_POP3, "P3-%04x: Password okay.", s->number);
}

void ApopStep(PopSession* s, const char* arg) {
  s->usedApop = true;
  s->status = POP_ST_NONE;
  LogWrite(LOG_POP3, 5232u, s->number);
  const char* p = arg;
  size_t nameLen = 0;
  while (p[nameLen] && p[nameLen] != ' ' && p[nameLen] != '\t') nameLen++;
  const char* d = p + nameLen;
  while (*d == ' ' || *d == '\t') d++;
  size_t digestLen = 0;
  while (d[digestLen] && d[digestLen] != ' ' && d[digestLen] != '\t') digestLen++;
  CopyName(s->userName, sizeof s->userName, p, nameLen);

  bool verified = false;
  // An MD5 digest in hex has 32 characters. Checking the length first also makes sure that the
  // memcmp below stays within the argument.
  if (digestLen == 32) {
    char resolved[USER_ID_MAX + 1];
    char stored[USER_RECORD_MAX];
    char clear[50];
    clear[0] = 0;
    if (ResolveUserId(s->userName, resolved, sizeof resolved, Cfg()) &&
        GetStoredPassword(resolved, stored, sizeof stored, Cfg()) &&
        DecodePassword(resolved, stored, clear, sizeof clear) && clear[0]) {
      char text[1200];
      // This text must match the stamp that Greeting sent byte for byte, with the clear password
      // added. For session 7, ticks 123456 and node localhost it begins
      // "<00007.123456@localhost>". A change to the format in one place, or to the node name
      // between greeting and login, makes correct digests fail.
      int n = Format(text, sizeof text, "<%05u.%lu@%s>%s", static_cast<unsigned>(s->number),
                     static_cast<unsigned long>(s->greetingTicks), M().node.c_str(), clear);
      char hex[33];
      Md5Hex(text, static_cast<size_t>(n), hex);
      // The comparison is case-sensitive: the client's hex letters must have the case that Md5Hex
      // writes.
      verified = memcmp(hex, d, 32) == 0;
      UserWipe(text, sizeof text);
    }
    UserWipe(stored, sizeof stored);
    UserWipe(clear, sizeof clear);
  }
  if (verified && OpenMailbox(s)) {
    // Together with usedApop this status means a finished login: PopRun then enters the
    // transaction instead of asking for a password.
    s->status = POP_ST_USER_KNOWN;
    LogWrite(LOG_POP3, "P3-%04x: Digested password for '%s' okay.", s->number, s->userName);
    return;
  }
  if (!verified) {
    s->status = POP_ST_BAD_PASSWORD;
    LoginFailed(s);
  } else if (s->status != POP_ST_NOT_ALLOWED) {
    s->status = POP_ST_LOCKED;  // the password was right: say why the mailbox cannot be had
  }
  CloseMailbox(s);
  LogWrite(LOG_POP3, "P3-%04x: Digested password for '%s' not okay.", s->number, s->userName);
}

void EnterTransaction(PopSession* s) {
  LogWrite(LOG_POP3, 5175u, s->number, s->userName);
  // Highest message index touched so far, counted from 0; -1 stands for none, and LAST answers it
  // plus one.
  s->highestAccessed = -1;
  s->state = POP_TRANSACTION;
}

// QUIT outside the transaction.
void SignOff(PopSession* s) {
  LogWrite(LOG_POP3, 5172u, s->number, s->userName);
  Reply(s, "+OK POP3 server %s signing off.", M().node.c_str());
  s->state = POP_CLOSING;
}

// QUIT in the transaction: deletions and read marks are written back.
void SignOffUpdate(PopSession* s) {
  LogWrite(LOG_POP3, 5172u, s->number, s->userName);
  if (s->mailbox.fd >= 0 && s->tableBuilt) {
    int count = static_cast<int>(s->mailbox.messages.size());
    bool changed = s->undeletedCount < count || s->mailboxChanged;
    // An undeleted count of 0 starts the job even if the mailbox was empty from the beginning;
    // changed is then false unless something else set it. With three messages and one deleted, 2 <
    // 3 makes changed true and the keep list below gets two entries. If nothing was deleted or
    // read, the file is left as it is.
    if (s->undeletedCount == 0 || changed) {
      PopRewriteJob* job = MemNew<PopRewriteJob>();
      if (!job) {
        LogWrite(LOG_ALWAYS, "P3-%04x: Unable to update mailbox: out of memory.", s->number);
        Reply(s, "-ERR some deleted messages not removed");
        CloseMailbox(s);
        s->state = POP_CLOSING;
        return;
      }
      PopRewriteJobFor(job, s->mailbox);
      job->changed = changed;
      job->leftovers = PopLeftoversOf(job->path, Cfg());
      for (const PopMessageEntry& m : s->mailbox.messages)
        if (!m.deleted) job->keep.push_back(PopRewriteKeep{m.offset, m.contentEnd, m.retrieved});
      // The job and the state must be set before the runner is called. The runner may finish the
      // update at once and call PopUpdateDone, which needs s->job and moves the state to
      // POP_CLOSING; setting POP_UPDATING afterwards would leave the session waiting for a job
      // that is already gone.
      s->job = job;
      s->state = POP_UPDATING;
      if (M().runner) {
        M().runner(s, job);
      } else {
        PopRewriteMailbox(job);
        PopUpdateDone(s);
      }
      return;
    }
  }
  CloseMailbox(s);
  Reply(s, "+OK POP3 server %s signing off.", M().node.c_str());
  s->state = POP_CLOSING;
}

// ---- Transaction ----------------------------------------------------------------------------

// A message number of the argument that names a message: its index, else -1.
int MessageIndex(PopSession* s, const char* arg, const char** next = nullptr) {
  // An argument without digits parses as 0 and so falls under the range check, as does a number
  // above the message count. Valid numbers run from 1 to the table size; the result is one less.
  // The next pointer is set whenever the number parses, even if it names no message.
  long n = 0;
  const char* rest = arg;
  if (!PopParseNumber(arg, &n, &rest)) return -1;
  if (next) *next = rest;
  if (n < 1 || n > static_cast<long>(s->mailbox.messages.size())) return -1;
  return static_cast<int>(n - 1);
}

void Transaction(PopSession* s, int code, const char* arg) {
  std::vector<PopMessageEntry>& msgs = s->mailbox.messages;
  switch (code) {
    case POP_CMD_STAT:
      Reply(s, "+OK %d %lu", s->undeletedCount, static_cast<unsigned long>(s->undeletedOctets));
      return;
    case POP_CMD_LIST:
    case POP_CMD_UIDL: {
      bool uid = code == POP_CMD_UIDL;
      if (*arg) {
        int i = MessageIndex(s, arg);
        if (i < 0 || msgs[static_cast<size_t>(i)].deleted) {
          Reply(s, "-ERR no such message");
        } else if (uid) {
          Reply(s, "+OK %d %s", i + 1, msgs[static_cast<size_t>(i)].uid);
        } else {
          Reply(s, "+OK %d %lu", i + 1, static_cast<unsigned long>(msgs[static_cast<size_t>(i)].octets));
        }
        return;
      }
      if (uid) Reply(s, "+OK");
      else Reply(s, "+OK %d messages (%lu octets)", s->undeletedCount, static_cast<unsigned long>(s->undeletedOctets));
      // Only the first line is written here; Listing writes the rest over as many runs as the
      // output limit needs. In an empty mailbox last is -1, so the listing ends at once with its
      // dot.
      s->uidListing = uid;
      s->current = 0;
      s->last = static_cast<int>(msgs.size()) - 1;
      s->state = POP_LISTING;
      return;
    }
    case POP_CMD_RETR:
    case POP_CMD_TOP: {
      const char* rest = arg;
      int i = MessageIndex(s, arg, &rest);
      if (i < 0 || msgs[static_cast<size_t>(i)].deleted) {
        Reply(s, "-ERR no such message");
        return;
      }
      // -1 tells the send filter that there is no line limit, as for RETR. TOP passes its line
      // count, and a missing or unreadable count becomes 0.
      int budget = -1;
      if (code == POP_CMD_TOP) {
        while (*rest == ' ' || *rest == '\t') rest++;
        long k = 0;
        if (!PopParseNumber(rest, &k, nullptr) || k < 0) k = 0;
        budget = k > 0x7fffffffL ? 0x7fffffff : static_cast<int>(k);
      }
      s->current = i;
      s->isTop = code == POP_CMD_TOP;
      // The reply is left to Sending, which writes it on its first pass because newCommand is set.
      PopSendStart(&s->send, budget);
      s->newCommand = true;
      s->state = POP_SENDING;
      return;
    }
    case POP_CMD_DELE: {
      long n = 0;
      int i = MessageIndex(s, arg);
      if (i < 0) {
        Reply(s, "-ERR no such message");
        return;
      }
      // Cannot fail after MessageIndex has accepted the same text; it only fetches the number as
      // the client gave it for the replies.
      PopParseNumber(arg, &n, nullptr);
      PopMessageEntry& m = msgs[static_cast<size_t>(i)];
      if (m.deleted) {
        Reply(s, "-ERR message %ld already deleted", n);
        return;
      }
      // Only a mark: the message keeps its place and number, and the file is not touched before
      // QUIT. A session that ends without QUIT therefore deletes nothing.
      m.deleted = true;
      s->undeletedOctets -= m.octets;
      s->undeletedCount--;
      if (i > s->highestAccessed) s->highestAccessed = i;
      Reply(s, "+OK message %ld deleted", n);
      return;
    }
    case POP_CMD_NOOP:
      Reply(s, "+OK");
      return;
    case POP_CMD_LAST:
      Reply(s, "+OK %d", s->highestAccessed + 1);
      return;
    case POP_CMD_RSET:
      // Takes back the deletions only. The retrieved marks and mailboxChanged stay, so a later
      // QUIT still writes the read marks.
      for (PopMessageEntry& m : msgs) m.deleted = false;
      s->undeletedCount = static_cast<int>(msgs.size());
      s->undeletedOctets = s->mailboxOctets;
      s->highestAccessed = -1;
      Reply(s, "+OK");
      return;
    case POP_CMD_QUIT:
      SignOffUpdate(s);
      return;
    case POP_CMD_CAPA:
      Capabilities(s);
      return;
    default:
      Reply(s, "-ERR unknown command");
      return;
  }
}

// Resumes at s->current on each call, and stops early when the output is high; PopRun then returns
// POP_WAIT_OUTPUT and calls again once there is room. Deleted messages are skipped without
// renumbering: with message 2 of 3 deleted, the lines are for 1 and 3.
void Listing(PopSession* s) {
  const std::vector<PopMessageEntry>& msgs = s->mailbox.messages;
  while (s->current <= s->last && PopPending(s) < POP_OUT_HIGH) {
    const PopMessageEntry& m = msgs[static_cast<size_t>(s->current)];
    if (!m.deleted) {
      if (s->uidListing) Reply(s, "%d %s", s->current + 1, m.uid);
      else Reply(s, "%d %lu", s->current + 1, static_cast<unsigned long>(m.octets));
    }
    s->current++;
  }
  if (s->current > s->last) {
    Reply(s, ".");
    s->state = POP_TRANSACTION;
  }
}

void Sending(PopSession* s) {
  PopMessageEntry& m = s->mailbox.messages[static_cast<size_t>(s->current)];
  // First pass of a RETR or TOP only; later passes go on from sendPos. Both commands mark the
  // message as retrieved and the mailbox as changed, so QUIT will run an update even if nothing
  // was deleted.
  if (s->newCommand) {
    s->newCommand = false;
    s->mailboxChanged = true;
    m.retrieved = true;
    if (s->current > s->highestAccessed) s->highestAccessed = s->current;
    if (s->isTop) Reply(s, "+OK");
    else Reply(s, "+OK %lu octets", static_cast<unsigned long>(m.octets));
    s->sendPos = m.contentStart;
  }
  // The limit is checked before a block and not within it, so the output may pass POP_OUT_HIGH by
  // what one block produces.
  while (PopPending(s) < POP_OUT_HIGH) {
    // Ends at the last octet of the message or, for TOP, when the filter has seen enough lines.
    // PopSendFinish must come before the dot, since what it appends still belongs to the message.
    if (s->sendPos >= m.contentEnd || s->send.done) {
      PopSendFinish(&s->send, s->out);
      s->out += ".\r\n";
      s->state = POP_TRANSACTION;
      return;
    }
    uint64_t left = m.contentEnd - s->sendPos;
    size_t n = left < s->readBuf.size() ? static_cast<size_t>(left) : s->readBuf.size();
    if (!FileReadAt(s->mailbox.fd, s->sendPos, s->readBuf.data(), n)) {
      // Half a message followed by "." would be taken for the whole one: drop the connection.
      LogWrite(LOG_POP3, "P3-%04x: Unable to access mailbox.", s->number);
      s->state = POP_CLOSING;
      return;
    }
    s->sendPos += PopSendBytes(&s->send, s->readBuf.data(), n, s->out);
  }
}

// Takes one command line. Returns false when none is there yet.
bool ReadCommand(PopSession* s, const PopLineSource* src, int* code, const char** arg) {
  // The buffer is shared by the sessions, so arg points into it and holds only until the next
  // ReadCommand. The handlers must copy what they want to keep, as CopyName does for the user
  // name.
  char* line = M().line;
  int n = src->readLine(src->ctx, line, POP_LINE_MAX);
  if (n == -1 || n < kLineTooLong) return false;
  // Only a complete line restarts the command clock; a part of a line leaves it running, and
  // CommandLate ends the session in time.
  s->waitSince = GetTickCount();
  if (n == kLineTooLong) {
    LogWrite(LOG_POP3_DEBUG, "P3-%04x <-- (line longer than %d characters)", s->number, POP_LINE_MAX);
    line[0] = 0;
    *code = POP_CMD_NONE;
    *arg = line;
    return true;
  }
  line[n] = 0;
  size_t len = strlen(line);  // a NUL ends the command
  size_t argStart = 0;
  *code = PopCommandCode(line, len, &argStart);
  *arg = line + argStart;
  if (*code == POP_CMD_PASS) LogWrite(LOG_POP3_DEBUG, "P3-%04x <-- PASS ********", s->number);
  else LogWrite(LOG_POP3_DEBUG, "P3-%04x <-- %s", s->number, line);
  return true;
}

void Greeting(PopSession* s) {
  // Counted before the limits are checked, so a refused session also holds a place until
  // PopSessionEnd gives it back. The count includes this session: with a limit of 3 per address
  // the fourth makes 4 and is refused. A session without a known peer address escapes the second
  // limit only.
  s->counted = true;
  M().active++;
  int fromAddress = s->peer.empty() ? 0 : ++M().perAddress[s->peer];
  if (M().active > POP_SESSION_LIMIT) {
    LogWrite(LOG_POP3, "P3-%04x: Maximum POP3 usage count hit, closing session.", s->number);
    Reply(s, "-ERR POP3 server %s has %ld POP sessions. Unable to accept more", M().node.c_str(),
          static_cast<long>(POP_SESSION_LIMIT));
    s->state = POP_CLOSING;
    return;
  }
  if (fromAddress > M().perAddressLimit) {
    LogWrite(LOG_POP3, "P3-%04x: %d POP3 sessions from %s, closing session.", s->number,
             fromAddress, s->peer.c_str());
    Reply(s, "-ERR Too many POP sessions from your address; try again later");
    s->state = POP_CLOSING;
    return;
  }
  // Kept because ApopStep must rebuild exactly this stamp; reading the clock a second time would
  // give another value.
  s->greetingTicks = GetTickCount();
  Reply(s, "+OK POP3 server %s ready <%05u.%lu@%s>", M().node.c_str(), static_cast<unsigned>(s->number),
        static_cast<unsigned long>(s->greetingTicks), M().node.c_str());
  s->state = POP_AUTHORIZATION;
}

bool WaitsForCommand(int state) {
  return state == POP_AUTHORIZATION || state == POP_PASSWORD || state == POP_TRANSACTION;
}

// No command line has come: past the deadline the session says so and ends, without the update.
// Returns whether it did.
bool CommandLate(PopSession* s) {
  // Unsigned subtraction gives the true waiting time across a wrap of the tick count. The largest
  // timeout that PopLayerInit lets through, 86400 seconds, is 86,400,000 ms and fits in 32 bits.
  uint32_t waited = GetTickCount() - s->waitSince;
  if (waited < static_cast<uint32_t>(M().commandSeconds) * 1000u) return false;
  LogWrite(LOG_POP3, "P3-%04x: No complete command within %d seconds; closing session.", s->number,
           M().commandSeconds);
  Reply(s, "-ERR autologout: no command within %d seconds", M().commandSeconds);
  s->state = POP_CLOSING;
  return true;
}

}  // namespace

// ---- Module state ---------------------------------------------------------------------------

void PopSetNodeName(const char* node) { M().node = node && *node ? node : "localhost"; }
const char* PopNodeName() { return M().node.c_str(); }
void PopSetConfigPath(const char* path) { M().cfg = path ? path : ""; }
int PopActiveSessions() { return M().active; }
uint16_t PopNextSessionNumber() { return M().counter++; }
void PopSetSessionCounter(uint16_t next) { M().counter = next; }
// Also returns the limits to their defaults, so configured limits must be set after this call, as
// PopLayerInit does.
void PopResetModule() {
  M().active = 0;
  M().counter = 0;
  M().perAddress.clear();
  PopSetLimits(POP_PER_ADDRESS_DEFAULT, POP_COMMAND_SECONDS);
}
void PopSetLimits(int perAddress, int commandSeconds) {
  M().perAddressLimit = perAddress < 1 ? 1 : perAddress;
  M().commandSeconds = commandSeconds < 1 ? 1 : commandSeconds;
}
void PopSetJobRunner(PopJobRunner runner) { M().runner = runner; }

// ---- Parsing --------------------------------------------------------------------------------

int PopCommandCode(const char* line, size_t length, size_t* argStart) {
  size_t w = 0;
  while (w < length && line[w] != ' ' && line[w] != '\t') w++;
  int code = POP_CMD_NONE;
  for (const CommandName& c : kCommands) {
    size_t n = strlen(c.name);
    // Compares only as many letters as the name has, without regard to case: "quit" and "QUITS"
    // both give POP_CMD_QUIT, while "QUI" is too short. The argument starts after the whole typed
    // word, not after the matched letters.
    if (w >= n && strncasecmp(line, c.name, n) == 0) {
      code = c.code;
      break;
    }
  }
  size_t a = w;
  while (a < length && (line[a] == ' ' || line[a] == '\t')) a++;
  if (argStart) *argStart = a;
  return code;
}

// Reads digits up to a blank or the end; "12x" fails and leaves *value untouched. Text without
// digits succeeds with 0, so callers must check the range.
bool PopParseNumber(const char* text, long* value, const char** next) {
  long v = 0;
  const char* p = text;
  while (*p >= '0' && *p <= '9') {
    // Checked before the multiplication, so the largest result is 1,000,000,009, which fits even a
    // 32-bit long.
    if (v > 100000000L) return false;  // far beyond any message number
    v = v * 10 + (*p - '0');
    p++;
  }
  if (*p && *p != ' ' && *p != '\t') return false;
  *value = v;
  if (next) *next = p;
  return true;
}

// ---- The machine ----------------------------------------------------------------------------

void PopSessionInit(PopSession* s, uint16_t number) {
  s->number = number;
  s->state = POP_GREETING;
  // Marks that no mailbox file is open; SignOffUpdate tests the handle before it plans an update.
  s->mailbox.fd = -1;
  s->waitSince = GetTickCount();
}

// Sent bytes are only skipped by moving outPos, because shifting the string after every small
// write would be costly. Past 1 MiB the sent part is cut off: with 3,000,000 bytes held and
// 1,100,000 sent, 1,900,000 remain and outPos is 0. Pointers into the output taken earlier are no
// longer good after this call.
void PopConsume(PopSession* s, size_t count) {
  s->outPos += count;
  if (s->outPos >= s->out.size()) {
    s->out.clear();
    s->outPos = 0;
  } else if (s->outPos > (1u << 20)) {
    s->out.erase(0, s->outPos);
    s->outPos = 0;
  }
}

// Steps the machine until it has to wait, and returns the reason. The caller must move the output
// on and call again; a state that only changed is handled by the next turn of the loop. Since the
// output check comes first, no further command is taken while too much is waiting to be sent.
int PopRun(PopSession* s, const PopLineSource* src) {
  for (;;) {
    if (PopPending(s) >= POP_OUT_HIGH) return POP_WAIT_OUTPUT;
    // The client's time starts once the session is ready for it and its replies are out.
    if (!WaitsForCommand(s->state) || PopPending(s) > 0) s->waitSince = GetTickCount();
    int code = 0;
    const char* arg = nullptr;
    switch (s->state) {
      case POP_GREETING:
        Greeting(s);
        break;
      case POP_AUTHORIZATION:
        if (!ReadCommand(s, src, &code, &arg)) {
          // CommandLate has set POP_CLOSING, so the next turn returns POP_WAIT_CLOSE with the
          // autologout reply still in the output.
          if (CommandLate(s)) break;
          return POP_WAIT_INPUT;
        }
        if (code == POP_CMD_QUIT) {
          SignOff(s);
        } else if (code == POP_CMD_USER) {
          UserStep(s, arg);
          s->state = POP_USER_ANSWER;
        } else if (code == POP_CMD_APOP) {
          ApopStep(s, arg);
          s->state = POP_USER_ANSWER;
        } else if (code == POP_CMD_CAPA) {
          Capabilities(s);
        } else if (code == POP_CMD_STLS && s->tlsAvailable && !s->tls) {
          // The answer goes in clear text; the glue starts TLS before it reads another line.
          Reply(s, "+OK Begin TLS negotiation");
          LogWrite(LOG_POP3, "P3-%04x: STLS", s->number);
          s->startTls = true;
          return POP_WAIT_INPUT;
        } else {
          s->status = POP_ST_ILLEGAL;
          LogWrite(LOG_POP3, "P3-%04x: Illegal command in state %d", s->number, POP_USER_ANSWER);
          s->state = POP_USER_ANSWER;
        }
        break;
      case POP_USER_ANSWER:
        if (Holding(s)) return POP_WAIT_TIME;
        // POP_ST_USER_KNOWN has two meanings, told apart by usedApop: after USER it leads to the
        // password, after APOP the login is complete. An illegal command also comes through this
        // state, but without a hold or a counted failure.
        if ((s->status == POP_ST_USER_KNOWN || s->status == POP_ST_USER_UNKNOWN) && !s->usedApop) {
          s->userKnown = s->status == POP_ST_USER_KNOWN;
          Reply(s, "+OK %s welcome here", s->userName);
          s->state = POP_PASSWORD;
        } else if (s->status == POP_ST_USER_KNOWN && s->usedApop) {
          Reply(s, "+OK %s welcome here", s->userName);
          EnterTransaction(s);
        } else {
          ReplyStatus(s);
          // The session goes back to the start of the login, so after a refused password the
          // client must send USER again.
          s->state = s->closeAfterAnswer ? POP_CLOSING : POP_AUTHORIZATION;
        }
        break;
      case POP_PASSWORD:
        if (!ReadCommand(s, src, &code, &arg)) {
          if (CommandLate(s)) break;
          return POP_WAIT_INPUT;
        }
        if (code == POP_CMD_QUIT) {
          SignOff(s);
        } else if (code == POP_CMD_PASS) {
          PassStep(s, arg);
          // The shared line still holds the clear password, and other sessions use the same buffer
          // next, so it is wiped as soon as PassStep is done with it.
          UserWipe(M().line, sizeof M().line);
          s->state = POP_PASSWORD_ANSWER;
        } else if (code == POP_CMD_CAPA) {
          Capabilities(s);
        } else {
          s->status = POP_ST_ILLEGAL;
          LogWrite(LOG_POP3, "P3-%04x: Illegal command %d(%s) in state %d", s->number, code, M().line,
                   POP_PASSWORD_ANSWER);
          s->state = POP_PASSWORD_ANSWER;
        }
        break;
      case POP_PASSWORD_ANSWER:
        if (Holding(s)) return POP_WAIT_TIME;
        if (s->status == POP_ST_LOGIN_OK) {
          Reply(s, "+OK mailbox for %s has %d messages (%lu octets)", s->userName,
                static_cast<int>(s->mailbox.messages.size()), static_cast<unsigned long>(s->mailboxOctets));
          EnterTransaction(s);
        } else {
          ReplyStatus(s);
          s->state = s->closeAfterAnswer ? POP_CLOSING : POP_AUTHORIZATION;
        }
        break;
      case POP_TRANSACTION:
        if (!ReadCommand(s, src, &code, &arg)) {
          if (CommandLate(s)) break;
          return POP_WAIT_INPUT;
        }
        Transaction(s, code, arg);
        break;
      case POP_LISTING:
        Listing(s);
        break;
      case POP_SENDING:
        Sending(s);
        break;
      case POP_UPDATING:
        // Commands the client sent after QUIT stay unread; only PopUpdateDone leads out of this
        // state.
        return POP_WAIT_JOB;
      case POP_CLOSING:
      default:
        // The final reply may still be waiting in the output; Drive closes the node only when
        // nothing is pending. PopSessionEnd reads this flag to leave out its message about an
        // unexpected end.
        s->closing = true;
        return POP_WAIT_CLOSE;
    }
  }
}

void PopUpdateDone(PopSession* s) {
  PopRewriteJob* job = s->job;
  // Without a job there is nothing to answer, so a second call does no harm.
  if (!job) return;
  // With the job gone, the mailbox handle is again the session's own to close, which CloseMailbox
  // does below.
  s->job = nullptr;
  if (job->result == POP_REWRITE_FAILED) {
    LogWrite(LOG_ALWAYS, "P3-%04x: Unable to update mailbox %s: %s", s->number, job->path.c_str(),
             job->error.c_str());
    Reply(s, "-ERR some deleted messages not removed");
  } else {
    Reply(s, "+OK POP3 server %s signing off.", M().node.c_str());
  }
  MemDelete(job);
  CloseMailbox(s);
  s->state = POP_CLOSING;
}

bool PopSessionFarewell(PopSession* s) {
  switch (s->state) {
    case POP_UPDATING:
      // The update must run to its end, and PopUpdateDone will write the reply; false tells the
      // caller not to drive the session.
      return false;
    case POP_CLOSING:
      return true;
    case POP_LISTING:
    // The client is in the middle of a multi-line answer and would take an error line for part of
    // it, so these sessions end without one.
    case POP_SENDING:
      break;
    default:
      Reply(s, "-ERR POP3 server %s closing: the server is stopping.", M().node.c_str());
      break;
  }
  LogWrite(LOG_POP3, "P3-%04x: Closed: the server is stopping.", s->number);
  CloseMailbox(s);
  s->state = POP_CLOSING;
  return true;
}

void PopSessionEnd(PopSession* s, int phase) {
  if (phase != kPhaseConnected) {
    if (phase == kPhaseConnecting) LogWrite(LOG_POP3, 5166u, s->number);
    else if (phase != kPhasePeerClosed && phase != kPhaseDrained) LogWrite(LOG_POP3, 5168u, s->number, phase);
    s->closing = true;
  }
  if (!s->closing) LogWrite(LOG_POP3, 5169u, s->number);
  s->closing = true;
  // Must come before CloseMailbox, which would otherwise close the file under the worker's hands.
  // The caller still finds s->job set and cuts the job's ticket loose afterwards.
  if (s->job) s->mailbox.fd = -1;  // the running update owns the handle now
  CloseMailbox(s);
  s->readBuf.clear();
  s->readBuf.shrink_to_fit();
  s->mailbox.messages.clear();
  // Only a greeted session has been counted, and clearing the flag keeps a second call from giving
  // the place back twice. The peer text must still be the one Greeting used, or the wrong address
  // would be reduced. An address whose count falls to 0 is removed, so the map does not grow with
  // past clients.
  if (s->counted) {
    s->counted = false;
    M().active--;
    auto it = s->peer.empty() ? M().perAddress.end() : M().perAddress.find(s->peer);
    if (it != M().perAddress.end() && --it->second <= 0) M().perAddress.erase(it);
  }
}

// The SMTP server session: greeting, HELO/EHLO with the check of the HELO name, the mail
// transactions (MAIL, RCPT, DATA, the message and its commit into the incoming directory), the
// commands every state accepts (QUIT, RSET, NOOP, VRFY, EXPN, HELP, XTRN) and the closed notice.
// The session reads bytes from its own input buffer and writes replies into its own output
// buffer; it never touches a socket.
//
// Lines: a command line ends at LF (a CR before it is dropped) and holds at most SMTP_LINE_MAX
// characters; a longer one is answered "500 Line too long." once its end arrives. Message data
// ends only at CR LF "." CR LF; a bare CR in the data is kept as data, a bare LF makes the whole
// message be refused after its final "." (so a "." line ended by a bare LF or CR can never end
// the data, and no message with bare line feeds is passed on).
//
// The session's node list line (main window) goes from its creation to its closed notice: status
// Connecting, Connected after HELO/EHLO, Receiving from the 354 to the answer to the final ".",
// then Connected again, and Closing once QUIT is answered; it counts as an incoming connection.
//
// Deadlines: however slowly bytes trickle in, a command line must be complete within
// SmtpCommandTimeout of the server being ready for it, each block of message data (a line, or
// 64 KiB of one) within SmtpDataBlockTimeout of the one before, and the whole message within
// SmtpMessageTimeout of its 354 (plus a second for each 8 KiB received); past one, the client
// gets a 421 and the session closes.
#include "server/smtp/smtp_session.h"

#include <cstdarg>
#include <cstring>
#include <unordered_map>

#include "platform/format.h"
#include "platform/strtable.h"
#include "platform/tick.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/core/status.h"
#include "server/msgfiles/address.h"
#include "server/msgfiles/bounce.h"
#include "server/msgfiles/envelope.h"
#include "server/msgfiles/headers.h"
#include "server/net/net.h"
#include "server/smtp/smtp_auth.h"
#include "server/smtp/smtp_commands.h"
#include "server/smtp/smtp_commit.h"
#include "server/smtp/smtp_hooks.h"
#include "server/smtp/smtp_settings.h"
#include "server/users/users.h"

namespace {

uint16_t g_sessionCounter = 0;
int g_liveSessions = 0;
std::unordered_map<std::string, int> g_perAddress;  // live sessions by peer address

const char kVersionText[] = "Torvane -Win16- V1.07beta1.6.s";

// DATA parser states.
enum : int {
  DATA_LINE_START = 0,  // after CR LF (or at the start of the data)
  DATA_DOT = 1,         // "." at the start of a line
  DATA_DOT_CR = 2,      // "." CR at the start of a line
  DATA_MID = 3,         // inside a line
  DATA_CR = 4,          // inside a line just after a CR
};

enum class Got { None, Line, Handled };

// A block of message data: a line, or this much of a longer one. A message's deadline grows by
// a second for every kMessageGraceBytes it has brought.
const long kDataBlockBytes = 65536;
const long kMessageGraceBytes = 8192;

// Status words of the main window's node list.
enum : int { NODE_CONNECTING = 0, NODE_CONNECTED = 1, NODE_RECEIVING = 3, NODE_CLOSING = 5, NODE_CLOSED = 6 };

// The name the node list shows: the HELO name once given, else the peer's address.
const char* LinePeer(const SmtpSession* s) { return s->peerName[0] ? s->peerName : s->peerText.c_str(); }

void ShowLine(SmtpSession* s, int status) {
  if (s->listed) NodeListUpdate(LinePeer(s), s->number, false, status, 1);
}

// Removes the session's line and its count (once).
void Unlist(SmtpSession* s) {
  if (!s->listed) return;
  NodeListUpdate(LinePeer(s), s->number, false, NODE_CLOSED, 1);
  CountConnections(-1, 0);
  s->listed = false;
}

void Reply(SmtpSession* s, const char* text) {
  s->out += text;
  s->out += "\r\n";
}

void ReplyF(SmtpSession* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void ReplyF(SmtpSession* s, const char* fmt, ...) {
  char buf[1200];
  va_list ap;
  va_start(ap, fmt);
  FormatV(buf, sizeof buf, fmt, ap);
  va_end(ap);
  Reply(s, buf);
}

void SetPending(SmtpSession* s, int code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void SetPending(SmtpSession* s, int code, const char* fmt, ...) {
  char buf[1200];
  va_list ap;
  va_start(ap, fmt);
  FormatV(buf, sizeof buf, fmt, ap);
  va_end(ap);
  s->pendingCode = code;
  s->pendingReply = buf;
}

// A multi-line reply: the lines of `text` (split at LF) as "code-line", the last "code line".
void SmtpSendLines(SmtpSession* s, const char* code, const char* text) {
  const char* p = text;
  for (;;) {
    const char* lf = strchr(p, '\n');
    size_t len = lf ? static_cast<size_t>(lf - p) : strlen(p);
    if (len && p[len - 1] == '\r') len--;
    s->out += code;
    s->out += lf ? '-' : ' ';
    s->out.append(p, len);
    s->out += "\r\n";
    if (!lf) break;
    p = lf + 1;
  }
}

bool HasControl(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++)
    if (*p < 0x20 || *p == 0x7f) return true;
  return false;
}

void Wipe(std::string& line) {
  if (!line.empty()) UserWipe(line.data(), line.size());
  line.clear();
}

// Whether the line is the command `word` alone or followed by a blank.
bool IsCommand(const std::string& line, const char* word) {
  size_t n = strlen(word);
  return line.size() >= n && SmtpPrefixNoCase(line.c_str(), word) &&
         (line.size() == n || line[n] == ' ' || line[n] == '\t');
}

const SmtpSettings& Cfg() { return SmtpCfg(); }

const char* LocalNode() {
  const std::string& n = Cfg().localNode;
  return n.empty() ? Srv().localNode.c_str() : n.c_str();
}

void ResetTransaction(SmtpSession* s) {
  s->step = SmtpStep::RcvFrom;
  s->recipients = 0;
  s->receiving = false;
  s->declaredSize = -1;
  s->pendingCode = 0;
  s->pendingReply.clear();
  s->senderNull = false;
}

// Closes and deletes the work file of an open transaction.
void DiscardWorkFile(SmtpSession* s) {
  if (s->file.fd < 0 && s->file.tempPath.empty()) return;
  LogWrite(LOG_SMTP_PROGRESS, 5031u, s->number, s->file.tempPath.c_str());
  QueueFileAbort(s->file);
  s->file = QueueFile();
}

// The work file of a session that ends before its message did: with NotifyPartialRcv the sender
// of a message cut off in its data hears of it; then the file goes.
void DropPartialMessage(SmtpSession* s) {
  if (s->file.fd < 0) return;
  std::string path = s->file.tempPath;
  if (s->state == SmtpState::Receive && s->receiving && Cfg().notifyPartialRcv && !s->senderNull) {
    QueueFileHandle(s->file);  // the envelope must be on disk for the notice to read it
    NotifyPartialMessage(path.c_str());
  }
  LogWrite(LOG_SMTP_PROGRESS, 5031u, s->number, path.c_str());
  QueueFileAbort(s->file);
  s->file = QueueFile();
}

void SplitForLog(const std::string& line, char* word, size_t wordSize, const char** rest) {
  SmtpWord(line.c_str(), 0, word, wordSize);
  *rest = SmtpAfterWord(line.c_str());
}

// ---- Input ------------------------------------------------------------------------------------

Got ReadCommand(SmtpSession* s, std::string& line) {
  if (s->out.size() > SMTP_OUTPUT_MAX) return Got::None;  // the peer is not reading its replies
  for (;;) {
    const char* base = s->in.data() + s->inPos;
    size_t avail = s->in.size() - s->inPos;
    const char* lf = avail ? static_cast<const char*>(memchr(base, '\n', avail)) : nullptr;
    if (s->discardingLine) {
      if (lf == nullptr) {
        s->inPos = s->in.size();
        return Got::None;
      }
      s->inPos += static_cast<size_t>(lf - base) + 1;
      s->discardingLine = false;
      LogWrite(LOG_SMTP_PROGRESS, "%04x: Command line too long, ignored", s->number);
      Reply(s, "500 Line too long.");
      return Got::Handled;
    }
    if (lf == nullptr) {
      if (avail > SMTP_LINE_MAX + 1) {  // + 1: the CR that may come before the LF
        s->discardingLine = true;
        continue;
      }
      return Got::None;
    }
    size_t len = static_cast<size_t>(lf - base);
    size_t taken = len + 1;
    if (len && base[len - 1] == '\r') len--;
    s->inPos += taken;
    if (len > SMTP_LINE_MAX) {
      LogWrite(LOG_SMTP_PROGRESS, "%04x: Command line too long, ignored", s->number);
      Reply(s, "500 Line too long.");
      return Got::Handled;
    }
    s->waitSince = GetTickCount();
    line.assign(base, len);
    // Text after a NUL is not part of the command.
    size_t nul = line.find('\0');
    if (nul != std::string::npos) line.resize(nul);
    return Got::Line;
  }
}

// ---- Commands of every state ------------------------------------------------------------------

void CmdVrfy(SmtpSession* s, const std::string& line) {
  char name[SMTP_ADDRESS_MAX + 1];
  SmtpWord(line.c_str(), 1, name, sizeof name);
  char inner[SMTP_ADDRESS_MAX + 1];
  if (SmtpAngleAddress(name, inner, sizeof inner, nullptr)) memcpy(name, inner, sizeof name);
  UserRecord rec;
  if (Cfg().doExpnAndVrfy && name[0] && !HasControl(name) && UserFind(name, &rec, true)) {
    char key[USER_ID_MAX + 1];
    UserKeyOf(name, key, sizeof key);
    char display[120] = "";
    if (!GetDisplayName(name, display, sizeof display)) display[0] = 0;
    char who[USER_ID_MAX + 260];
    Format(who, sizeof who, "%s@%s", key, LocalNode());
    ReplyF(s, "250 %s(%s).", who, display);
    return;
  }
  Reply(s, "550 User unknown.");
}

void CmdHelp(SmtpSession* s, const std::string& line) {
  struct Topic {
    const char* word;
    unsigned id;
  };
  static const Topic kTopics[] = {
      {"HELO", 2001}, {"MAIL", 2002}, {"SEND", 2002}, {"SOML", 2002}, {"SAML", 2002},
      {"RCPT", 2003}, {"DATA", 2004}, {"RSET", 2005}, {"VRFY", 2006}, {"EXPN", 2007},
      {"NOOP", 2008}, {"QUIT", 2009}, {"TURN", 2010},
  };
  char topic[16];
  size_t len = SmtpWord(line.c_str(), 1, topic, sizeof topic);
  unsigned id = 0;
  if (len == 0) {
    id = 2000;
  } else if (len == 4) {
    for (const Topic& t : kTopics)
      if (SmtpPrefixNoCase(topic, t.word)) id = t.id;
  }
  const char* text = id ? StringTableText(id) : nullptr;
  if (text == nullptr) {
    Reply(s, "501 Syntax error in parameters.");
    return;
  }
  SmtpSendLines(s, "214", text);
}

void CmdXtrn(SmtpSession* s, const std::string& line) {
  if (!s->esmtp) {
    Reply(s, "550 Syntax error");
    return;
  }
  char host[SMTP_PEER_NAME_MAX + 1];
  SmtpWord(line.c_str(), 1, host, sizeof host);
  if (host[0] && !HasControl(host) && RetryRequestNode(host))
    Reply(s, "250 OK");
  else
    Reply(s, "501 Syntax error in parameters.");
}

void DoQuit(SmtpSession* s) {
  s->quitSeen = true;
  DiscardWorkFile(s);
  ResetTransaction(s);
  s->state = SmtpState::Closing;
}

bool HandleCommon(SmtpSession* s, int id, const std::string& line) {
  switch (id) {
    case SMTP_QUIT:
      DoQuit(s);
      return true;
    case SMTP_RSET:
      DiscardWorkFile(s);
      ResetTransaction(s);
      Reply(s, "250 OK");
      return true;
    case SMTP_NOOP:
      Reply(s, "250 OK");
      return true;
    case SMTP_VRFY:
      CmdVrfy(s, line);
      return true;
    case SMTP_EXPN:
      Reply(s, "550 Access to list not allowed.");
      return true;
    case SMTP_HELP:
      CmdHelp(s, line);
      return true;
    case SMTP_XTRN:
      CmdXtrn(s, line);
      return true;
    case SMTP_R421:
      LogWrite(LOG_SMTP, 5030u, s->number, s->peerName);
      DoQuit(s);
      return true;
    default:
      return false;
  }
}

// ---- Greeting and HELO ------------------------------------------------------------------------

bool StepGreeting(SmtpSession* s) {
  if (s->refuse) {
    ReplyF(s, "421 %s Too many connections; try again later.", LocalNode());
    s->quitSeen = true;
    s->state = SmtpState::Close;
    return true;
  }
  if (s->refuseAddress) {
    ReplyF(s, "421 %s Too many connections from your address; try again later.", LocalNode());
    s->quitSeen = true;
    s->state = SmtpState::Close;
    return true;
  }
  char text[400];
  Format(text, sizeof text, "%s Smtp Server Torvane 1.07beta1.6.s Ready", LocalNode());
  if (Cfg().useEsmtp) {
    ReplyF(s, "220-%s", text);
    Reply(s, "220 ESMTP spoken here");
  } else {
    ReplyF(s, "220 %s", text);
  }
  s->state = SmtpState::WaitForHello;
  return true;
}

// Starts the look-up of the HELO name: VerifyWait while it runs, else HelloReply with the error.
void StartVerification(SmtpSession* s) {
  uint32_t handle = 0;
  int error = 0;
  s->lookupDone = false;
  if (s->io && s->io->startLookup && s->io->startLookup(s, s->peerName, &handle, &error)) {
    s->lookupPending = true;
    s->lookupHandle = handle;
    s->lookupStart = GetTickCount();
    s->state = SmtpState::VerifyWait;
    return;
  }
  s->verifyError = error;
  s->state = SmtpState::HelloReply;
}

// HELO or EHLO: the peer's name, then its check (VerifyIncoming) or the answer at once.
void CmdHello(SmtpSession* s, int id, const std::string& line) {
  char name[SMTP_PEER_NAME_MAX + 1];
  size_t len = SmtpWord(line.c_str(), 1, name, sizeof name);
  if (len == 0 || HasControl(name) || (id == SMTP_EHLO && !Cfg().useEsmtp)) {
    Reply(s, "550 Syntax error");
    return;
  }
  s->esmtp = Cfg().useEsmtp && id == SMTP_EHLO;
  s->extensions = s->esmtp ? Cfg().extensions : 0;
  if (Cfg().useEsmtp) LogWrite(LOG_SMTP, s->esmtp ? 5237u : 5238u, s->number);
  memcpy(s->peerName, name, sizeof s->peerName);
  LogWrite(LOG_SMTP, 5035u, s->number, s->peerName, s->peerText.c_str());
  ShowLine(s, NODE_CONNECTED);
  s->verifyResult = SMTP_VERIFY_NOT_STARTED;
  s->verifyError = 0;
  if (Cfg().verifyIncoming)
    StartVerification(s);
  else
    s->state = SmtpState::HelloReply;
}

bool StepWaitForHello(SmtpSession* s) {
  std::string line;
  Got g = ReadCommand(s, line);
  if (g == Got::None) return false;
  if (g == Got::Handled) return true;
  int id = SmtpClassify(line.data(), line.size());
  if (HandleCommon(s, id, line)) return true;
  if (id == SMTP_HELO || id == SMTP_EHLO) {
    CmdHello(s, id, line);
    return true;
  }
  if (IsCommand(line, "AUTH")) {
    // Its argument may be a password: answered without a log line that would carry it.
    Wipe(line);
    Reply(s, "503 5.5.1 EHLO first");
    return true;
  }
  if (!line.empty()) {
    char word[64];
    const char* rest;
    SplitForLog(line, word, sizeof word, &rest);
    LogWrite(LOG_SMTP, "%04x: Illegal command: WaitForHello-> '%s %s'", s->number, word, rest);
  }
  Reply(s, "550 Syntax error");
  return true;
}

bool StepVerifyWait(SmtpSession* s) {
  if (s->lookupDone) {
    s->lookupPending = false;
    s->lookupHandle = 0;
    s->state = SmtpState::VerifyCheck;
    return true;
  }
  if (GetTickCount() - s->lookupStart >= SMTP_VERIFY_TIMEOUT_MS) {
    if (s->io && s->io->cancelLookup && s->lookupHandle) s->io->cancelLookup(s, s->lookupHandle);
    s->lookupPending = false;
    s->lookupHandle = 0;
    s->verifyResult = SMTP_VERIFY_NOT_STARTED;
    s->verifyError = 0;
    LogWrite(LOG_SMTP, "%04x: Verification timeout after %d seconds.", s->number,
             static_cast<int>(SMTP_VERIFY_TIMEOUT_MS / 1000));
    s->state = SmtpState::HelloReply;
    return true;
  }
  return false;
}

bool StepVerifyCheck(SmtpSession* s) {
  if (s->lookupError == 0 && s->lookedUpCount > 0) {
    // The name verifies when one of its addresses is the one the peer connects from (a host
    // with several addresses, or with IPv4 and IPv6 ones, may use any of them).
    s->verifyResult = SMTP_VERIFY_MISMATCH;
    for (int i = 0; i < s->lookedUpCount; i++) {
      SmtpIpAddr a;
      if (SmtpParseIp(s->lookedUp[i].c_str(), &a) && memcmp(a.b, s->peerAddr.b, 16) == 0)
        s->verifyResult = SMTP_VERIFY_OK;
    }
  } else if (s->lookupError == 0 || s->lookupError == NET_NO_DATA) {
    s->verifyResult = SMTP_VERIFY_MISMATCH;
  } else {
    s->verifyResult = SMTP_VERIFY_ERROR;
    s->verifyError = s->lookupError;
  }
  s->state = SmtpState::HelloReply;
  return true;
}

// The text of the verification result that the HELO or EHLO answer carries.
void VerificationText(const SmtpSession* s, char* text, size_t size) {
  switch (s->verifyResult) {
    case SMTP_VERIFY_MISMATCH: FormatText(text, size, 5040u); break;
    case SMTP_VERIFY_OK: FormatText(text, size, 5041u); break;
    case SMTP_VERIFY_ERROR: FormatText(text, size, 5042u, s->verifyError); break;
    default: FormatText(text, size, 5043u, s->verifyError); break;
  }
}

// The EHLO answer: the greeting line with the verification text, then one line per keyword.
void EhloReply(SmtpSession* s, const char* text) {
  const SmtpSettings& c = Cfg();
  char first[600];
  Format(first, sizeof first, "%s says hello %s", LocalNode(), text);
  std::string lines = first;
  int n = 0;
  const SmtpKeyword* kw = SmtpKeywords(&n);
  for (int i = 0; i < n; i++) {
    if (!(c.extensions & kw[i].bit)) continue;
    lines += '\n';
    lines += kw[i].text;
    if (kw[i].bit == SMTP_EXT_SIZE && c.broadcastSize && c.doEsmtpSize) {
      char num[24];
      Format(num, sizeof num, " %ld", c.maxEsmtpSize);
      lines += num;
    }
  }
  lines += "\nPIPELINING\n8BITMIME";
  if (s->tlsAvailable && !s->tls) lines += "\nSTARTTLS";
  if (SmtpAuthOffered(s)) lines += "\nAUTH PLAIN LOGIN";
  SmtpSendLines(s, "250", lines.c_str());
}

bool StepHelloReply(SmtpSession* s) {
  const SmtpSettings& c = Cfg();
  char text[160] = "";
  if (c.verifyIncoming) VerificationText(s, text, sizeof text);
  if (s->esmtp) {
    EhloReply(s, text);
  } else if (c.verifyIncoming) {
    ReplyF(s, "250 %s %s", LocalNode(), text);
  } else {
    ReplyF(s, "250 %s", LocalNode());
  }
  if (c.verifyIncoming)
    LogWrite(LOG_SMTP, 5036u, s->number, s->peerName, s->peerText.c_str(), text);
  s->state = SmtpState::Receive;
  ResetTransaction(s);
  return true;
}

// ---- The mail transaction ---------------------------------------------------------------------

// Whether the router will be able to read `addr` as the envelope sender (qualify and normalise
// on, map-aliases off, into the sender's buffer).
bool SenderReadable(const char* addr) {
  const SmtpSettings& c = Cfg();
  char norm[ENVELOPE_SENDER_MAX];
  bool local = false;
  const char* localIP = c.localIP.empty() ? Srv().localIP.c_str() : c.localIP.c_str();
  const char* aliases = c.incomingAlias.empty() ? Srv().incomingAliases.c_str() : c.incomingAlias.c_str();
  const char* outAlias = c.outgoingAlias.empty() ? Srv().outgoingAlias.c_str() : c.outgoingAlias.c_str();
  return NormaliseAddress(addr, norm, sizeof norm, LocalNode(), localIP, &local, true, true, false,
                          false, aliases, outAlias, nullptr) != 0;
}

bool WriteEnvelopeLine(SmtpSession* s, const char* key, const char* value) {
  std::string l = key;
  l += value;
  return QueueFileWriteLine(s->file, l.c_str()) && !s->file.failed;
}

// The SIZE= parameter of MAIL (its digits at `p`): the declared size and the pending reply.
// Returns false when the size is refused.
bool TakeDeclaredSize(SmtpSession* s, const char* p) {
  const SmtpSettings& c = Cfg();
  long v = 0;
  bool huge = false;
  while (*p >= '0' && *p <= '9') {
    if (v > (c.maxEsmtpSize + 1L) * 10 + 9) huge = true;
    if (!huge) v = v * 10 + (*p - '0');
    p++;
  }
  if (huge) v = 2147483647L;
  s->declaredSize = v;
  if (v < 1 || v > c.maxEsmtpSize) {
    SetPending(s, 552, "552 Exceeded storage limit.");
    LogWrite(LOG_SMTP_PROGRESS, 5249u, s->number, v, c.maxEsmtpSize);
    return false;
  }
  SetPending(s, 250, "250 OK, can accomodate %ld bytes", v);
  return true;
}

// The transaction's work file in the incoming directory, with the envelope's "From:" line; a
// failure makes the pending reply 451.
void OpenWorkFile(SmtpSession* s, const char* addr) {
  const SmtpSettings& c = Cfg();
  char err[256] = "";
  const std::string& inDir = c.incomingDir.empty() ? Srv().incomingDir : c.incomingDir;
  if (!QueueFileCreate(s->file, true, inDir.c_str(), Srv().outgoingDir.c_str(), err, sizeof err)) {
    LogWrite(LOG_SMTP_PROGRESS, 5057u, s->number);
    LogWrite(LOG_SMTP_PROGRESS, "%04x: %s", s->number, err);
    SetPending(s, 451, "451 Requested action aborted; local error in processing.");
    s->file = QueueFile();
    return;
  }
  s->fileName = s->file.tempPath;
  LogWrite(LOG_SMTP_PROGRESS, 5055u, s->number, s->fileName.c_str());
  LogWrite(LOG_SMTP_PROGRESS, 5056u, s->number, addr);
  if (!WriteEnvelopeLine(s, "From: ", s->senderNull ? "<>" : addr)) {
    LogWrite(LOG_SMTP_PROGRESS, 5058u, s->number);
    SetPending(s, 451, "451 Requested action aborted; local error in processing.");
  }
}

void CmdMail(SmtpSession* s, int id, const std::string& line) {
  const SmtpSettings& c = Cfg();
  s->mailUsed = id == SMTP_MAIL;
  s->declaredSize = -1;
  s->recipients = 0;
  s->step = SmtpStep::FromReply;
  char addr[SMTP_ADDRESS_MAX + 1];
  const char* rest = "";
  if (!SmtpAngleAddress(line.c_str(), addr, sizeof addr, &rest) || HasControl(addr)) {
    SetPending(s, 501, "501 Syntax error in parameters.");
    return;
  }
  // The null reverse-path stays null: "From: <>" in the envelope.
  s->senderNull = addr[strspn(addr, " \t")] == 0;
  if (s->senderNull) addr[0] = 0;
  // The router reads the sender back with this normalisation; a sender it cannot read would make
  // the whole message go to root after it had been accepted, so it is refused here.
  if (!s->senderNull && !SenderReadable(addr)) {
    LogWrite(LOG_SMTP_PROGRESS, "%04x: From: <%s>; unknown format, rejected.", s->number, addr);
    SetPending(s, 553, "553 Mailbox incorrect '%s'.", addr);
    return;
  }
  SetPending(s, 250, "250 OK");
  // SIZE= counts where it comes first, as it always has; BODY= may stand anywhere and must be
  // 7BIT or 8BITMIME (the data is kept byte for byte either way); others are ignored.
  if (c.useEsmtp && c.doEsmtpSize && SmtpPrefixNoCase(rest, "SIZE=") && !TakeDeclaredSize(s, rest + 5))
    return;
  for (int i = 0;; i++) {
    char param[64];
    if (SmtpWord(rest, i, param, sizeof param) == 0) break;
    if (c.useEsmtp && SmtpPrefixNoCase(param, "BODY=")) {
      if (!SmtpPrefixNoCase(param + 5, "7BIT") && !SmtpPrefixNoCase(param + 5, "8BITMIME")) {
        SetPending(s, 501, "501 Syntax error in parameters.");
        return;
      }
    }
  }
  OpenWorkFile(s, addr);
}

// STARTTLS: the answer goes in clear text, then the glue starts TLS; what the client sent after
// the command is dropped, and the client starts again with EHLO.
void CmdStartTls(SmtpSession* s) {
  if (s->tls) {
    Reply(s, "503 5.5.1 TLS already active");
    return;
  }
  Reply(s, "220 2.0.0 Ready to start TLS");
  LogWrite(LOG_SMTP, "%04x: STARTTLS from %s", s->number, s->peerText.c_str());
  s->startTls = true;
  s->in.clear();
  s->inPos = 0;
  s->authUser.clear();
  s->authStep = 0;
  s->esmtp = false;
  s->extensions = 0;
  s->peerName[0] = 0;
  s->state = SmtpState::WaitForHello;
}

bool StepRcvFrom(SmtpSession* s) {
  int held = SmtpAuthRelease(s);
  if (held == 1) return false;
  if (held == 2) return true;
  std::string line;
  Got g = ReadCommand(s, line);
  if (g == Got::None) return false;
  if (g == Got::Handled) return true;
  if (s->authStep != SMTP_AUTH_NONE) {
    SmtpAuthContinue(s, line);
    return true;
  }
  if (s->tlsAvailable && IsCommand(line, "STARTTLS")) {
    CmdStartTls(s);
    return true;
  }
  if (IsCommand(line, "AUTH")) {
    SmtpAuthCommand(s, line);
    return true;
  }
  int id = SmtpClassify(line.data(), line.size());
  if (HandleCommon(s, id, line)) return true;
  switch (id) {
    case SMTP_TURN:
      Reply(s, "504 Command parameter not implemented.");
      return true;
    case SMTP_MAIL:
    case SMTP_SEND:
    case SMTP_SOML:
    case SMTP_SAML:
      CmdMail(s, id, line);
      return true;
    default:
      break;
  }
  if (line.empty()) return true;
  char word[64];
  const char* rest;
  SplitForLog(line, word, sizeof word, &rest);
  LogWrite(LOG_SMTP_PROGRESS, "%04x: Unexpected command: RcvFrom [%s %s]", s->number, word, rest);
  Reply(s, "550 Syntax error");
  return true;
}

bool StepFromReply(SmtpSession* s) {
  Reply(s, s->pendingReply.c_str());
  if (s->pendingCode == 250) {
    s->step = SmtpStep::RcvRcptOrData;
  } else {
    DiscardWorkFile(s);
    ResetTransaction(s);
  }
  return true;
}

// A local recipient (normalised `norm`, as the client wrote it `addr`): the address to write
// into the envelope (in `id` when it is the user's id), or null when there is no such user;
// the pending reply is set either way.
const char* LocalRecipient(SmtpSession* s, const char* norm, const char* addr, char* id, size_t idSize) {
  const char* written = nullptr;
  if (UserIsLocal(norm, false, id, idSize)) {
    written = id;
  } else if (Cfg().allowUnknown && UserIsLocal(norm, true, id, idSize)) {
    // The router reroutes it to "unknown" and says so. It normalises what is written here once
    // more, and a second pass is not a no-op when an alias domain was mapped onto the local
    // node: "joe%far.example@alias" gives "joe%far.example@<node>", which a second pass turns
    // into the remote "joe@far.example". So the normalised form is written only for a plain
    // user name; any other local part goes in as the client wrote it, which the router reads
    // exactly as this check did.
    char key[SMTP_ADDRESS_MAX + 1];
    UserKeyOf(norm, key, sizeof key);
    written = UserIdIsSafe(key) ? norm : addr;
  } else {
    LogWrite(LOG_SMTP_PROGRESS, 5062u, s->number, addr);
    SetPending(s, 550, "550 Action not taken, supposed local user '%s' does not exist.", addr);
    return nullptr;
  }
  LogWrite(LOG_SMTP_PROGRESS, 5060u, s->number, addr);
  SetPending(s, 250, "250 OK, %s", addr);
  return written;
}

// A recipient of a secondary virtual domain (normalised there `norm`, its directory `cfg`): the
// same check against that domain's directory as the router makes. `addr` goes into the envelope
// as the client wrote it (the router finds the domain again from it), or null when the domain
// has no such entry; the pending reply is set either way.
const char* SecondaryRecipient(SmtpSession* s, const std::string& norm, const char* addr,
                               const std::string& cfg) {
  char id[SMTP_ADDRESS_MAX + 1];
  if (!UserIsLocal(norm.c_str(), false, id, sizeof id, cfg.c_str()) &&
      !(Cfg().allowUnknown && UserIsLocal(norm.c_str(), true, id, sizeof id, cfg.c_str()))) {
    LogWrite(LOG_SMTP_PROGRESS, 5062u, s->number, addr);
    SetPending(s, 550, "550 Action not taken, supposed local user '%s' does not exist.", addr);
    return nullptr;
  }
  LogWrite(LOG_SMTP_PROGRESS, 5060u, s->number, addr);
  SetPending(s, 250, "250 OK, %s", addr);
  return addr;
}

// A recipient elsewhere: `addr` to write into the envelope, or null when this peer may not
// relay; the pending reply is set either way.
const char* RemoteRecipient(SmtpSession* s, const char* addr) {
  const SmtpSettings& c = Cfg();
  // No open relay: mail for elsewhere only from the networks allowed to relay. The %-hack,
  // bang paths and source routes have been resolved by the normaliser: what is still not
  // local here would leave this server.
  if (!SmtpInNetworks(c.relayNetworks, s->peerAddr) && s->authUser.empty()) {
    LogWrite(LOG_SMTP_PROGRESS, "%04x: To: <%s>; relaying denied for %s.", s->number, addr,
             s->peerText.c_str());
    SetPending(s, 550, "550 Relaying denied for <%s>.", addr);
    return nullptr;
  }
  LogWrite(LOG_SMTP_PROGRESS, 5063u, s->number, addr);
  if (c.replyWithForward)
    SetPending(s, 251, "251 User not local; will forward, %s.", addr);
  else
    SetPending(s, 250, "250 OK, %s", addr);
  return addr;
}

void CmdRcpt(SmtpSession* s, const std::string& line) {
  const SmtpSettings& c = Cfg();
  s->step = SmtpStep::RcptReply;
  char addr[SMTP_ADDRESS_MAX + 1];
  if (!SmtpAngleAddress(line.c_str(), addr, sizeof addr, nullptr) || HasControl(addr)) {
    SetPending(s, 501, "501 Syntax error in parameters.");
    return;
  }
  if (s->recipients >= c.maxRecipients) {
    LogWrite(LOG_SMTP_PROGRESS, "%04x: To: <%s>; too many recipients.", s->number, addr);
    SetPending(s, 452, "452 Too many recipients.");
    return;
  }
  char norm[SMTP_ADDRESS_MAX + 1];
  bool local = false;
  const char* node = LocalNode();
  const char* localIP = c.localIP.empty() ? Srv().localIP.c_str() : c.localIP.c_str();
  const char* aliases = c.incomingAlias.empty() ? Srv().incomingAliases.c_str() : c.incomingAlias.c_str();
  const char* outAlias = c.outgoingAlias.empty() ? Srv().outgoingAlias.c_str() : c.outgoingAlias.c_str();
  if (!NormaliseAddress(addr, norm, sizeof norm, node, localIP, &local, false, true, false, true,
                        aliases, outAlias, nullptr) ||
      norm[0] == 0) {
    LogWrite(LOG_SMTP_PROGRESS, 5059u, s->number, addr);
    SetPending(s, 553, "553 Mailbox incorrect '%s'.", addr);
    return;
  }
  char id[SMTP_ADDRESS_MAX + 1];
  const char* written;
  std::string domainCfg, domainNorm;
  if (local)
    written = LocalRecipient(s, norm, addr, id, sizeof id);
  else if (std::strcmp(norm, addr) == 0 && SmtpSecondaryDomain(addr, &domainCfg, &domainNorm))
    written = SecondaryRecipient(s, domainNorm, addr, domainCfg);
  else
    written = RemoteRecipient(s, addr);
  if (!written) return;
  if (!WriteEnvelopeLine(s, "To: ", written)) {
    LogWrite(LOG_SMTP_PROGRESS, 5061u, s->number);
    SetPending(s, 451, "451 Requested action aborted; local error in processing.");
    return;
  }
  s->recipients++;
}

bool StepRcvRcptOrData(SmtpSession* s) {
  std::string line;
  Got g = ReadCommand(s, line);
  if (g == Got::None) return false;
  if (g == Got::Handled) return true;
  int id = SmtpClassify(line.data(), line.size());
  if (HandleCommon(s, id, line)) return true;
  if (id == SMTP_RCPT) {
    CmdRcpt(s, line);
    return true;
  }
  if (IsCommand(line, "AUTH") || IsCommand(line, "STARTTLS")) {
    Wipe(line);
    Reply(s, "503 5.5.1 Not inside a mail transaction");
    return true;
  }
  if (id == SMTP_DATA) {
    s->step = SmtpStep::DataStart;
    return true;
  }
  char word[64];
  const char* rest;
  SplitForLog(line, word, sizeof word, &rest);
  LogWrite(LOG_SMTP_PROGRESS, "%04x: Unexpected command: RcvRcptOrData %s %s", s->number, word, rest);
  Reply(s, "550 Syntax error");
  return true;
}

bool StepRcptReply(SmtpSession* s) {
  Reply(s, s->pendingReply.c_str());
  if (s->pendingCode == 451) {
    DiscardWorkFile(s);
    ResetTransaction(s);
  } else {
    s->step = SmtpStep::RcvRcptOrData;
  }
  return true;
}

// The end of the envelope (an empty line) and the "Received:" line. False when the
// transaction has no recipient or the writes failed.
bool WriteTraceHead(SmtpSession* s) {
  bool ok = s->recipients > 0 && s->file.fd >= 0;
  if (ok) ok = QueueFileWriteLine(s->file, "") && !s->file.failed;
  if (!ok) return false;
  char via[160];
  Format(via, sizeof via, "mail daemon%s%s", s->verifyResult == SMTP_VERIFY_OK ? "" : "; unverified",
         s->tls ? "; TLS" : "");
  if (!s->authUser.empty()) {
    size_t used = strlen(via);
    Format(via + used, sizeof via - used, "; authenticated as %s", s->authUser.c_str());
  }
  char received[1200];
  FormatReceivedLine(received, sizeof received, LocalNode(), s->peerName[0] ? s->peerName : nullptr,
                     s->peerText.c_str(), via, kVersionText, Cfg().useFourDigitYear);
  return QueueFileWriteLine(s->file, received) && !s->file.failed;
}

bool StepDataStart(SmtpSession* s) {
  if (!WriteTraceHead(s)) {
    LogWrite(LOG_SMTP_PROGRESS, 5065u, s->number);
    Reply(s, "451 Requested action aborted; local error in processing.");
    DiscardWorkFile(s);
    ResetTransaction(s);
    return true;
  }
  if (s->declaredSize >= 0)
    LogWrite(LOG_SMTP_PROGRESS, 5250u, s->number, s->declaredSize);
  else
    LogWrite(LOG_SMTP_PROGRESS, 5064u, s->number);
  Reply(s, "354 Start mail input; end with <CRLF>.<CRLF>");
  ShowLine(s, NODE_RECEIVING);
  s->receiving = true;
  s->bytesReceived = 0;
  s->linesReceived = 0;
  s->nextProgressLog = 20000;
  s->dataState = DATA_LINE_START;
  s->bareLf = false;
  s->tooBig = false;
  s->writeFailed = false;
  s->dataSince = GetTickCount();
  s->blockStart = 0;
  s->step = SmtpStep::RcvData;
  return true;
}

// Stores message bytes: counts them, enforces the size limit, writes them unless the message is
// already refused.
void Emit(SmtpSession* s, const char* p, size_t n) {
  if (n == 0) return;
  s->bytesReceived += static_cast<long>(n);
  if (s->bytesReceived > Cfg().maxEsmtpSize) s->tooBig = true;
  if (!s->tooBig && !s->bareLf && !s->writeFailed) {
    if (!QueueFileWrite(s->file, p, n) || s->file.failed) s->writeFailed = true;
  }
  while (s->bytesReceived >= s->nextProgressLog) {
    if (LogWanted(LOG_SMTP_PROGRESS))
      LogWrite(LOG_SMTP_PROGRESS, "%04x: Receiving file: %ld bytes", s->number, s->nextProgressLog);
    s->nextProgressLog += 10000;
  }
}

// Runs the DATA parser over the buffered input. Returns true when it reached the final ".".
// What is written is the input less the dot that starts a line and less the final ".", so the
// input is passed on in runs as long as it stands, and a line is found with one search for its
// LF rather than byte by byte.
bool ParseData(SmtpSession* s) {
  const char* p = s->in.data() + s->inPos;
  const char* end = s->in.data() + s->in.size();
  const char* run = p;  // the input from here up to p is written as it stands
  auto flush = [&](const char* upTo) {
    if (upTo > run) Emit(s, run, static_cast<size_t>(upTo - run));
  };
  // In DATA_DOT_CR, whether that CR came in an earlier piece of input (it is not in the run).
  bool crBefore = s->dataState == DATA_DOT_CR;
  int st = s->dataState;
  bool done = false;
  while (p < end && !done) {
    switch (st) {
      case DATA_LINE_START:
        if (*p == '.') {
          flush(p);  // a leading "." is dropped
          run = ++p;
          st = DATA_DOT;
        } else {
          st = DATA_MID;
        }
        break;
      case DATA_DOT:
        if (*p == '\r') {
          st = DATA_DOT_CR;
          crBefore = false;
          p++;
        } else {
          st = DATA_MID;
        }
        break;
      case DATA_DOT_CR:
        if (*p == '\n') {
          flush(crBefore ? run : p - 1);  // "." CR LF: the end, not data
          run = ++p;
          done = true;
        } else {
          // "." CR and more: the line goes on with that CR.
          if (crBefore) Emit(s, "\r", 1);
          crBefore = false;
          st = DATA_MID;
        }
        break;
      case DATA_MID: {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!nl) {
          st = end[-1] == '\r' ? DATA_CR : DATA_MID;
          p = end;
          break;
        }
        if (nl > p && nl[-1] == '\r') {
          s->linesReceived++;
          st = DATA_LINE_START;
        } else {
          s->bareLf = true;  // a bare LF never ends a line
        }
        p = nl + 1;
        break;
      }
      case DATA_CR:  // inside a line, just after a CR (already in the run or written)
        if (*p == '\n') {
          s->linesReceived++;
          p++;
          st = DATA_LINE_START;
        } else {
          st = DATA_MID;  // a bare CR is kept as data
        }
        break;
    }
  }
  // A "." CR at the end of the input is held until the next piece tells what it is.
  flush(st == DATA_DOT_CR && !crBefore ? p - 1 : p);
  s->dataState = st;
  s->inPos = static_cast<size_t>(p - s->in.data());
  return done;
}

bool StepRcvData(SmtpSession* s) {
  if (s->inPos >= s->in.size()) return false;
  // A failed write of the work file (a full disk) does not end the session: the rest of the
  // data is read and dropped, and the final "." gets a temporary failure, so that the client
  // keeps the message and tries again later.
  long lines = s->linesReceived;
  bool done = ParseData(s);
  if (s->linesReceived != lines || s->bytesReceived - s->blockStart >= kDataBlockBytes) {
    s->waitSince = GetTickCount();  // a block came: the next one has its own time
    s->blockStart = s->bytesReceived;
  }
  if (done) s->step = SmtpStep::DataEnd;
  return true;
}

// The message could not be written: the disk is full (or the file may not grow).
void ReplyDiskFull(SmtpSession* s) {
  LogWrite(LOG_SMTP_PROGRESS, 5066u, s->number, 0);
  LogWrite(LOG_SMTP_PROGRESS, 5067u, s->number, s->fileName.c_str());
  Reply(s, "452 Requested action not taken: insufficient system storage.");
}

void OnCommitDone(void* owner, bool ok, const char* finalPath, bool writeFailed) {
  SmtpSession* s = static_cast<SmtpSession*>(owner);
  s->commitDone = true;
  s->commitOk = ok;
  s->commitWriteFailed = !ok && writeFailed;
  s->committedPath = finalPath ? finalPath : "";
  if (s->io && s->io->wake) s->io->wake(s);
}

// The commit of the message is done: the answer to the final ".".
void AnswerCommit(SmtpSession* s) {
  s->commitPending = false;
  s->commitDone = false;
  s->file = QueueFile();
  if (s->commitWriteFailed) {
    s->commitWriteFailed = false;
    ReplyDiskFull(s);
    // The commit has removed the work file.
    LogWrite(LOG_SMTP_PROGRESS, 5031u, s->number, s->committedPath.c_str());
  } else if (s->commitOk) {
    LogWrite(LOG_SMTP_PROGRESS, 5071u, s->number, s->committedPath.c_str(), s->linesReceived,
             s->bytesReceived);
    char text[600];
    Format(text, sizeof text, "Submitted & queued (%s)", s->committedPath.c_str());
    if (s->mailUsed)
      ReplyF(s, "250 OK, %s", text);
    else
      ReplyF(s, "251 User not local; will forward, %s.", text);
  } else {
    LogWrite(LOG_SMTP_PROGRESS, 5069u, s->number);
    LogWrite(LOG_SMTP_PROGRESS, 5070u, s->number, s->fileName.c_str());
    Reply(s, "451 Requested action aborted; local error in processing.");
  }
  ResetTransaction(s);
  ShowLine(s, NODE_CONNECTED);
}

// A message that came whole but cannot be taken: a write known to have failed, one too big, one
// with bare line feeds. Answers the final "." and drops the work file; false when it is sound.
bool RefuseMessage(SmtpSession* s) {
  if (s->writeFailed) {
    ReplyDiskFull(s);
  } else if (s->tooBig) {
    LogWrite(LOG_SMTP_PROGRESS, 5249u, s->number, s->bytesReceived, Cfg().maxEsmtpSize);
    Reply(s, "552 Exceeded storage limit.");
  } else if (s->bareLf) {
    LogWrite(LOG_SMTP_PROGRESS, "%04x: Message refused: bare LF in the message data", s->number);
    Reply(s, "554 Transaction failed: bare LF in message data.");
  } else {
    return false;
  }
  DiscardWorkFile(s);
  ResetTransaction(s);
  ShowLine(s, NODE_CONNECTED);
  return true;
}

bool StepDataEnd(SmtpSession* s) {
  if (s->commitPending) {
    if (!s->commitDone) return false;
    AnswerCommit(s);
    return true;
  }
  s->receiving = false;
  // What the writer thread still has of the file goes to the commit with it (which waits for it
  // and tells a failed write apart); a write already known to have failed shows now.
  if (RefuseMessage(s)) return true;
  s->commitPending = true;
  s->commitDone = false;
  SmtpCommitSubmit(std::move(s->file), OnCommitDone, s);
  s->file = QueueFile();
  return true;
}

bool StepReceive(SmtpSession* s) {
  switch (s->step) {
    case SmtpStep::RcvFrom: return StepRcvFrom(s);
    case SmtpStep::FromReply: return StepFromReply(s);
    case SmtpStep::RcvRcptOrData: return StepRcvRcptOrData(s);
    case SmtpStep::RcptReply: return StepRcptReply(s);
    case SmtpStep::DataStart: return StepDataStart(s);
    case SmtpStep::RcvData: return StepRcvData(s);
    case SmtpStep::DataEnd: return StepDataEnd(s);
  }
  return false;
}

bool StepClosing(SmtpSession* s) {
  LogWrite(LOG_SMTP, 5039u, s->number, s->peerName);
  ShowLine(s, NODE_CLOSING);
  ReplyF(s, "221 %s Service Closing", LocalNode());
  s->state = SmtpState::Close;
  return true;
}

// ---- Deadlines --------------------------------------------------------------------------------

// Whether the session waits for the client: a command line or message data.
bool WaitingForClient(const SmtpSession* s) {
  if (s->state == SmtpState::WaitForHello) return true;
  if (s->state != SmtpState::Receive) return false;
  return s->step == SmtpStep::RcvFrom || s->step == SmtpStep::RcvRcptOrData ||
         s->step == SmtpStep::RcvData;
}

// The log text of the deadline that has passed at `now`, or null.
const char* Overdue(const SmtpSession* s, uint32_t now, int* seconds) {
  const SmtpSettings& c = Cfg();
  uint64_t waited = now - s->waitSince;
  if (s->state == SmtpState::Receive && s->step == SmtpStep::RcvData) {
    *seconds = c.dataBlockSeconds;
    if (waited >= static_cast<uint64_t>(c.dataBlockSeconds) * 1000u)
      return "%04x: No message data for %d seconds; closing.";
    uint64_t allowed = (static_cast<uint64_t>(c.messageSeconds) +
                        static_cast<uint64_t>(s->bytesReceived / kMessageGraceBytes)) * 1000u;
    *seconds = static_cast<int>(allowed / 1000u);
    if (static_cast<uint64_t>(now - s->dataSince) >= allowed)
      return "%04x: Message not complete within %d seconds; closing.";
    return nullptr;
  }
  *seconds = c.commandSeconds;
  if (waited >= static_cast<uint64_t>(c.commandSeconds) * 1000u)
    return "%04x: No complete command within %d seconds; closing.";
  return nullptr;
}

// Past a deadline: 421, the partial message goes as at the end of a connection, and the
// session closes.
void TimeOut(SmtpSession* s, const char* logText, int seconds) {
  LogWrite(LOG_SMTP, logText, s->number, seconds);
  ReplyF(s, "421 %s Timeout; closing transmission channel", LocalNode());
  DropPartialMessage(s);
  ResetTransaction(s);
  s->quitSeen = true;
  s->state = SmtpState::Close;
}

// After the steps: a session that is busy itself, or whose replies wait to be sent, starts
// the client's time afresh; one that waits for the client checks its deadline.
bool CheckDeadline(SmtpSession* s) {
  uint32_t now = GetTickCount();
  if (!WaitingForClient(s) || !s->out.empty()) {
    s->waitSince = now;
    return false;
  }
  int seconds = 0;
  const char* logText = Overdue(s, now, &seconds);
  if (!logText) return false;
  TimeOut(s, logText, seconds);
  return true;
}

bool Step(SmtpSession* s) {
  switch (s->state) {
    case SmtpState::Listening: return false;
    case SmtpState::Greeting: return StepGreeting(s);
    case SmtpState::WaitForHello: return StepWaitForHello(s);
    case SmtpState::VerifyWait: return StepVerifyWait(s);
    case SmtpState::VerifyCheck: return StepVerifyCheck(s);
    case SmtpState::HelloReply: return StepHelloReply(s);
    case SmtpState::Receive: return StepReceive(s);
    case SmtpState::Closing: return StepClosing(s);
    case SmtpState::Close: return false;
  }
  return false;
}

}  // namespace

SmtpSession* SmtpSessionCreate(const char* peerAddress, const SmtpSessionIo* io, void* glue,
                               bool refuse) {
  SmtpSession* s = new SmtpSession();
  s->number = SmtpNextSessionNumber();
  s->io = io;
  s->glue = glue;
  s->refuse = refuse;
  s->peerText = peerAddress ? peerAddress : "";
  if (s->peerText.size() > 63) s->peerText.resize(63);
  if (!SmtpParseIp(s->peerText.c_str(), &s->peerAddr)) memset(s->peerAddr.b, 0, 16);
  else s->peerText = SmtpIpText(s->peerAddr);
  s->state = SmtpState::Greeting;
  s->waitSince = GetTickCount();
  g_liveSessions++;
  g_perAddress[s->peerText]++;
  s->listed = true;
  NodeListUpdate(LinePeer(s), s->number, false, NODE_CONNECTING, 1);
  CountConnections(1, 0);
  return s;
}

void SmtpSessionDestroy(SmtpSession* s) {
  if (s == nullptr) return;
  if (s->commitPending && !s->commitDone) SmtpCommitForget(s);
  if (s->file.fd >= 0 || !s->file.tempPath.empty()) QueueFileAbort(s->file);
  Unlist(s);  // a session freed without its closed notice (its node could not be made)
  g_liveSessions--;
  auto it = g_perAddress.find(s->peerText);
  if (it != g_perAddress.end() && --it->second <= 0) g_perAddress.erase(it);
  delete s;
}

size_t SmtpSessionRoom(const SmtpSession* s) {
  size_t held = s->in.size() - s->inPos;
  return held >= SMTP_INPUT_MAX ? 0 : SMTP_INPUT_MAX - held;
}

size_t SmtpSessionFeed(SmtpSession* s, const void* data, size_t len) {
  if (s->inPos > 0 && (s->inPos == s->in.size() || s->inPos > SMTP_INPUT_MAX / 2)) {
    s->in.erase(0, s->inPos);
    s->inPos = 0;
  }
  size_t room = SmtpSessionRoom(s);
  size_t n = len < room ? len : room;
  s->in.append(static_cast<const char*>(data), n);
  return n;
}

int SmtpSessionRun(SmtpSession* s) {
  if (s->busy) return 0;
  s->busy = true;
  int any = 0;
  while (Step(s)) any = 1;
  if (CheckDeadline(s)) any = 1;
  if (s->inPos == s->in.size()) {
    s->in.clear();
    s->inPos = 0;
  }
  s->busy = false;
  return any;
}

void SmtpSessionLookupDone(SmtpSession* s, int error, int count, const char* const* addresses) {
  s->lookupError = error;
  s->lookedUpCount = 0;
  for (int i = 0; i < count && i < 8; i++) {
    s->lookedUp[i] = addresses[i];
    s->lookedUpCount++;
  }
  s->lookupDone = true;
  s->lookupPending = false;
  s->lookupHandle = 0;
}

void SmtpSessionClosed(SmtpSession* s, int phase, const char* reasonText) {
  Unlist(s);
  if (s->lookupPending && s->io && s->io->cancelLookup && s->lookupHandle)
    s->io->cancelLookup(s, s->lookupHandle);
  s->lookupPending = false;
  s->lookupHandle = 0;
  if (phase != NET_PHASE_CONNECTED) {
    s->quitSeen = true;
    if (phase == NET_PHASE_CONNECTING)
      LogWrite(LOG_SMTP, 5025u, s->number);
    else if (phase != NET_PHASE_PEER_CLOSED && phase != NET_PHASE_DRAINED)
      LogWrite(LOG_SMTP, 5027u, s->number, static_cast<int>(s->state));
  }
  if (!s->quitSeen) {
    LogWrite(LOG_SMTP, 5028u, s->number);
    LogWrite(LOG_SMTP, "%04x: Reason: %s", s->number, reasonText ? reasonText : "");
  }
  // A message waiting for its commit is committed all the same: the client sent all of it.
  if (s->commitPending && !s->commitDone) SmtpCommitForget(s);
  s->commitPending = false;
  DropPartialMessage(s);
  s->receiving = false;
}

void SmtpSessionFarewell(SmtpSession* s) {
  if (s->state == SmtpState::Close) return;
  LogWrite(LOG_SMTP, "%04x: Connection from %s closed: the server is stopping (421).", s->number, LinePeer(s));
  ReplyF(s, "421 %s Service closing transmission channel", LocalNode());
  s->quitSeen = true;  // the end is ours, not the peer's
  s->state = SmtpState::Close;
}

int SmtpSessionCount() { return g_liveSessions; }

int SmtpSessionCountFrom(const char* peerAddress) {
  std::string key = peerAddress ? peerAddress : "";
  if (key.size() > 63) key.resize(63);
  SmtpIpAddr a;
  if (SmtpParseIp(key.c_str(), &a)) key = SmtpIpText(a);
  auto it = g_perAddress.find(key);
  return it == g_perAddress.end() ? 0 : it->second;
}

uint16_t SmtpNextSessionNumber() { return g_sessionCounter++; }

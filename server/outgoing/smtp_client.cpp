// The SMTP client session (see smtp_client.h): connection set-up, the reply reader, the owner
// states WaitInit, IssuedHello, Sending, Quit and SentQuit, the client phases of one file, the
// body pump and the deferred work that runs at the end of every loop turn (owner notices and the
// next body pass of every connection whose send ring still has room).
//
// A connection keeps its line in the main window's node list from the moment its socket is
// made until its closed notice: Connecting, Connected once HELO/EHLO is answered (and again
// after each file), Sending while a file goes out, Closing once QUIT is answered; it counts as
// one outgoing connection meanwhile. Its number comes from the counter of the SMTP sessions.
#include "server/outgoing/smtp_client.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/format.h"
#include "platform/loop.h"
#include "server/core/alloc.h"
#include "server/core/log.h"
#include "server/core/state.h"
#include "server/core/status.h"
#include "server/net/net.h"
#include "server/smtp/smtp_auth.h"
#include "server/smtp/smtp_commands.h"
#include "server/smtp/smtp_session.h"
#include "server/users/users.h"

struct SmtpClient {
  uint16_t number = 0;
  NetNode* node = nullptr;
  bool resolving = false;
  uint32_t lookup = 0;
  bool gone = false;          // the connection is over (or never came up)
  bool connected = false;
  bool ended = false;         // the owner has let go
  bool attached = false;      // src/report belong to an owner
  SmtpClientSource src;
  SmtpClientReport* report = nullptr;
  int state = SMTP_CS_CONNECTING;
  int phase = SMTP_CP_START;
  bool quitAfterFile = false;
  bool releaseFirst = false;
  bool esmtp = false;
  bool quitSeen = false;
  bool quitAfterOutcome = false;  // an unexpected reply: leave after this file
  bool inTransaction = false;     // MAIL was accepted and the reply to "." has not come yet
  bool needRset = false;          // the last file left its transaction open: RSET before the next
  bool listed = false;            // the connection has its node list line
  bool smart = false;             // the smart host: its port, TLS and AUTH settings
  bool tls = false;               // STARTTLS answered 220: TLS runs (or its handshake does)
  bool offersTls = false;         // the last EHLO answer offered STARTTLS
  bool offersAuthPlain = false;   // ... and AUTH with PLAIN
  bool authed = false;
  bool tlsUp = false;             // the EHLO answer inside TLS came: the handshake succeeded
  uint16_t extensions = 0;
  long peerLimit = -1;
  std::string host;
  std::string display;
  std::string peerName;
  // The reply being collected.
  std::string reply;
  // The file being sent.
  std::string sender;
  bool nullSender = false;
  long size = 0;
  int accepted = 0;
  int deferred = 0;
  int rcptIndex = -1;
  std::string rcptAddress;
  long bytesSent = 0;
  long linesSent = 0;
  long nextProgress = 10000;
  std::string out;            // body bytes staged for the connection (one chunk at most)
  size_t outPos = 0;          // how much of them the connection has taken
  std::string cmdRest;        // the end of a command line that did not fit the send ring
  bool bodyDone = false;
  // Deferred work.
  bool notifyDue = false;
  bool pumpDue = false;
};

namespace {

SmtpClientSettings g_cfg;
std::vector<SmtpClient*> g_clients;   // every client not yet freed
std::vector<SmtpClient*> g_pending;   // clients with a notice or a pass waiting
bool g_wakePosted = false;
bool g_running = false;               // SmtpClientRunPending guard
std::vector<std::string> g_tlsFailed;  // exchangers whose TLS handshake failed: clear text next
std::vector<SmtpClient*> g_round;     // the connections pumped in the coming round (PumpRound)
bool g_roundPending = false;

enum : uint32_t { kWakeMessage = LOOP_MSG_USER + 0x71 };
// A stage at least this large goes to the socket without a copy into the send ring.
constexpr size_t kDirectMin = 4096;
// Passes per connection in one round: a fast peer takes this many chunks before the loop turns.
constexpr int kRoundPasses = 8;

void Advance(SmtpClient* c);

// Status words of the main window's node list.
enum : int { NODE_CONNECTING = 0, NODE_CONNECTED = 1, NODE_SENDING = 2, NODE_CLOSING = 5, NODE_CLOSED = 6 };

// The name the node list shows: the one the peer gave in its greeting, else the destination.
const char* LinePeer(const SmtpClient* c) {
  return !c->peerName.empty() ? c->peerName.c_str() : c->display.c_str();
}

void ShowLine(SmtpClient* c, int status) {
  if (c->listed) NodeListUpdate(LinePeer(c), c->number, true, status, 1);
}

void List(SmtpClient* c) {
  if (c->listed) return;
  c->listed = true;
  NodeListUpdate(LinePeer(c), c->number, true, NODE_CONNECTING, 1);
  CountConnections(0, 1);
}

// Removes the connection's line and its count (once).
void Unlist(SmtpClient* c) {
  if (!c->listed) return;
  NodeListUpdate(LinePeer(c), c->number, true, NODE_CLOSED, 1);
  CountConnections(0, -1);
  c->listed = false;
}

bool Live(const SmtpClient* c) { return c && c->node && NetIsNode(c->node); }

void Schedule(SmtpClient* c) {
  if (std::find(g_pending.begin(), g_pending.end(), c) == g_pending.end()) g_pending.push_back(c);
  // Make sure the loop turns soon even when no socket has anything to say.
  if (!g_wakePosted) {
    g_wakePosted = true;
    LoopPost(kWakeMessage, 0, 0);
  }
}

void Notify(SmtpClient* c) {
  if (!c->attached) return;
  c->notifyDue = true;
  Schedule(c);
}

void Free(SmtpClient* c) {
  Unlist(c);
  g_round.erase(std::remove(g_round.begin(), g_round.end(), c), g_round.end());
  g_clients.erase(std::remove(g_clients.begin(), g_clients.end(), c), g_clients.end());
  g_pending.erase(std::remove(g_pending.begin(), g_pending.end(), c), g_pending.end());
  MemDelete(c);
}

bool IsDotted(const char* host) {
  int parts = 0;
  const char* p = host;
  while (*p) {
    if (*p < '0' || *p > '9') return false;
    int v = 0, digits = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + (*p - '0');
      if (++digits > 3) return false;
      p++;
    }
    if (v > 255) return false;
    parts++;
    if (*p == '.') {
      p++;
      if (*p == '\0') return false;
    } else if (*p) {
      return false;
    }
  }
  return parts == 4;
}

// Writes one command line; false when the connection can take nothing more.
bool Send(SmtpClient* c, const std::string& line, const char* logAs = nullptr) {
  if (!Live(c)) return false;
  // A CR or LF inside a command (an address that carried one) would end it early: dropped.
  std::string out;
  out.reserve(line.size() + 2);
  for (char ch : line)
    if (ch != '\r' && ch != '\n') out += ch;
  out += "\r\n";
  LogWrite(LOG_SMTP_EXTENDED, "%04x: >>> %s", c->number, logAs ? logAs : line.c_str());
  if (!c->cmdRest.empty()) {
    c->cmdRest += out;
    return true;
  }
  int r = NetWrite(c->node, out.data(), static_cast<int>(out.size()));
  if (r == 0) {
    // A command never waits behind a full ring for long: take what fits, the rest follows.
    int n = NetWritePart(c->node, out.data(), static_cast<int>(out.size()));
    if (n < 0) return false;
    if (n < static_cast<int>(out.size())) c->cmdRest += out.substr(static_cast<size_t>(n));
    return true;
  }
  return r > 0;
}

void SetError(SmtpClient* c, unsigned id, const char* code, const char* rest) {
  if (!c->report) return;
  FormatText(c->report->errorText, sizeof c->report->errorText, id, code, rest);
}

void SetErrorText(SmtpClient* c, const char* text) {
  if (!c->report) return;
  Format(c->report->errorText, sizeof c->report->errorText, "%s", text);
}

bool InFile(const SmtpClient* c) {
  return c->state == SMTP_CS_SENDING && c->phase >= SMTP_CP_FILE && c->phase <= SMTP_CP_RETRY &&
         c->phase != SMTP_CP_IDLE;
}

// Ends the session: QUIT when the connection can still carry it.
void Leave(SmtpClient* c) {
  c->state = SMTP_CS_QUIT;
}

// The reply reader: a whole reply, lines joined by LF, until a line whose fourth character is
// not "-". Returns true with the code (0 when the reply has no three-digit code).
bool ReadReply(SmtpClient* c, int* code, std::string* first, std::string* whole) {
  char buf[SMTP_CLIENT_REPLY_MAX + 1];
  for (;;) {
    int n = NetReadLine(c->node, buf, SMTP_CLIENT_REPLY_MAX);
    if (n == NET_LINE_NONE) return false;
    std::string line = n >= 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("500 line too long");
    LogWrite(LOG_SMTP_EXTENDED, "%04x: <<< %s", c->number, line.c_str());
    if (!c->reply.empty()) c->reply += '\n';
    if (c->reply.size() + line.size() <= SMTP_CLIENT_REPLY_MAX) c->reply += line;
    bool more = line.size() >= 4 && line[3] == '-';
    if (more) continue;
    *whole = c->reply;
    c->reply.clear();
    size_t eol = whole->find('\n');
    *first = eol == std::string::npos ? *whole : whole->substr(0, eol);
    const std::string& f = *first;
    if (f.size() >= 3 && f[0] >= '0' && f[0] <= '9' && f[1] >= '0' && f[1] <= '9' && f[2] >= '0' &&
        f[2] <= '9' && (f.size() == 3 || f[3] == ' ' || f[3] == '-'))
      *code = (f[0] - '0') * 100 + (f[1] - '0') * 10 + (f[2] - '0');
    else
      *code = 0;
    return true;
  }
}

// The rest of a reply line after its code.
std::string RestOf(const std::string& first) {
  size_t p = 3;
  while (p < first.size() && (first[p] == ' ' || first[p] == '-')) p++;
  return p < first.size() ? first.substr(p) : std::string();
}

std::string CodeText(int code) {
  char b[8];
  Format(b, sizeof b, "%d", code);
  return b;
}

void Hello(SmtpClient* c) {
  Send(c, std::string(c->esmtp ? "EHLO " : "HELO ") + g_cfg.localNode);
  c->state = SMTP_CS_ISSUED_HELLO;
}

void ParseKeywords(SmtpClient* c, const std::string& whole) {
  int count = 0;
  const SmtpKeyword* table = SmtpKeywords(&count);
  uint16_t found = 0;
  size_t pos = whole.find('\n');
  while (pos != std::string::npos) {
    size_t start = pos + 1;
    size_t end = whole.find('\n', start);
    std::string line = whole.substr(start, end == std::string::npos ? std::string::npos : end - start);
    pos = end;
    if (line.size() < 5) continue;
    std::string rest = line.substr(4);
    char word[64];
    SmtpWord(rest.c_str(), 0, word, sizeof word);
    for (int i = 0; i < count; i++) {
      if (strcasecmp(word, table[i].text) != 0) continue;
      found |= table[i].bit;
      if (table[i].bit == SMTP_EXT_SIZE) {
        char num[32];
        if (SmtpWord(rest.c_str(), 1, num, sizeof num) > 0 && num[0] >= '0' && num[0] <= '9') {
          long v = 0;
          for (const char* q = num; *q >= '0' && *q <= '9'; q++) {
            if (v < 100000000000L) v = v * 10 + (*q - '0');
          }
          c->peerLimit = v > 0x7fffffffL ? 0x7fffffffL : v;
        }
      }
    }
  }
  c->extensions = found & g_cfg.ownExtensions;
}

// STARTTLS and AUTH PLAIN among the peer's EHLO keywords.
void ScanTlsAndAuth(SmtpClient* c, const std::string& whole) {
  c->offersTls = false;
  c->offersAuthPlain = false;
  size_t pos = whole.find('\n');
  while (pos != std::string::npos) {
    size_t start = pos + 1;
    size_t end = whole.find('\n', start);
    std::string line = whole.substr(start, end == std::string::npos ? std::string::npos : end - start);
    pos = end;
    if (line.size() < 5) continue;
    const char* rest = line.c_str() + 4;
    char word[64];
    SmtpWord(rest, 0, word, sizeof word);
    if (strcasecmp(word, "STARTTLS") == 0) c->offersTls = true;
    if (strcasecmp(word, "AUTH") != 0) continue;
    for (int i = 1; i < 32; i++) {
      char mech[64];
      if (SmtpWord(rest, i, mech, sizeof mech) == 0) break;
      if (strcasecmp(mech, "PLAIN") == 0) c->offersAuthPlain = true;
    }
  }
}

bool TlsFailedBefore(const std::string& host) {
  return std::find(g_tlsFailed.begin(), g_tlsFailed.end(), host) != g_tlsFailed.end();
}

// The session cannot go on as the settings ask: the reason goes to the log and the file's
// report, and the mail waits for a retry.
void Refuse(SmtpClient* c, const std::string& why) {
  LogWrite(LOG_SMTP, "%04x: %s: %s; the mail is kept for retry.", c->number, c->display.c_str(), why.c_str());
  if (c->report) {
    c->report->delivered = 1;
    c->report->retryNeeded = 1;
  }
  SetErrorText(c, why.c_str());
  Leave(c);
}

// After an EHLO answer: STARTTLS when offered (and not known to fail with this exchanger), then
// AUTH with the smart host. True when the session may go on to its files.
bool SecureStep(SmtpClient* c) {
  bool required = c->smart ? g_cfg.smartTls : !g_cfg.plainFallback;
  if (!c->tls) {
    bool skip = !required && TlsFailedBefore(c->host);
    if (c->offersTls && !skip) {
      Send(c, "STARTTLS");
      c->state = SMTP_CS_SENT_STARTTLS;
      return false;
    }
    if (required) {
      Refuse(c, "TLS is required and the server offers no STARTTLS");
      return false;
    }
  }
  if (c->smart && !g_cfg.smartUser.empty() && !c->authed) {
    if (!c->tls) {
      Refuse(c, "AUTH is configured but the password goes only inside TLS");
      return false;
    }
    if (!c->offersAuthPlain) {
      Refuse(c, "AUTH is configured and the server offers no AUTH PLAIN");
      return false;
    }
    std::string blob = std::string("\0", 1) + g_cfg.smartUser + std::string("\0", 1) + g_cfg.smartPassword;
    std::string line = "AUTH PLAIN " + SmtpBase64Encode(blob);
    Send(c, line, "AUTH PLAIN ********");
    UserWipe(blob.data(), blob.size());
    UserWipe(line.data(), line.size());
    c->state = SMTP_CS_SENT_AUTH;
    return false;
  }
  return true;
}

// 421 from any reading state: the connection is over.
void Abrupt(SmtpClient* c) {
  LogWrite(LOG_SMTP, 5030u, c->number, c->host.c_str());
  if (InFile(c) && c->report) {
    c->report->delivered = 1;
    c->report->retryNeeded = 1;
    SetErrorText(c, "connection disconnected.");
    LogWrite(LOG_SMTP_PROGRESS, 5052u);
  }
  c->state = SMTP_CS_FORCE_CLOSE;
}

void FinishFile(SmtpClient* c, int outcome) {
  if (c->report) {
    c->report->finished = 1;
    c->report->delivered = outcome == SMTP_CP_FAILED ? 0 : 1;
    c->report->retryNeeded = outcome == SMTP_CP_RETRY ? 1 : 0;
  }
  if (outcome == SMTP_CP_FAILED) LogWrite(LOG_SMTP_PROGRESS, 5093u, c->number);
  // A transaction that ended with the reply to "." is over for the peer too; one that stopped
  // earlier (a refused DATA, no recipient taken) is cleared with RSET before the next file.
  c->needRset = c->inTransaction;
  c->inTransaction = false;
  c->out.clear();
  c->outPos = 0;
  ShowLine(c, NODE_CONNECTED);
  if (!c->quitAfterFile && !c->quitAfterOutcome && outcome != SMTP_CP_FAILED) {
    c->phase = SMTP_CP_IDLE;
    c->releaseFirst = false;
  } else {
    c->phase = SMTP_CP_IDLE;
    Leave(c);
  }
  Notify(c);
}

void StartFile(SmtpClient* c) {
  c->accepted = 0;
  c->deferred = 0;
  c->bytesSent = 0;
  c->linesSent = 0;
  c->nextProgress = 10000;
  c->out.clear();
  c->outPos = 0;
  c->bodyDone = false;
  if (c->report) {
    c->report->finished = 0;
    c->report->delivered = 1;
    c->report->retryNeeded = 1;
  }
  bool isNull = false, noFile = false;
  long size = 0;
  std::string sender;
  bool ok = c->attached && c->src.sender && c->src.sender(c->src.ctx, &sender, &isNull, &size, &noFile);
  if (!ok) {
    if (noFile || !c->attached) {
      c->phase = SMTP_CP_IDLE;
      c->releaseFirst = false;
      Notify(c);
      return;
    }
    LogWrite(LOG_SMTP_PROGRESS, 5073u, c->number);
    if (c->report) ResolveText(5242u, c->report->errorText, sizeof c->report->errorText);
    c->phase = SMTP_CP_FAILED;
    return;
  }
  if (c->report) c->report->transferStarted = true;
  c->sender = sender;
  c->nullSender = isNull;
  c->size = size;
  bool sizeInForce = g_cfg.useEsmtp && g_cfg.doEsmtpSize && c->esmtp && c->peerLimit >= 0;
  if (sizeInForce && c->peerLimit > 0 && size > c->peerLimit) {
    LogWrite(LOG_SMTP_PROGRESS, 5240u, c->number, size, c->peerLimit);
    if (c->report)
      FormatText(c->report->errorText, sizeof c->report->errorText, 5241u, size, c->peerLimit);
    c->phase = SMTP_CP_FAILED;
    return;
  }
  char line[400];
  if (sizeInForce)
    Format(line, sizeof line, "MAIL FROM:<%s> SIZE=%ld", sender.c_str(), size);
  else
    Format(line, sizeof line, "MAIL FROM:<%s>", sender.c_str());
  Send(c, line);
  c->phase = SMTP_CP_MAIL_REPLY;
}

// Writes the body bytes staged in c->out. True when all of them were taken; false when the
// connection refused some (a writable notice brings it back) or can send nothing more. A small
// rest goes through the send ring, so that it leaves with the "." in one piece; large chunks go
// to the socket straight from the stage.
bool FlushStage(SmtpClient* c) {
  while (c->outPos < c->out.size()) {
    size_t left = c->out.size() - c->outPos;
    int len = left > (1u << 30) ? (1 << 30) : static_cast<int>(left);
    const char* p = c->out.data() + c->outPos;
    int n = left >= kDirectMin ? NetWriteDirect(c->node, p, len) : NetWritePart(c->node, p, len);
    if (n < 0) return false;
    if (n == 0) return false;  // a writable notice follows once there is room
    c->outPos += static_cast<size_t>(n);
  }
  c->out.clear();
  c->outPos = 0;
  return true;
}

// One pass of the body: first what an earlier pass staged and the connection did not take yet,
// then the next lines (dot-stuffed, each ended with CR LF) gathered into a stage of up to one
// chunk and written at once. Returns true when the connection would take more of this body.
bool BodyPass(SmtpClient* c) {
  bool accepted = true;
  SetSendInProgress(true);
  if (!FlushStage(c)) accepted = false;
  int budget = g_cfg.budget > 0 ? g_cfg.budget : static_cast<int>(SMTP_CLIENT_PASS_BUDGET);
  size_t chunk = static_cast<size_t>(budget);
  if (accepted && !c->bodyDone && !IsCloseRequested()) {
    long before = c->bytesSent;
    while (c->out.size() < chunk) {
      const char* data = nullptr;
      size_t len = 0;
      long lines = 0;
      if (c->attached && c->src.nextBodySpan &&
          c->src.nextBodySpan(c->src.ctx, chunk - c->out.size(), &data, &len, &lines)) {
        c->out.append(data, len);
        c->linesSent += lines;
        continue;
      }
      bool start = false, end = false;
      if (!c->attached || !c->src.nextBodyPiece ||
          !c->src.nextBodyPiece(c->src.ctx, &data, &len, &start, &end)) {
        c->bodyDone = true;
        break;
      }
      if (start && len > 0 && data[0] == '.') c->out += '.';
      c->out.append(data, len);
      if (end) {
        c->out += "\r\n";
        c->linesSent++;
      }
    }
    c->bytesSent += static_cast<long>(c->out.size());
    if (LogWanted(LOG_SMTP_PROGRESS)) {
      for (long mark = (before / 10000 + 1) * 10000; mark <= c->bytesSent; mark += 10000)
        if (mark >= 20000)
          LogWrite(LOG_SMTP_PROGRESS, "%04x: Sending file: %ld bytes", c->number, mark);
    }
    if (!FlushStage(c)) accepted = false;
  }
  SetSendInProgress(false);
  // The body is over once its last bytes are taken; "." follows them.
  if (c->bodyDone && c->outPos >= c->out.size()) c->phase = SMTP_CP_DOT;
  if (IsCloseRequested()) LoopPost(LOOP_MSG_CLOSE, 1, 0);
  return accepted && c->phase == SMTP_CP_BODY && Live(c);
}


// A round of passes over every pumping connection, one pass each in turn, while their send rings
// take more. It runs inside one network handler, so each ring goes to its socket once at the end
// of the round: the passes stay small and fair, the writes come out large.
void PumpRound() {
  std::vector<SmtpClient*> batch;
  batch.swap(g_round);
  g_roundPending = false;
  std::vector<bool> open(batch.size(), true);
  for (int pass = 0; pass < kRoundPasses; pass++) {
    bool any = false;
    for (size_t i = 0; i < batch.size(); i++) {
      SmtpClient* c = batch[i];
      if (!open[i]) continue;
      if (std::find(g_clients.begin(), g_clients.end(), c) == g_clients.end() || !Live(c) ||
          c->state != SMTP_CS_SENDING || c->phase != SMTP_CP_BODY) {
        open[i] = false;
        continue;
      }
      bool more = BodyPass(c);
      if (c->phase != SMTP_CP_BODY) {
        Advance(c);  // the end of the body: "." and what follows
        open[i] = false;
        continue;
      }
      if (!more) {
        open[i] = false;  // the ring is full: its writable notice brings it back
        continue;
      }
      any = true;
    }
    if (!any) break;
  }
  // Connections whose rings still had room when the round ended go on at the next turn.
  for (size_t i = 0; i < batch.size(); i++)
    if (open[i]) {
      batch[i]->pumpDue = true;
      Schedule(batch[i]);
    }
}

bool Is2(int code) { return code >= 200 && code < 300; }
bool Is4(int code) { return code >= 400 && code < 500; }
bool Is5(int code) { return code >= 500 && code < 600; }

void Unexpected(SmtpClient* c, const char* where, int code, const std::string& first) {
  LogWrite(LOG_SMTP, "%04x: Unexpected reply in %s: %s", c->number, where, first.c_str());
  (void)code;
  c->quitAfterOutcome = true;
}

// A whole reply: its code (0 when it has none), its first line, all its lines joined by LF, and
// the code and the rest of the first line as log lines and error texts show them.
struct Reply {
  int code;
  std::string first;
  std::string whole;
  std::string codeText;
  std::string rest;
};

// WaitInit: the greeting, and the choice between EHLO and HELO.
void OnGreeting(SmtpClient* c, const Reply& r) {
  int code = r.code;
  const std::string& first = r.first;
  const std::string& whole = r.whole;
  if (code != 220) {
    // A refused or garbled greeting: leave politely and let the owner try elsewhere.
    LogWrite(LOG_SMTP, "%04x: Greeting refused by %s: %s", c->number, c->host.c_str(), first.c_str());
    Leave(c);
    return;
  }
  char name[101];
  SmtpWord(first.c_str(), 1, name, sizeof name);
  c->peerName = name;
  bool peerEsmtp = false;
  size_t eol = whole.find('\n');
  if (eol != std::string::npos) {
    std::string second = whole.substr(eol + 1);
    size_t e2 = second.find('\n');
    if (e2 != std::string::npos) second = second.substr(0, e2);
    if (second.size() > 4 && second.compare(0, 3, "220") == 0 &&
        strcasecmp(SmtpAfterWord(second.c_str()), "ESMTP spoken here") == 0)
      peerEsmtp = true;
  }
  c->esmtp = false;
  if (peerEsmtp) {
    if (g_cfg.useEsmtp) c->esmtp = true;
    else LogWrite(LOG_SMTP, 5032u, c->number);
  }
  if (g_cfg.forceEsmtp && g_cfg.useEsmtp) c->esmtp = true;
  Hello(c);
}

// IssuedHello: the answer to EHLO or HELO, with the peer's keywords.
void OnHello(SmtpClient* c, const Reply& r) {
  int code = r.code;
  const std::string& whole = r.whole;
  const std::string& codeText = r.codeText;
  const std::string& rest = r.rest;
  if (code == 250 || Is2(code)) {
    LogWrite(LOG_SMTP, 5033u, c->number, c->peerName.c_str());
    ShowLine(c, NODE_CONNECTED);
    c->peerLimit = -1;
    c->extensions = 0;
    c->offersTls = c->offersAuthPlain = false;
    if (c->esmtp) ParseKeywords(c, whole);
    if (c->esmtp) ScanTlsAndAuth(c, whole);
    if (c->tls && !c->tlsUp) {
      c->tlsUp = true;
      char how[120];
      NetTlsDescribe(c->node, how, sizeof how);
      LogWrite(LOG_SMTP, "%04x: TLS with %s: %s", c->number, c->display.c_str(), how);
    }
    if (g_cfg.useEsmtp) {
      if (c->esmtp) {
        LogWrite(LOG_SMTP_PROGRESS, 5234u, c->number);
        if (c->peerLimit >= 0) LogWrite(LOG_SMTP_PROGRESS, 5239u, c->number, c->peerLimit);
      } else {
        LogWrite(LOG_SMTP_PROGRESS, 5235u, c->number);
      }
    }
    if (!SecureStep(c)) return;
    c->state = SMTP_CS_SENDING;
    c->phase = SMTP_CP_START;
    return;
  }
  if (c->esmtp && Is5(code)) {
    c->esmtp = false;
    LogWrite(LOG_SMTP, 5236u, c->number);
    Hello(c);
    return;
  }
  if (code == 500 || code == 501 || code == 504 || Is5(code) || Is4(code)) {
    LogWrite(LOG_SMTP, 5034u, c->number, codeText.c_str(), rest.c_str());
    Leave(c);
    return;
  }
  LogWrite(LOG_SMTP, "Illegal command: IssuedHello %s %s", codeText.c_str(), rest.c_str());
  Leave(c);
}

// SentStartTls: 220 starts the handshake; EHLO follows inside TLS (queued until it is up).
void OnStartTlsReply(SmtpClient* c, const Reply& r) {
  bool required = c->smart ? g_cfg.smartTls : !g_cfg.plainFallback;
  if (r.code != 220) {
    if (required) {
      Refuse(c, "STARTTLS refused: " + r.first);
      return;
    }
    LogWrite(LOG_SMTP, "%04x: STARTTLS refused by %s: %s; going on in clear text.", c->number,
             c->display.c_str(), r.first.c_str());
    c->offersTls = false;
    if (!SecureStep(c)) return;
    c->state = SMTP_CS_SENDING;
    c->phase = SMTP_CP_START;
    return;
  }
  bool verify = c->smart && g_cfg.smartTls;
  if (!NetStartTls(c->node, false, c->display.c_str(), verify)) {
    Refuse(c, "unable to start TLS");
    return;
  }
  c->tls = true;
  Hello(c);
}

// SentAuth: the smart host's answer to AUTH PLAIN.
void OnAuthReply(SmtpClient* c, const Reply& r) {
  if (r.code == 235) {
    c->authed = true;
    LogWrite(LOG_SMTP, "%04x: Authenticated to %s as %s.", c->number, c->display.c_str(), g_cfg.smartUser.c_str());
    c->state = SMTP_CS_SENDING;
    c->phase = SMTP_CP_START;
    return;
  }
  Refuse(c, "AUTH refused: " + r.first);
}

// SentQuit: the answer to QUIT.
void OnQuitReply(SmtpClient* c, const Reply& r) {
  int code = r.code;
  const std::string& rest = r.rest;
  if (code == 221) {
    LogWrite(LOG_SMTP, 5037u, c->number, c->peerName.c_str());
    LogWrite(LOG_SMTP, 5038u, rest.c_str());
    ShowLine(c, NODE_CLOSING);
  }
  c->state = SMTP_CS_FORCE_CLOSE;
}

// The answer to MAIL.
void OnMailReply(SmtpClient* c, const Reply& r) {
  int code = r.code;
  const std::string& first = r.first;
  const std::string& codeText = r.codeText;
  const std::string& rest = r.rest;
  const char* from = c->sender.c_str();
  if (Is2(code)) {
    LogWrite(LOG_SMTP_PROGRESS, 5074u, c->number, from);
    c->inTransaction = true;
    c->phase = SMTP_CP_NEXT_RCPT;
  } else if (Is4(code) || code == 552) {
    // 552 (storage exceeded) is a temporary refusal here: the message is tried again later.
    LogWrite(LOG_SMTP_PROGRESS, 5075u, c->number, from, codeText.c_str(), rest.c_str());
    SetError(c, 5243u, codeText.c_str(), rest.c_str());
    c->phase = SMTP_CP_RETRY;
  } else if (Is5(code)) {
    LogWrite(LOG_SMTP_PROGRESS, 5076u, c->number, from, codeText.c_str(), rest.c_str());
    SetError(c, 5244u, codeText.c_str(), rest.c_str());
    c->phase = SMTP_CP_FAILED;
  } else {
    LogWrite(LOG_SMTP_PROGRESS, "Illegal command: SendFrom %s %s", codeText.c_str(), rest.c_str());
    SetError(c, 5243u, codeText.c_str(), rest.c_str());
    Unexpected(c, "MAIL", code, first);
    c->phase = SMTP_CP_RETRY;
  }
}

// The answer to one RCPT.
void OnRcptReply(SmtpClient* c, const Reply& r) {
  int code = r.code;
  const std::string& first = r.first;
  const std::string& codeText = r.codeText;
  const std::string& rest = r.rest;
  const char* to = c->rcptAddress.c_str();
  int result;
  if (Is2(code)) {
    LogWrite(LOG_SMTP_PROGRESS, 5079u, c->number, to);
    c->accepted++;
    result = SMTP_RCPT_ACCEPTED;
  } else if (Is5(code) && code != 552) {
    // Refused for good: only this recipient.
    if (code == 550 || code == 551)
      LogWrite(LOG_SMTP_PROGRESS, 5080u, c->number, to);
    else
      LogWrite(LOG_SMTP_PROGRESS, 5082u, c->number, to, codeText.c_str(), rest.c_str());
    result = SMTP_RCPT_REJECTED;
  } else if (Is4(code) || code == 552) {
    // A 552 to RCPT counts as 452 (a full mailbox): the recipient waits for a later attempt.
    LogWrite(LOG_SMTP_PROGRESS, 5081u, c->number, to, codeText.c_str(), rest.c_str());
    c->deferred++;
    result = SMTP_RCPT_DEFERRED;
  } else {
    LogWrite(LOG_SMTP_PROGRESS, 5083u, c->number, to, codeText.c_str(), rest.c_str());
    c->deferred++;
    result = SMTP_RCPT_DEFERRED;
    if (c->attached && c->src.recipientResult) c->src.recipientResult(c->src.ctx, c->rcptIndex, result);
    SetError(c, 5245u, codeText.c_str(), rest.c_str());
    Unexpected(c, "RCPT", code, first);
    c->phase = SMTP_CP_RETRY;
    return;
  }
  if (c->attached && c->src.recipientResult) c->src.recipientResult(c->src.ctx, c->rcptIndex, result);
  c->phase = SMTP_CP_NEXT_RCPT;
}

// The answer to DATA.
void OnDataReply(SmtpClient* c, const Reply& r) {
  int code = r.code;
  const std::string& first = r.first;
  const std::string& codeText = r.codeText;
  const std::string& rest = r.rest;
  if (code >= 300 && code < 400) {
    c->phase = SMTP_CP_BODY_START;
  } else if (Is4(code)) {
    LogWrite(LOG_SMTP_PROGRESS, 5090u, c->number, codeText.c_str(), rest.c_str());
    SetError(c, 5247u, codeText.c_str(), rest.c_str());
    c->phase = SMTP_CP_RETRY;
  } else if (Is5(code)) {
    if (code == 500 || code == 501 || code == 503 || code == 554)
      LogWrite(LOG_SMTP_PROGRESS, 5091u, c->number, codeText.c_str(), rest.c_str());
    else
      LogWrite(LOG_SMTP_PROGRESS, 5092u, c->number, codeText.c_str(), rest.c_str());
    SetError(c, 5247u, codeText.c_str(), rest.c_str());
    c->phase = SMTP_CP_FAILED;
  } else {
    LogWrite(LOG_SMTP_PROGRESS, 5092u, c->number, codeText.c_str(), rest.c_str());
    SetError(c, 5247u, codeText.c_str(), rest.c_str());
    Unexpected(c, "DATA", code, first);
    c->phase = SMTP_CP_RETRY;
  }
}

// The answer to the final ".".
void OnDotReply(SmtpClient* c, const Reply& r) {
  int code = r.code;
  const std::string& first = r.first;
  const std::string& codeText = r.codeText;
  const std::string& rest = r.rest;
  const char* name = c->attached && c->src.fileName ? c->src.fileName(c->src.ctx) : "";
  c->inTransaction = false;  // whatever the answer, the transaction is over
  if (Is2(code)) {
    LogWrite(LOG_SMTP_PROGRESS, 5085u, c->number, name, c->linesSent, c->bytesSent);
    LogWrite(LOG_SMTP_PROGRESS, 5086u, c->number, name);
    c->phase = SMTP_CP_SENT;
  } else if (Is4(code)) {
    LogWrite(LOG_SMTP_PROGRESS, 5087u, c->number, codeText.c_str(), rest.c_str());
    SetError(c, 5248u, codeText.c_str(), rest.c_str());
    c->phase = SMTP_CP_RETRY;
  } else if (Is5(code)) {
    if (code == 552 || code == 554)
      LogWrite(LOG_SMTP_PROGRESS, 5088u, c->number, codeText.c_str(), rest.c_str());
    else
      LogWrite(LOG_SMTP_PROGRESS, 5089u, c->number, codeText.c_str(), rest.c_str());
    SetError(c, 5248u, codeText.c_str(), rest.c_str());
    c->phase = SMTP_CP_FAILED;
  } else {
    LogWrite(LOG_SMTP_PROGRESS, 5089u, c->number, codeText.c_str(), rest.c_str());
    SetError(c, 5248u, codeText.c_str(), rest.c_str());
    Unexpected(c, "end of data", code, first);
    c->phase = SMTP_CP_RETRY;
  }
}

// The answer to XTRN (for the local node, then for the outgoing alias).
void OnXtrnReply(SmtpClient* c, const Reply& r) {
  int code = r.code;
  const std::string& codeText = r.codeText;
  const std::string& rest = r.rest;
  if (code != 250)
    LogWrite(LOG_SMTP_PROGRESS, "%04x: Error response to XTRN command: %s %s", c->number,
             codeText.c_str(), rest.c_str());
  if (c->phase == SMTP_CP_XTRN_REPLY && !g_cfg.outgoingAlias.empty())
    c->phase = SMTP_CP_XTRN_ALIAS;
  else
    c->phase = SMTP_CP_FILE;
}

// The answer to RSET before the next file.
void OnRsetReply(SmtpClient* c, const Reply& r) {
  int code = r.code;
  const std::string& first = r.first;
  if (Is2(code)) {
    c->phase = SMTP_CP_FILE;
  } else {
    // The connection is not fit for another message: the owner tries again elsewhere.
    Unexpected(c, "RSET", code, first);
    if (c->report) {
      c->report->finished = 0;
      c->report->delivered = 1;
      c->report->retryNeeded = 1;
    }
    c->phase = SMTP_CP_IDLE;
    Leave(c);
    Notify(c);
  }
}

// A reply in one of the reading states or phases.
void HandleReply(SmtpClient* c, int code, const std::string& first, const std::string& whole) {
  if (code == 421) {
    Abrupt(c);
    return;
  }
  Reply r{code, first, whole, CodeText(code), RestOf(first)};
  switch (c->state) {
    case SMTP_CS_WAIT_INIT: return OnGreeting(c, r);
    case SMTP_CS_ISSUED_HELLO: return OnHello(c, r);
    case SMTP_CS_SENT_QUIT: return OnQuitReply(c, r);
    case SMTP_CS_SENT_STARTTLS: return OnStartTlsReply(c, r);
    case SMTP_CS_SENT_AUTH: return OnAuthReply(c, r);
    case SMTP_CS_SENDING: break;
    default: return;
  }
  switch (c->phase) {
    case SMTP_CP_MAIL_REPLY: return OnMailReply(c, r);
    case SMTP_CP_RCPT_REPLY: return OnRcptReply(c, r);
    case SMTP_CP_DATA_REPLY: return OnDataReply(c, r);
    case SMTP_CP_DOT_REPLY: return OnDotReply(c, r);
    case SMTP_CP_XTRN_REPLY:
    case SMTP_CP_XTRN_ALIAS_REPLY: return OnXtrnReply(c, r);
    case SMTP_CP_RSET_REPLY: return OnRsetReply(c, r);
    case SMTP_CP_IDLE:
      // Nothing was asked: whatever the peer says now is not an answer. Leave.
      Unexpected(c, "idle", code, first);
      Leave(c);
      return;
    default:
      return;
  }
}

bool AwaitingReply(const SmtpClient* c) {
  switch (c->state) {
    case SMTP_CS_WAIT_INIT:
    case SMTP_CS_ISSUED_HELLO:
    case SMTP_CS_SENT_QUIT:
    case SMTP_CS_SENT_STARTTLS:
    case SMTP_CS_SENT_AUTH:
      return true;
    case SMTP_CS_SENDING:
      switch (c->phase) {
        case SMTP_CP_MAIL_REPLY:
        case SMTP_CP_RCPT_REPLY:
        case SMTP_CP_DATA_REPLY:
        case SMTP_CP_DOT_REPLY:
        case SMTP_CP_XTRN_REPLY:
        case SMTP_CP_XTRN_ALIAS_REPLY:
        case SMTP_CP_RSET_REPLY:
        case SMTP_CP_IDLE:
          return true;
        default:
          return false;
      }
    default:
      return false;
  }
}

// The next RCPT, or (none left) DATA, or the end of the file when no recipient was taken.
void NextRecipient(SmtpClient* c) {
  std::string addr;
  int idx = c->attached && c->src.nextRecipient ? c->src.nextRecipient(c->src.ctx, &addr) : -1;
  if (idx >= 0) {
    c->rcptIndex = idx;
    c->rcptAddress = addr;
    Send(c, "RCPT TO:<" + addr + ">");
    c->phase = SMTP_CP_RCPT_REPLY;
    return;
  }
  if (c->accepted == 0) {
    if (c->deferred > 0) {
      // Every recipient was put off for now: nothing failed for good.
      if (c->report) ResolveText(5078u, c->report->errorText, sizeof c->report->errorText);
      c->phase = SMTP_CP_RETRY;
      return;
    }
    LogWrite(LOG_SMTP_PROGRESS, 5077u, c->number);
    if (c->report) ResolveText(5078u, c->report->errorText, sizeof c->report->errorText);
    c->phase = SMTP_CP_FAILED;
    return;
  }
  c->phase = SMTP_CP_DATA;
}

// One step of a file's phases that needs no reply: sends a command or some of the body, or
// finishes the file. False when the phase waits (for a reply, or for room for the body).
bool StepSending(SmtpClient* c) {
  switch (c->phase) {
    case SMTP_CP_START:
      c->phase = c->releaseFirst ? SMTP_CP_XTRN : SMTP_CP_FILE;
      return true;
    case SMTP_CP_FILE:
      if (c->needRset) {
        c->needRset = false;
        Send(c, "RSET");
        c->phase = SMTP_CP_RSET_REPLY;
        return true;
      }
      StartFile(c);
      return true;
    case SMTP_CP_NEXT_RCPT:
      NextRecipient(c);
      return true;
    case SMTP_CP_DATA:
      Send(c, "DATA");
      c->phase = SMTP_CP_DATA_REPLY;
      return true;
    case SMTP_CP_BODY_START: {
      const char* name = c->attached && c->src.fileName ? c->src.fileName(c->src.ctx) : "";
      LogWrite(LOG_SMTP_PROGRESS, 5084u, c->number, name, c->size);
      ShowLine(c, NODE_SENDING);
      c->out.clear();
      c->outPos = 0;
      c->phase = SMTP_CP_BODY;
      return true;
    }
    case SMTP_CP_BODY:
      if (BodyPass(c)) {
        c->pumpDue = true;
        Schedule(c);
      }
      return c->phase != SMTP_CP_BODY;
    case SMTP_CP_DOT:
      Send(c, ".");
      c->phase = SMTP_CP_DOT_REPLY;
      return true;
    case SMTP_CP_SENT:
    case SMTP_CP_FAILED:
    case SMTP_CP_RETRY:
      FinishFile(c, c->phase);
      return true;
    case SMTP_CP_XTRN:
      if (c->esmtp && (c->extensions & SMTP_EXT_XTRN)) {
        Send(c, "XTRN " + g_cfg.localNode);
        c->phase = SMTP_CP_XTRN_REPLY;
      } else {
        c->phase = SMTP_CP_FILE;
      }
      return true;
    case SMTP_CP_XTRN_ALIAS:
      Send(c, "XTRN " + g_cfg.outgoingAlias);
      c->phase = SMTP_CP_XTRN_ALIAS_REPLY;
      return true;
    default:
      return false;
  }
}

// Runs steps until one has to wait for the peer or for room in the send ring.
void Advance(SmtpClient* c) {
  for (int guard = 0; guard < 10000 && Live(c); guard++) {
    if (c->state == SMTP_CS_FORCE_CLOSE) {
      NetClose(c->node, false, 5);
      return;
    }
    if (c->state == SMTP_CS_QUIT) {
      c->quitSeen = true;
      NetSetNodeIdleTimeout(c->node, 30);
      if (!Send(c, "QUIT")) return;
      c->state = SMTP_CS_SENT_QUIT;
      continue;
    }
    if (c->state == SMTP_CS_SENDING && StepSending(c)) continue;
    if (!AwaitingReply(c)) return;
    int code = 0;
    std::string first, whole;
    if (!ReadReply(c, &code, &first, &whole)) return;
    HandleReply(c, code, first, whole);
  }
}

int ClientEvent(NetNode* node, int, int* ownerState, void* ctx, int event) {
  SmtpClient* c = static_cast<SmtpClient*>(ctx);
  if (!c || c->node != node) return 0;
  // The end of a command that did not fit goes first.
  if (!c->cmdRest.empty()) {
    int n = NetWritePart(node, c->cmdRest.data(), static_cast<int>(c->cmdRest.size()));
    if (n > 0) c->cmdRest.erase(0, static_cast<size_t>(n));
  }
  (void)event;
  if (g_roundPending && !g_round.empty()) {
    // This event carries the pump round of every connection that is sending a body.
    bool mine = std::find(g_round.begin(), g_round.end(), c) != g_round.end();
    PumpRound();
    if (!mine) Advance(c);
  } else {
    Advance(c);
  }
  *ownerState = c->state;
  return 0;
}

void ClientConnected(NetNode* node, int, int* ownerState, void* ctx, int error) {
  SmtpClient* c = static_cast<SmtpClient*>(ctx);
  if (!c || c->node != node) return;
  if (error == 0) {
    c->state = SMTP_CS_WAIT_INIT;
    *ownerState = c->state;
    c->connected = true;
    LogWrite(LOG_SMTP, 5053u, c->number);
    Notify(c);
    return;
  }
  char text[200];
  NetErrorText(error, text, sizeof text);
  LogWrite(LOG_SMTP, 5018u, c->display.c_str());
  LogWrite(LOG_SMTP, 5019u, error);
  LogWrite(LOG_SMTP, "%04x: %s", c->number, text);
}

void ClientClosed(void* ctx, int, int, int, int reason) {
  SmtpClient* c = static_cast<SmtpClient*>(ctx);
  if (!c) return;
  if (InFile(c) && c->report) {
    c->report->delivered = 1;
    c->report->retryNeeded = 1;
    if (!c->report->errorText[0]) SetErrorText(c, NetCloseReasonText(reason));
  }
  if (c->quitSeen || c->state == SMTP_CS_FORCE_CLOSE)
    LogWrite(LOG_SMTP, "%04x: Connection to %s closed.", c->number, c->host.c_str());
  else
    LogWrite(LOG_SMTP, "%04x: Connection to %s lost: %s", c->number, c->host.c_str(),
             NetCloseReasonText(reason));
  if (c->tls && !c->tlsUp && !c->smart && g_cfg.plainFallback && !TlsFailedBefore(c->host)) {
    // The handshake failed: this exchanger gets its mail in clear text from now on.
    g_tlsFailed.push_back(c->host);
    LogWrite(LOG_SMTP, "%04x: TLS with %s failed; the next attempt goes in clear text.", c->number,
             c->display.c_str());
  }
  Unlist(c);
  c->node = nullptr;
  c->gone = true;
  c->connected = false;
  if (c->ended) {
    Free(c);
    return;
  }
  Notify(c);
}

const NetService kClientService = {ClientEvent, nullptr, ClientConnected, ClientClosed, nullptr};

bool StartNode(SmtpClient* c, const char* address, char* err, size_t errSize) {
  int error = 0;
  uint16_t port = c->smart && g_cfg.smartPort ? g_cfg.smartPort : g_cfg.port;
  NetNode* node = NetConnect(address, port, SMTP_CLIENT_IDLE_SECONDS, SMTP_CS_CONNECTING, c,
                             NET_KIND_SMTP_CLIENT, &error);
  if (!node) {
    char text[200];
    NetErrorText(error, text, sizeof text);
    LogWrite(LOG_SMTP, 5018u, c->display.c_str());
    LogWrite(LOG_SMTP, 5019u, error);
    if (err) Format(err, errSize, "%s", text);
    return false;
  }
  c->node = node;
  List(c);
  LogWrite(LOG_SMTP, 5020u, c->number, c->display.c_str());
  return true;
}

void LookupDone(uint32_t, int error, const NetHostResult* result, void* userData) {
  SmtpClient* c = static_cast<SmtpClient*>(userData);
  if (std::find(g_clients.begin(), g_clients.end(), c) == g_clients.end()) return;
  c->resolving = false;
  c->lookup = 0;
  const char* address = nullptr;
  if (error == 0 && result) {
    for (int i = 0; i < result->count; i++)
      if (IsDotted(result->addresses[i])) {
        address = result->addresses[i];
        break;
      }
  }
  if (!address) {
    LogWrite(LOG_SMTP, 5016u, error, c->host.c_str());
    LogWrite(LOG_SMTP, "Unable to resolve host name: %s", c->host.c_str());
  } else if (StartNode(c, address, nullptr, 0)) {
    return;
  }
  c->gone = true;
  if (c->ended) {
    Free(c);
    return;
  }
  Notify(c);
}

void TurnProc(void*) {
  g_wakePosted = false;
  SmtpClientRunPending();
}

}  // namespace

void SmtpClientConfigure(const SmtpClientSettings& s) { g_cfg = s; }
const SmtpClientSettings& SmtpClientConfig() { return g_cfg; }

void SmtpClientInstall() {
  NetRegisterService(NET_KIND_SMTP_CLIENT, &kClientService);
  // The loop forgets its turn hooks when it is shut down; one registration per loop suffices, and
  // a second one only runs an empty list.
  LoopAddTurnProc(TurnProc, nullptr);
}

void SmtpClientRunPending() {
  if (g_running) return;
  g_running = true;
  for (int round = 0; round < 16 && !g_pending.empty(); round++) {
    std::vector<SmtpClient*> batch;
    batch.swap(g_pending);
    // Every connection with body left goes into one round, carried by the first one's handler.
    for (SmtpClient* c : batch) {
      if (std::find(g_clients.begin(), g_clients.end(), c) == g_clients.end()) continue;
      if (c->pumpDue) {
        c->pumpDue = false;
        if (Live(c) && c->state == SMTP_CS_SENDING && c->phase == SMTP_CP_BODY) g_round.push_back(c);
        else if (Live(c)) NetDeliver(c->node->sock);
      }
    }
    if (!g_round.empty()) {
      g_roundPending = true;
      SmtpClient* carrier = g_round.front();
      NetDeliver(carrier->node->sock);
      if (g_roundPending) {  // the carrier's handler did not run: pump each on its own
        g_roundPending = false;
        std::vector<SmtpClient*> rest;
        rest.swap(g_round);
        for (SmtpClient* c : rest)
          if (std::find(g_clients.begin(), g_clients.end(), c) != g_clients.end() && Live(c))
            NetDeliver(c->node->sock);
      }
    }
    for (SmtpClient* c : batch) {
      if (std::find(g_clients.begin(), g_clients.end(), c) == g_clients.end()) continue;
      if (c->notifyDue) {
        c->notifyDue = false;
        if (c->attached && c->src.notify) c->src.notify(c->src.ctx);
      }
    }
  }
  g_running = false;
  if (!g_pending.empty() && !g_wakePosted) {
    g_wakePosted = true;
    LoopPost(kWakeMessage, 0, 0);
  }
}

namespace {

SmtpClient* Connect(const char* host, const char* displayName, bool quitAfterFile, bool releaseFirst,
                    const SmtpClientSource* src, SmtpClientReport* report, bool smart, char* err,
                    size_t errSize);

}  // namespace

SmtpClient* SmtpConnect(const char* host, const char* displayName, bool quitAfterFile,
                        bool releaseFirst, const SmtpClientSource* src, SmtpClientReport* report,
                        char* err, size_t errSize) {
  return Connect(host, displayName, quitAfterFile, releaseFirst, src, report, false, err, errSize);
}

SmtpClient* SmtpConnectSmart(const char* host, const char* displayName, bool quitAfterFile,
                             bool releaseFirst, const SmtpClientSource* src,
                             SmtpClientReport* report, char* err, size_t errSize) {
  return Connect(host, displayName, quitAfterFile, releaseFirst, src, report, true, err, errSize);
}

namespace {

SmtpClient* Connect(const char* host, const char* displayName, bool quitAfterFile, bool releaseFirst,
                    const SmtpClientSource* src, SmtpClientReport* report, bool smart, char* err,
                    size_t errSize) {
  if (err && errSize) err[0] = '\0';
  const char* display = displayName && displayName[0] ? displayName : host;
  LogWrite(LOG_SMTP, 5017u, display);
  SmtpClient* c = MemNew<SmtpClient>();
  if (!c) {
    if (err) Format(err, errSize, "%s", "Unable to allocate memory for the connection.");
    return nullptr;
  }
  c->number = SmtpNextSessionNumber();
  c->host = host ? host : "";
  c->display = display ? display : "";
  c->quitAfterFile = quitAfterFile;
  c->releaseFirst = releaseFirst;
  c->smart = smart;
  if (src) c->src = *src;
  c->report = report;
  c->attached = true;
  g_clients.push_back(c);
  if (IsDotted(c->host.c_str())) {
    if (!StartNode(c, c->host.c_str(), err, errSize)) {
      Free(c);
      return nullptr;
    }
    return c;
  }
  int error = 0;
  c->resolving = true;
  c->state = SMTP_CS_RESOLVING;
  if (!NetAsyncGetHostByName(c->host.c_str(), LookupDone, c, &c->lookup, &error)) {
    LogWrite(LOG_SMTP, 5016u, error, c->host.c_str());
    LogWrite(LOG_SMTP, "Unable to resolve host name: %s", c->host.c_str());
    if (err) Format(err, errSize, "Unable to resolve host name: %s", c->host.c_str());
    Free(c);
    return nullptr;
  }
  return c;
}

}  // namespace

bool SmtpReuse(SmtpClient* c, const SmtpClientSource* src, SmtpClientReport* report) {
  if (!SmtpIsIdle(c)) return false;
  if (src) c->src = *src;
  c->report = report;
  c->attached = true;
  c->ended = false;
  c->phase = SMTP_CP_FILE;
  c->releaseFirst = false;
  c->quitAfterOutcome = false;
  if (report) {
    report->finished = 0;
    report->delivered = 1;
    report->retryNeeded = 1;
    report->transferStarted = false;
  }
  NetDeliver(c->node->sock);
  return true;
}

bool SmtpIsIdle(const SmtpClient* c) {
  return c && Live(c) && !c->node->closing && c->state == SMTP_CS_SENDING &&
         c->phase == SMTP_CP_IDLE;
}

bool SmtpIsAlive(const SmtpClient* c) { return c && !c->gone && (c->resolving || Live(c)); }

bool SmtpIsConnected(const SmtpClient* c) { return c && c->connected && Live(c); }

void SmtpDetach(SmtpClient* c) {
  if (!c) return;
  c->attached = false;
  c->report = nullptr;
  c->src = SmtpClientSource();
  c->notifyDue = false;
}

void SmtpEnd(SmtpClient* c, bool graceful) {
  if (!c) return;
  SmtpDetach(c);
  c->ended = true;
  if (c->resolving) {
    NetCancelLookup(c->lookup);
    Free(c);
    return;
  }
  if (!Live(c)) {
    Free(c);
    return;
  }
  if (graceful && SmtpIsIdle(c)) {
    c->state = SMTP_CS_QUIT;
    NetDeliver(c->node->sock);
    return;
  }
  NetClose(c->node, true, 0);
}

const char* SmtpHostText(const SmtpClient* c) { return c ? c->host.c_str() : ""; }
uint16_t SmtpNumber(const SmtpClient* c) { return c ? c->number : 0; }
int SmtpClientPhase(const SmtpClient* c) { return c ? c->phase : -1; }
int SmtpClientState(const SmtpClient* c) { return c ? c->state : -1; }
long SmtpPeerSizeLimit(const SmtpClient* c) { return c ? c->peerLimit : -1; }
bool SmtpUsesEsmtp(const SmtpClient* c) { return c && c->esmtp; }

int SmtpClientCount() {
  int n = 0;
  for (const SmtpClient* c : g_clients)
    if (Live(c)) n++;
  return n;
}

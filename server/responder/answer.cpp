// AnswerRequest: the answer to one message for a responder. It reads up to 16384 bytes of the
// message, refuses automatic mail (a null envelope sender, Auto-Submitted other than "no",
// Precedence bulk, list or junk, a List-Id header, a sender that is a responder or aliased to
// root, a daemon address or a no-response pattern), processes the body line by line and mails
// the transcript to the envelope sender. Returns 1 when the message was taken, -1 when it is to
// stay queued: the message cannot be read now (nothing is answered that could not be checked),
// or the list server is asked for and none is linked in.
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/profile.h"
#include "server/core/log.h"
#include "server/lists/lists.h"
#include "server/msgfiles/address.h"
#include "server/msgfiles/headers.h"
#include "server/responder/responder.h"
#include "server/users/users.h"
#include "tallow/tallow.h"

namespace {

enum : size_t { FROM_VALUE_MAX = 299 };

// Up to RESPONDER_BUFFER bytes from `offset`, cut at a NUL, without a final Ctrl-Z.
bool ReadMessage(int fd, uint32_t offset, std::string* out) {
  if (!FileSeek(fd, offset, 0)) return false;
  out->assign(RESPONDER_BUFFER, '\0');
  size_t have = 0;
  while (have < RESPONDER_BUFFER) {
    size_t got = 0;
    if (!FileRead(fd, &(*out)[have], RESPONDER_BUFFER - have, &got)) return false;
    if (got == 0) break;
    have += got;
  }
  out->resize(have);
  size_t nul = out->find('\0');
  if (nul != std::string::npos) out->resize(nul);
  if (!out->empty() && out->back() == 26) out->pop_back();
  return true;
}

// The header block's unfolded lines and where the body starts (further empty lines and leading
// blanks skipped).
struct Head {
  std::vector<std::string> lines;
  size_t bodyStart = 0;
};

Head ParseHead(const std::string& m) {
  Head h;
  size_t i = 0;
  while (i < m.size()) {
    size_t end = m.find('\n', i);
    if (end == std::string::npos) end = m.size();
    std::string line = m.substr(i, end - i);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    i = end < m.size() ? end + 1 : end;
    if (line.empty()) break;
    if ((line[0] == ' ' || line[0] == '\t') && !h.lines.empty())
      h.lines.back() += " " + line;
    else
      h.lines.push_back(line);
  }
  while (i < m.size() && (m[i] == '\r' || m[i] == '\n' || m[i] == '\t' || m[i] == ' ')) i++;
  h.bodyStart = i;
  return h;
}

// The value of the first header `name` (trimmed), or "" with *found false.
std::string HeaderValue(const Head& h, const char* name, bool* found = nullptr) {
  size_t n = std::strlen(name);
  for (const auto& l : h.lines) {
    if (l.size() > n && l[n] == ':' && TextEqualsNoCase(std::string_view(l).substr(0, n), name)) {
      std::string v = l.substr(n + 1);
      size_t a = v.find_first_not_of(" \t");
      v = a == std::string::npos ? "" : v.substr(a);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
      if (found) *found = true;
      return v;
    }
  }
  if (found) *found = false;
  return "";
}

// Why a message is automatic mail that must not be answered ("" when it may be).
std::string AutomaticReason(const Head& h, const std::string& envelopeSender) {
  if (envelopeSender.empty()) return "null envelope sender";
  bool found = false;
  std::string v = TextLower(HeaderValue(h, "Auto-Submitted", &found));
  if (found && v.substr(0, v.find_first_of(" \t;(")) != "no") return "Auto-Submitted: " + v;
  v = TextLower(HeaderValue(h, "Precedence"));
  if (v == "bulk" || v == "list" || v == "junk") return "Precedence: " + v;
  HeaderValue(h, "List-Id", &found);
  if (found) return "List-Id";
  return "";
}

// The end of the alias chain of a local address, and its kind; false when it is not a user here.
bool LocalEnd(const std::string& address, const char* cfg, std::string* id, int* kind) {
  char buf[USER_RECORD_MAX] = "";
  if (!ResolveUserId(address.c_str(), buf, sizeof buf, cfg)) return false;
  *id = buf;
  *kind = GetUserKind(buf, cfg);
  return true;
}

// Steps 6 and 7 for one address (the "From:" value or the envelope sender): true when no answer
// may go to it.
bool MustNotAnswer(const ResponderCall& call, const std::string& address, bool local, const char* cfg) {
  if (address.empty()) return false;
  if (local) {
    std::string end;
    int kind = -1;
    if (LocalEnd(address, cfg, &end, &kind)) {
      if (kind == USER_KIND_RESPONDER) {
        LogWrite(LOG_ROUTING, "Cyclic routing between '%s' and '%s'.  Stopped message cycling.", address.c_str(),
                 call.responder);
        return true;
      }
      if (TextEqualsNoCase(end, "root")) {
        LogWrite(LOG_ROUTING, "User %s aliased to root. Stopping.", address.c_str());
        return true;
      }
    }
  }
  std::vector<char> lower(address.begin(), address.end());
  lower.push_back('\0');
  LogWrite(LOG_DEBUG, "checking no response list");
  if (IsDaemonAddress(address.c_str()) || !MayAutoRespond(lower.data(), call.mainConfig)) {
    LogWrite(LOG_ROUTING, "User %s is another mail-daemon.  Not generating reply as it could cause bouncing.",
             address.c_str());
    return true;
  }
  LogWrite(LOG_ROUTING, "User %s is not another mail-daemon.", address.c_str());
  return false;
}

std::string Normalised(const ResponderCall& call, const std::string& text, bool* local) {
  std::string out;
  *local = false;
  if (text.empty()) return "";
  if (!NormaliseAddress(text.c_str(), out, call.localNode, call.localIP, local, false, true, false, true,
                        call.aliasList, call.outgoingAlias, nullptr))
    return "";
  return out;
}

void TranscriptHead(ResponderRequest& r) {
  char date[64] = "";
  FormatDate(date, sizeof date);
  const char* who = r.responder.c_str();
  const char* dom = r.domain.c_str();
  const char* to = r.envelopeSender.c_str();
  char head[2048];
  Format(head, sizeof head,
         "From: %s@%s\r\nTo: %s\r\n\r\nFrom: %s@%s\r\nTo: %s\r\nSubject: Information Response from %s@%s\r\n"
         "Auto-Submitted: auto-replied\r\nDate: %s\r\n\r\n",
         who, dom, to, who, dom, to, who, dom, date);
  r.transcript.Append(head);
  r.transcript.Append("Output Of Request Submitted to Torvane v1.07beta1.6.s Responder\r\n");
}

// Step 8: the body, line by line.
void ProcessBody(ResponderRequest& r) {
  for (;;) {
    if (!ProcessResponderLine(r) || r.noResponse) break;
    size_t i = r.pos;
    while (i < r.body.size() && r.body[i] != '\r' && r.body[i] != '\n') i++;
    while (i < r.body.size() && (r.body[i] == '\r' || r.body[i] == '\n' || r.body[i] == '\t' || r.body[i] == ' ')) i++;
    r.pos = i;
    if (r.pos >= r.body.size()) break;
  }
  LogWrite(LOG_DEBUG, "responder lines processed");
}

}  // namespace

int AnswerRequest(const ResponderCall& call, char* idBuf, size_t idSize, bool* consumed) {
  if (consumed) *consumed = true;
  const char* cfg = call.userConfig && call.userConfig[0] ? call.userConfig : nullptr;
  ResponderRequest r;
  r.call = &call;
  r.responder = TextLower(call.responder ? call.responder : "");
  r.domain = call.domain ? call.domain : "";
  char simple[512] = "";
  SimplifyReplyAddress(call.sender ? call.sender : "", simple, sizeof simple);
  r.envelopeSender = IsNullAddress(simple) ? "" : simple;
  r.requester = r.envelopeSender;
  const char* main = call.mainConfig && call.mainConfig[0] ? call.mainConfig : cfg;
  r.maxFiles = static_cast<int>(GetPrivateProfileLong("Torvane", "ResponderMaxFiles", 10, main));
  r.repliesPerDay = static_cast<int>(GetPrivateProfileLong("Torvane", "ResponderMaxRepliesPerDay", 50, main));
  TranscriptHead(r);

  if (!ReadMessage(call.fd, call.messageOffset, &r.body)) {
    LogWrite(LOG_ALWAYS, "Unable to scan incoming message.");
    LogWrite(LOG_ALWAYS, "The message for '%s' stays queued: it cannot be read now.", r.responder.c_str());
    return -1;
  }
  Head head = ParseHead(r.body);
  r.fromHeader = HeaderValue(head, "From").substr(0, FROM_VALUE_MAX);
  for (char& ch : r.fromHeader)
    if (static_cast<unsigned char>(ch) < 32) ch = ' ';  // it goes into log lines
  LogWrite(LOG_DEBUG, "header: %s", r.fromHeader.c_str());
  r.body.erase(0, head.bodyStart);

  std::string why = AutomaticReason(head, r.envelopeSender);
  if (!why.empty()) {
    LogWrite(LOG_ROUTING, "Message from '%s' to '%s' is automatic (%s).  Not generating reply.",
             r.envelopeSender.c_str(), r.responder.c_str(), why.c_str());
    return 1;
  }
  bool fromLocal = false, senderLocal = false;
  std::string from = Normalised(call, r.fromHeader, &fromLocal);
  if (from.empty() && !r.fromHeader.empty()) LogWrite(LOG_ALWAYS, "Unable to get from name from message");
  LogWrite(LOG_DEBUG, "cleared name: %s", from.c_str());
  std::string sender = Normalised(call, r.envelopeSender, &senderLocal);
  if (MustNotAnswer(call, from, fromLocal, cfg) ||
      (sender != from && MustNotAnswer(call, sender, senderLocal, cfg)))
    return 1;

  r.cfr = ResponderConfigPath(r.responder.c_str(), cfg);
  ProcessBody(r);
  if (r.cfr.empty()) {
    LogWrite(LOG_ALWAYS, "Unable to get responder config file.");
    LogWrite(LOG_ALWAYS, "Error responding to responder command file.");
    r.transcript.Append("Local Error: Error processing message body.\r\n");
    LogWrite(LOG_ALWAYS, "Local error processing for '%s'.", r.responder.c_str());
  } else {
    ResponderConfig c = ReadResponderConfig(r.cfr.c_str());
    if (c.copyToUser && !c.copiedUser.empty() && idBuf && idSize > 0) {
      CopyText(idBuf, idSize, c.copiedUser.c_str());
      if (consumed && UserExists(idBuf, cfg)) *consumed = false;
    }
  }

  if (r.noResponse) return 1;
  bool dontSendPositive = GETPRIVATEPROFILEBOOLEAN("Torvane", "DontSendPosArs", 0, cfg ? cfg : main) != 0;
  if (dontSendPositive && !r.replyRequired) return 1;
  if (!TakeReplySlot(r.envelopeSender, r.repliesPerDay)) {
    LogWrite(LOG_ROUTING, "Daily limit of %d answers to '%s' reached; not answering.", r.repliesPerDay,
             r.envelopeSender.c_str());
    return 1;
  }
  char closing[RESPONDER_CLOSING_ROOM];
  Format(closing, sizeof closing,
         "\r\n---\r\nEnd of processing\r\n%d files sent\r\n\r\nFor any problems, please contact postmaster@%s.\r\n",
         r.filesSent, r.domain.c_str());
  r.transcript.text += closing;
  if (!QueueNotice(r.transcript.text.c_str(), call.incomingDir, call.outgoingDir, nullptr, nullptr, nullptr,
                   r.domain.c_str()))
    LogWrite(LOG_ALWAYS, "Error sending response to user");
  return 1;
}

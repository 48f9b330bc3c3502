// A request to the list server, as the router hands it over: the first 16384 bytes of the message
// are read, the "From:" field gives the requester (or the envelope sender does), each body line
// goes to ListServerCommand until one fails, and the transcript is mailed to the envelope sender
// ("Information Response from listserver@<domain>"). No answer goes to the null sender, to
// another responder or list of this server, to an address aliased to root, or to an address the
// answer check (the no-response patterns) refuses. Also the file messages the commands send
// and the transcript's bounded growth.
#include <string>

#include "platform/files.h"
#include "platform/format.h"
#include "server/core/log.h"
#include "server/lists/list_internal.h"
#include "server/lists/lists.h"
#include "server/msgfiles/address.h"
#include "server/msgfiles/headers.h"
#include "server/msgfiles/queuefile.h"
#include "server/users/users.h"
#include "tallow/tallow.h"

namespace {

// Shared by all requests. While it is null, RouterAnswerListServer skips the check and both
// addresses pass.
ListAnswerCheck g_check = nullptr;

enum : size_t {
  REQUEST_READ = 16384,    // bytes of a request that are read
  FROM_MAX = 299,          // characters of its "From:" value
  // ListAppend stops this many bytes short of LIST_TRANSCRIPT_MAX. Its own "did not fit" line is
  // added on top of that limit, so it comes out of this room too.
  CLOSING_ROOM = 1024,     // transcript bytes kept for its head and closing lines
  FILE_BLOCK = 16384,
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The value of the first "From:" field of the header block, unfolded; where the body starts.
std::string FromField(const std::string& m, size_t* body) {
  std::string from;
  bool found = false, inFrom = false;
  size_t pos = 0;
  *body = m.size();
  while (pos < m.size()) {
    size_t nl = m.find('\n', pos);
    size_t next = nl == std::string::npos ? m.size() : nl + 1;
    // Leaves the CR out of the line. For "From: a\r\n" at pos 0, nl is 8, eol 7 and next 9. The nl
    // > pos test keeps a bare LF line from looking at the last byte of the line before it.
    size_t eol = nl == std::string::npos ? m.size() : (nl > pos && m[nl - 1] == '\r' ? nl - 1 : nl);
    // The first empty line ends the header block. Without one, *body keeps the size of m, which
    // means no body at all.
    if (eol == pos) {
      *body = next;
      break;
    }
    // A leading blank continues the field above. inFrom is true only below the "From:" line that
    // was taken, so continuation lines of other fields are dropped.
    if (IsBlank(m[pos])) {
      if (inFrom) from += " " + m.substr(pos, eol - pos);
    } else {
      inFrom = false;
      // found lets the first "From:" win over later ones. The length test keeps the five compared
      // characters inside this line; a shorter line would otherwise be compared together with its
      // line ending.
      if (!found && eol - pos >= 5 && TextEqualsNoCase(m.substr(pos, 5), "from:")) {
        found = inFrom = true;
        from = m.substr(pos + 5, eol - pos - 5);
      }
    }
    pos = next;
  }
  for (char& c : from)
    if (c == '\t') c = ' ';
  // A value of blanks alone gives npos, which substr would answer with an exception, hence the
  // separate empty case.
  size_t a = from.find_first_not_of(' ');
  from = a == std::string::npos ? "" : from.substr(a);
  while (!from.empty() && from.back() == ' ') from.pop_back();
  if (from.size() > FROM_MAX) from.resize(FROM_MAX);
  return from;
}

// Refuses an empty string, characters below 32 and 127; bytes from 128 up pass because of the
// unsigned cast. The addresses tested here are written into envelope and header lines, where a CR
// or LF would start a line of its own.
bool Clean(const std::string& s) {
  for (char c : s)
    if ((unsigned char)c < 32 || c == 127) return false;
  return !s.empty();
}

}  // namespace

void ListServerSetAnswerCheck(ListAnswerCheck check) { g_check = check; }

void ListAppend(ListServerRequest& r, const std::string& text) {
  if (r.cut) return;
  // A text goes in whole or not at all. Once one does not fit, cut stays set, so later short texts
  // cannot follow the closing remark and hide the gap.
  if (r.transcript.size() + text.size() > (size_t)LIST_TRANSCRIPT_MAX - (size_t)CLOSING_ROOM) {
    r.cut = true;
    r.transcript += "(The rest of the answer did not fit into this message.)\r\n";
    return;
  }
  r.transcript += text;
}

// Returns 1 only when the file has been queued to r.requester; the caller then raises filesSent.
// Each failure returns 0 after its reason has gone into the transcript, so callers add no error
// text themselves.
int ListSendTextFile(ListServerRequest& r, const std::string& path, const char* identifier,
                     const char* title, const char* fullSubject) {
  int in = path.empty() ? -1 : FileOpenRead(path.c_str(), true);
  char text[600];
  if (in < 0) {
    Format(text, sizeof text, "No file present for '%s'.\r\n", identifier);
    ListAppend(r, text);
    return 0;
  }
  std::string block(FILE_BLOCK, '\0');
  size_t got = FileReadUpTo(in, block.data(), block.size());
  // Only the first 512 bytes decide whether the file counts as text. NUL, TAB, LF, CR and 26 are
  // allowed; another control character or a byte from 128 up refuses it. An escape (27) is
  // refused, a TAB (9) is not.
  size_t look = got < 512 ? got : 512;
  for (size_t i = 0; i < look; i++) {
    unsigned char c = (unsigned char)block[i];
    if (c >= 128 || (c < 32 && c != 0 && c != '\r' && c != '\n' && c != '\t' && c != 26)) {
      FileClose(in);
      Format(text, sizeof text,
             "Binary file '%s' needs wrapper.\r\nPlease use either 'mode=uuencode' or 'mode=mimebinhex'.\r\n",
             identifier);
      ListAppend(r, text);
      return 0;
    }
  }
  QueueFile qf;
  char err[256] = "";
  const char* dom = r.d.domain.c_str();
  const char* to = r.requester.c_str();
  std::string subject = fullSubject ? fullSubject : std::string("File - ") + title;
  // The queue file opens with its own From and To lines and an empty line; the message's header
  // fields follow after that, so both addresses appear twice.
  Format(text, sizeof text, "From: listserver@%s\r\nTo: %s\r\n\r\nFrom: listserver@%s\r\nTo: %s\r\nSubject: %s\r\n\r\n",
         dom, to, dom, to, subject.c_str());
  bool ok = QueueFileCreate(qf, true, r.incomingDir, r.outgoingDir, err, sizeof err) &&
            QueueFileWriteText(qf, text);
  // A short block is the last one. A file of 20000 bytes is read as 16384 and 3616 and stops at
  // the break; one of exactly 16384 bytes needs a second read, whose 0 ends the loop.
  while (ok && got > 0) {
    size_t n = got;
    // A 26 at the very end is an old end-of-file mark and is not sent. Only a short block is
    // tested; got > 0 makes n - 1 a valid index.
    if (n < FILE_BLOCK && block[n - 1] == 26) n--;
    ok = QueueFileWrite(qf, block.data(), n) != 0;
    if (got < FILE_BLOCK) break;
    got = FileReadUpTo(in, block.data(), block.size());
  }
  FileClose(in);
  // When an earlier step failed, the commit is not tried. Both kinds of failure end in the abort,
  // so no half-written message is left to go out.
  if (!ok || !QueueFileCommit(qf, err, sizeof err)) {
    QueueFileAbort(qf);
    ListAppend(r, "Cannot write to buffer\r\n");
    return 0;
  }
  LogWrite(LOG_ROUTING, "Response file generated: %s", BareFileName(qf.path).c_str());
  return 1;
}

int RouterAnswerListServer(const char* sender, int fd, uint32_t messageOffset,
                           const char* userConfig, const char* domain, const char* incomingDir,
                           const char* outgoingDir, const char* localIP, const char* aliasList,
                           const char* outgoingAlias, bool useFromField, char* err, size_t errSize) {
  CopyText(err, errSize, "");
  ListServerRequest r;
  r.userConfig = userConfig;
  r.incomingDir = incomingDir;
  r.outgoingDir = outgoingDir;
  r.d.domain = domain ? domain : "";
  r.d.localIP = localIP ? localIP : "";
  r.d.aliasList = aliasList ? aliasList : "";
  r.d.outgoingAlias = outgoingAlias ? outgoingAlias : "";
  r.d.userConfig = userConfig ? userConfig : "";
  char simple[512] = "";
  SimplifyReplyAddress(sender ? sender : "", simple, sizeof simple);
  r.envelopeSender = simple;
  // A request that gets no answer returns 1 like a success, with err empty. Only a failure to
  // queue the answer returns 0.
  if (!sender || !sender[0] || IsNullAddress(sender) || !Clean(r.envelopeSender)) {
    LogWrite(LOG_ROUTING, "Listserver: a request from the null sender is not answered.");
    return 1;
  }

  // The message's first block.
  std::string m(REQUEST_READ, '\0');
  // A failed read does not end the request. With m empty the requester becomes the envelope sender
  // and the command loop runs once on an empty line, so the sender still gets a transcript with
  // the error.
  if (fd < 0 || !FileSeek(fd, messageOffset, 0)) {
    LogWrite(LOG_ALWAYS, "Unable to scan incoming message.");
    ListAppend(r, "Local Error: Unable to scan incoming message.\r\n");
    m.clear();
  } else {
    // Cuts m to the bytes really read; the zero bytes it was filled with would otherwise count as
    // body.
    m.resize(FileReadUpTo(fd, m.data(), m.size()));
  }
  if (!m.empty() && m.back() == 26) m.pop_back();
  size_t body = 0;
  std::string from = FromField(m, &body);

  // The requester, and whether an answer may go out at all.
  std::string fromAddress;
  bool local = false;
  if (!from.empty() && !NormaliseAddress(from.c_str(), fromAddress, r.d.domain.c_str(), r.d.localIP.c_str(),
                                         &local, false, true, false, true, r.d.aliasList.c_str(),
                                         r.d.outgoingAlias.c_str(), nullptr)) {
    LogWrite(LOG_ALWAYS, "Unable to get from name from message");
    fromAddress.clear();
  }
  // The address is resolved first, so an alias that leads to a responder, a list or root is caught
  // as well. This looks at the "From:" address even when useFromField is off and the requester
  // will be the envelope sender.
  if (local && !fromAddress.empty()) {
    char end[USER_RECORD_MAX] = "";
    std::string id = ResolveUserId(fromAddress.c_str(), end, sizeof end, userConfig) ? end : fromAddress;
    int kind = GetUserKind(id.c_str(), userConfig);
    if (kind == USER_KIND_RESPONDER || kind == USER_KIND_LIST) {
      LogWrite(LOG_ROUTING, "Cyclic routing between '%s' and '%s'.  Stopped message cycling.",
               fromAddress.c_str(), "listserver");
      return 1;
    }
    if (id == "root") {
      LogWrite(LOG_ALWAYS, "User %s aliased to root. Stopping.", fromAddress.c_str());
      return 1;
    }
  } else if (!fromAddress.empty()) {
    SimplifyReplyAddress(fromAddress.c_str(), simple, sizeof simple);
    fromAddress = simple;
  }
  // The envelope sender has already passed Clean, so it can stand in whenever the "From:" address
  // is switched off, missing or unfit.
  r.requester = useFromField && !fromAddress.empty() ? fromAddress : r.envelopeSender;
  if (!Clean(r.requester)) r.requester = r.envelopeSender;
  std::string ini = userConfig ? userConfig : "";
  // Both are checked because both can receive mail: the transcript goes to the envelope sender,
  // files and confirmations to the requester.
  for (const std::string* a : {&r.requester, &r.envelopeSender}) {
    if (g_check && !g_check(a->c_str(), ini.c_str())) {
      LogWrite(LOG_ROUTING, "User %s is another mail-daemon.  Not generating reply as it could cause bouncing.",
               a->c_str());
      return 1;
    }
  }
  LogWrite(LOG_ROUTING, "User %s is not another mail-daemon.", r.requester.c_str());

  // The body, line by line; the first line always.
  size_t pos = body;
  while (pos < m.size() && (m[pos] == '\r' || m[pos] == '\n' || IsBlank(m[pos]))) pos++;
  std::string text = m.substr(pos < m.size() ? pos : m.size());
  const char* p = text.c_str();
  const char* end = p + text.size();
  // ListServerCommand stops at the line end by itself, so p moves on here. In "subs\r\n\r\nend"
  // the skip passes the empty line and the second call gets "end". The test for the end comes
  // after the call, which is why an empty body still gets one.
  for (;;) {
    if (!ListServerCommand(r, p)) break;
    while (p < end && *p != '\r' && *p != '\n') p++;
    while (p < end && (*p == '\r' || *p == '\n' || IsBlank(*p))) p++;
    if (p >= end) break;
  }
  LogWrite(LOG_DEBUG, "responder lines processed");

  // The transcript.
  bool quiet = GETPRIVATEPROFILEBOOLEAN("Torvane", "DontSendPosArs", 0, ini.c_str()) != 0;
  if (quiet && !r.replyRequired) return 1;
  const char* dom = r.d.domain.c_str();
  const char* to = r.envelopeSender.c_str();
  char date[DATE_TEXT_MAX] = "";
  FormatDate(date, sizeof date);
  char head[1400];
  Format(head, sizeof head,
         "From: listserver@%s\r\nTo: %s\r\n\r\nFrom: listserver@%s\r\nTo: %s\r\n"
         "Subject: Information Response from listserver@%s\r\nDate: %s\r\n"
         "Auto-Submitted: auto-replied\r\n\r\n"
         "Output Of Request Submitted to Torvane v1.07beta1.6.s Responder\r\n",
         dom, to, dom, to, dom, date);
  char closing[400];
  Format(closing, sizeof closing,
         "\r\n---\r\nEnd of processing\r\n%d files sent\r\n\r\nFor any problems, please contact postmaster@%s.\r\n",
         r.filesSent, dom);
  std::string answer = head + r.transcript + closing;
  if (!QueueNotice(answer.c_str(), incomingDir, outgoingDir, nullptr, nullptr, nullptr, dom)) {
    LogWrite(LOG_ALWAYS, "Error sending response to user");
    CopyText(err, errSize, "Unable to queue the list server's answer.");
    return 0;
  }
  return 1;
}

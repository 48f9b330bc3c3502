// One recipient of torpost: the sender and the recipient normalised, a local recipient checked
// against the user directory, the queue file written (envelope, "Received:" line, the header
// block rewritten as the server rewrites it but keeping "Status:", or made up with -r) and
// committed durably (the file and its directory synced) into the incoming directory for a local
// recipient or the outgoing one otherwise; a recipient that cannot be used gets the message
// bounced to the sender instead. Returns POST_QUEUED, POST_BOUNCED or POST_FAILED.
#include "injector/torpost.h"

#include <cstring>

#include "server/msgfiles/address.h"
#include "server/msgfiles/headers.h"
#include "server/msgfiles/queuefile.h"
#include "server/users/users.h"

namespace {

enum : size_t { ADDRESS_MAX = 200 };

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Control characters shown as "?" in the log and the texts.
std::string Shown(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = '?';
  }
  return out;
}

std::string ReceivedLine(const PostSettings& s) {
  char date[DATE_TEXT_MAX];
  FormatDate(date, sizeof date);
  std::string node = Shown(s.localNode);
  return "Received: from " + node + "\r\n    (" POST_VIA "," POST_VERSION_TITLE "); " + date + "\r\n";
}

int Normalise(const PostSettings& s, const std::string& source, std::string& out, bool* local) {
  char buf[ADDRESS_MAX];
  if (!NormaliseAddress(source.c_str(), buf, sizeof buf, s.localNode.c_str(), s.localIP.c_str(), local,
                        true, true, false, false, s.aliasList.c_str(), s.outgoingAlias.c_str(), nullptr))
    return 0;
  out = buf;
  return !out.empty();
}

// A local recipient must be a user, alias, forward, list or responder; a plug-in mailbox (also
// behind an alias) does not count.
bool LocalRecipientExists(const std::string& address) {
  int kind = GetUserKind(address.c_str());
  if (kind < USER_KIND_USER || kind > USER_KIND_RESPONDER) return false;
  if (kind == USER_KIND_ALIAS) {
    UserRecord rec;
    if (UserResolve(address.c_str(), &rec) && rec.kind == USER_KIND_PLUGIN) return false;
  }
  return true;
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  size_t n = std::strlen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; i++) {
    char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] + 32) : s[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

// The bounce to the sender: always into the incoming directory, only to a sender with a display
// name in the user directory (user, list or responder), enclosing the input from the line after
// its first empty line to its end.
PostResult Bounce(PostRun& run, const std::string& sender, const std::string& reason) {
  const PostSettings& s = *run.settings;
  UserRecord rec;
  if (!UserResolve(sender.c_str(), &rec) ||
      !(rec.kind == USER_KIND_USER || rec.kind == USER_KIND_LIST || rec.kind == USER_KIND_RESPONDER) ||
      rec.name[0] == '\0')
    return POST_FAILED;
  std::string name = rec.name;
  if (name.size() > 100) name.resize(100);
  std::string headerAddr = sender;
  if (headerAddr.find_first_of("@!") == std::string::npos) headerAddr += "@" + s.localNode;
  char date[DATE_TEXT_MAX];
  FormatDate(date, sizeof date);
  std::string body = ReceivedLine(s);
  body += std::string("Date: ") + date + "\r\n";
  body += "From: Mailer-Daemon<MAILER-DAEMON@" + s.localNode + ">\r\n";
  body += "To: " + FormatDisplayName(name) + "<" + headerAddr + ">\r\n";
  body += "Subject: Message rejected by system\r\n";
  body += "\r\n------------ Transcript of session follows ------------\r\n";
  body += "\r\nReason: " + Shown(reason) + "\r\n\r\n";
  body += "------- Unsent message enclosed after this line -------\r\n";
  const std::string& text = *run.text;
  size_t at = 0;
  if (text.compare(0, 2, "\r\n") == 0) at = 2;
  else if (size_t e = text.find("\r\n\r\n"); e != std::string::npos) at = e + 4;
  else at = text.size();
  body.append(text, at, std::string::npos);

  QueueFile qf;
  if (!QueueFileCreate(qf, true, s.incomingDir.c_str(), s.outgoingDir.c_str(), nullptr, 0)) return POST_FAILED;
  if (!QueueFileWriteEnvelope(qf, "<>", {sender}) || !QueueFileWrite(qf, body.data(), body.size()) ||
      !QueueFileCommit(qf, nullptr, 0))
    return POST_FAILED;  // qf removes its temporary file
  run.wroteIncoming = true;
  PostLog("Bounce to %s written as %s", Shown(sender).c_str(), qf.path.c_str());
  return POST_BOUNCED;
}

}  // namespace

std::string BuildPostedMessage(const PostRun& run, const std::string& sender, const std::string& rcpt,
                               bool local) {
  const PostSettings& s = *run.settings;
  std::string out = ReceivedLine(s);
  const std::string& text = *run.text;
  const char* subject = run.subject.empty() ? nullptr : run.subject.c_str();
  const std::string daemon = "X-MailDaemon: <" POST_VERSION_TITLE ">\r\n";
  if (!run.headersInFile) {
    AddMissingHeaders(out, 0, sender.c_str(), rcpt.c_str(), subject, s.localNode.c_str(), nullptr);
    if (local) out += daemon;
    out += "\r\n";
    out += text;
    return out;
  }
  HeaderContext ctx;
  ctx.localNode = s.localNode.c_str();
  ctx.localIP = s.localIP.c_str();
  ctx.mapAliases = local;
  ctx.aliasList = s.aliasList.c_str();
  ctx.outgoingAlias = s.outgoingAlias.c_str();
  unsigned seen = 0;
  bool sawDaemon = false;
  size_t pos = 0;
  bool ended = false;
  std::string endingLine;
  while (pos < text.size() && !ended) {
    size_t eol = text.find("\r\n", pos);
    size_t next = eol == std::string::npos ? text.size() : eol + 2;
    if (eol == std::string::npos) eol = text.size();
    std::string logical = text.substr(pos, eol - pos);
    // Continuation lines: they begin with a blank or tab and hold other text.
    while (next < text.size() && IsBlank(text[next])) {
      size_t ce = text.find("\r\n", next);
      size_t cn = ce == std::string::npos ? text.size() : ce + 2;
      if (ce == std::string::npos) ce = text.size();
      bool hasText = false;
      for (size_t k = next; k < ce; k++) hasText = hasText || !IsBlank(text[k]);
      if (!hasText) break;
      logical += "\r\n" + text.substr(next, ce - next);
      next = cn;
    }
    if (StartsWithNoCase(logical, "status:")) {
      out += logical + "\r\n";  // kept, unlike the server's copy
    } else {
      if (StartsWithNoCase(logical, "x-maildaemon:")) sawDaemon = true;
      bool end = false;
      RewriteHeaderLine(out, logical, ctx, &seen, &end);
      if (end) {
        ended = true;
        endingLine = text.substr(pos, eol - pos);
        // The body starts with the line that ended the block (an empty one is the separator).
        if (endingLine.empty()) pos = next;
        break;
      }
    }
    pos = next;
  }
  AddMissingHeaders(out, seen, sender.c_str(), rcpt.c_str(), subject, s.localNode.c_str(), nullptr);
  if (local && !sawDaemon) out += daemon;
  out += "\r\n";
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  return out;
}

PostResult PostToRecipient(PostRun& run, const std::string& recipient, std::string& err) {
  const PostSettings& s = *run.settings;
  err.clear();
  if (HasControlChars(recipient)) {
    PostLog("To: %s illegal", Shown(recipient).c_str());
    err = "Illegal to user '" + Shown(recipient) + "'.";
    return POST_FAILED;
  }
  std::string sender;
  bool senderLocal = false;
  if (HasControlChars(run.sender) || !Normalise(s, run.sender, sender, &senderLocal)) {
    PostLog("From: %s illegal", Shown(run.sender).c_str());
    err = "Illegal from user '" + Shown(run.sender) + "'";
    return POST_FAILED;
  }
  std::string rcpt;
  bool local = false;
  if (!Normalise(s, recipient, rcpt, &local)) {
    PostLog("To: %s illegal", recipient.c_str());
    err = "Illegal to user '" + recipient + "'.";
    PostResult r = Bounce(run, sender, "Unable to send to address '" + recipient + "'.");
    if (r == POST_FAILED) err += " The message could not be returned to the sender.";
    return r;
  }
  if (local && !LocalRecipientExists(rcpt)) {
    PostLog("Unknown user %s from %s", rcpt.c_str(), sender.c_str());
    err = "User '" + rcpt + "' does not exist on site '" + s.localNode + "'.";
    PostResult r = Bounce(run, sender, "User '" + recipient + "' does not exist on site '" + s.localNode + "'.");
    if (r == POST_FAILED) err += " The message could not be returned to the sender.";
    return r;
  }
  QueueFile qf;
  char qerr[256] = "";
  if (!QueueFileCreate(qf, local, s.incomingDir.c_str(), s.outgoingDir.c_str(), qerr, sizeof qerr)) {
    err = "Error getting output file.";
    if (qerr[0]) err += std::string(" ") + qerr;
    PostLog("%s", err.c_str());
    return POST_FAILED;
  }
  if (!QueueFileWriteEnvelope(qf, sender.c_str(), {rcpt})) {
    err = "Error writing envelope.";
    PostLog("%s", err.c_str());
    return POST_FAILED;
  }
  std::string message = BuildPostedMessage(run, sender, rcpt, local);
  if (!QueueFileWrite(qf, message.data(), message.size())) {
    err = "Error copying file to destination.";
    PostLog("%s", err.c_str());
    return POST_FAILED;
  }
  if (!QueueFileCommit(qf, qerr, sizeof qerr)) {
    err = "Error renaming file on completion.";
    if (qerr[0]) err += std::string(" ") + qerr;
    PostLog("%s", err.c_str());
    return POST_FAILED;
  }
  (local ? run.wroteIncoming : run.wroteOutgoing) = true;
  return POST_QUEUED;
}

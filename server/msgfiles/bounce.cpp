// Bounces (BounceMessage), notices from root (SendNoticeFromRoot) and the partial-message notice
// (NotifyPartialMessage), written as ordinary queue files with the null reverse-path.
// Returns 0, BOUNCE_SENT or BOUNCE_SUPPRESSED as documented in bounce.h.
#include "server/msgfiles/bounce.h"

#include "platform/files.h"
#include "platform/format.h"
#include "server/core/config.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/msgfiles/address.h"
#include "server/msgfiles/envelope.h"
#include "server/msgfiles/queuefile.h"
#include "server/users/users.h"

#include <cstring>

namespace {

// Maps an empty configPath to null, so the call that takes a path can tell "not set" from a real
// file name.
const char* CfgOrNull(const MsgIdentity& id) {
  return id.configPath.empty() ? nullptr : id.configPath.c_str();
}

// A CR or LF inside an address would end its envelope line early, and the text after it would be
// read as further envelope or header lines. Either character counts on its own, not just the pair.
bool HasLineBreak(const char* s) {
  for (; *s; s++)
    if (*s == '\r' || *s == '\n') return true;
  return false;
}

// Null, "", text of blanks alone and "<>" all count as nobody to write to. BounceMessage and
// SendNoticeFromRoot both turn this into BOUNCE_SUPPRESSED before they create a file.
bool IsNullOrEmpty(const char* a) {
  if (a == nullptr) return true;
  const char* p = a;
  while (*p == ' ' || *p == '\t') p++;
  return *p == 0 || IsNullAddress(a);
}

// Each CR and each LF becomes one blank, so "a\r\nb" comes out as "a", two blanks and "b" with its
// length unchanged. Null gives an empty string.
std::string OneLine(const char* s) {
  std::string out = s ? s : "";
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// Callers empty outName on entry and call this only after a commit, so a non-empty name tells
// their caller that the file was written.
void SetOut(char* outName, size_t outSize, const std::string& path) {
  if (outName && outSize) Format(outName, outSize, "%s", path.c_str());
}

}  // namespace

MsgIdentity MsgIdentityFromServer() {
  MsgIdentity id;
  const ServerGlobals& g = Srv();
  id.localNode = g.localNode;
  id.localIP = g.localIP;
  id.incomingDir = g.incomingDir;
  id.outgoingDir = g.outgoingDir;
  id.configPath = g.configPath;
  id.aliasList = g.incomingAliases;
  id.outgoingAlias = g.outgoingAlias;
  id.fourDigitYear = CfgBool("UseFourDigitYear", true);
  return id;
}

// The envelope, header and transcript are built in memory and written first, then CopyMessage
// appends the start of the rejected message, and the commit comes last. Each failure returns 0
// before the commit has succeeded.
int BounceMessage(const MsgIdentity& id, const char* addressee, const char* reason,
                  const char* queuePath, int64_t messageOffset, bool toIncoming, char* outName,
                  size_t outSize, int handle, const char* via, const char* version) {
  if (outName && outSize) outName[0] = 0;
  // RFC 5321 4.5.5: a message from the null reverse-path is never bounced.
  if (IsNullOrEmpty(addressee)) return BOUNCE_SUPPRESSED;
  // The addressee goes into the envelope's "To:" line exactly as passed, so the raw text is tested
  // here and not the normalised one.
  if (HasLineBreak(addressee)) return 0;
  const char* node = id.localNode.c_str();

  // The display name: a local addressee's from the user directory, else the address itself.
  std::string norm;
  bool local = false;
  std::string name = addressee;
  // The normalised form serves only to look up the display name. Qualify is off, so a bare user
  // name gets no domain appended. An address that cannot be parsed is no failure here: the name
  // then stays the addressee text.
  if (NormaliseAddress(addressee, norm, node, id.localIP.c_str(), &local, false, true, false, true,
                       id.aliasList.c_str(), id.outgoingAlias.c_str(), nullptr) &&
      local && !norm.empty()) {
    char display[BOUNCE_NAME_MAX + 1];
    if (GetDisplayName(norm.c_str(), display, sizeof display, CfgOrNull(id)) && display[0])
      name = display;
  }
  // This also cuts a long address standing in for the name; the envelope address and headerAddr
  // keep their full length.
  if (name.size() > BOUNCE_NAME_MAX) name.resize(BOUNCE_NAME_MAX);
  // The header's address gets a domain when it has none, so that it is a valid address.
  std::string headerAddr = addressee;
  // "joe" becomes "joe@" plus the local node, while "joe@host" and the bang path "host!joe" stay
  // as they are.
  if (headerAddr.find_first_of("@!") == std::string::npos) headerAddr += "@" + id.localNode;

  QueueFile qf;
  if (!QueueFileCreate(qf, toIncoming, id.incomingDir.c_str(), id.outgoingDir.c_str(), nullptr, 0))
    return 0;
  char date[DATE_TEXT_MAX];
  FormatDate(date, sizeof date);
  char banner[80];
  Format(banner, sizeof banner, "-----------------First %04d bytes of-------------------",
         static_cast<int>(BOUNCE_ENCLOSED_MAX));
  // The envelope comes first, with the sender on the first line, where ParseEnvelopeSender expects
  // it. The empty line closes it, and everything appended after that belongs to the message
  // itself.
  std::string head = "From: <>\r\nTo: " + std::string(addressee) + "\r\n\r\n";
  head += FormatReceivedLine(node, nullptr, nullptr, via, version, id.fourDigitYear) + "\r\n";
  head += std::string("Date: ") + date + "\r\n";
  head += "From: Mailer-Daemon<MAILER-DAEMON@" + id.localNode + ">\r\n";
  head += "To: " + FormatDisplayName(name) + "<" + headerAddr + ">\r\n";
  head += "Subject: Message rejected by system\r\n";
  // The leading CR LF makes the empty line between the message header and its body; header fields
  // must be added before this point.
  head += "\r\n------------ Transcript of session follows ------------\r\n";
  head += "\r\nReason: " + std::string(reason ? reason : "") + "\r\n";
  head += "\r\n" + std::string(banner) + "\r\n";
  head += "------- Unsent message enclosed after this line -------\r\n";
  if (!QueueFileWrite(qf, head.data(), head.size())) return 0;

  int src = handle;
  bool opened = false;
  // Without a handle the queue file is opened shared, which takes no lock. Only a descriptor
  // opened here is closed here; a passed one stays with the caller.
  if (src < 0) {
    src = FileOpenRead(queuePath, true);
    if (src < 0) return 0;
    opened = true;
  }
  int64_t offset = messageOffset;
  // FindMessageStart reads from offset 0 and moves the descriptor's position, so the start is
  // handed to CopyMessage as an explicit sourceOffset.
  if (offset < 0) {
    offset = FindMessageStart(src);
    if (offset < 0) offset = 0;
  }
  CopyParams cp;
  cp.mailbox = false;
  cp.sourceOffset = offset;
  cp.localNode = node;
  cp.localIP = id.localIP.c_str();
  cp.via = via;
  cp.version = version;
  cp.processHeaders = false;
  cp.fourDigitYear = id.fourDigitYear;
  // The same constant fills the banner above, so the announced size and the enclosed size agree.
  cp.byteLimit = BOUNCE_ENCLOSED_MAX;
  int dst = QueueFileHandle(qf);
  bool ok = dst >= 0 && CopyMessage(cp, src, dst);
  // Closed before the result is tested, so that a failed copy does not leak the descriptor.
  if (opened) FileClose(src);
  if (!ok || !QueueFileCommit(qf, nullptr, 0)) return 0;  // qf removes its temporary file
  SetOut(outName, outSize, qf.path);
  return BOUNCE_SENT;
}

int SendNoticeFromRoot(const MsgIdentity& id, const char* addressee, const char* domain,
                       const char* subject, const char* text, char* outName, size_t outSize) {
  if (outName && outSize) outName[0] = 0;
  if (IsNullOrEmpty(addressee)) return BOUNCE_SUPPRESSED;
  // `dom` plays two parts: it is the local node for the normalisation and the domain of the root
  // address in the header.
  const char* dom = (domain && *domain) ? domain : id.localNode.c_str();
  char norm[NOTICE_ADDRESS_MAX];
  bool local = false;
  // Normalisation must succeed here, unlike in BounceMessage, because its result is the address
  // written. With 200 bytes in norm, a result of more than 199 characters fails. The line break
  // test therefore looks at norm.
  if (!NormaliseAddress(addressee, norm, sizeof norm, dom, id.localIP.c_str(), &local, true, true,
                        false, true, id.aliasList.c_str(), id.outgoingAlias.c_str(), nullptr) ||
      norm[0] == 0 || HasLineBreak(norm))
    return 0;
  QueueFile qf;
  // `local`, set by the normalisation, selects the directory, so this has to follow it.
  if (!QueueFileCreate(qf, local, id.incomingDir.c_str(), id.outgoingDir.c_str(), nullptr, 0))
    return 0;
  char date[DATE_TEXT_MAX];
  FormatDate(date, sizeof date);
  // The first pair of lines is the envelope with the null sender; the "From: root@" line below
  // opens the message's own header.
  std::string msg = "From: <>\r\nTo: " + std::string(norm) + "\r\n\r\n";
  msg += "From: root@" + std::string(dom) + "\r\nTo: " + norm + "\r\nSubject: " + OneLine(subject) +
         "\r\nDate: " + date + "\r\n\r\n";
  msg += std::string(text ? text : "") + "\r\n";
  if (!QueueFileWrite(qf, msg.data(), msg.size()) || !QueueFileCommit(qf, nullptr, 0)) return 0;
  SetOut(outName, outSize, qf.path);
  return BOUNCE_SENT;
}

int NotifyPartialMessage(const MsgIdentity& id, const char* path, char* outName, size_t outSize) {
  if (outName && outSize) outName[0] = 0;
  int fd = FileOpenRead(path, true);
  if (fd < 0) return 0;
  char head[PARTIAL_HEAD_MAX + 1];
  size_t have = FileReadUpTo(fd, head, PARTIAL_HEAD_MAX);
  FileClose(fd);
  // The terminator lets the pointer scans below stop at the end of a short or line-less file.
  head[have] = 0;
  // The sender is the second word of the first line.
  const char* p = head;
  while (*p && *p != ' ' && *p != '\r' && *p != '\n') p++;
  while (*p == ' ' || *p == '\t') p++;
  const char* e = p;
  while (*e && *e != ' ' && *e != '\r' && *e != '\n' && *e != '\t') e++;
  std::string sender(p, static_cast<size_t>(e - p));
  // An empty file, or a first line holding nothing but its keyword, names nobody to tell and
  // counts as a failure.
  if (sender.empty()) return 0;
  if (IsNullAddress(sender.c_str())) return BOUNCE_SUPPRESSED;
  char text[400];
  Format(text, sizeof text, "Partial message from you received by node '%s'.", id.localNode.c_str());
  // A local buffer takes the path because outName may be null and the log line needs the name
  // either way.
  char notice[512];
  int rc = SendNoticeFromRoot(id, sender.c_str(), id.localNode.c_str(), "Notice of partial message",
                              text, notice, sizeof notice);
  if (rc == BOUNCE_SENT) {
    LogWrite(LOG_ROUTING, "Generated %s to inform of partial message to '%s'.", notice, sender.c_str());
    SetOut(outName, outSize, notice);
  }
  return rc;
}

int NotifyPartialMessage(const char* path) {
  return NotifyPartialMessage(MsgIdentityFromServer(), path);
}

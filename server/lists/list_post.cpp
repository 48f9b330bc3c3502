// PostToList: a message for a list, handed over by the router. In this order: the loop guards
// (this list's "X-Loop:", "Auto-Submitted: auto-...", too many "Received:" lines), the sender
// (the "From:" field or the envelope), the owner, the only-owner and closed-list checks, then
// either the held copy (".ml", waiting for the owner's approval) or the distributed copy: an
// envelope from owner-<list> naming every receiving member, the list's own headers ("To:",
// "Sender:", "Reply-To:", "List-Id:", "X-Loop:", "Precedence: list") before the posting's other
// header fields, the body unchanged and the footer (only into a plain-text body that is not
// base64 or quoted-printable). That copy goes back into the incoming directory as ".in", or
// waits as ".blk" on a bulk list. The statistics line, the digest entry, the acknowledgement and
// the owner's notice are written only once the posting's own file is committed, the statistics
// line and the digest entry only for a posting that is distributed (a held one gets its line when
// it is approved and distributed); whatever they need is opened first, so that a file that
// cannot be opened still fails the posting.
// Returns non-zero when the list took the message; on failure the reason is in p.reply.
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/profile.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/core/state.h"
#include "server/lists/list_internal.h"
#include "server/lists/lists.h"
#include "server/msgfiles/address.h"
#include "server/msgfiles/headers.h"
#include "server/msgfiles/queuefile.h"
#include "server/users/users.h"
#include "tallow/tallow.h"

namespace {

// One header field of the posting's first block.
struct Field {
  std::string name;   // before the colon
  size_t start = 0;   // first byte of the field in the block
  size_t colon = 0;   // position of the colon
  size_t end = 0;     // one past its last line end (continuations included)
};

// What the first block of the message tells.
struct Head {
  std::vector<Field> fields;
  size_t bodyAt = 0;        // where the rest of the message starts (the empty line, or the line
                            // that ended the header block)
  bool badField = false;    // a colon followed by something other than blank, tab or line end
  std::string badName;
  bool tooLong = false;     // the header block does not end within the block
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

size_t LineEnd(const std::string& b, size_t pos, size_t* next) {
  size_t nl = b.find('\n', pos);
  if (nl == std::string::npos) {
    *next = b.size();
    return b.size();
  }
  *next = nl + 1;
  return nl > pos && b[nl - 1] == '\r' ? nl - 1 : nl;
}

Head ScanHead(const std::string& b, bool blockFull) {
  Head h;
  size_t pos = 0;
  while (pos < b.size()) {
    size_t next;
    size_t eol = LineEnd(b, pos, &next);
    bool complete = next <= b.size() && (next > eol);
    if (!complete && blockFull) {
      h.tooLong = true;  // a line cut by the end of the block
      return h;
    }
    if (eol == pos) {
      h.bodyAt = pos;  // the empty line
      return h;
    }
    // The name: up to the colon, before any blank.
    size_t colon = pos;
    while (colon < eol && b[colon] != ':' && !IsBlank(b[colon])) colon++;
    if (colon >= eol || b[colon] != ':' || colon == pos) {
      h.bodyAt = pos;  // not a field: the header block ends here
      return h;
    }
    if (colon + 1 < eol && !IsBlank(b[colon + 1])) {
      h.badField = true;
      h.badName = b.substr(pos, colon - pos);
      return h;
    }
    Field f;
    f.name = b.substr(pos, colon - pos);
    f.start = pos;
    f.colon = colon;
    // Continuation lines: they begin with a blank or tab and hold more than blanks.
    size_t end = next;
    while (end < b.size() && IsBlank(b[end])) {
      size_t n2;
      size_t e2 = LineEnd(b, end, &n2);
      if (n2 == e2 && blockFull) {
        h.tooLong = true;
        return h;
      }
      size_t k = end;
      while (k < e2 && IsBlank(b[k])) k++;
      if (k == e2) break;  // a line of blanks ends the field (and the header block)
      end = n2;
    }
    f.end = end;
    h.fields.push_back(f);
    pos = end;
  }
  if (blockFull) h.tooLong = true;
  h.bodyAt = b.size();
  return h;
}

// The value of a field: after the colon and its blanks, continuations unfolded, trimmed.
std::string ValueOf(const std::string& b, const Field& f) {
  std::string v;
  for (size_t i = f.colon + 1; i < f.end; i++) {
    char c = b[i];
    v += (c == '\r' || c == '\n') ? ' ' : c;
  }
  size_t a = v.find_first_not_of(" \t");
  size_t z = v.find_last_not_of(" \t");
  return a == std::string::npos ? "" : v.substr(a, z - a + 1);
}

const Field* FirstField(const Head& h, const char* name) {
  for (const auto& f : h.fields)
    if (TextEqualsNoCase(f.name, name)) return &f;
  return nullptr;
}

// Normalised as the lists compare senders: local addresses follow their aliases, remote ones
// lose their source routes and bang paths.
std::string Canonical(const char* address, const ListPosting& p) {
  std::string out;
  bool local = false;
  if (!address || !address[0]) return "";
  if (!NormaliseAddress(address, out, p.domain, p.localIP, &local, false, true, false, true,
                        p.aliasList, p.outgoingAlias, nullptr))
    return "";
  if (local) {
    char id[USER_RECORD_MAX];
    if (ResolveUserId(out.c_str(), id, sizeof id, p.userConfig)) out = id;
    return out;
  }
  char simple[512];
  SimplifyReplyAddress(out.c_str(), simple, sizeof simple);
  return simple;
}

ListDomain DomainOf(const ListPosting& p) {
  ListDomain d;
  d.domain = p.domain;
  d.localIP = p.localIP;
  d.aliasList = p.aliasList;
  d.outgoingAlias = p.outgoingAlias;
  d.userConfig = p.userConfig;
  return d;
}

int Refuse(const ListPosting& p, const char* text) {
  CopyText(p.reply, p.replySize, text);
  return 0;
}

bool FooterFits(const Head& h, const std::string& b) {
  const Field* ct = FirstField(h, "Content-Type");
  if (ct) {
    std::string v = TextLower(ValueOf(b, *ct));
    if (v.compare(0, 10, "text/plain") != 0 || (v.size() > 10 && v[10] != ';' && !IsBlank(v[10])))
      return false;
  }
  const Field* te = FirstField(h, "Content-Transfer-Encoding");
  if (te) {
    std::string v = TextLower(ValueOf(b, *te));
    if (v == "base64" || v == "quoted-printable") return false;
  }
  return true;
}

// Opens a file for appending (created when missing); -1 when it cannot be.
int OpenAppend(const std::string& path) {
  if (path.empty()) return -1;
  if (!FileExists(path.c_str()) && !FileCreateEmpty(path.c_str(), false)) return -1;
  return FileOpenWrite(path.c_str(), false, true);
}

// Publishes the written file under a free list file name ("ml" or "blk").
int PublishAsListFile(QueueFile& qf, const std::string& dir, unsigned number, const char* ext,
                      char* err, size_t errSize) {
  if (!QueueFileSync(qf, err, errSize)) return 0;
  for (int tries = 0; tries < 16; tries++) {
    std::string name = ListFileName(dir, number, ext);
    if (name.empty()) break;
    if (QueueFilePublishAs(qf, name.c_str(), true, err, errSize)) return 1;
    if (!FileExists(name.c_str())) return 0;  // not a name taken meanwhile: a real failure
  }
  CopyText(err, errSize, "no free file name");
  return 0;
}

// One line per distributed posting: list, envelope sender, date (commas made full stops), time.
void WriteStatsLine(int fd, const ListPosting& p) {
  char date[DATE_TEXT_MAX];
  FormatDate(date, sizeof date);
  for (char* c = date; *c; c++)
    if (*c == ',') *c = '.';
  char now[32];
  LocalTimeFormat("%Y-%m-%d %H:%M:%S", now, sizeof now);
  char line[800];
  Format(line, sizeof line, "%s,%s,%s,%s,%s", p.list, p.envelopeSender, date, now, "Approved");
  if (!FileWriteText(fd, line, true))
    LogWrite(LOG_ALWAYS, "Unable to write the statistics line of list '%s'.", p.list);
}

}  // namespace

int PostToList(const ListPosting& p) {
  CopyText(p.reply, p.replySize, "");
  char text[1200];
  const char* dom = p.domain;

  // Step 1: the list entry and its configuration.
  UserRecord rec;
  if (!UserFind(p.list, &rec, false, p.userConfig) || rec.kind != USER_KIND_LIST) {
    Format(text, sizeof text, "Unable to read the entry of list %s.\r\n", p.list);
    return Refuse(p, text);
  }
  std::string cfl = ListConfigPathOf(rec.file, p.userConfig);
  if (cfl.empty()) {
    Format(text, sizeof text, "List %s has no configuration file.\r\n", p.list);
    return Refuse(p, text);
  }
  unsigned number = ListNumberOf(cfl.c_str());
  if (number == 0) {
    // A list without its number would share its held and digest files with others. The numbers
    // are counted over the main directory and every secondary domain's, whichever this list is in.
    std::string mainCfg = Srv().configPath.empty() ? p.userConfig : Srv().configPath;
    number = AssignListId(cfl.c_str(), mainCfg.c_str());
    if (number == 0) {
      Format(text, sizeof text, "List %s has no list number.\r\n", p.list);
      return Refuse(p, text);
    }
    LogWrite(LOG_ALWAYS, "List '%s' received list number %04x.", p.list, number);
  }
  ListConfig cfg = ReadListConfig(cfl.c_str());

  // The first block of the message, and its header block.
  std::string block(LIST_BUFFER, '\0');
  size_t got = 0;
  if (p.fd < 0 || !FileSeek(p.fd, p.messageOffset, 0)) {
    return Refuse(p, "Unable to read the posting.\r\n");
  }
  got = FileReadUpTo(p.fd, block.data(), block.size());
  block.resize(got);
  bool full = got == LIST_BUFFER;
  Head head = ScanHead(block, full);
  if (head.tooLong) {
    Format(text, sizeof text, "The header of the posting to list %s is longer than %d bytes.\r\n",
           p.list, (int)LIST_BUFFER);
    return Refuse(p, text);
  }
  if (head.badField) {
    Format(text, sizeof text, "Malformed header field '%s' in the posting to list %s.\r\n",
           head.badName.c_str(), p.list);
    return Refuse(p, text);
  }

  // Loop guards.
  std::string self = std::string(p.list) + "@" + dom;
  int received = 0;
  for (const auto& f : head.fields) {
    if (TextEqualsNoCase(f.name, "Received")) received++;
    if (TextEqualsNoCase(f.name, "X-Loop") && TextEqualsNoCase(ValueOf(block, f), self)) {
      Format(text, sizeof text, "Mail loop: the posting has already been through list %s.\r\n", self.c_str());
      LogWrite(LOG_ALWAYS, "List %s, posting refused: it has already been through the list.", p.list);
      return Refuse(p, text);
    }
    if (TextEqualsNoCase(f.name, "Auto-Submitted")) {
      std::string v = TextLower(ValueOf(block, f));
      if (v.compare(0, 5, "auto-") == 0) {
        Format(text, sizeof text, "Automatic mail (Auto-Submitted: %s) is not posted to list %s.\r\n",
               v.c_str(), p.list);
        LogWrite(LOG_ALWAYS, "List %s, automatic posting (Auto-Submitted: %s) refused.", p.list, v.c_str());
        return Refuse(p, text);
      }
    }
  }
  if (received > p.receivedMax) {
    Format(text, sizeof text, "Mail loop: the posting carries %d \"Received:\" lines (more than %d).\r\n",
           received, p.receivedMax);
    LogWrite(LOG_ALWAYS, "List %s, posting refused: %d \"Received:\" lines.", p.list, received);
    return Refuse(p, text);
  }

  // Steps 2 and 3: the sender.
  std::string sender = p.envelopeSender;
  if (p.useFromField) {
    for (const auto& f : head.fields) {
      if (!TextEqualsNoCase(f.name, "From")) continue;
      size_t next;
      size_t eol = LineEnd(block, f.colon + 1, &next);
      std::string v = block.substr(f.colon + 1, eol - f.colon - 1);
      size_t a = v.find_first_not_of(" \t");
      size_t z = v.find_last_not_of(" \t");
      v = a == std::string::npos ? "" : v.substr(a, z - a + 1);
      std::string n;
      bool local = false;
      if (!v.empty() && NormaliseAddress(v.c_str(), n, dom, p.localIP, &local, false, true, false,
                                         true, p.aliasList, p.outgoingAlias, nullptr) &&
          !n.empty())
        sender = n;
      break;
    }
  }
  sender = Canonical(sender.c_str(), p);

  // Step 4: the owner.
  std::string owner = Canonical(rec.owner, p);
  bool isOwner = !sender.empty() && !owner.empty() && TextEqualsNoCase(owner, sender);
  if (isOwner) LogWrite(LOG_ALWAYS, "Access to list '%s' by listowner %s.", p.list, sender.c_str());

  // Steps 5 to 8: who may post.
  if (cfg.listOnlyOwner && !isOwner) {
    Format(text, sizeof text,
           "Sending access to list '%s' is restricted.  For more information,\r\n"
           "please send mail to 'owner-%s@%s'.\r\n", p.list, p.list, dom);
    LogWrite(LOG_ALWAYS, "Restricted access to list '%s' from '%s' stopped.", p.list, sender.c_str());
    return Refuse(p, text);
  }
  ListSettings s = ReadListSettings(cfl.c_str());
  ListDomain ld = DomainOf(p);
  int memberSlot = -1;
  if (!isOwner && !sender.empty()) ReadMemberOptions(cfl.c_str(), sender.c_str(), ld, &memberSlot);
  if (s.closedList && memberSlot < 0 && !isOwner) {
    FormatText(text, sizeof text, 5253u, p.list);
    LogWrite(LOG_ALWAYS, 5254u, p.list, sender.c_str());
    return Refuse(p, text);
  }

  // Step 9: held or distributed.
  bool held = p.newMessage && s.moderated && !isOwner;

  // What the later steps need is opened now: the statistics file, the digest files, the footer.
  int statsFd = -1;
  if (s.listStats && !held) {
    statsFd = OpenAppend(cfg.listStatsFile);
    if (statsFd < 0) {
      Format(text, sizeof text, "Unable to open the statistics file of list %s.\r\n", p.list);
      return Refuse(p, text);
    }
  }
  struct Closer {
    int& fd;
    ~Closer() { if (fd >= 0) FileClose(fd); }
  } closeStats{statsFd};
  if (!held && s.listDigested) {
    int a = OpenAppend(DigestFileName(p.incomingDir, number, false));
    int b = a >= 0 ? OpenAppend(DigestFileName(p.incomingDir, number, true)) : -1;
    if (a >= 0) FileClose(a);
    if (b >= 0) FileClose(b);
    if (a < 0 || b < 0) {
      Format(text, sizeof text, "Unable to open the digest files of list %s.\r\n", p.list);
      return Refuse(p, text);
    }
  }
  std::string footer;
  bool footerSkipped = false;
  if (!held && s.sendFooter) {
    if (cfg.footerFile.empty() || !FileReadAll(cfg.footerFile.c_str(), footer)) {
      Format(text, sizeof text, "Unable to open the footer file of list %s.\r\n", p.list);
      return Refuse(p, text);
    }
    if (!FooterFits(head, block)) {
      footer.clear();
      footerSkipped = true;
    }
  }

  // Step 12.
  if (held) LogWrite(LOG_ALWAYS, "List %s, '%s', needs approval.", p.list, sender.c_str());
  else LogWrite(LOG_ALWAYS, 5255u, p.list, sender.c_str());
  QueueFile qf;
  char err[256] = "";
  if (!QueueFileCreate(qf, true, p.incomingDir, p.outgoingDir, err, sizeof err)) {
    Format(text, sizeof text, "Unable to create a queue file for list %s: %s\r\n", p.list, err);
    return Refuse(p, text);
  }

  bool ack = false;
  if (held) {
    // Step 14: the held copy, with a trace line of its own.
    std::string heldSender = sender.empty() ? std::string(p.envelopeSender) : sender;
    if (!QueueFileWriteEnvelope(qf, heldSender.c_str(), {p.list})) {
      QueueFileAbort(qf);
      return Refuse(p, "Unable to write the held posting.\r\n");
    }
    CopyParams cp;
    cp.mailbox = false;
    cp.sourceOffset = p.messageOffset;
    cp.localNode = dom;
    cp.localIP = p.localIP;
    cp.via = "listserver";
    cp.processHeaders = true;
    cp.configPath = p.userConfig;
    cp.sender = "root";
    cp.recipient = "listserver";
    cp.mapAliases = true;
    cp.aliasList = p.aliasList;
    cp.outgoingAlias = p.outgoingAlias;
    cp.fourDigitYear = p.fourDigitYear;
    int out = QueueFileHandle(qf);
    if (out < 0 || !CopyMessage(cp, p.fd, out)) {
      QueueFileAbort(qf);
      return Refuse(p, "Unable to write the held posting.\r\n");
    }
    if (!PublishAsListFile(qf, p.incomingDir, number, "ml", err, sizeof err)) {
      QueueFileAbort(qf);
      Format(text, sizeof text, "Unable to hold the posting to list %s: %s\r\n", p.list, err);
      return Refuse(p, text);
    }
    long pending = GetPrivateProfileLong("FilesPending", "NumFiles", 0, cfl.c_str());
    char count[24];
    Format(count, sizeof count, "%ld", pending + 1);
    WritePrivateProfileString("FilesPending", "NumFiles", count, cfl.c_str());
    if (cfg.listSendMods) {
      Format(text, sizeof text,
             "From: listserver@%s\r\nTo: owner-%s\r\n\r\nFrom: listserver@%s\r\nTo: owner-%s\r\n"
             "Subject: Message submitted to list %s\r\n\r\nMessage submitted by '%s'.\r\n",
             dom, p.list, dom, p.list, p.list, sender.c_str());
      QueueNotice(text, p.incomingDir, p.outgoingDir, nullptr, nullptr, nullptr, dom);
    }
    LogWrite(LOG_ROUTING, "Posting to list '%s' held as '%s'.", p.list, BareFileName(qf.path).c_str());
    return 1;
  }

  // Step 13: the envelope. Every non-empty slot in order, lower-cased; no mail (m), digest
  // members (d) of a digested list and the sender's own entry without r stay out.
  std::vector<std::string> to;
  if (cfg.sendCopyToOwner && rec.owner[0]) to.push_back(rec.owner);
  long slots = GetPrivateProfileLong("Users", "NumUsers", 0, cfl.c_str());
  for (long i = 1; i <= slots && i <= LIST_SLOTS_MAX; i++) {
    std::string entry = TextLower(ListProfileText("Users", ListSlotKey((int)i).c_str(), cfl.c_str(), 1000));
    if (entry.empty()) continue;
    ListMember m;
    if (!ListSplitEntry(entry, &m) || m.address.empty() || !ListFieldIsClean(m.address)) {
      LogWrite(LOG_ALWAYS, "List %s: malformed member entry User%ld skipped.", p.list, i);
      continue;
    }
    if (m.options & MEMBER_NOMAIL) continue;
    if ((m.options & MEMBER_DIGEST) && s.listDigested) continue;
    bool own = !sender.empty() && TextEqualsNoCase(ListMatchAddress(m.address.c_str(), ld), sender);
    if (own) {
      if (m.options & MEMBER_ACK) ack = true;
      if (!(m.options & MEMBER_REPRO)) continue;
    }
    to.push_back(m.address);
  }
  std::string envFrom = "owner-" + std::string(p.list) + "@" + dom;
  bool ok = QueueFileWriteEnvelope(qf, envFrom.c_str(), to);

  // The list's headers, then the posting's fields without "To:", "Sender:", "Reply-To:" and the
  // list fields this copy brings itself.
  std::string h;
  Format(text, sizeof text,
         "To: Multiple recipients of list %s <%s@%s>\r\nSender: owner-%s@%s\r\nReply-To: %s@%s\r\n"
         "List-Id: <%s.%s>\r\nX-Loop: %s@%s\r\nPrecedence: list\r\n",
         p.list, p.list, dom, p.list, dom, p.list, dom, p.list, dom, p.list, dom);
  h = text;
  for (const auto& f : head.fields) {
    if (TextEqualsNoCase(f.name, "To") || TextEqualsNoCase(f.name, "Sender") ||
        TextEqualsNoCase(f.name, "Reply-To") || TextEqualsNoCase(f.name, "List-Id") ||
        TextEqualsNoCase(f.name, "Precedence"))
      continue;
    size_t v = f.colon + 1;
    while (v < f.end && IsBlank(block[v])) v++;
    h += f.name;
    h += ':';
    if (v < f.end && block[v] != '\r' && block[v] != '\n') h += ' ';
    h.append(block, v, f.end - v);
  }
  if (!h.empty() && h.back() != '\n') h += "\r\n";  // a last field that ended the message
  if (ok) ok = QueueFileWrite(qf, h.data(), h.size());
  // The rest of the message from the empty line on, unchanged.
  if (ok && head.bodyAt >= block.size() && !full) {
    // The message ended inside its header block: an empty line closes it.
    ok = QueueFileWrite(qf, "\r\n", 2);
  } else if (ok) {
    ok = QueueFileWrite(qf, block.data() + head.bodyAt, block.size() - head.bodyAt);
  }
  int64_t total = FileSizeOf(p.fd);
  int64_t restAt = (int64_t)p.messageOffset + (int64_t)block.size();
  if (ok && full && total > restAt) {
    int out = QueueFileHandle(qf);
    ok = out >= 0 && CopyRest(p.fd, restAt, out);
  }
  // Step 15: the footer, on a line of its own.
  if (ok && !footer.empty()) {
    char last[2] = {0, 0};
    bool endsInLine = total - (int64_t)p.messageOffset >= 2 && FileReadAt(p.fd, total - 2, last, 2) &&
                      last[0] == '\r' && last[1] == '\n';
    if (!endsInLine && total > (int64_t)p.messageOffset) ok = QueueFileWrite(qf, "\r\n", 2);
    if (ok) ok = QueueFileWrite(qf, footer.data(), footer.size());
  }
  if (!ok) {
    QueueFileAbort(qf);
    Format(text, sizeof text, "Unable to write the copy of list %s.\r\n", p.list);
    return Refuse(p, text);
  }

  // Step 17: the outcome.
  if (s.listBulked) {
    if (!PublishAsListFile(qf, p.incomingDir, number, "blk", err, sizeof err)) {
      QueueFileAbort(qf);
      Format(text, sizeof text, "Unable to save the bulk copy of list %s: %s\r\n", p.list, err);
      return Refuse(p, text);
    }
    LogWrite(LOG_ALWAYS, "Bulk message saved for later.");
  } else {
    std::string temp = qf.tempPath;
    if (!QueueFileCommit(qf, err, sizeof err)) {
      QueueFileAbort(qf);
      Format(text, sizeof text, "Unable to queue the copy of list %s: %s\r\n", p.list, err);
      return Refuse(p, text);
    }
    LogWrite(LOG_ROUTING, "Mailing list file renamed to '%s' from '%s'.", BareFileName(qf.path).c_str(),
             BareFileName(temp).c_str());
    RequestIncomingScan();
  }

  // Committed: the records of the posting, the acknowledgement and the owner's footer notice.
  if (statsFd >= 0) WriteStatsLine(statsFd, p);
  if (s.listDigested && !AddToDigest(number, p.incomingDir, p.fd, p.messageOffset))
    LogWrite(LOG_ALWAYS, "List %s: the posting could not be added to the digest.", p.list);
  if (ack && (!s.moderated || !p.newMessage)) {
    char body[400];
    FormatText(body, sizeof body, 5256u, p.list, dom);
    Format(text, sizeof text,
           "From: listserver@%s\r\nTo: %s\r\n\r\nFrom: listserver@%s\r\nTo: %s\r\n"
           "Subject: Submission to list %s\r\n\r\n%s",
           dom, sender.c_str(), dom, sender.c_str(), p.list, body);
    QueueNotice(text, p.incomingDir, p.outgoingDir, nullptr, nullptr, nullptr, dom);
  }
  if (footerSkipped) {
    LogWrite(LOG_ROUTING, "List %s: a posting that is not plain text went out without the footer.", p.list);
    // The owner is told once per list (the key records it).
    if (!GETPRIVATEPROFILEBOOLEAN("Configuration", "FooterSkipTold", 0, cfl.c_str())) {
      Format(text, sizeof text,
             "From: listserver@%s\r\nTo: owner-%s\r\n\r\nFrom: listserver@%s\r\nTo: owner-%s\r\n"
             "Subject: Footer not added on list %s\r\n\r\n"
             "A posting to list %s was distributed without the footer: its body is not plain text,\r\n"
             "or it is encoded (base64 or quoted-printable). Such postings always go out without it;\r\n"
             "this notice is sent once.\r\n",
             dom, p.list, dom, p.list, p.list, p.list);
      if (QueueNotice(text, p.incomingDir, p.outgoingDir, nullptr, nullptr, nullptr, dom))
        WritePrivateProfileString("Configuration", "FooterSkipTold", "True", cfl.c_str());
    }
  }
  return 1;
}

// The retry queue: one item per (retry file, destination host) in insertion order, the hosts
// that are held (the retry node list: their items wait in one line behind the first, and new mail
// for them goes to retry), items that stand alone (recipients the host put off), the four retry
// levels, due and expiry tests, the warning after two days (once a message, noted across runs in
// "warnings.lst" in the outgoing directory) and the bounce after seven (both counted from the
// file's modification time, which every rename and in-place mark of the file keeps), XTRN
// requests (RetryRequestNode), the start-up recovery of retry files and the operations of the
// "Current Retries..." dialog, and the quiet window that lets an idle scan leave a long queue
// alone (RetryQuiet). Functions returning int return non-zero on success.
#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <map>
#include <set>
#include <strings.h>
#include <unordered_set>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/tick.h"
#include "server/core/alloc.h"
#include "server/core/config.h"
#include "server/core/log.h"
#include "server/core/state.h"
#include "server/msgfiles/bounce.h"
#include "server/outgoing/out_internal.h"
#include "server/smtp/smtp_hooks.h"

namespace {

struct Level {
  uint32_t interval;
  int limit;
  const char* name;
};
const Level kLevels[4] = {
    {180000u, 5, "every 3 minutes"},
    {900000u, 15, "every 15 minutes"},
    {3600000u, 44, "every hour"},
    {7200000u, 0, "every 2 hours"},
};

RetryItem* g_head = nullptr;
RetryItem* g_tail = nullptr;
int g_count = 0;
// The items in the queue, for the checks that an item handed in is still there: a walk of the
// list for each would make every scan cost the square of the queue's length.
std::unordered_set<const RetryItem*> g_live;
// Items made first of their host's line (and due) since the scan last took them.
std::vector<RetryItem*> g_handedOver;
bool g_anyWarned = false;  // an item's two-day warning went out since the queue was cleared
std::vector<std::string> g_hosts;           // the retry node list
std::map<std::string, uint32_t> g_xtrnSeen;  // lower-case host -> tick of the last honoured XTRN

// After a walk of the whole queue that found nothing to do: nothing can be due until `ms` after
// `since`, while the queue and the settings stay as they were.
struct QuietWindow {
  bool valid = false;
  uint32_t since = 0;
  uint32_t ms = 0;
  unsigned cfgWrites = 0;
};
QuietWindow g_quiet;

// Anything that makes an item due at once (asked for, handed its host's line) ends the window.
void Changed() { g_quiet.valid = false; }

// An item that came into the queue or changed without being due at once: the window shrinks to
// the item's own next time (a walk for each new item would make filling a queue cost the square
// of its length).
void Narrow(const RetryItem* it) {
  if (!g_quiet.valid) return;
  uint32_t elapsed = static_cast<uint32_t>(GetTickCount() - g_quiet.since);
  if (elapsed >= g_quiet.ms) {
    g_quiet.valid = false;
    return;
  }
  uint32_t ms = RetryMsUntilEvent(it, g_quiet.ms - elapsed);
  g_quiet.since = GetTickCount();
  g_quiet.ms = ms;
  g_quiet.valid = ms > 0;
}

bool SameHost(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

void HostRemove(const std::string& host) {
  for (size_t i = 0; i < g_hosts.size(); i++)
    if (SameHost(g_hosts[i], host)) {
      g_hosts.erase(g_hosts.begin() + static_cast<long>(i));
      return;
    }
}

void Unlink(RetryItem* it) {
  if (it->prev) it->prev->next = it->next; else g_head = it->next;
  if (it->next) it->next->prev = it->prev; else g_tail = it->prev;
  g_count--;
  g_live.erase(it);
  g_handedOver.erase(std::remove(g_handedOver.begin(), g_handedOver.end(), it), g_handedOver.end());
}

bool Contains(const RetryItem* item) { return g_live.count(item) > 0; }

// The messages that had their two-day warning, kept across runs in the outgoing directory: a
// file comes back from a restart under a new name (through the router), so a message is known by
// the time it was first queued and its sender, "%lld %s" a line. A message that passed two days
// while the server was stopped is warned at the next start; one warned before is not again.
const char* const kWarnedFile = "warnings.lst";
std::set<std::string> g_warned;

std::string WarnedKey(int64_t fileTime, const std::string& sender) {
  char t[32];
  Format(t, sizeof t, "%lld", static_cast<long long>(fileTime));
  return std::string(t) + " " + sender;
}

int64_t KeyTime(const std::string& key) { return std::strtoll(key.c_str(), nullptr, 10); }

// Messages past the expiry (and a day more) are forgotten.
bool WarnedStale(const std::string& key) {
  return WallClockNow() - KeyTime(key) > static_cast<int64_t>(RETRY_EXPIRY_SECONDS) + 86400;
}

void WarnedLoad() {
  g_warned.clear();
  std::string text;
  if (!FileReadAll((OutCfg().outgoingDir + kWarnedFile).c_str(), text)) return;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? text.size() : eol + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find(' ') != std::string::npos && KeyTime(line) > 0 && !WarnedStale(line))
      g_warned.insert(line);
  }
}

bool WarnedSave() {
  std::string dir = OutCfg().outgoingDir;
  std::string text;
  for (const std::string& k : g_warned)
    if (!WarnedStale(k)) text += k + "\r\n";
  std::string tmp = dir + kWarnedFile + ".tmp";
  FileDelete(tmp.c_str());
  int fd = FileCreateExcl(tmp.c_str(), 0600);
  if (fd < 0) return false;
  bool ok = FileWriteAll(fd, text.data(), text.size()) &&
            FileReplace(fd, tmp.c_str(), (dir + kWarnedFile).c_str()) == 0;
  FileClose(fd);
  if (!ok) FileDelete(tmp.c_str());
  return ok;
}

// The envelope's sender and the message offset of a queue file.
bool ReadSender(int fd, std::string* sender, bool* isNull, uint32_t* offset) {
  OutBatch b;
  if (!OutReadEnvelope(fd, 0, 0, nullptr, b)) return false;
  *sender = b.sender;
  *isNull = b.nullSender;
  *offset = b.messageOffset;
  return true;
}

void RequestScanOrLog() {
  if (OutScanBusy()) {
    LogWrite(LOG_ALWAYS, 5102u);
    OutScanWanted();
  } else {
    OutScanWanted();
    RequestOutgoingScan();
  }
}

}  // namespace

uint32_t RetryLevelInterval(int level) { return kLevels[std::clamp(level, 0, 3)].interval; }
int RetryLevelLimit(int level) { return kLevels[std::clamp(level, 0, 3)].limit; }
const char* RetryLevelName(int level) { return kLevels[std::clamp(level, 0, 3)].name; }

RetryItem* RetryHead() { return g_head; }
bool RetryHas(const RetryItem* item) { return item && Contains(item); }

RetryItem* RetryTakeHandedOver() {
  if (g_handedOver.empty()) return nullptr;
  RetryItem* it = g_handedOver.front();
  g_handedOver.erase(g_handedOver.begin());
  return it;
}
int RetryCount() { return g_count; }

bool RetryHostKnown(const char* host) {
  if (!host || !*host) return false;
  for (const std::string& h : g_hosts)
    if (strcasecmp(h.c_str(), host) == 0) return true;
  return false;
}

RetryItem* RetryFirstOfHost(const char* host) {
  if (!host) return nullptr;
  for (RetryItem* it = g_head; it; it = it->next)
    if (it->held && it->firstOfHost && strcasecmp(it->host.c_str(), host) == 0) return it;
  return nullptr;
}

namespace {

// Puts a held item into its host's line: the first one of a host that is not yet held, else
// behind the first.
void JoinHostLine(RetryItem* it) {
  it->held = true;
  if (RetryItem* first = RetryFirstOfHost(it->host.c_str())) {
    it->firstOfHost = false;
    it->hostMessages = 0;
    first->hostMessages++;
  } else {
    it->firstOfHost = true;
    it->hostMessages = 1;
    if (!RetryHostKnown(it->host.c_str())) g_hosts.push_back(it->host);
  }
}

// Takes a held item out of its host's line: the next item of the host becomes the first (due at
// once: the host just answered), or the host leaves the retry node list.
void LeaveHostLine(RetryItem* item) {
  if (!item->held) return;
  if (item->firstOfHost) {
    RetryItem* next = nullptr;
    for (RetryItem* it = g_head; it; it = it->next)
      if (it != item && it->held && SameHost(it->host, item->host)) {
        next = it;
        break;
      }
    if (next) {
      next->firstOfHost = true;
      next->asked = true;
      next->hostMessages = item->hostMessages - 1;
      g_handedOver.push_back(next);
      Changed();
    } else {
      HostRemove(item->host);
    }
  } else if (RetryItem* first = RetryFirstOfHost(item->host.c_str())) {
    first->hostMessages--;
  }
  item->held = false;
  item->firstOfHost = true;  // scheduled on its own from now on
  item->hostMessages = 1;
  Narrow(item);
}

}  // namespace

int RetryAdd(const char* file, const char* host, bool asked, bool held) {
  if (!file || !host) return 0;
  bool known = RetryHostKnown(host);
  if (!held)
    LogWrite(LOG_ALWAYS, "Recipients at %s asked to be tried again later.", host);
  else if (!known)
    LogWrite(LOG_ALWAYS, 5094u, host);
  else
    LogWrite(LOG_ALWAYS, 5095u, host);
  int64_t mtime = FileMTime(file);
  if (mtime < 0) return 0;
  RetryItem* it = MemNew<RetryItem>();
  if (!it) return 0;
  it->file = file;
  it->host = host;
  int start = ExceptionRetryStart(host);
  it->level = start >= 0 ? start : std::clamp(OutCfg().retryLevelStart, 0, 3);
  it->attempts = 0;
  it->lastAttempt = GetTickCount();
  it->fileTime = mtime;
  it->asked = asked && !known;
  // Another item of the same file may have warned already (looked for only once any has: a walk
  // for each new item would make filling the queue cost the square of its length).
  if (g_anyWarned)
    for (RetryItem* o = g_head; o; o = o->next)
      if (o->file == it->file && o->warned) it->warned = true;
  if (held) {
    JoinHostLine(it);
  } else {
    it->held = false;
    it->firstOfHost = true;
    it->hostMessages = 1;
  }
  it->prev = g_tail;
  if (g_tail) g_tail->next = it; else g_head = it;
  g_tail = it;
  g_count++;
  g_live.insert(it);
  if (it->asked) Changed();
  else Narrow(it);
  LogWrite(LOG_ALWAYS, 5096u, BareFileName(it->file).c_str(), it->host.c_str(), it->level,
           it->attempts);
  return 1;
}

void RetryRemove(RetryItem* item) {
  if (!item || !Contains(item)) return;
  LeaveHostLine(item);
  Unlink(item);
  MemDelete(item);
}

void RetrySetHeld(RetryItem* item, bool held) {
  if (!item || !Contains(item) || item->held == held) return;
  if (held) {
    JoinHostLine(item);
    Narrow(item);
    LogWrite(LOG_ALWAYS, 5094u, item->host.c_str());
  } else {
    LeaveHostLine(item);
  }
}

bool RetryIsDue(RetryItem* item) {
  if (!item || !item->firstOfHost) return false;
  bool keep = false;
  int minutes = 0;
  ExceptionKeep(item->host.c_str(), &keep, &minutes);
  if (keep) {
    if (!item->asked) return false;
    item->asked = false;
    item->ignoreKeep = true;
    return true;
  }
  if (item->asked) {
    item->asked = false;
    return true;
  }
  return static_cast<uint32_t>(GetTickCount() - item->lastAttempt) >= RetryLevelInterval(item->level);
}

bool RetryIsExpired(const RetryItem* item) {
  return item && WallClockNow() >= item->fileTime + static_cast<int64_t>(RETRY_EXPIRY_SECONDS);
}

void RetryCountAttempt(RetryItem* item) {
  if (!item || !Contains(item)) return;
  item->attempts++;
  int limit = RetryLevelLimit(item->level);
  if (limit > 0 && item->attempts >= limit && !ExceptionRetryConstant(item->host.c_str())) {
    item->level++;
    item->attempts = 0;
  }
  RetryWarnIfDue(item);
  Narrow(item);
  LogWrite(LOG_ALWAYS, 5098u, item->host.c_str());
  LogWrite(LOG_ALWAYS, 5099u, BareFileName(item->file).c_str(), item->host.c_str(), item->level,
           item->attempts);
}

int RetryBounceFile(const char* file, const char* text, bool deleteFile, bool copyToRoot,
                    bool rootOnly) {
  if (!file) return 0;
  // Exclusive: a slot that is sending the file holds it, and the bounce waits for a later turn.
  int fd = FileOpenReadWrite(file, false);
  if (fd < 0) return 0;
  MsgIdentity id = MsgIdentityFromServer();
  const OutSettings& s = OutCfg();
  if (!s.localNode.empty()) id.localNode = s.localNode;
  if (!s.incomingDir.empty()) id.incomingDir = s.incomingDir;
  if (!s.outgoingDir.empty()) id.outgoingDir = s.outgoingDir;
  bool ok = true;
  uint32_t offset = 0;
  std::string sender;
  bool isNull = false;
  bool haveEnvelope = ReadSender(fd, &sender, &isNull, &offset);
  int64_t messageOffset = haveEnvelope ? static_cast<int64_t>(offset) : -1;
  char out[512] = "";
  std::string name = BareFileName(file);
  if (!rootOnly) {
    if (!haveEnvelope) {
      ok = false;
    } else {
      int r = BounceMessage(id, isNull ? "" : sender.c_str(), text, file, messageOffset, true, out,
                            sizeof out, fd);
      OutNoteQueued(out);
      if (r == 0) ok = false;
      else if (r == BOUNCE_SENT)
        LogWrite(LOG_ROUTING, "Bouncing to file '%s' from '%s' for user '%s'",
                 BareFileName(out).c_str(), name.c_str(), sender.c_str());
    }
  }
  if (ok && (copyToRoot || rootOnly)) {
    int r = BounceMessage(id, "root", text, file, messageOffset, true, out, sizeof out, fd);
    OutNoteQueued(out);
    if (r == 0) ok = false;
    else LogWrite(LOG_ROUTING, "Bouncing to root file '%s' from '%s'.", BareFileName(out).c_str(), name.c_str());
  }
  if (ok && deleteFile) ok = FileDelete(file);
  FileClose(fd);
  return ok ? 1 : 0;
}

bool RetryWarnIfDue(RetryItem* item) {
  // The warning counts from the file's time (the time it was first queued), not from this run's
  // attempts, so that a restart neither delays nor repeats it.
  if (!item || !Contains(item) || item->warned || RetryIsExpired(item) ||
      WallClockNow() - item->fileTime < static_cast<int64_t>(RETRY_WARNING_SECONDS))
    return false;
  if (OutFileInUse(item->file)) return false;  // looked at again once the slot is done with it
  int fd = FileOpenRead(item->file.c_str(), true);
  std::string sender;
  bool isNull = false;
  uint32_t offset = 0;
  bool haveSender = fd >= 0 && ReadSender(fd, &sender, &isNull, &offset);
  if (fd >= 0) FileClose(fd);
  if (!haveSender) return false;
  std::string key = WarnedKey(item->fileTime, isNull ? "<>" : sender);
  bool sent = g_warned.count(key) > 0;  // warned in an earlier run
  if (!sent) {
    char text[300];
    Format(text, sizeof text,
           "Have been trying to send to %s for 2 days.  Will continue to try and send for 5 more days.",
           item->host.c_str());
    if (!RetryBounceFile(item->file.c_str(), text, false, true, false)) return false;
    g_warned.insert(key);
    if (!WarnedSave())
      LogWrite(LOG_ROUTING, "Unable to note the warning for '%s'.", BareFileName(item->file).c_str());
  }
  // One warning a message, whichever of its hosts found it due.
  for (RetryItem* it = g_head; it; it = it->next)
    if (it->file == item->file) it->warned = true;
  g_anyWarned = true;
  return !sent;
}

bool RetryExpireIfDue(RetryItem* item) {
  if (!item || !Contains(item) || !RetryIsExpired(item)) return false;
  if (OutFileInUse(item->file)) return false;  // looked at again once the slot is done with it
  char text[200];
  FormatText(text, sizeof text, 5117u, 7);
  std::string file = item->file;
  if (RetryBounceFile(file.c_str(), text, true, false, false)) {
    LogWrite(LOG_ROUTING, "%s: %s", BareFileName(file).c_str(), text);
    // Every item of the file goes with it.
    for (RetryItem* it = g_head; it;) {
      RetryItem* next = it->next;
      if (it != item && it->file == file) RetryRemove(it);
      it = next;
    }
  } else {
    LogWrite(LOG_ROUTING, "Unable to bounce expired file '%s'.", BareFileName(file).c_str());
  }
  RetryRemove(item);
  return true;
}

int RetryRecover(char* err, size_t errSize) {
  const std::string& dir = OutCfg().outgoingDir;
  std::vector<std::string> names;
  if (!ListFilesByExt(dir.c_str(), "our", names)) return 1;  // nothing to recover
  unsigned counter = 1;
  for (const std::string& n : names) {
    std::string from = dir + n;
    std::string to = from;
    to.back() = 't';
    bool moved = FileRenameNoReplace(from.c_str(), to.c_str()) == 0;
    for (unsigned tries = 0; !moved && tries < 100000; tries++) {
      char alt[32];
      Format(alt, sizeof alt, "%08d.out", static_cast<int>(counter++));
      to = dir + alt;
      moved = FileRenameNoReplace(from.c_str(), to.c_str()) == 0;
    }
    if (!moved) {
      if (err) FormatText(err, errSize, 5104u);
      return 0;
    }
    LogWrite(LOG_ROUTING, "Retry file %s returned to the queue as %s.", n.c_str(), BareFileName(to).c_str());
  }
  if (!names.empty()) FileSyncDir(dir.c_str());
  return 1;
}

void RetryClear() {
  for (RetryItem* it = g_head; it;) {
    RetryItem* next = it->next;
    MemDelete(it);
    it = next;
  }
  g_head = g_tail = nullptr;
  g_count = 0;
  g_live.clear();
  g_handedOver.clear();
  g_anyWarned = false;
  Changed();
  g_hosts.clear();
  g_xtrnSeen.clear();
  WarnedLoad();
}

std::vector<RetryHostLine> RetryHostLines() {
  std::vector<RetryHostLine> out;
  for (RetryItem* it = g_head; it; it = it->next) {
    if (!it->firstOfHost) continue;
    char text[300];
    FormatText(text, sizeof text, 5097u, it->host.c_str(), it->hostMessages, RetryLevelName(it->level));
    out.push_back({text, it});
  }
  return out;
}

bool RetryForce(RetryItem* item) {
  if (!item || !Contains(item)) return false;
  RetryItem* first = item->firstOfHost || !item->held ? item : RetryFirstOfHost(item->host.c_str());
  if (!first) return false;
  first->asked = true;
  Changed();
  RequestScanOrLog();
  return true;
}

bool RetryBounceManual(RetryItem* item, const char* reason) {
  if (!item || !Contains(item)) return false;
  char prefix[120];
  ResolveText(5115u, prefix, sizeof prefix);
  std::string why = reason ? reason : "";
  size_t room = 200 > strlen(prefix) ? 200 - strlen(prefix) : 0;
  if (why.size() > room) why.resize(room);
  std::string text = std::string(prefix) + "\r\n" + why;
  std::string file = item->file;
  if (OutFileInUse(file) || !RetryBounceFile(file.c_str(), text.c_str(), true, false, false)) {
    LogWrite(LOG_ALWAYS, 5101u);
    return false;
  }
  LogWrite(LOG_ALWAYS, 5100u);
  for (RetryItem* it = g_head; it;) {
    RetryItem* next = it->next;
    if (it->file == file) RetryRemove(it);
    it = next;
  }
  return true;
}

// XTRN from a remote host: its held mail is sent at once, at most once a minute per host.
int RetryRequestNode(const char* host) {
  bool any = false;
  for (RetryItem* it = g_head; it && host; it = it->next)
    if (it->firstOfHost && SameHost(it->host, host)) any = true;
  if (!any) return 0;
  std::string key = TextLower(host);
  uint32_t now = GetTickCount();
  auto seen = g_xtrnSeen.find(key);
  if (seen != g_xtrnSeen.end() && static_cast<uint32_t>(now - seen->second) < RETRY_XTRN_MIN_MS) {
    LogWrite(LOG_ROUTING, "Release of mail for %s was asked for less than a minute ago.", host);
    return 1;
  }
  g_xtrnSeen[key] = now;
  // The host's line, and each of its items that stands alone.
  for (RetryItem* it = g_head; it; it = it->next)
    if (it->firstOfHost && SameHost(it->host, host)) it->asked = true;
  Changed();
  RequestScanOrLog();
  return 1;
}

uint32_t RetryMsUntilEvent(const RetryItem* item, uint32_t cap) {
  if (!item) return 0;
  int64_t best = cap;
  auto take = [&best](int64_t ms) { best = std::clamp<int64_t>(ms, 0, best); };
  if (item->firstOfHost) {
    if (item->asked) return 0;
    bool keep = false;
    int minutes = 0;
    ExceptionKeep(item->host.c_str(), &keep, &minutes);
    if (!keep)
      take(static_cast<int64_t>(RetryLevelInterval(item->level)) -
           static_cast<int64_t>(static_cast<uint32_t>(GetTickCount() - item->lastAttempt)));
  }
  int64_t now = WallClockNow();
  if (!item->warned) take((item->fileTime + static_cast<int64_t>(RETRY_WARNING_SECONDS) - now) * 1000);
  take((item->fileTime + static_cast<int64_t>(RETRY_EXPIRY_SECONDS) - now) * 1000);
  return static_cast<uint32_t>(best);
}

void RetryNoteQuiet(uint32_t ms) {
  g_quiet.valid = ms > 0;
  g_quiet.since = GetTickCount();
  g_quiet.ms = ms;
  g_quiet.cfgWrites = CfgWriteCount();
}

bool RetryQuiet() {
  return g_quiet.valid && g_handedOver.empty() && g_quiet.cfgWrites == CfgWriteCount() &&
         static_cast<uint32_t>(GetTickCount() - g_quiet.since) < g_quiet.ms;
}

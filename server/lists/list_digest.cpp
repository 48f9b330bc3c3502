// Digests and bulk files. Each distributed posting of a digested list adds a topic line to
// IIII.md1 and the article (its Date, From and Subject, the body, a 30-hyphen separator) to
// IIII.md2; the daily job turns them into one digest message per list for the members with the
// letter d. Bulk postings (IIIINNNN.blk) wait for the daily job, which releases them as ".in".
// A digest's collection files are deleted only once the digest is committed: a digest that
// could not be written keeps them for the next run; a list number that no list has any more
// loses them. The counters (ListDigestVolume, ListDigestNumber) move only with a committed
// digest.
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
#include "server/msgfiles/headers.h"
#include "server/msgfiles/queuefile.h"
#include "server/users/users.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int OpenForAppend(const std::string& path) {
  if (!FileExists(path.c_str()) && !FileCreateEmpty(path.c_str(), false)) return -1;
  return FileOpenWrite(path.c_str(), false, true);
}

// The collection file's text, without a Ctrl-Z that ends it.
std::string CollectionText(const std::string& path) {
  std::string text;
  if (!FileReadAll(path.c_str(), text)) return "";
  size_t z = text.find('\x1a');
  if (z != std::string::npos) text.resize(z);
  return text;
}

// The list whose ListId is `numberText`, in the main directory or a secondary domain's.
struct FoundList {
  std::string id, cfl, domain, userConfig;
};

// Takes the first list whose ListId equals `want` as text, not as a number: "1a" doesn't match a
// ListId of "001a". Case is ignored because ScanDigestsIn lowers the file name it searches with.
// `*out` is filled only on a match.
bool FindInDirectory(const char* cfg, const std::string& want, const std::string& domain,
                     FoundList* out) {
  UserKeyList* keys = ReadUserKeys(cfg);
  char id[USER_RECORD_MAX];
  int kind = 0;
  bool found = false;
  while (!found && keys && NextUserKey(keys, id, sizeof id, &kind)) {
    if (kind != USER_KIND_LIST) continue;
    char file[256];
    if (!GetConfigFile(id, file, sizeof file, cfg)) continue;
    std::string path = ListConfigPathOf(file, cfg);
    if (path.empty() || !TextEqualsNoCase(ListProfileText("Configuration", "ListId", path.c_str(), 8), want))
      continue;
    out->id = id;
    out->cfl = path;
    out->domain = domain;
    out->userConfig = cfg;
    found = true;
  }
  FreeUserKeys(keys);
  return found;
}

bool FindList(const std::string& want, const char* mainConfig, const char* localNode, FoundList* out) {
  if (FindInDirectory(mainConfig, want, localNode, out)) return true;
  long slots = GetPrivateProfileLong("VirtualDomains", "NumDomains", 0, mainConfig);
  for (long i = 1; i <= slots && i <= 0xffff; i++) {
    char key[24];
    Format(key, sizeof key, "Domain%ld", i);
    std::string value = ListProfileText("VirtualDomains", key, mainConfig, 300);
    // The text after the first ';' of a domain slot becomes the domain in the digest's addresses,
    // so a slot without one is skipped. The slot number leads to the directory's file in the same
    // way as in AssignListId.
    size_t semi = value.find(';');
    if (semi == std::string::npos) continue;
    char name[32];
    Format(name, sizeof name, "Win%04lx.Vsd", i);
    std::string vsd = DirOf(mainConfig) + name;
    if (FileExists(vsd.c_str()) && FindInDirectory(vsd.c_str(), want, value.substr(semi + 1), out))
      return true;
  }
  return false;
}

// ScanDigestsIn keeps the collection files only for BUILD_FAILED, so a new kind of failure that
// should be tried again has to return that value; NO_LIST and NO_MEMBERS give the collection up.
enum BuildResult { BUILT, BUILD_FAILED, NO_LIST, NO_MEMBERS };

// Finds the list and its digest members, composes the whole message in memory, then writes it as a
// queue file. The list's counters are not touched before the commit, so each earlier return leaves
// them as they were.
BuildResult Build(const std::string& topicsPath, const std::string& numberText, const char* inDir,
                  const char* outDir, const char* mainConfig, const char* localNode) {
  FoundList l;
  if (!FindList(numberText, mainConfig, localNode, &l)) {
    LogWrite(LOG_ALWAYS, "No config found for: %s", numberText.c_str());
    return NO_LIST;
  }
  const char* cfl = l.cfl.c_str();
  std::string title = ListProfileText("Configuration", "ListName", cfl, 100);
  if (title.empty()) title = l.id;
  long volume = GetPrivateProfileLong("Configuration", "ListDigestVolume", 0, cfl);
  // The digest gets the stored number plus one: volume 2 and number 7 give V02 #08. Without a
  // volume both start at 1 whatever number is stored, and only in that case is the volume written
  // below.
  long number = GetPrivateProfileLong("Configuration", "ListDigestNumber", 0, cfl) + 1;
  bool firstVolume = volume <= 0;
  if (firstVolume) volume = number = 1;

  // The members with the letter d (m is not consulted here).
  std::vector<std::string> to;
  long slots = GetPrivateProfileLong("Users", "NumUsers", 0, cfl);
  for (long i = 1; i <= slots && i <= LIST_SLOTS_MAX; i++) {
    std::string entry = ListProfileText("Users", ListSlotKey((int)i).c_str(), cfl, 1000);
    ListMember m;
    if (entry.empty() || !ListSplitEntry(entry, &m)) continue;
    if (!(m.options & MEMBER_DIGEST) || m.address.empty() || !ListFieldIsClean(m.address)) continue;
    to.push_back(m.address);
  }
  if (to.empty()) {
    LogWrite(LOG_ALWAYS, "List %s has no digest members: no digest is built.", l.id.c_str());
    return NO_MEMBERS;
  }

  // Cuts the four characters of ".md1" from the path, so `topicsPath` must end in an extension of
  // that length; the articles then come from the same name with .md2.
  std::string base = topicsPath.substr(0, topicsPath.size() - 4);
  std::string topics = CollectionText(topicsPath);
  std::string articles = CollectionText(base + ".md2");
  char date[DATE_TEXT_MAX];
  FormatDate(date, sizeof date);
  const char* id = l.id.c_str();
  const char* dom = l.domain.c_str();
  char text[1600];
  std::string msg;
  Format(text, sizeof text,
         "Date: %s\r\nFrom: %s-request@%s\r\nReply-To: %s@%s\r\nSubject: %s Digest - V%02ld #%02ld\r\n"
         "List-Id: <%s.%s>\r\nX-Loop: %s@%s\r\nPrecedence: list\r\nTo: %s@%s\r\n\r\n",
         date, id, dom, id, dom, title.c_str(), volume, number, id, dom, id, dom, id, dom);
  msg = text;
  Format(text, sizeof text, "%s Digest    %s   V%02ld #%02ld\r\n\r\nToday's topics:\r\n", title.c_str(),
         date, volume, number);
  msg += text;
  msg += topics;
  msg += "\r\n" + std::string(70, '-') + "\r\n\r\n";
  msg += articles;
  Format(text, sizeof text, "End of %s Digest V%02ld #%02ld", title.c_str(), volume, number);
  msg += "\r\n";
  msg += text;
  msg += "\r\n" + std::string(std::string(text).size(), '*') + "\r\n";

  QueueFile qf;
  char err[256] = "";
  std::string from = "owner-" + l.id;
  // The steps depend on their order, and || stops at the first that fails. The two write calls are
  // not given `err`, so it can be empty after a failure and the log falls back to "write error".
  if (!QueueFileCreate(qf, true, inDir, outDir, err, sizeof err) ||
      !QueueFileWriteEnvelope(qf, from.c_str(), to) || !QueueFileWrite(qf, msg.data(), msg.size()) ||
      !QueueFileCommit(qf, err, sizeof err)) {
    QueueFileAbort(qf);
    LogWrite(LOG_ALWAYS, "Unable to build the digest of list %s: %s", id, err[0] ? err : "write error");
    return BUILD_FAILED;
  }
  LogWrite(LOG_ROUTING, "Built digest file '%s'.", BareFileName(qf.path).c_str());
  char count[24];
  // Saved only after the commit, so a failed run uses the same volume and number again next time.
  // The incoming scan is requested last, when the file and the counters are in place.
  if (firstVolume) WritePrivateProfileString("Configuration", "ListDigestVolume", "1", cfl);
  Format(count, sizeof count, "%ld", number);
  WritePrivateProfileString("Configuration", "ListDigestNumber", count, cfl);
  RequestIncomingScan();
  return BUILT;
}

}  // namespace

// `messageOffset` is where the message's headers start in `source`. Headers are looked for in the
// first LIST_BUFFER - 1 bytes only; a longer message is then copied on in blocks. Returns 1 when
// both article and topic line are written.
int AddToDigest(unsigned number, const char* incomingDir, int source, uint32_t messageOffset) {
  std::string buf(LIST_BUFFER - 1, '\0');
  if (!FileSeek(source, messageOffset, 0)) return 0;
  size_t got = FileReadUpTo(source, buf.data(), buf.size());
  buf.resize(got);

  // The header block: continuation lines joined with two blanks; From, Date and Subject kept.
  std::string from = "<none>", date = "<none>", subject = "<none>";
  size_t pos = 0, bodyAt = buf.size();
  std::string field;
  // The value starts after the blanks behind the colon and is cut at 199 characters. A repeated
  // field overrides the earlier one, and a line without a colon is ignored.
  auto take = [&](const std::string& f) {
    size_t colon = f.find(':');
    if (colon == std::string::npos) return;
    std::string name = TextLower(f.substr(0, colon));
    size_t v = colon + 1;
    while (v < f.size() && IsBlank(f[v])) v++;
    std::string value = f.substr(v, 199);
    if (name == "from") from = value;
    else if (name == "date") date = value;
    else if (name == "subject") subject = value;
  };
  while (pos < buf.size()) {
    size_t nl = buf.find('\n', pos);
    size_t next = nl == std::string::npos ? buf.size() : nl + 1;
    // The end leaves out a CR before the LF, so lines ended by CRLF and by LF alone read the same;
    // `nl > pos` keeps the look back within the line.
    size_t end = nl == std::string::npos ? buf.size() : (nl > pos && buf[nl - 1] == '\r' ? nl - 1 : nl);
    std::string line = buf.substr(pos, end - pos);
    if (line.empty()) {
      bodyAt = next;
      break;
    }
    // A field is handed to `take` only when the next one begins, since a continuation line may
    // still follow: "Subject: a" and a line of a tab and "b" become "Subject: a  b". The last
    // field is taken after the loop.
    if (IsBlank(line[0]) && !field.empty()) {
      size_t k = 0;
      while (k < line.size() && IsBlank(line[k])) k++;
      field += "  " + line.substr(k);
    } else {
      if (!field.empty()) take(field);
      field = line;
    }
    pos = next;
  }
  if (!field.empty()) take(field);
  if (subject.empty()) subject = "<none>";

  std::string md1 = DigestFileName(incomingDir, number, false);
  std::string md2 = DigestFileName(incomingDir, number, true);
  int a = OpenForAppend(md2);
  if (a < 0) return 0;
  int t = OpenForAppend(md1);
  if (t < 0) {
    FileClose(a);
    return 0;
  }
  std::string head = "Date: " + date + "\r\nFrom: " + from + "\r\nSubject: " + subject + "\r\n\r\n";
  bool ok = FileWrite(a, head.data(), head.size(), false) &&
            FileWrite(a, buf.data() + (bodyAt < buf.size() ? bodyAt : buf.size()),
                      bodyAt < buf.size() ? buf.size() - bodyAt : 0, false);
  // The rest of the body, block by block.
  if (ok && got == LIST_BUFFER - 1) {
    // Only a first read that filled the buffer gets here, as a shorter one has already reached the
    // end. The loop seeks to its own offset before each block, and a body that ends exactly on a
    // block's edge is caught by the read of 0 bytes.
    int64_t at = (int64_t)messageOffset + (int64_t)got;
    std::string more(LIST_BUFFER, '\0');
    for (;;) {
      if (!FileSeek(source, at, 0)) { ok = false; break; }
      size_t n = FileReadUpTo(source, more.data(), more.size());
      if (n == 0) break;
      if (!FileWrite(a, more.data(), n, false)) { ok = false; break; }
      at += (int64_t)n;
      if (n < more.size()) break;
    }
  }
  if (ok) {
    // The body's last line ends before the separator.
    std::string sep = "\r\n------------------------------\r\n\r\n";
    ok = FileWrite(a, sep.data(), sep.size(), false);
  }
  if (ok) {
    // The topic goes last, so an article that couldn't be written gets no line among the topics.
    std::string topic = "     '" + subject + "'\r\n";
    ok = FileWrite(t, topic.data(), topic.size(), false);
  }
  FileClose(a);
  FileClose(t);
  return ok ? 1 : 0;
}

// Builds one digest and leaves its collection files where they are, unlike ScanDigestsIn; 1 means
// that it was committed.
int BuildDigest(const char* topicsPath, const char* numberText) {
  const ServerGlobals& g = Srv();
  std::string node = g.outgoingAlias.empty() ? g.localNode : g.outgoingAlias;
  return Build(topicsPath, numberText, g.incomingDir.c_str(), g.outgoingDir.c_str(),
               g.configPath.c_str(), node.c_str()) == BUILT;
}

int ReleaseBulkFilesIn(const char* incomingDir) {
  LogWrite(LOG_ALWAYS, "Translating bulk items to be processed...");
  std::vector<std::string> names;
  int count = 0;
  ListFilesByExt(incomingDir, "blk", names);
  for (const auto& n : names) {
    char path[1024];
    Format(path, sizeof path, "%s%s", incomingDir, n.c_str());
    // `path` goes in as the bulk file's name and is logged afterwards as the released file's. The
    // first failure ends the loop, and the files not reached stay .blk for a later run.
    if (!CommitQueueFile(-1, path, sizeof path, true, incomingDir, incomingDir)) break;
    LogWrite(LOG_ROUTING, "Released to file '%s', bulk file '%s'.", BareFileName(path).c_str(), n.c_str());
    count++;
  }
  LogWrite(LOG_ALWAYS, "Bulk items processed. %d Items.", count);
  if (count) RequestIncomingScan();
  return count;
}

int ScanDigestsIn(const char* incomingDir, const char* outgoingDir, const char* mainConfig,
                  const char* localNode) {
  LogWrite(LOG_ALWAYS, "Scanning for digests...");
  std::vector<std::string> names;
  int count = 0;
  ListFilesByExt(incomingDir, "md1", names);
  for (const auto& n : names) {
    std::string lower = TextLower(n);
    std::string path = std::string(incomingDir) + n;
    if (!FileExists(path.c_str())) continue;
    // "001A.MD1" gives "001a", the ListId to look for; `path` keeps the file's own case for
    // opening and deleting.
    std::string numberText = lower.substr(0, lower.find('.'));
    BuildResult r = Build(path, numberText, incomingDir, outgoingDir, mainConfig, localNode);
    if (r != BUILD_FAILED) {
      // Committed, or nobody (no list, no digest member) to send it to.
      FileDelete(path.c_str());
      FileDelete((path.substr(0, path.size() - 4) + ".md2").c_str());
    }
    // Counts each collection handled, one that failed or was dropped included, so it isn't the
    // number of digests sent.
    count++;
  }
  LogWrite(LOG_ALWAYS, "Digest items processed. %d Items.", count);
  return count;
}

void ReleaseBulkFiles() { ReleaseBulkFilesIn(Srv().incomingDir.c_str()); }

void ScanDigests() {
  const ServerGlobals& g = Srv();
  // For lists of the main directory this name becomes the domain in the digest's addresses; lists
  // of a secondary domain use their own.
  std::string node = g.outgoingAlias.empty() ? g.localNode : g.outgoingAlias;
  ScanDigestsIn(g.incomingDir.c_str(), g.outgoingDir.c_str(), g.configPath.c_str(), node.c_str());
}

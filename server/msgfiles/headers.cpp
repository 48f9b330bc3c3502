// Header lines written by the server, the header-block rewrite, "From " quoting and CopyMessage.
// Output is gathered in memory and written in large blocks. Returns non-zero on success as
// documented in headers.h.
#include "server/msgfiles/headers.h"

#include "platform/files.h"
#include "platform/format.h"
#include "platform/tick.h"
#include "server/core/config.h"
#include "server/msgfiles/address.h"
#include "server/users/users.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace {

const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* OrEmpty(const char* s) { return s ? s : ""; }

bool StartsNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && TextEqualsNoCase(s.substr(0, prefix.size()), prefix);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool LocalTime(int64_t when, struct tm& tm) {
  time_t t = static_cast<time_t>(when);
  return localtime_r(&t, &tm) != nullptr;
}

// Host texts from outside (a client's greeting name) must not break the line.
std::string CleanHost(const char* s) {
  std::string out;
  for (const char* p = OrEmpty(s); *p && out.size() < RECEIVED_HOST_MAX; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    out += (c < 32 || c == 127) ? '?' : static_cast<char>(c);
  }
  return out;
}

// A header value from a caller (subject, default addresses) on one line.
std::string OneLine(const char* s) {
  std::string out = OrEmpty(s);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == 0) c = ' ';
  return out;
}

// The tag of a Message-Id: the file name part, dot-atom characters only.
std::string CleanTag(const char* tag) {
  std::string t = OrEmpty(tag);
  size_t slash = t.rfind('/');
  if (slash != std::string::npos) t.erase(0, slash + 1);
  static const char kAtext[] = "!#$%&'*+-/=?^_`{|}~.";
  for (char& c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              (c != 0 && std::strchr(kAtext, c) != nullptr);
    if (!ok) c = '_';
  }
  while (!t.empty() && t.front() == '.') t.erase(0, 1);
  while (!t.empty() && t.back() == '.') t.pop_back();
  return t;
}

bool WriteOut(int fd, const std::string& s) { return FileWrite(fd, s.data(), s.size(), false); }

// The elements of an address header's value: split at commas outside quotes and parentheses,
// blanks after each comma skipped, empty elements dropped.
std::vector<std::string> SplitAddresses(std::string_view v) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  bool quoted = false;
  auto finish = [&]() {
    size_t b = 0, e = cur.size();
    while (b < e && IsBlank(cur[b])) b++;
    while (e > b && IsBlank(cur[e - 1])) e--;
    if (e > b) out.push_back(cur.substr(b, e - b));
    cur.clear();
  };
  for (size_t i = 0; i < v.size(); i++) {
    char c = v[i];
    if (quoted) {
      cur += c;
      if (c == '\\' && i + 1 < v.size()) cur += v[++i];
      else if (c == '"') quoted = false;
      continue;
    }
    if (c == '"' && depth == 0) quoted = true;
    else if (c == '(') depth++;
    else if (c == ')' && depth > 0) depth--;
    else if (c == ',' && depth == 0) {
      finish();
      continue;
    }
    cur += c;
  }
  finish();
  return out;
}

std::string RewriteElement(const std::string& elem, bool isTo, const HeaderContext& ctx) {
  std::string norm;
  bool local = false;
  if (!NormaliseAddress(elem.c_str(), norm, ctx.localNode, ctx.localIP, &local, true, true, true,
                        ctx.mapAliases, ctx.aliasList, ctx.outgoingAlias, nullptr) ||
      norm.empty())
    return elem;
  if (!local) return norm;
  if (isTo && StartsNoCase(elem, "Multiple recipients")) return elem;
  int kind = GetUserKind(norm.c_str(), ctx.configPath);
  if (kind < 0 || kind == USER_KIND_FORWARD) return norm;
  char name[101];
  name[0] = 0;
  std::string display = "???";
  if (GetDisplayName(norm.c_str(), name, sizeof name, ctx.configPath) && name[0]) display = name;
  return FormatDisplayName(display) + " <" + norm + ">";
}

// Group syntax in an element of an address header ("name:" members ";"): whether the element
// opens a group (a ":" outside quotes, comments and angle brackets, the element not being a
// source route, which begins with "@") and whether it closes one (such a ";").
void GroupMarks(const std::string& elem, bool* opens, bool* closes) {
  *opens = *closes = false;
  int depth = 0;
  bool quoted = false, angle = false;
  for (size_t i = 0; i < elem.size(); i++) {
    char c = elem[i];
    if (quoted) {
      if (c == '\\') i++;
      else if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    else if (c == '(') depth++;
    else if (c == ')' && depth > 0) depth--;
    else if (depth > 0) continue;
    else if (c == '<') angle = true;
    else if (c == '>') angle = false;
    else if (angle) continue;
    else if (c == ':' && elem[0] != '@') *opens = true;
    else if (c == ';') *closes = true;
  }
}

// A physical line of `buf` from `pos`: [pos, lineEnd) without CR LF / LF; next = after the LF.
// Returns false when no LF follows within the buffer.
bool PhysicalLine(const char* buf, size_t len, size_t pos, size_t& lineEnd, size_t& next) {
  const void* nl = std::memchr(buf + pos, '\n', len - pos);
  if (nl == nullptr) return false;
  size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf);
  next = at + 1;
  lineEnd = (at > pos && buf[at - 1] == '\r') ? at - 1 : at;
  return true;
}

bool HasText(const char* b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (!IsBlank(b[i]) && b[i] != '\r') return true;
  return false;
}

// The header part of CopyMessage over the first block. Returns the number of bytes of `buf`
// consumed; *ended tells whether the header block ended (and the added headers and the empty
// line were written). With atEof the block is the whole rest of the message.
size_t ProcessHeaderBlock(const char* buf, size_t len, bool atEof, const CopyParams& p,
                          const HeaderContext& ctx, std::string& out, FromQuoter& q, bool* ended) {
  *ended = false;
  unsigned seen = 0;
  size_t pos = 0;
  // The rewritten header lines go to `out` through a "From " quoter of their own in a mailbox: a
  // header may hold bare CRs, which end lines for a mailbox reader, and a "From " line behind an
  // empty one made so would start a new message there.
  std::string hdr;
  FromQuoter hq;
  hq.prevEmpty = false;
  auto emit = [&]() {
    if (p.mailbox) QuoteFromLines(hq, hdr.data(), hdr.size(), out);
    else out += hdr;
    hdr.clear();
  };
  auto endBlock = [&](const std::string& endingLine) {
    AddMissingHeaders(hdr, seen, p.sender, p.recipient, p.defaultSubject, p.localNode,
                      p.messageIdTag);
    hdr += "\r\n";
    emit();
    q = FromQuoter();
    if (!endingLine.empty()) {
      std::string l = endingLine + "\r\n";
      if (p.mailbox) QuoteFromLines(q, l.data(), l.size(), out);
      else out += l;
    }
    *ended = true;
  };
  while (pos < len) {
    size_t lineEnd = 0, next = 0;
    if (!PhysicalLine(buf, len, pos, lineEnd, next)) {
      if (!atEof) {
        emit();
        return pos;  // the header block does not end within this block
      }
      lineEnd = next = len;
      if (lineEnd > pos && buf[lineEnd - 1] == '\r') lineEnd--;
    }
    std::string logical(buf + pos, lineEnd - pos);
    size_t after = next;
    if (after >= len && !atEof) {
      emit();
      return pos;  // a continuation may follow in the next block
    }
    // Continuation lines: start with blanks or tabs and hold other text.
    while (after < len && IsBlank(buf[after])) {
      size_t cEnd = 0, cNext = 0;
      if (!PhysicalLine(buf, len, after, cEnd, cNext)) {
        if (!atEof) {
          emit();
          return pos;  // cannot tell yet
        }
        cNext = len;
        cEnd = len;
        if (cEnd > after && buf[cEnd - 1] == '\r') cEnd--;
      }
      if (!HasText(buf + after, cEnd - after)) break;
      logical += "\r\n";
      logical.append(buf + after, cEnd - after);
      after = cNext;
      if (after >= len && !atEof) {
        emit();
        return pos;
      }
    }
    while (!logical.empty() && IsBlank(logical.back())) logical.pop_back();
    if (logical.empty()) {
      endBlock(std::string());
      return after;
    }
    bool endOfHeaders = false;
    RewriteHeaderLine(hdr, logical, ctx, &seen, &endOfHeaders);
    if (endOfHeaders) {
      endBlock(logical);
      return after;
    }
    pos = after;
  }
  // The message ended inside its header block: complete it all the same.
  endBlock(std::string());
  return len;
}

}  // namespace

int FormatDateAt(int64_t when, bool fourDigitYear, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return 0;
  struct tm tm {};
  if (!LocalTime(when, tm)) {
    buf[0] = 0;
    return 0;
  }
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  int year = tm.tm_year + 1900;
  return Format(buf, size, fourDigitYear ? "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld"
                                         : "%s, %02d %s %02d %02d:%02d:%02d %c%02ld%02ld",
                kDays[tm.tm_wday % 7], tm.tm_mday, kMonths[tm.tm_mon % 12],
                fourDigitYear ? year : year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec, sign,
                off / 60, off % 60);
}

int FormatDate(char* buf, size_t size) { return FormatDateAt(WallClockNow(), true, buf, size); }

int FormatMessageIdTime(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return 0;
  struct tm tm {};
  if (!LocalTime(WallClockNow(), tm)) {
    buf[0] = 0;
    return 0;
  }
  return Format(buf, size, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatReceivedLine(const char* byHost, const char* fromHost, const char* peer,
                               const char* via, const char* version, bool fourDigitYear) {
  char date[DATE_TEXT_MAX];
  FormatDateAt(WallClockNow(), fourDigitYear, date, sizeof date);
  std::string by = CleanHost(byHost), from = CleanHost(fromHost), addr = CleanHost(peer);
  std::string v = OneLine(via), ver = OneLine(version);
  std::string line;
  if (!from.empty() && !addr.empty())
    line = "Received: from " + from + " by " + by + "\r\n    (" + addr + "::" + v + "," + ver + "); ";
  else if (!from.empty())
    line = "Received: from " + from + " by " + by + "\r\n    (" + v + "," + ver + "); ";
  else
    line = "Received: by localhost from " + by + "\r\n    (" + v + "," + ver + "); ";
  line += date;
  return line;
}

int FormatReceivedLine(char* buf, size_t size, const char* byHost, const char* fromHost,
                       const char* peer, const char* via, const char* version, bool fourDigitYear) {
  if (buf == nullptr || size == 0) return 0;
  std::string line = FormatReceivedLine(byHost, fromHost, peer, via, version, fourDigitYear);
  if (line.size() >= size) {
    buf[0] = 0;
    return 0;
  }
  std::memcpy(buf, line.c_str(), line.size() + 1);
  return static_cast<int>(line.size());
}

int WriteReceivedLine(int fd, const char* byHost, const char* fromHost, const char* peer,
                      const char* via, const char* version, bool fourDigitYear, size_t* length) {
  std::string line = FormatReceivedLine(byHost, fromHost, peer, via, version, fourDigitYear);
  line += "\r\n";
  if (length) *length = line.size();
  return WriteOut(fd, line) ? 1 : 0;
}

int WriteDateHeader(int fd) {
  char date[DATE_TEXT_MAX];
  FormatDate(date, sizeof date);
  std::string line = std::string("Date: ") + date + "\r\n";
  return WriteOut(fd, line) ? 1 : 0;
}

std::string FormatMailboxSeparator(const char* sender, const char* tag) {
  std::string s = OrEmpty(sender);
  if (s.empty() || IsNullAddress(s.c_str())) s = "MAILER-DAEMON";
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = '?';
  }
  char date[DATE_TEXT_MAX];
  FormatDate(date, sizeof date);
  std::string t = OrEmpty(tag);
  for (char& c : t) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 32 || u == 127) c = '_';
  }
  return "\r\nFrom " + s + " " + date + (t.empty() ? "" : " " + t) + "\r\n";
}

int WriteMailboxSeparator(int fd, const char* sender, const char* tag) {
  return WriteOut(fd, FormatMailboxSeparator(sender, tag)) ? 1 : 0;
}

bool IsAddressHeader(std::string_view name) {
  if (!name.empty() && name.back() == ':') name.remove_suffix(1);
  static const char* const kNames[] = {"To", "From", "Return-Path", "Sender", "Reply-To", "Cc",
                                       "X-Sender"};
  for (const char* n : kNames)
    if (TextEqualsNoCase(name, n)) return true;
  return false;
}

int RewriteHeaderLine(std::string& out, std::string_view line, const HeaderContext& ctx,
                      unsigned* seen, bool* endOfHeaders) {
  if (endOfHeaders) *endOfHeaders = false;
  if (line.empty() || IsBlank(line[0])) {
    if (endOfHeaders) *endOfHeaders = true;
    return 1;
  }
  size_t word = 0;
  while (word < line.size() && !IsBlank(line[word]) && line[word] != '\r') word++;
  if (TextEqualsNoCase(line.substr(0, word), "from")) return 1;  // a mailbox "From " line: dropped
  // A header is "name:" with a name of printable characters; the value may follow at once.
  size_t colon = line.find(':');
  bool header = colon != std::string_view::npos && colon > 0;
  for (size_t i = 0; header && i < colon; i++) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c <= 32 || c >= 127) header = false;
  }
  if (!header) {
    if (endOfHeaders) *endOfHeaders = true;
    return 1;
  }
  std::string_view name = line.substr(0, colon);
  if (seen) {
    if (TextEqualsNoCase(name, "To")) *seen |= HDR_SEEN_TO;
    else if (TextEqualsNoCase(name, "From")) *seen |= HDR_SEEN_FROM;
    else if (TextEqualsNoCase(name, "Date")) *seen |= HDR_SEEN_DATE;
    else if (TextEqualsNoCase(name, "Subject")) *seen |= HDR_SEEN_SUBJECT;
    else if (TextEqualsNoCase(name, "Message-Id")) *seen |= HDR_SEEN_MESSAGE_ID;
  }
  if (TextEqualsNoCase(name, "Status")) return 1;
  if (!IsAddressHeader(name)) {
    out.append(line.data(), line.size());
    out += "\r\n";
    return 1;
  }
  // Unfold the value: a line end before a continuation's blank goes.
  std::string value;
  for (size_t i = colon + 1; i < line.size(); i++) {
    if (line[i] == '\r' || line[i] == '\n') continue;
    value += line[i];
  }
  std::vector<std::string> elems = SplitAddresses(value);
  bool isTo = TextEqualsNoCase(name, "To");
  std::string rebuilt(line.substr(0, colon + 1));
  rebuilt += ' ';
  size_t count = colon + 1;
  bool inGroup = false;
  for (size_t i = 0; i < elems.size(); i++) {
    // A group ("undisclosed-recipients:;", "Team: a@x, b@y;") is written as it stands.
    bool opens = false, closes = false;
    GroupMarks(elems[i], &opens, &closes);
    bool group = inGroup || opens;
    if (opens) inGroup = true;
    if (closes) inGroup = false;
    std::string e = group ? elems[i] : RewriteElement(elems[i], isTo, ctx);
    if (i == 0) {
      count += e.size();
      rebuilt += e;
      continue;
    }
    count += 2 + e.size();
    if (count >= FOLD_COLUMN) {
      rebuilt += ",\r\n    ";
      count = e.size() + 4;
    } else {
      rebuilt += ", ";
    }
    rebuilt += e;
  }
  out += rebuilt;
  out += "\r\n";
  return 1;
}

int RewriteHeaderLine(int fd, const char* line, const HeaderContext& ctx, unsigned* seen,
                      bool* endOfHeaders) {
  std::string out;
  RewriteHeaderLine(out, OrEmpty(line), ctx, seen, endOfHeaders);
  return out.empty() || WriteOut(fd, out) ? 1 : 0;
}

int AddMissingHeaders(std::string& out, unsigned seen, const char* defaultSender,
                      const char* defaultRecipient, const char* defaultSubject,
                      const char* localNode, const char* messageIdTag) {
  if (!(seen & HDR_SEEN_FROM)) {
    std::string from = OneLine(defaultSender);
    if (from.empty() || IsNullAddress(from.c_str())) from = std::string("MAILER-DAEMON@") + OrEmpty(localNode);
    out += "From: " + from + "\r\n";
  }
  if (!(seen & HDR_SEEN_TO)) out += "To: " + OneLine(defaultRecipient) + "\r\n";
  if (!(seen & HDR_SEEN_DATE)) {
    char date[DATE_TEXT_MAX];
    FormatDate(date, sizeof date);
    out += std::string("Date: ") + date + "\r\n";
  }
  if (!(seen & HDR_SEEN_SUBJECT)) {
    std::string subject = OneLine(defaultSubject);
    out += "Subject: " + (subject.empty() ? std::string("None") : subject) + "\r\n";
  }
  if (!(seen & HDR_SEEN_MESSAGE_ID) && messageIdTag != nullptr) {
    char stamp[32];
    FormatMessageIdTime(stamp, sizeof stamp);
    std::string tag = CleanTag(messageIdTag);
    out += std::string("Message-Id: <") + stamp + (tag.empty() ? "" : ".") + tag + "@" +
           OrEmpty(localNode) + ">\r\n";
  }
  return 1;
}

int AddMissingHeaders(int fd, unsigned seen, const char* defaultSender,
                      const char* defaultRecipient, const char* defaultSubject,
                      const char* localNode, const char* messageIdTag) {
  std::string out;
  AddMissingHeaders(out, seen, defaultSender, defaultRecipient, defaultSubject, localNode,
                    messageIdTag);
  return out.empty() || WriteOut(fd, out) ? 1 : 0;
}

namespace {

// The first CR or LF in data[from, len), or len.
size_t LineEnd(const char* data, size_t from, size_t len) {
  const void* lf = std::memchr(data + from, '\n', len - from);
  size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - data) : len;
  const void* cr = std::memchr(data + from, '\r', end - from);
  return cr ? static_cast<size_t>(static_cast<const char*>(cr) - data) : end;
}

}  // namespace

void QuoteFromLines(FromQuoter& q, const char* data, size_t len, std::string& out) {
  static const char kFrom[] = "From ";
  size_t i = 0;
  auto lineDone = [&q]() {
    q.prevEmpty = q.lineLen == 0;
    q.atLineStart = true;
    q.lineLen = 0;
  };
  while (i < len) {
    char c = data[i];
    if (q.afterCR) {  // a CR ended the last line; an LF right after it belongs to that line end
      q.afterCR = false;
      if (c == '\n') {
        out += c;
        i++;
        continue;
      }
    }
    if (q.atLineStart) {
      q.atLineStart = false;
      q.deciding = q.prevEmpty;
      q.held.clear();
    }
    if (c == '\r' || c == '\n') {
      if (q.deciding) out += q.held;
      q.deciding = false;
      out += c;
      i++;
      q.afterCR = c == '\r';
      lineDone();
      continue;
    }
    if (q.deciding) {
      if (q.lineLen == 0) q.firstChar = c;
      q.lineLen++;
      q.held += c;
      i++;
      size_t k = 0;
      while (k < q.held.size() && q.held[k] == '>') k++;
      size_t rest = q.held.size() - k;
      if (rest <= 5 && q.held.compare(k, rest, kFrom, rest) == 0) {
        if (rest == 5) {  // ">*From ": quote it
          out += '>';
          out += q.held;
          q.deciding = false;
        }
        continue;
      }
      out += q.held;
      q.deciding = false;
      continue;
    }
    // Inside a line that cannot become "From ": copied as it stands, and so is every following
    // line up to the next empty one (only the line after an empty line needs a decision).
    if (q.lineLen == 0) q.firstChar = c;
    size_t start = i;
    for (;;) {
      size_t j = LineEnd(data, i, len);
      q.lineLen += j - i;
      if (j == len) {
        i = len;
        break;
      }
      size_t k = j + 1;  // past the line end
      if (data[j] == '\r' && k < len && data[k] == '\n') k++;
      if (data[j] == '\r' && k == j + 1 && k == len) q.afterCR = true;  // an LF may come next
      lineDone();
      i = k;
      if (k == len || data[k] == '\r' || data[k] == '\n') break;  // next line empty, or unseen
      q.atLineStart = false;  // a line with something in it, after one with something in it
      q.firstChar = data[k];
    }
    out.append(data + start, i - start);
  }
}

void QuoteFromFinish(FromQuoter& q, std::string& out) {
  if (q.deciding) out += q.held;
  q.deciding = false;
  q.held.clear();
}

int CopyRest(int source, int64_t at, int dest) {
  if (source < 0 || dest < 0 || at < 0) return 0;
  // In the kernel first (no trip through this process's memory); where the file system or the
  // kernel cannot, block by block.
  for (;;) {
    loff_t from = static_cast<loff_t>(at);
    ssize_t n = copy_file_range(source, &from, dest, nullptr, 1 << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return 0;
      break;
    }
    if (n == 0) return 1;
    at += n;
  }
  std::vector<char> block(256 * 1024);
  for (;;) {
    ssize_t n = pread(source, block.data(), block.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    if (n == 0) return 1;
    if (!FileWrite(dest, block.data(), static_cast<size_t>(n), false)) return 0;
    at += n;
  }
}

int CopyMessage(const CopyParams& p, int source, int dest, char* err, size_t errSize,
                int64_t* restAt) {
  if (restAt) *restAt = -1;
  auto fail = [&](const char* text) {
    if (err && errSize) Format(err, errSize, "%s", text);
    return 0;
  };
  if (source < 0 || dest < 0) return fail("No file to copy");
  std::string out;
  out.reserve(2 * COPY_BUFFER);
  out = FormatReceivedLine(p.localNode, nullptr, nullptr, p.via, p.version, p.fourDigitYear);
  out += "\r\n";
  if (!FileSeek(source, p.sourceOffset < 0 ? 0 : p.sourceOffset, 0)) return fail("Error reading source file");

  HeaderContext ctx;
  ctx.localNode = OrEmpty(p.localNode);
  ctx.localIP = OrEmpty(p.localIP);
  ctx.configPath = p.configPath;
  ctx.mapAliases = p.mapAliases;
  ctx.aliasList = OrEmpty(p.aliasList);
  ctx.outgoingAlias = OrEmpty(p.outgoingAlias);

  const bool limited = p.byteLimit >= 0;
  int64_t left = p.byteLimit;
  const bool stopEarly = restAt && !p.mailbox && !limited;
  FromQuoter q;
  std::vector<char> block(4 * COPY_BUFFER);
  bool first = true;
  for (;;) {
    // The first block is exactly COPY_BUFFER bytes (or the rest of the message) so that the
    // header rewrite sees what it always saw; later blocks are larger.
    size_t want = first ? COPY_BUFFER : block.size();
    if (limited && static_cast<int64_t>(want) > left) want = static_cast<size_t>(left);
    size_t have = 0;
    bool eof = false;
    while (have < want) {
      size_t got = 0;
      if (!FileRead(source, block.data() + have, want - have, &got)) return fail("Error reading source file");
      if (got == 0) {
        eof = true;
        break;
      }
      have += got;
    }
    if (limited) {
      left -= static_cast<int64_t>(have);
      if (left <= 0) eof = true;
    }
    size_t from = 0;
    if (first && p.processHeaders && !limited) {
      bool ended = false;
      from = ProcessHeaderBlock(block.data(), have, eof, p, ctx, out, q, &ended);
      if (!ended) {
        q = FromQuoter();
        q.prevEmpty = false;  // we are inside the header block
      }
    }
    first = false;
    if (p.mailbox) QuoteFromLines(q, block.data() + from, have - from, out);
    else out.append(block.data() + from, have - from);
    if (out.size() >= COPY_BUFFER || eof || stopEarly) {
      if (eof && p.mailbox) QuoteFromFinish(q, out);
      if (!WriteOut(dest, out)) return fail("Error copying file to destination.");
      out.clear();
    }
    if (eof) break;
    if (stopEarly) {
      // The rest goes over unchanged, by CopyRest.
      int64_t at = 0;
      if (!FileSeek(source, 0, 1, &at)) return fail("Error reading source file");
      *restAt = at;
      break;
    }
  }
  return 1;
}

std::string FormatDisplayName(const std::string& name) {
  bool plain = !name.empty();
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127 || std::strchr("()<>[]:;@\\,.\"", c) != nullptr) {
      plain = false;
      break;
    }
  }
  if (plain) return name;
  std::string q = "\"";
  for (char c : name) {
    if (c == '\r' || c == '\n') continue;
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  q += '"';
  return q;
}

bool UseFourDigitYearSetting() { return CfgBool("UseFourDigitYear", true); }

// The outgoing envelope reader (one batch of at most 50 pending recipients, with the sender and
// the offset of every "To:" line), the body reader that hands the message to the SMTP client in
// line pieces, and small host-text helpers. The reader returns non-zero on success; failures
// are logged as they are met.
#include <cstring>
#include <memory>
#include <strings.h>

#include "platform/files.h"
#include "platform/format.h"
#include "server/core/log.h"
#include "server/msgfiles/address.h"
#include "server/msgfiles/envelope.h"
#include "server/outgoing/out_internal.h"

namespace {

bool Normalise(const std::string& text, std::string& out, const char* bang) {
  const OutSettings& s = OutCfg();
  bool isLocal = false;
  std::string dest;
  if (!NormaliseAddress(text.c_str(), dest, s.localNode.c_str(), s.localIP.c_str(), &isLocal, true,
                        true, false, false, s.incomingAlias.c_str(), s.outgoingAlias.c_str(),
                        bang && *bang ? bang : nullptr))
    return false;
  out = dest;
  return true;
}

std::string AfterKeyword(const std::string& line, size_t keyLen) {
  size_t p = keyLen;
  while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) p++;
  std::string v = line.substr(p);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.pop_back();
  return v;
}

}  // namespace

int OutReadEnvelope(int fd, uint32_t resume, size_t max, const char* bangGateway, OutBatch& b) {
  b = OutBatch();
  if (!FileSeek(fd, 0, 0)) {
    LogWrite(LOG_ROUTING, 5122u);
    return 0;
  }
  std::unique_ptr<EnvelopeReader> r(new EnvelopeReader);
  EnvelopeReaderStart(*r, fd);
  std::string line;
  bool end = false;
  if (!ReadEnvelopeLine(*r, line, ENVELOPE_LINE_MAX, &end) || (end && line.empty())) {
    LogWrite(LOG_ROUTING, 5125u);
    LogWrite(LOG_ROUTING, 5123u);
    return 0;
  }
  if (line.size() < 5 || strncasecmp(line.c_str(), "from:", 5) != 0) {
    LogWrite(LOG_ROUTING, 5126u);
    LogWrite(LOG_ROUTING, 5123u);
    return 0;
  }
  std::string text = AfterKeyword(line, 5);
  if (text.empty()) {
    LogWrite(LOG_ROUTING, 5127u);
    LogWrite(LOG_ROUTING, 5123u);
    return 0;
  }
  if (IsNullAddress(text.c_str())) {
    b.nullSender = true;
  } else if (!Normalise(text, b.sender, bangGateway) || b.sender.empty() ||
             b.sender.size() > OUT_SENDER_MAX) {
    LogWrite(LOG_ROUTING, 5128u);
    LogWrite(LOG_ROUTING, 5123u);
    return 0;
  }
  if (end) {
    // The file ended with its sender line: there is no recipient line at all.
    LogWrite(LOG_ROUTING, 5130u);
    LogWrite(LOG_ROUTING, 5124u);
    return 0;
  }
  b.last = true;
  b.nextResume = resume;
  for (;;) {
    uint32_t offset = BytesConsumed(*r);
    if (!ReadEnvelopeLine(*r, line, ENVELOPE_LINE_MAX, &end)) {
      LogWrite(LOG_ROUTING, 5124u);
      return 0;
    }
    if (line.empty() && !end) break;  // the empty line ends the envelope
    if (line.empty() && end) break;
    if (line.compare(0, 3, "To:") == 0) {
      if (offset < resume) {
        // taken by an earlier batch
      } else if (b.rcpts.size() >= max) {
        b.last = false;  // pending lines remain for another batch
      } else {
        std::string a = AfterKeyword(line, 3);
        if (a.empty()) {
          LogWrite(LOG_ROUTING, 5132u);
        } else {
          OutRecipient rc;
          if (!Normalise(a, rc.address, bangGateway) || rc.address.empty() ||
              rc.address.size() > OUT_ADDRESS_MAX) {
            LogWrite(LOG_ROUTING, 5134u, a.c_str());
          } else {
            rc.linePos = offset;
            b.rcpts.push_back(rc);
          }
        }
        b.nextResume = offset + 1;
      }
    } else if (line.compare(0, 3, "to:") == 0) {
      // finished earlier
    } else {
      LogWrite(LOG_ROUTING, 5131u);
    }
    if (end) break;
  }
  b.messageOffset = BytesConsumed(*r);
  return 1;
}

bool OutBodyStart(OutBodyReader& r, int fd, uint32_t offset) {
  r.fd = fd;
  if (r.buf.size() != OUT_BODY_BUFFER) r.buf.assign(OUT_BODY_BUFFER, 0);
  r.pos = r.len = 0;
  r.eof = false;
  r.atLineStart = true;
  return FileSeek(fd, offset, 0);
}

namespace {
bool Fill(OutBodyReader& r) {
  if (r.eof) return false;
  if (r.pos > 0) {
    std::memmove(r.buf.data(), r.buf.data() + r.pos, r.len - r.pos);
    r.len -= r.pos;
    r.pos = 0;
  }
  if (r.len >= r.buf.size()) return false;
  size_t got = 0;
  if (!FileRead(r.fd, r.buf.data() + r.len, r.buf.size() - r.len, &got) || got == 0) {
    r.eof = true;
    return false;
  }
  r.len += got;
  return true;
}
}  // namespace

namespace {
// The first CR or LF in [p, p + n), or null.
const char* FindLineEnd(const char* p, size_t n) {
  const char* lf = static_cast<const char*>(std::memchr(p, '\n', n));
  const char* cr = static_cast<const char*>(std::memchr(p, '\r', lf ? static_cast<size_t>(lf - p) : n));
  return cr ? cr : lf;
}
}  // namespace

// A line ends at CR LF, at a bare LF and at a bare CR: each becomes one CR LF on the wire, so
// that the next hop never sees a CR or LF outside a line end (and what follows a bare CR starts
// a line of its own, dot-stuffed like any other).
bool OutBodyNext(OutBodyReader& r, const char** data, size_t* len, bool* lineStart, bool* lineEnd) {
  for (;;) {
    char* start = r.buf.data() + r.pos;
    size_t avail = r.len - r.pos;
    const char* e = avail ? FindLineEnd(start, avail) : nullptr;
    // A CR at the end of what is read waits for the byte that tells whether an LF follows.
    bool crAtEnd = e && *e == '\r' && e + 1 == start + avail;
    bool canFill = !r.eof && avail < r.buf.size();
    if ((!e || crAtEnd) && canFill) {
      Fill(r);  // reads more or notes the end of the file
      continue;
    }
    if (avail == 0) return false;
    *data = start;
    *lineStart = r.atLineStart;
    if (e && !(crAtEnd && !r.eof)) {
      size_t take = static_cast<size_t>(e - start);
      size_t used = take + 1;
      if (*e == '\r' && !crAtEnd && e[1] == '\n') used++;
      *len = take;
      *lineEnd = true;
      r.atLineStart = true;
      r.pos += used;
      return true;
    }
    if (!r.eof) {
      // No line end in a whole buffer (or only a CR at its very end): the line goes on in pieces.
      size_t take = e ? static_cast<size_t>(e - start) : avail;
      *len = take;
      *lineEnd = false;
      r.atLineStart = false;
      r.pos += take;
      return true;
    }
    // The last line of the file has no line end.
    size_t take = avail;
    if (start[take - 1] == 26) take--;  // a closing Ctrl-Z
    r.pos = r.len;
    if (take == 0 && r.atLineStart) return false;
    *len = take;
    *lineEnd = true;
    r.atLineStart = true;
    return true;
  }
}

bool OutBodySpan(OutBodyReader& r, size_t max, const char** data, size_t* len, long* lines) {
  if (!r.eof && r.len - r.pos < r.buf.size() / 4) Fill(r);  // keep the spans long
  const char* start = r.buf.data() + r.pos;
  size_t avail = r.len - r.pos;
  size_t taken = 0;
  long count = 0;
  bool lineStart = r.atLineStart;
  while (taken < avail) {
    const char* p = start + taken;
    if (lineStart && *p == '.') break;  // needs its extra "."
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', avail - taken));
    if (!lf) break;  // the line goes on past the buffer
    size_t n = static_cast<size_t>(lf - p) + 1;
    if (n < 2 || lf[-1] != '\r') break;  // a bare LF becomes CR LF on the way
    if (std::memchr(p, '\r', n - 2)) break;  // so does a bare CR
    if (taken > 0 && taken + n > max) break;
    taken += n;
    count++;
    lineStart = true;
  }
  if (taken == 0) return false;
  *data = start;
  *len = taken;
  *lines = count;
  r.pos += taken;
  r.atLineStart = true;
  return true;
}

bool OutParseDotted(const char* text, uint32_t* address) {
  if (!text) return false;
  uint32_t v = 0;
  int parts = 0;
  const char* p = text;
  while (*p) {
    if (*p < '0' || *p > '9') return false;
    uint32_t n = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      n = n * 10 + static_cast<uint32_t>(*p - '0');
      if (++digits > 3 || n > 255) return false;
      p++;
    }
    v = (v << 8) | n;
    parts++;
    if (*p == '.') {
      p++;
      if (!*p || parts >= 4) return false;
    } else if (*p) {
      return false;
    }
  }
  if (parts != 4) return false;
  if (address) *address = v;
  return true;
}

std::string OutDotted(uint32_t a) {
  char b[20];
  Format(b, sizeof b, "%u.%u.%u.%u", (a >> 24) & 255u, (a >> 16) & 255u, (a >> 8) & 255u, a & 255u);
  return b;
}

bool OutIsLocalName(const char* host) {
  if (!host || !*host) return false;
  const OutSettings& s = OutCfg();
  if (!s.localNode.empty() && strcasecmp(host, s.localNode.c_str()) == 0) return true;
  if (!s.outgoingAlias.empty() && strcasecmp(host, s.outgoingAlias.c_str()) == 0) return true;
  const std::string& list = s.incomingAlias;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t semi = list.find(';', pos);
    std::string e = list.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
    while (!e.empty() && e.front() == ' ') e.erase(0, 1);
    while (!e.empty() && e.back() == ' ') e.pop_back();
    if (!e.empty() && strcasecmp(host, e.c_str()) == 0) return true;
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  return false;
}

std::vector<std::string> OutSmartHosts() {
  std::vector<std::string> out;
  const std::string& list = OutCfg().smartHost;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t semi = list.find(';', pos);
    std::string e = list.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
    while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.erase(0, 1);
    while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.pop_back();
    if (!e.empty()) out.push_back(e);
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  return out;
}

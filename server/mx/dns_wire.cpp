// Building DNS queries and parsing DNS replies (RFC 1035 message format). The parser never reads
// outside the datagram and always ends: a compression pointer must point before the place where
// the name it continues started, so every jump goes strictly backward, and the number of jumps
// and the length of a name are bounded as well.
#include "server/mx/dns_wire.h"

#include <cstring>

namespace {

enum : int { kMaxHops = 64 };

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// A byte a host name may carry in its text form.
inline bool PlainByte(uint8_t c) { return c > 0x20 && c < 0x7f && c != '.'; }

// Reads the name at *pos (which is advanced past it, pointers counted as their two bytes).
// `limit` is where the name must end in the message (the end of a record's data, or the end
// of the datagram). Returns false on any fault.
bool ReadName(const uint8_t* msg, size_t length, size_t* pos, size_t limit, std::string* out,
              bool* clean) {
  out->clear();
  *clean = true;
  size_t p = *pos;
  size_t segmentStart = p;   // a pointer must point before this
  size_t after = 0;          // the position after the name in the record, once known
  bool jumped = false;
  size_t wire = 1;           // the final zero octet
  int hops = 0;
  for (;;) {
    if (p >= length || (!jumped && p >= limit)) return false;
    uint8_t len = msg[p];
    if ((len & 0xc0) == 0xc0) {
      if (p + 1 >= length || (!jumped && p + 1 >= limit)) return false;
      size_t target = static_cast<size_t>(((len & 0x3f) << 8) | msg[p + 1]);
      if (target >= segmentStart || ++hops > kMaxHops) return false;
      if (!jumped) after = p + 2;
      jumped = true;
      p = target;
      segmentStart = target;
      continue;
    }
    if (len & 0xc0) return false;  // the reserved label kinds
    if (len == 0) {
      if (!jumped) after = p + 1;
      break;
    }
    wire += static_cast<size_t>(len) + 1;
    if (wire > DNS_MAX_NAME) return false;
    size_t end = p + 1 + len;
    if (end > length || (!jumped && end > limit)) return false;
    if (!out->empty()) out->push_back('.');
    for (size_t i = p + 1; i < end; i++) {
      uint8_t c = msg[i];
      if (!PlainByte(c)) {
        *clean = false;
        c = '?';
      }
      out->push_back(static_cast<char>(c));
    }
    p = end;
  }
  *pos = after;
  return true;
}

// Reads one resource record at *pos.
bool ReadRecord(const uint8_t* msg, size_t length, size_t* pos, DnsRecord* rr) {
  if (!ReadName(msg, length, pos, length, &rr->name, &rr->clean)) return false;
  size_t p = *pos;
  if (length - p < 10) return false;
  rr->type = Get16(msg + p);
  rr->cls = Get16(msg + p + 2);
  rr->ttl = Get32(msg + p + 4);
  size_t rdlength = Get16(msg + p + 8);
  p += 10;
  if (length - p < rdlength) return false;
  size_t rdEnd = p + rdlength;
  bool targetClean = true;
  switch (rr->type) {
    case DNS_TYPE_A:
      if (rdlength != 4) return false;
      memcpy(&rr->address, msg + p, 4);
      break;
    case DNS_TYPE_CNAME: {
      size_t q = p;
      if (!ReadName(msg, length, &q, rdEnd, &rr->target, &targetClean) || q != rdEnd) return false;
      break;
    }
    case DNS_TYPE_MX: {
      if (rdlength < 3) return false;
      rr->preference = Get16(msg + p);
      size_t q = p + 2;
      if (!ReadName(msg, length, &q, rdEnd, &rr->target, &targetClean) || q != rdEnd) return false;
      break;
    }
    default:
      break;  // kept with its owner and type only
  }
  rr->clean = rr->clean && targetClean;
  *pos = rdEnd;
  return true;
}

bool ReadSection(const uint8_t* msg, size_t length, size_t* pos, unsigned count,
                 std::vector<DnsRecord>* into) {
  into->reserve(count);
  for (unsigned i = 0; i < count; i++) {
    DnsRecord rr;
    if (!ReadRecord(msg, length, pos, &rr)) return false;
    into->push_back(std::move(rr));
  }
  return true;
}

}  // namespace

int DnsParseMessage(const uint8_t* data, size_t length, DnsMessage* out) {
  *out = DnsMessage();
  if (data == nullptr || length < 12) return DNS_PARSE_BAD_HEADER;
  out->id = Get16(data);
  out->flags = Get16(data + 2);
  out->qdcount = Get16(data + 4);
  out->ancount = Get16(data + 6);
  out->nscount = Get16(data + 8);
  out->arcount = Get16(data + 10);
  size_t pos = 12;
  // Each question takes at least 5 bytes, each record at least 11.
  if (static_cast<size_t>(out->qdcount) * 5 > length - pos) return DNS_PARSE_BAD_HEADER;
  for (unsigned i = 0; i < out->qdcount; i++) {
    std::string name;
    bool clean = false;
    if (!ReadName(data, length, &pos, length, &name, &clean) || length - pos < 4)
      return DNS_PARSE_BAD_HEADER;
    if (i == 0) {
      out->qname = std::move(name);
      out->qclean = clean;
      out->qtype = Get16(data + pos);
      out->qclass = Get16(data + pos + 2);
    }
    pos += 4;
  }
  size_t records = static_cast<size_t>(out->ancount) + out->nscount + out->arcount;
  if (records * 11 > length - pos) return DNS_PARSE_BAD_BODY;
  if (!ReadSection(data, length, &pos, out->ancount, &out->answers) ||
      !ReadSection(data, length, &pos, out->nscount, &out->authority) ||
      !ReadSection(data, length, &pos, out->arcount, &out->additional))
    return DNS_PARSE_BAD_BODY;
  out->length = pos;
  return DNS_PARSE_OK;
}

bool DnsValidName(const char* name) {
  if (name == nullptr) return false;
  size_t n = strlen(name);
  if (n > 0 && name[n - 1] == '.') n--;
  if (n == 0 || n + 2 > DNS_MAX_NAME) return false;
  size_t label = 0;
  for (size_t i = 0; i < n; i++) {
    uint8_t c = static_cast<uint8_t>(name[i]);
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!PlainByte(c) || ++label > 63) return false;
  }
  return label > 0;
}

size_t DnsBuildQuery(uint16_t id, const char* name, uint16_t qtype, uint8_t* buf, size_t size) {
  if (!DnsValidName(name)) return 0;
  size_t n = strlen(name);
  if (name[n - 1] == '.') n--;
  size_t total = 12 + n + 2 + 4;
  if (buf == nullptr || size < total) return 0;
  memset(buf, 0, 12);
  buf[0] = static_cast<uint8_t>(id >> 8);
  buf[1] = static_cast<uint8_t>(id);
  buf[2] = 0x01;  // recursion desired
  buf[5] = 1;     // one question
  size_t p = 12;
  size_t start = 0;
  for (size_t i = 0; i <= n; i++) {
    if (i == n || name[i] == '.') {
      buf[p++] = static_cast<uint8_t>(i - start);
      memcpy(buf + p, name + start, i - start);
      p += i - start;
      start = i + 1;
    }
  }
  buf[p++] = 0;
  buf[p++] = static_cast<uint8_t>(qtype >> 8);
  buf[p++] = static_cast<uint8_t>(qtype);
  buf[p++] = 0;
  buf[p++] = DNS_CLASS_IN;
  return p;
}

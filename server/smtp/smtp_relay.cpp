// Address and network parsing for the relay check: IPv4 and IPv6 texts to 16 bytes, prefix
// matching, and the text forms used in logs and "Received:" lines.
#include "server/smtp/smtp_relay.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The range ends at `end`, not at a NUL, so it can be a slice of a longer text. Leading zeros
// count as decimal: "010" is 10. A failure may leave `out` partly written, so the callers pass a
// scratch array.
bool ParseV4(const char* s, const char* end, uint8_t out[4]) {
  int part = 0;
  const char* p = s;
  while (part < 4) {
    if (p >= end || *p < '0' || *p > '9') return false;
    int v = 0, digits = 0;
    while (p < end && *p >= '0' && *p <= '9') {
      v = v * 10 + (*p - '0');
      // Tested at each digit, so `v` stays small however long the input is: "256" fails on its
      // value, "0001" on its fourth digit.
      if (++digits > 3 || v > 255) return false;
      p++;
    }
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (p >= end || *p != '.') return false;
      p++;
    }
  }
  return p == end;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups before "::" collect in `head`, those after it in `tail`, since the width of the gap is
// known only at the end. `out` is written only after the last check, so a failure leaves it
// untouched.
bool ParseV6(const char* s, const char* end, uint8_t out[16]) {
  uint16_t head[8], tail[8];
  int nh = 0, nt = 0;
  bool gap = false;
  const char* p = s;
  // A leading "::" is taken here because each turn of the loop must begin with a group; "::" alone
  // skips the loop and gives sixteen zero bytes.
  if (end - p >= 2 && p[0] == ':' && p[1] == ':') {
    gap = true;
    p += 2;
  } else if (p < end && *p == ':') {
    return false;
  }
  uint8_t v4[4];
  bool haveV4 = false;
  while (p < end) {
    // An embedded IPv4 tail: a group that contains a "." runs to the end.
    const char* q = p;
    while (q < end && *q != ':') q++;
    if (memchr(p, '.', static_cast<size_t>(q - p)) != nullptr) {
      if (q != end || !ParseV4(p, end, v4)) return false;
      haveV4 = true;
      p = end;
      break;
    }
    int digits = 0;
    unsigned v = 0;
    while (p < end && HexVal(*p) >= 0) {
      v = v * 16 + static_cast<unsigned>(HexVal(*p));
      if (++digits > 4) return false;
      p++;
    }
    if (digits == 0) return false;
    if (gap) {
      if (nt >= 8) return false;
      tail[nt++] = static_cast<uint16_t>(v);
    } else {
      if (nh >= 8) return false;
      head[nh++] = static_cast<uint16_t>(v);
    }
    if (p == end) break;
    if (*p != ':') return false;
    p++;
    if (p < end && *p == ':') {
      if (gap) return false;
      gap = true;
      p++;
    } else if (p == end) {
      return false;  // a trailing single ":"
    }
  }
  int groups = nh + nt + (haveV4 ? 2 : 0);
  // Without "::" there must be exactly eight groups; with it at most seven, so the gap stands for
  // at least one. An IPv4 tail counts as two.
  if (groups > 8 || (!gap && groups != 8) || (gap && groups == 8)) return false;
  memset(out, 0, 16);
  for (int i = 0; i < nh; i++) {
    out[2 * i] = static_cast<uint8_t>(head[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(head[i]);
  }
  int tailStart = 8 - nt - (haveV4 ? 2 : 0);
  for (int i = 0; i < nt; i++) {
    out[2 * (tailStart + i)] = static_cast<uint8_t>(tail[i] >> 8);
    out[2 * (tailStart + i) + 1] = static_cast<uint8_t>(tail[i]);
  }
  if (haveV4) memcpy(out + 12, v4, 4);
  return true;
}

const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

bool SmtpParseIp(const char* text, SmtpIpAddr* out) {
  if (text == nullptr) return false;
  const char* s = text;
  while (*s == ' ' || *s == '\t') s++;
  const char* end = s + strlen(s);
  while (end > s && (end[-1] == ' ' || end[-1] == '\t')) end--;
  if (end > s && *s == '[') {
    if (end[-1] != ']') return false;
    s++;
    end--;
  }
  // Cut after the brackets are off, so "[fe80::1%eth0]" becomes "fe80::1".
  const char* zone = static_cast<const char*>(memchr(s, '%', static_cast<size_t>(end - s)));
  if (zone) end = zone;
  if (s == end) return false;
  uint8_t v4[4];
  if (ParseV4(s, end, v4)) {
    memcpy(out->b, kMappedPrefix, 12);
    memcpy(out->b + 12, v4, 4);
    return true;
  }
  return ParseV6(s, end, out->b);
}

bool SmtpIsIpv4(const SmtpIpAddr& a) { return memcmp(a.b, kMappedPrefix, 12) == 0; }

// One spelling per address matters beyond the logs: the session code keys its per-address counts
// on this text.
std::string SmtpIpText(const SmtpIpAddr& a) {
  char buf[64];
  if (SmtpIsIpv4(a)) {
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", a.b[12], a.b[13], a.b[14], a.b[15]);
    return buf;
  }
  uint16_t g[8];
  for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>(a.b[2 * i] << 8 | a.b[2 * i + 1]);
  // The longest run of two or more zero groups becomes "::".
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 prints as
    // "2001:db8::1:0:0:1". A single zero group stays "0".
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; i++) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

std::vector<SmtpNetwork> SmtpParseNetworks(const char* list, std::string* bad) {
  std::vector<SmtpNetwork> nets;
  if (bad) bad->clear();
  std::string all = list ? list : "";
  size_t pos = 0;
  // `pos` may equal the size after a trailing separator; that yields an empty item, which is
  // skipped without being reported.
  while (pos <= all.size()) {
    size_t semi = all.find_first_of(";,", pos);
    if (semi == std::string::npos) semi = all.size();
    std::string item = all.substr(pos, semi - pos);
    pos = semi + 1;
    size_t a = item.find_first_not_of(" \t");
    if (a == std::string::npos) continue;
    size_t b = item.find_last_not_of(" \t");
    item = item.substr(a, b - a + 1);
    SmtpNetwork n;
    std::string addr = item;
    int prefix = -1;
    size_t slash = item.find('/');
    bool ok = true;
    if (slash != std::string::npos) {
      addr = item.substr(0, slash);
      std::string p = item.substr(slash + 1);
      if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos)
        ok = false;
      else
        prefix = atoi(p.c_str());
    }
    if (ok && SmtpParseIp(addr.c_str(), &n.addr)) {
      bool v4 = SmtpIsIpv4(n.addr) && addr.find(':') == std::string::npos;
      int max = v4 ? 32 : 128;
      if (prefix < 0) prefix = max;
      if (prefix > max) {
        ok = false;
      } else {
        n.prefix = v4 ? prefix + 96 : prefix;
        nets.push_back(n);
        continue;
      }
    }
    if (bad) {
      if (!bad->empty()) *bad += ";";
      *bad += item;
    }
  }
  return nets;
}

// Host bits in an entry don't matter, as only the prefix is compared. An empty list matches
// nothing; prefix 0 ("::/0") matches every address, IPv4 included.
bool SmtpInNetworks(const std::vector<SmtpNetwork>& nets, const SmtpIpAddr& a) {
  for (const SmtpNetwork& n : nets) {
    int full = n.prefix / 8, rest = n.prefix % 8;
    if (memcmp(n.addr.b, a.b, static_cast<size_t>(full)) != 0) continue;
    if (rest) {
      uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
      if ((n.addr.b[full] & mask) != (a.b[full] & mask)) continue;
    }
    return true;
  }
  return false;
}

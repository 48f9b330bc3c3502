// The SZDD decoder and encoder. The window is 4096 bytes, filled with spaces at the start, with
// its write position at 4096 - 16. Each control byte rules the next eight items, lowest bit
// first: a set bit is one literal byte, a clear bit a match of two bytes, b1 b2, that copies
// (b2 & 0x0F) + 3 bytes from window position b1 | (b2 & 0xF0) << 4, one byte at a time (so a
// match may overlap what it writes). Every byte written also goes into the window.
#include "installer/szdd.h"

#include <cstring>
#include <vector>

namespace {

constexpr unsigned char kMagic[9] = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33, 'A'};
constexpr size_t kWindow = 4096;
constexpr size_t kStart = kWindow - 16;
constexpr size_t kMinMatch = 3, kMaxMatch = 18;
// The most an item can expand to per byte of input: a control byte and eight matches of two
// bytes give 8 x 18 bytes from 17.
constexpr uint64_t kMaxRatio = 9;

uint32_t Length(const std::string& d) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[10]) |
                               static_cast<unsigned char>(d[11]) << 8 |
                               static_cast<unsigned char>(d[12]) << 16 |
                               static_cast<uint32_t>(static_cast<unsigned char>(d[13])) << 24);
}

}  // namespace

bool SzddIsCompressed(const std::string& data) {
  return data.size() >= kSzddHeaderSize && std::memcmp(data.data(), kMagic, sizeof kMagic) == 0;
}

bool SzddExpand(const std::string& in, std::string& out, std::string& err) {
  out.clear();
  if (!SzddIsCompressed(in)) {
    err = "not in the compressed format";
    return false;
  }
  const uint32_t length = Length(in);
  if (length > (in.size() - kSzddHeaderSize) * kMaxRatio) {
    err = "the expanded length is more than the data can hold";
    return false;
  }
  out.reserve(length);
  unsigned char window[kWindow];
  std::memset(window, ' ', sizeof window);
  size_t pos = kStart;
  size_t i = kSzddHeaderSize;
  const size_t n = in.size();
  auto put = [&](unsigned char c) {
    out.push_back(static_cast<char>(c));
    window[pos] = c;
    pos = (pos + 1) & (kWindow - 1);
  };
  while (out.size() < length) {
    if (i >= n) break;
    const unsigned control = static_cast<unsigned char>(in[i++]);
    for (int bit = 0; bit < 8 && out.size() < length; ++bit) {
      if (control & (1u << bit)) {
        if (i >= n) break;
        put(static_cast<unsigned char>(in[i++]));
        continue;
      }
      if (i + 1 >= n) {
        i = n;
        break;
      }
      const unsigned b1 = static_cast<unsigned char>(in[i]);
      const unsigned b2 = static_cast<unsigned char>(in[i + 1]);
      i += 2;
      size_t from = b1 | (b2 & 0xF0) << 4;
      for (size_t k = (b2 & 0x0F) + kMinMatch; k > 0 && out.size() < length; --k) {
        put(window[from]);
        from = (from + 1) & (kWindow - 1);
      }
    }
  }
  if (out.size() != length) {
    err = "the compressed data ends early";
    return false;
  }
  return true;
}

std::string SzddCompress(const std::string& in, char missing) {
  std::string out(reinterpret_cast<const char*>(kMagic), sizeof kMagic);
  out.push_back(missing);
  const uint32_t length = static_cast<uint32_t>(in.size());
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<char>(length >> s & 0xFF));

  // Hash chains over three-byte prefixes of the input; distances of at most the window size.
  constexpr size_t kHashBits = 15, kChainLimit = 96;
  std::vector<int64_t> head(size_t{1} << kHashBits, -1), prev(in.size(), -1);
  auto hash = [&](size_t p) {
    const auto* b = reinterpret_cast<const unsigned char*>(in.data()) + p;
    return ((b[0] << 10) ^ (b[1] << 5) ^ b[2]) & ((1u << kHashBits) - 1);
  };
  auto insert = [&](size_t p) {
    if (p + kMinMatch > in.size()) return;
    const unsigned h = hash(p);
    prev[p] = head[h];
    head[h] = static_cast<int64_t>(p);
  };

  size_t p = 0;
  while (p < in.size()) {
    const size_t controlAt = out.size();
    out.push_back('\0');
    unsigned control = 0;
    for (int bit = 0; bit < 8 && p < in.size(); ++bit) {
      size_t bestLen = 0, bestFrom = 0;
      if (p + kMinMatch <= in.size()) {
        const size_t limit = std::min(kMaxMatch, in.size() - p);
        size_t chain = 0;
        for (int64_t c = head[hash(p)]; c >= 0 && chain < kChainLimit; c = prev[c], ++chain) {
          const size_t from = static_cast<size_t>(c);
          if (p - from > kWindow) break;
          size_t len = 0;
          while (len < limit && in[from + len] == in[p + len]) ++len;
          if (len > bestLen) {
            bestLen = len;
            bestFrom = from;
            if (len == limit) break;
          }
        }
      }
      if (bestLen >= kMinMatch) {
        const size_t at = (kStart + bestFrom) & (kWindow - 1);
        out.push_back(static_cast<char>(at & 0xFF));
        out.push_back(static_cast<char>(((at >> 4) & 0xF0) | (bestLen - kMinMatch)));
        for (size_t k = 0; k < bestLen; ++k) insert(p + k);
        p += bestLen;
      } else {
        control |= 1u << bit;
        out.push_back(in[p]);
        insert(p);
        ++p;
      }
    }
    out[controlAt] = static_cast<char>(control);
  }
  return out;
}

std::string SzddExpandedName(const std::string& bareName, const std::string& data) {
  std::string name = bareName;
  if (!name.empty() && name.back() == '_') {
    const char missing = SzddIsCompressed(data) ? data[9] : '\0';
    name.pop_back();
    if (missing) name.push_back(missing);
  }
  if (name.empty() || name == "." || name == "..") return std::string();
  for (unsigned char c : name)
    if (c == '/' || c < 0x20 || c == 0x7F) return std::string();
  return name;
}

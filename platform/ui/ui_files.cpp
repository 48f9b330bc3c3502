// Files that cross between the model and the person's machine: downloads offered to the page
// (kept in memory, the newest few) and the parts of an upload field's text (name, line end,
// base64 bytes). Returns as documented in ui.h.
#include <cstdint>
#include <deque>
#include <string>

#include "platform/ui/ui.h"

namespace {

struct Download {
  uint64_t number;
  std::string name;
  std::string bytes;
};

std::deque<Download>& Downloads() {
  static std::deque<Download> kept;
  return kept;
}

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

uint64_t UiOfferDownload(const std::string& name, const std::string& bytes) {
  static uint64_t next = 0;
  std::deque<Download>& kept = Downloads();
  kept.push_back(Download{++next, name, bytes});
  while (kept.size() > UI_DOWNLOADS_KEPT) kept.pop_front();
  UiPushAction("download", "/download/" + std::to_string(next));
  return next;
}

bool UiDownload(uint64_t number, std::string* name, std::string* bytes) {
  for (const Download& d : Downloads())
    if (d.number == number) {
      if (name) *name = d.name;
      if (bytes) *bytes = d.bytes;
      return true;
    }
  return false;
}

bool UiUploadedFile(const std::string& text, std::string* name, std::string* bytes) {
  size_t nl = text.find('\n');
  if (nl == std::string::npos) return false;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t i = nl + 1;
  for (; i < text.size() && text[i] != '='; i++) {
    int v = Sextet(text[i]);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  for (; i < text.size(); i++)
    if (text[i] != '=') return false;
  if (name) *name = text.substr(0, nl);
  if (bytes) *bytes = out;
  return true;
}

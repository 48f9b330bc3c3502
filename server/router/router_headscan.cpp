// Looks into a message's header block (the first 16384 bytes after the envelope) for what the
// router needs before it delivers: the "Return-receipt-to:" address and the number of
// "Received:" lines, by which a mail loop is recognised. Header lines are logical lines: a line
// that begins with a blank or a tab continues the one before it. The block ends at an empty line.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/files.h"
#include "server/router/router_internal.h"

namespace {

constexpr size_t kHeadBytes = 16384;
constexpr size_t kReceiptMax = 200;

// Calls fn(line, len) for the first physical line of every logical header line.
template <class Fn>
void ForEachHeader(const char* text, size_t len, Fn fn) {
  size_t pos = 0;
  while (pos < len) {
    const char* nl = static_cast<const char*>(std::memchr(text + pos, '\n', len - pos));
    size_t end = nl ? (size_t)(nl - text) : len;
    size_t lineLen = end - pos;
    if (lineLen > 0 && text[pos + lineLen - 1] == '\r') lineLen--;
    if (lineLen == 0) return;  // the empty line ends the header block
    char c = text[pos];
    if (c != ' ' && c != '\t' && !fn(text + pos, lineLen)) return;
    if (!nl) return;
    pos = end + 1;
  }
}

bool FirstWordIs(const char* line, size_t len, const char* word) {
  size_t w = std::strlen(word);
  if (len < w) return false;
  for (size_t i = 0; i < w; i++)
    if (std::tolower((unsigned char)line[i]) != std::tolower((unsigned char)word[i])) return false;
  return len == w || line[w] == ' ' || line[w] == '\t';
}

}  // namespace

std::string RouterReadHead(int fd, uint32_t offset) {
  if (!FileSeek(fd, offset, 0)) return std::string();
  std::string buf(kHeadBytes, '\0');
  buf.resize(FileReadUpTo(fd, buf.data(), kHeadBytes));
  return buf;
}

std::string FindReturnReceiptIn(const char* text, size_t len) {
  static const char kWord[] = "Return-receipt-to:";
  std::string found;
  ForEachHeader(text, len, [&](const char* line, size_t n) {
    if (!FirstWordIs(line, n, kWord)) return true;
    size_t i = sizeof kWord - 1;
    while (i < n && (line[i] == ' ' || line[i] == '\t')) i++;
    found.assign(line + i, std::min(n - i, kReceiptMax));
    while (!found.empty() && (found.back() == ' ' || found.back() == '\t')) found.pop_back();
    return false;
  });
  return found;
}

int CountReceivedLinesIn(const char* text, size_t len) {
  int count = 0;
  ForEachHeader(text, len, [&](const char* line, size_t n) {
    if (FirstWordIs(line, n, "Received:")) count++;
    return true;
  });
  return count;
}

std::string FindReturnReceipt(int fd, uint32_t messageOffset) {
  std::string head = RouterReadHead(fd, messageOffset);
  return FindReturnReceiptIn(head.data(), head.size());
}

int CountReceivedLines(int fd, uint32_t messageOffset) {
  std::string head = RouterReadHead(fd, messageOffset);
  return CountReceivedLinesIn(head.data(), head.size());
}

// Reading a bulk input text: lines ended by CR, LF or CR LF (or by the end of the text), each of at
// most 99 characters, numbered from 1, leading blanks skipped and empty lines passed over; and the
// comment rule shared by both kinds of line, with the message texts they share. Returns as
// documented in bulk.h.
#include <cstdio>

#include "server/bulk/bulk.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string LineText(int number, const char* fmt, int value) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, number, value);
  return buf;
}

}  // namespace

std::string BulkStripComment(const std::string& line) {
  size_t hash = line.find('#');
  if (hash == std::string::npos) return line;
  size_t end = hash;
  while (end > 0 && IsBlank(line[end - 1])) end--;
  return line.substr(0, end);
}

int BulkReadText(const std::string& text, BulkLineHandler handler, void* ctx, int* count, std::string& err) {
  err.clear();
  if (count) *count = 0;
  size_t n = text.size();
  if (n > 0 && text[n - 1] == 26) n--;
  size_t pos = 0;
  int number = 0;
  while (pos < n) {
    if (text[pos] == '\0') break;
    number++;
    size_t end = pos;
    while (end < n && text[end] != '\r' && text[end] != '\n') end++;
    if (end - pos > BULK_LINE_MAX) {
      err = LineText(number, "Line %d: Line cannot be more than %d characters.", static_cast<int>(BULK_LINE_MAX + 1));
      return 0;
    }
    size_t start = pos;
    while (start < end && IsBlank(text[start])) start++;
    // The next line: after a CR its LF is skipped.
    pos = end;
    if (pos < n && text[pos] == '\r') pos++;
    if (pos < n && text[pos] == '\n' && (pos == end || text[pos - 1] == '\r')) pos++;
    if (start == end) continue;
    int r = handler(ctx, number, text.substr(start, end - start), err);
    if (r == 0) return 0;
    if (r == 1 && count) (*count)++;
  }
  return 1;
}

std::string BulkLineText(const char* fmt, int number, const std::string& arg) {
  char buf[400];
  std::snprintf(buf, sizeof buf, fmt, number, arg.c_str());
  return buf;
}

std::string BulkShown(std::string s) {
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  return s;
}

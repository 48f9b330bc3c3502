// Reading the message torpost is given: from a file or standard input, with its line ends made
// CR LF (programs on this platform write LF; a message already in CR LF stays as it is), and the
// sender taken from a leading mailbox line. Return 1 on success.
#include "injector/torpost.h"

#include "platform/files.h"

std::string MakeCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 2);
  size_t n = text.size();
  if (n > 0 && text[n - 1] == 26) n--;  // a Ctrl-Z that ends the file
  for (size_t i = 0; i < n; i++) {
    char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < n && text[i + 1] == '\n') i++;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

int ReadMessageFile(const char* path, std::string& text) {
  std::string raw;
  if (!FileIsPlain(path) || !FileReadAll(path, raw)) return 0;
  text = MakeCrLf(raw);
  return 1;
}

int ReadMessageStream(FILE* in, std::string& text) {
  std::string raw;
  char buf[65536];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, in)) > 0) raw.append(buf, got);
  if (ferror(in)) return 0;
  text = MakeCrLf(raw);
  return 1;
}

std::string SenderFromFirstLine(const std::string& text) {
  std::string head = text.substr(0, 500);
  size_t eol = head.find_first_of("\r\n");
  if (eol != std::string::npos) head.resize(eol);
  size_t p = head.find_first_of(" \t");
  if (p == std::string::npos) return "";
  while (p < head.size() && (head[p] == ' ' || head[p] == '\t')) p++;
  size_t e = head.find_first_of(" \t", p);
  return head.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

bool HasControlChars(const std::string& text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) return true;
  }
  return false;
}

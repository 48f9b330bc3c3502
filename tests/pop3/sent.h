// What RETR sends of a parsed message, for the mailbox tests: the bytes after the line
// transformation (without the final "."), and their size before dot-stuffing, which is the size
// LIST and STAT report.
#pragma once
#include <string>

#include "server/pop3/pop_mailbox.h"
#include "server/pop3/pop_stream.h"

// The bytes RETR would send of message `m` of `file`.
inline std::string Sent(const std::string& file, const PopMessageEntry& m) {
  PopSendState st;
  PopSendStart(&st, -1);
  std::string out;
  PopSendBytes(&st, file.data() + m.contentStart, static_cast<size_t>(m.contentEnd - m.contentStart), out);
  PopSendFinish(&st, out);
  return out;
}

// Sizes as sent are counted before dot-stuffing.
inline size_t Unstuffed(const std::string& sent) {
  size_t n = sent.size();
  for (size_t i = 0; i < sent.size(); i++)
    if ((i == 0 || sent[i - 1] == '\n') && sent[i] == '.') n--;
  return n;
}

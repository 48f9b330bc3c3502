// The command and reply table of the SMTP engine, the ESMTP keyword table and the line helpers
// that split a command into its words and take the address out of angle brackets.
#include "server/smtp/smtp_commands.h"

#include <cstring>

namespace {

struct Entry {
  const char* text;
  int id;
};

// Entries never share a prefix, so the first match is the only one.
const Entry kTable[] = {
    {"220", SMTP_R220},  {"221", SMTP_R221},  {"250", SMTP_R250},  {"251", SMTP_R251},
    {"354", SMTP_R354},  {"421", SMTP_R421},  {"450", SMTP_R450},  {"451", SMTP_R451},
    {"452", SMTP_R452},  {"500", SMTP_R500},  {"501", SMTP_R501},  {"502", SMTP_R502},
    {"503", SMTP_R503},  {"504", SMTP_R504},  {"550", SMTP_R550},  {"551", SMTP_R551},
    {"552", SMTP_R552},  {"553", SMTP_R553},  {"554", SMTP_R554},  {"HELO", SMTP_HELO},
    {"EHLO", SMTP_EHLO}, {"DATA", SMTP_DATA}, {"MAIL", SMTP_MAIL}, {"SEND", SMTP_SEND},
    {"SOML", SMTP_SOML}, {"SAML", SMTP_SAML}, {"NOOP", SMTP_NOOP}, {"RCPT", SMTP_RCPT},
    {"RSET", SMTP_RSET}, {"VRFY", SMTP_VRFY}, {"EXPN", SMTP_EXPN}, {"TURN", SMTP_TURN},
    {"HELP", SMTP_HELP}, {"QUIT", SMTP_QUIT}, {"XTRN", SMTP_XTRN},
};

const SmtpKeyword kKeywords[] = {
    {"SEND", SMTP_EXT_SEND}, {"SOML", SMTP_EXT_SOML}, {"SAML", SMTP_EXT_SAML},
    {"HELP", SMTP_EXT_HELP}, {"EXPN", SMTP_EXT_EXPN}, {"TURN", SMTP_EXT_TURN},
    {"SIZE", SMTP_EXT_SIZE}, {"XTRN", SMTP_EXT_XTRN},
};

// Touches ASCII letters only, so the result does not depend on the locale.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

const SmtpKeyword* SmtpKeywords(int* n) {
  *n = static_cast<int>(sizeof kKeywords / sizeof kKeywords[0]);
  return kKeywords;
}

// Only the prefix counts: "250-SIZE" gives SMTP_R250, and "mailx" gives SMTP_MAIL just as "MAIL"
// does. A line that starts with a dot and goes on is unknown, without a look at the table.
int SmtpClassify(const char* line, size_t len) {
  if (len >= 1 && line[0] == '.') return len == 1 ? SMTP_DOT : SMTP_UNKNOWN;
  for (const Entry& e : kTable) {
    size_t n = strlen(e.text);
    // Must precede the comparison, since the line may lack a terminator and reading n characters
    // could run past its end.
    if (len < n) continue;
    size_t i = 0;
    while (i < n && Upper(line[i]) == e.text[i]) i++;
    if (i == n) return e.id;
  }
  return SMTP_UNKNOWN;
}

// True also when `text` goes on after the prefix, so a caller that wants the whole word must check
// the length as well.
bool SmtpPrefixNoCase(const char* text, const char* prefix) {
  for (; *prefix; text++, prefix++)
    if (*text == 0 || Upper(*text) != Upper(*prefix)) return false;
  return true;
}

// A result of `size` or more tells the caller that the word was cut. For "AUTH PLAIN abc" and n =
// 2 it copies "abc" and returns 3.
size_t SmtpWord(const char* line, int n, char* buf, size_t size) {
  const char* p = line;
  for (int i = 0;; i++) {
    while (*p == ' ' || *p == '\t') p++;
    const char* start = p;
    while (*p && *p != ' ' && *p != '\t') p++;
    // Blanks were just skipped, so an empty word can only mean the end of the line.
    if (start == p) break;
    if (i == n) {
      size_t len = static_cast<size_t>(p - start);
      if (size) {
        size_t c = len < size - 1 ? len : size - 1;
        memcpy(buf, start, c);
        buf[c] = 0;
      }
      return len;
    }
  }
  if (size) buf[0] = 0;
  return 0;
}

// "MAIL FROM:<a@b>" gives "FROM:<a@b>"; a line of one word gives a pointer to its terminator.
const char* SmtpAfterWord(const char* line) {
  const char* p = line;
  while (*p == ' ' || *p == '\t') p++;
  while (*p && *p != ' ' && *p != '\t') p++;
  while (*p == ' ' || *p == '\t') p++;
  return p;
}

// For "FROM:<a@b> SIZE=10" the address is "a@b" and *rest points at "SIZE=10". "<>" succeeds with
// an empty address. On failure neither buf nor *rest is written.
bool SmtpAngleAddress(const char* text, char* buf, size_t size, const char** rest) {
  const char* open = strchr(text, '<');
  if (open == nullptr) return false;
  const char* close = strchr(open + 1, '>');
  if (close == nullptr) return false;
  size_t len = static_cast<size_t>(close - open - 1);
  // Refused rather than cut, because a shortened address would name a different mailbox; equality
  // fails too, as the terminator needs a byte.
  if (size == 0 || len >= size) return false;
  memcpy(buf, open + 1, len);
  buf[len] = 0;
  const char* p = close + 1;
  while (*p == ' ' || *p == '\t') p++;
  if (rest) *rest = p;
  return true;
}

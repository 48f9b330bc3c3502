// The SMTP command and reply table shared by the server and the client dialogue, the ESMTP
// keyword table with its bits, and the small text helpers both sides use to take lines apart.
// SmtpClassify returns the identifier of a line (0 for unknown); the rest copy into bounded
// buffers and never write past the size they are given.
#pragma once
#include <cstddef>
#include <cstdint>

// Identifiers of the command and reply table.
enum SmtpCmd : int {
  SMTP_UNKNOWN = 0,
  SMTP_R250 = 1,
  SMTP_R251 = 2,
  SMTP_R220 = 3,
  SMTP_HELO = 4,
  SMTP_EHLO = 5,
  SMTP_TURN = 7,
  SMTP_QUIT = 8,
  SMTP_XTRN = 9,
  SMTP_R221 = 10,
  SMTP_MAIL = 11,
  SMTP_SEND = 12,
  SMTP_SOML = 13,
  SMTP_SAML = 14,
  SMTP_RCPT = 15,
  SMTP_DATA = 17,
  SMTP_DOT = 19,
  SMTP_R421 = 20,
  SMTP_R450 = 21,
  SMTP_R354 = 22,
  SMTP_RSET = 23,
  SMTP_NOOP = 24,
  SMTP_EXPN = 25,
  SMTP_VRFY = 26,
  SMTP_HELP = 27,
  SMTP_R452 = 28,
  SMTP_R451 = 29,
  SMTP_R500 = 32,
  SMTP_R501 = 33,
  SMTP_R502 = 34,
  SMTP_R503 = 35,
  SMTP_R504 = 36,
  SMTP_R552 = 37,
  SMTP_R551 = 38,
  SMTP_R550 = 39,
  SMTP_R553 = 40,
  SMTP_R554 = 41,
};

// ESMTP keyword bits, in table order.
enum : uint16_t {
  SMTP_EXT_SEND = 0x1,
  SMTP_EXT_SOML = 0x2,
  SMTP_EXT_SAML = 0x4,
  SMTP_EXT_HELP = 0x8,
  SMTP_EXT_EXPN = 0x10,
  SMTP_EXT_TURN = 0x20,
  SMTP_EXT_SIZE = 0x40,
  SMTP_EXT_XTRN = 0x80,
};

struct SmtpKeyword {
  const char* text;
  uint16_t bit;
};
// The eight keywords in table order; count in *n.
const SmtpKeyword* SmtpKeywords(int* n);

// Classifies a command or reply line (len bytes, not necessarily terminated) by its first three
// or four characters without regard to case. "." classifies only as the whole line.
int SmtpClassify(const char* line, size_t len);

// The n-th blank-separated word of `line` (0 is the first) into (buf, size), cut to fit.
// Returns the word's full length (0 when there is none).
size_t SmtpWord(const char* line, int n, char* buf, size_t size);
// The text after the first word and the blanks that follow it (never null).
const char* SmtpAfterWord(const char* line);

// The address between the first "<" and the next ">" of `text`. Returns false when there is no
// such pair or the address does not fit (buf, size). *rest points after the ">" and any blanks.
bool SmtpAngleAddress(const char* text, char* buf, size_t size, const char** rest);

// Compares the first n characters without regard to (ASCII) case.
bool SmtpPrefixNoCase(const char* text, const char* prefix);

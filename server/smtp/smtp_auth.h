// SMTP AUTH with the mechanisms PLAIN and LOGIN for a server session, checked against the user
// directory's passwords: the command, the continuation lines of an exchange, and a failed
// attempt's answer held back longer each time (the last one closes the session). AUTH is offered
// only inside TLS or to clients of ClearTextAuthNetworks. No credential is ever logged.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct SmtpSession;

// Steps of a running exchange (SmtpSession::authStep).
enum : int {
  SMTP_AUTH_NONE = 0,
  SMTP_AUTH_PLAIN_WAIT = 1,   // "334 " sent: the PLAIN response follows
  SMTP_AUTH_LOGIN_USER = 2,   // "334 VXNlcm5hbWU6" sent: the user name follows
  SMTP_AUTH_LOGIN_PASS = 3,   // "334 UGFzc3dvcmQ6" sent: the password follows
};
enum : int { SMTP_AUTH_FAILURES_MAX = 3 };
enum : uint32_t { SMTP_AUTH_DELAY_MS = 1000 };  // the n-th failure is answered after n times this

// Whether the EHLO answer offers AUTH to this session now.
bool SmtpAuthOffered(const SmtpSession* s);
// "AUTH mechanism [initial-response]" outside a mail transaction: appends the replies.
void SmtpAuthCommand(SmtpSession* s, std::string& line);
// One line of a running exchange ("*" cancels it). The line is wiped afterwards.
void SmtpAuthContinue(SmtpSession* s, std::string& line);
// A failed attempt's held answer: 0 when none is held, 1 while it still waits, 2 when it has
// just been appended (and, after the last allowed failure, the session set to close).
int SmtpAuthRelease(SmtpSession* s);
// Base64 (RFC 4648, padding optional) into *out; false on anything else.
bool SmtpBase64Decode(const char* text, size_t len, std::string* out);
// Base64 with padding.
std::string SmtpBase64Encode(const std::string& data);

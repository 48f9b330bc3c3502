// SMTP AUTH PLAIN and LOGIN of the server session (see smtp_auth.h): the mechanisms' exchanges,
// the password check against the user directory, the held answer of a failed attempt and the log
// lines, which name the user and never the password.
#include "server/smtp/smtp_auth.h"

#include <cstring>

#include "platform/tick.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/smtp/smtp_commands.h"
#include "server/smtp/smtp_session.h"
#include "server/smtp/smtp_settings.h"
#include "server/users/users.h"

namespace {

// In bytes, not characters; a longer name never gets as far as UserCheckPassword.
const size_t kNameMax = 64;
const size_t kResponseMax = 1400;  // a PLAIN response's base64 text

void Say(SmtpSession* s, const char* text) {
  s->out += text;
  s->out += "\r\n";
}

// The bytes are overwritten before clear(), which only resets the length and would leave the
// credential readable in the string's buffer.
void Wipe(std::string& text) {
  if (!text.empty()) UserWipe(text.data(), text.size());
  text.clear();
}

// '=' gives -1 like any foreign character, so the decoder has to stop at padding before it calls
// this.
int Digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Bytes from 0x80 up pass, as c is unsigned. Refusing control characters keeps line breaks out of
// the log and NULs out of the name, so c_str() later shows all of it.
bool NameUsable(const std::string& name) {
  if (name.empty() || name.size() > kNameMax) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

// The answer to a checked name and password.
void Conclude(SmtpSession* s, const char* mechanism, std::string name, std::string& password) {
  // Lowered before the check, so authUser and the log carry one spelling whatever case the client
  // typed.
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The order matters: an unusable name or an empty password fails here without the directory
  // being asked.
  bool ok = NameUsable(name) && !password.empty() &&
            UserCheckPassword(name.c_str(), password.c_str()) == USER_PASS_OK;
  Wipe(password);
  s->authStep = SMTP_AUTH_NONE;
  // For LOGIN the caller passes authName itself; `name` is a copy by value, so it survives this
  // wipe and can still be logged and stored.
  Wipe(s->authName);
  if (ok) {
    s->authUser = name;
    LogWrite(LOG_SMTP, "%04x: AUTH %s: user '%s' authenticated.", s->number, mechanism, name.c_str());
    Say(s, "235 2.7.0 Authentication successful");
    return;
  }
  // Counted before the delay is worked out: the first failure waits 1000 ms, the second 2000, the
  // third 3000. Nothing goes into `out` here; SmtpAuthRelease appends authReply once the time has
  // come.
  s->authFailures++;
  LogWrite(LOG_SMTP, "%04x: AUTH %s: authentication failed for '%s' from %s.", s->number, mechanism,
           NameUsable(name) ? name.c_str() : "?", s->peerText.c_str());
  s->authHolding = true;
  s->authHoldUntil = GetTickCount() + static_cast<uint32_t>(s->authFailures) * SMTP_AUTH_DELAY_MS;
  s->authReply = "535 5.7.8 Authentication credentials invalid";
}

// RFC 4616: [authzid] NUL authcid NUL passwd; an authzid other than the user is refused.
void FinishPlain(SmtpSession* s, const char* b64, size_t len) {
  std::string raw;
  // The length is tested first because SmtpAuthCommand passes the word's full length, which can
  // exceed what its buffer holds; decoding such a length would read past the end.
  if (len > kResponseMax || !SmtpBase64Decode(b64, len, &raw)) {
    Wipe(raw);
    s->authStep = SMTP_AUTH_NONE;
    Say(s, "501 5.5.2 Cannot decode response");
    return;
  }
  size_t a = raw.find('\0');
  // A missing first NUL carries npos over into b, so the one test below catches both missing
  // separators. For NUL "bob" NUL "pw", a is 0 and b is 4, which gives an empty authzid, the name
  // "bob" and the password "pw".
  size_t b = a == std::string::npos ? a : raw.find('\0', a + 1);
  if (b == std::string::npos) {
    Wipe(raw);
    s->authStep = SMTP_AUTH_NONE;
    Say(s, "501 5.5.2 Cannot decode response");
    return;
  }
  std::string authz = raw.substr(0, a);
  std::string name = raw.substr(a + 1, b - a - 1);
  std::string password = raw.substr(b + 1);
  Wipe(raw);
  // Emptying the name makes Conclude fail in NameUsable, so this refusal is counted, delayed and
  // answered like a wrong password. The comparison is exact, before any lowering: "Bob" for "bob"
  // is refused.
  if (!authz.empty() && authz != name) name.clear();  // acting for another user: refused
  Conclude(s, "PLAIN", name, password);
}

}  // namespace

// Collects six bits per character and emits a byte whenever eight are there: "TWE=" yields 19, 22,
// 4, thus "Ma", and the two bits left over are dropped. On false, *out may hold the part decoded
// so far, so callers wipe it then too.
bool SmtpBase64Decode(const char* text, size_t len, std::string* out) {
  out->clear();
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  for (; i < len && text[i] != '='; i++) {
    int d = Digit(static_cast<unsigned char>(text[i]));
    if (d < 0) return false;
    // At most 12 of the low bits are still wanted; older ones fall off the top, which is well
    // defined for an unsigned type.
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // After the first '=' only more of them may follow; their number is not checked.
  for (; i < len; i++)
    if (text[i] != '=') return false;
  return true;
}

std::string SmtpBase64Encode(const std::string& data) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8 |
                 static_cast<unsigned char>(data[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  // One or two bytes remain: "M" becomes "TQ==" and "Ma" becomes "TWE=".
  if (i < data.size()) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (i + 1 < data.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool SmtpAuthOffered(const SmtpSession* s) {
  return s->authUser.empty() && (s->tls || s->clearAuthOk);
}

void SmtpAuthCommand(SmtpSession* s, std::string& line) {
  char mech[24];
  SmtpWord(line.c_str(), 1, mech, sizeof mech);
  char initial[kResponseMax + 2];
  size_t initialLen = SmtpWord(line.c_str(), 2, initial, sizeof initial);
  // Both words are copied out by now, and the initial response may contain the password.
  Wipe(line);
  if (!s->authUser.empty()) {
    Say(s, "503 5.5.1 Already authenticated");
  } else if (!s->esmtp) {
    Say(s, "503 5.5.1 EHLO first");
  } else if (!s->tls && !s->clearAuthOk) {
    LogWrite(LOG_SMTP, "%04x: AUTH refused from %s: not inside TLS.", s->number, s->peerText.c_str());
    Say(s, "538 5.7.11 Encryption required for requested authentication mechanism");
  } else if (SmtpPrefixNoCase(mech, "PLAIN") && strlen(mech) == 5) {
    if (initialLen == 0) {
      s->authStep = SMTP_AUTH_PLAIN_WAIT;
      Say(s, "334 ");
    } else if (strcmp(initial, "=") == 0) {
      FinishPlain(s, "", 0);
    } else {
      FinishPlain(s, initial, initialLen);
    }
  } else if (SmtpPrefixNoCase(mech, "LOGIN") && strlen(mech) == 5) {
    if (initialLen == 0) {
      s->authStep = SMTP_AUTH_LOGIN_USER;
      Say(s, "334 VXNlcm5hbWU6");
    } else {
      // Set first, since SmtpAuthContinue decides by authStep whether the line is a name or a
      // password.
      s->authStep = SMTP_AUTH_LOGIN_USER;
      // initialLen may be larger than the buffer, so the copy is capped to stay inside it.
      std::string rest(initial, initialLen < kResponseMax ? initialLen : kResponseMax);
      SmtpAuthContinue(s, rest);
    }
  } else {
    Say(s, "504 5.5.4 Unrecognized authentication type");
  }
  // No branch above returns early, so this is reached on every path.
  UserWipe(initial, sizeof initial);
}

void SmtpAuthContinue(SmtpSession* s, std::string& line) {
  // Tested before decoding, as '*' is not a base64 character and would otherwise get the 501 for
  // an undecodable response.
  if (line == "*") {
    Wipe(line);
    s->authStep = SMTP_AUTH_NONE;
    Wipe(s->authName);
    Say(s, "501 5.7.0 Authentication cancelled");
    return;
  }
  if (s->authStep == SMTP_AUTH_PLAIN_WAIT) {
    FinishPlain(s, line.data(), line.size());
    Wipe(line);
    return;
  }
  std::string decoded;
  if (line.size() > kResponseMax || !SmtpBase64Decode(line.data(), line.size(), &decoded)) {
    Wipe(line);
    Wipe(decoded);
    s->authStep = SMTP_AUTH_NONE;
    Wipe(s->authName);
    Say(s, "501 5.5.2 Cannot decode response");
    return;
  }
  Wipe(line);
  if (s->authStep == SMTP_AUTH_LOGIN_USER) {
    s->authName = decoded;
    Wipe(decoded);
    s->authStep = SMTP_AUTH_LOGIN_PASS;
    Say(s, "334 UGFzc3dvcmQ6");
    return;
  }
  // Reached with the password step; Conclude takes `decoded` by reference and wipes it.
  Conclude(s, "LOGIN", s->authName, decoded);
}

int SmtpAuthRelease(SmtpSession* s) {
  if (!s->authHolding) return 0;
  // The signed difference keeps working when the tick counter wraps: with the end at 0x100 and the
  // clock at 0xFFFFFF00 it is -512, so the answer still waits.
  if (static_cast<int32_t>(GetTickCount() - s->authHoldUntil) < 0) return 1;
  s->authHolding = false;
  Say(s, s->authReply.c_str());
  s->authReply.clear();
  // Comes after the 535, so the client reads the answer to its attempt before the 421.
  if (s->authFailures >= SMTP_AUTH_FAILURES_MAX) {
    LogWrite(LOG_SMTP, "%04x: %d failed authentications, closing session.", s->number, s->authFailures);
    const std::string& node = SmtpCfg().localNode.empty() ? Srv().localNode : SmtpCfg().localNode;
    s->out += "421 " + node + " Too many failed authentications; closing transmission channel\r\n";
    s->quitSeen = true;
    s->state = SmtpState::Close;
  }
  return 2;
}

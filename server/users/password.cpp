// Scrambled password storage. A password of 3 to 16 characters is padded to 16 with fill
// characters, followed by a length character and a check character; the 18 bytes are combined
// by exclusive-or with a 30-character key stream walked forwards and backwards over the user ID
// and written four characters for every three bytes over a 64-character alphabet. The storage is
// reversible because APOP needs the clear password. Functions return non-zero for success.
#include "server/users/users.h"

#include <cstring>
#include <string>

#include "platform/format.h"

namespace {

const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
enum { kBlock = 18, kKeyLen = 30 };

// 30 key bytes: the ID walked forwards, then backwards, again and again, each mixed with its
// position so that repeated letters do not repeat the key.
void KeyStream(const std::string& id, unsigned char key[kKeyLen]) {
  std::string src = id.empty() ? std::string("torvane") : id;
  int n = static_cast<int>(src.size());
  int pos = 0, dir = 1;
  for (int i = 0; i < kKeyLen; ++i) {
    key[i] = static_cast<unsigned char>(static_cast<unsigned char>(src[pos]) + 37 * i + 11);
    if (n > 1) {
      if (pos + dir < 0 || pos + dir >= n) dir = -dir;
      else pos += dir;
    }
  }
}

unsigned char FillChar(int i, int len) { return static_cast<unsigned char>(33 + (i * 13 + len * 7) % 94); }

unsigned char CheckChar(const unsigned char* b) {
  unsigned sum = 0;
  for (int i = 0; i < kBlock - 1; ++i) sum += (i + 1) * b[i];
  return static_cast<unsigned char>(33 + sum % 94);
}

void Mix(unsigned char* b, const std::string& id) {
  unsigned char key[kKeyLen];
  KeyStream(id, key);
  for (int i = 0; i < kBlock; ++i) b[i] ^= static_cast<unsigned char>(key[i] ^ key[kKeyLen - 1 - i]);
  memset(key, 0, sizeof key);
}

int Index(char c) {
  const char* p = c ? strchr(kAlphabet, c) : nullptr;
  return p ? static_cast<int>(p - kAlphabet) : -1;
}

bool ValidChar(unsigned char c) { return c >= 32 && c != 127; }

}  // namespace

void UserWipe(void* p, size_t n) {
  volatile unsigned char* q = static_cast<volatile unsigned char*>(p);
  while (n--) *q++ = 0;
}

bool IsValidPassword(const char* password) {
  if (!password) return false;
  size_t n = strlen(password);
  if (n < USER_PASSWORD_MIN || n > USER_PASSWORD_MAX) return false;
  for (size_t i = 0; i < n; ++i)
    if (!ValidChar(static_cast<unsigned char>(password[i]))) return false;
  return true;
}

int EncodePassword(const char* id, const char* clear, char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  buf[0] = 0;
  if (!clear || !clear[0]) return 1;
  if (!IsValidPassword(clear) || size < USER_SCRAMBLED_LEN + 1) return 0;
  int len = static_cast<int>(strlen(clear));
  unsigned char b[kBlock];
  for (int i = 0; i < 16; ++i)
    b[i] = i < len ? static_cast<unsigned char>(clear[i]) : FillChar(i, len);
  b[16] = static_cast<unsigned char>('A' + len);
  b[17] = CheckChar(b);
  Mix(b, TextLower(id));
  int o = 0;
  for (int i = 0; i < kBlock; i += 3) {
    unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    buf[o++] = kAlphabet[(v >> 18) & 63];
    buf[o++] = kAlphabet[(v >> 12) & 63];
    buf[o++] = kAlphabet[(v >> 6) & 63];
    buf[o++] = kAlphabet[v & 63];
  }
  buf[o] = 0;
  UserWipe(b, sizeof b);
  return 1;
}

int DecodePassword(const char* id, const char* stored, char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  buf[0] = 0;
  if (!stored) return 0;
  if (!stored[0]) return 1;
  if (strlen(stored) != USER_SCRAMBLED_LEN) return 0;
  unsigned char b[kBlock];
  for (int i = 0, o = 0; i < USER_SCRAMBLED_LEN; i += 4) {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      int x = Index(stored[i + k]);
      if (x < 0) return 0;
      v = (v << 6) | static_cast<unsigned>(x);
    }
    b[o++] = static_cast<unsigned char>(v >> 16);
    b[o++] = static_cast<unsigned char>(v >> 8);
    b[o++] = static_cast<unsigned char>(v);
  }
  Mix(b, TextLower(id));
  int len = b[16] - 'A';
  bool ok = b[17] == CheckChar(b) && len >= USER_PASSWORD_MIN && len <= USER_PASSWORD_MAX &&
            static_cast<size_t>(len) < size;
  for (int i = 0; ok && i < 16; ++i)
    ok = i < len ? ValidChar(b[i]) : b[i] == FillChar(i, len);
  if (ok) {
    memcpy(buf, b, len);
    buf[len] = 0;
  }
  UserWipe(b, sizeof b);
  return ok ? 1 : 0;
}

int CheckPassword(const char* id, const char* offered, const char* stored, const char* cfg) {
  if (!stored || !stored[0] || !offered || !IsValidPassword(offered)) return 0;
  char resolved[USER_ID_MAX + 1];
  if (!ResolveUserId(id, resolved, sizeof resolved, cfg)) UserKeyOf(id, resolved, sizeof resolved);
  std::string key(resolved);
  char enc[USER_SCRAMBLED_LEN + 1];
  if (!EncodePassword(key.c_str(), offered, enc, sizeof enc)) return 0;
  int same = strcmp(enc, stored) == 0;
  UserWipe(enc, sizeof enc);
  return same;
}

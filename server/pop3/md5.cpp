// MD5 through OpenSSL's EVP digests: a context per stream, made at its first Md5Init and freed
// with the Md5Context. Returns digests as bytes or hex text.
#include "server/pop3/md5.h"

#include <openssl/evp.h>

Md5Context::~Md5Context() { EVP_MD_CTX_free(evp); }

void Md5Init(Md5Context* ctx) {
  if (!ctx->evp) ctx->evp = EVP_MD_CTX_new();
  if (ctx->evp) EVP_DigestInit_ex(ctx->evp, EVP_md5(), nullptr);
}

void Md5Update(Md5Context* ctx, const void* data, size_t length) {
  if (ctx->evp && length > 0) EVP_DigestUpdate(ctx->evp, data, length);
}

void Md5Final(Md5Context* ctx, uint8_t digest[16]) {
  unsigned int len = 0;
  if (!ctx->evp || EVP_DigestFinal_ex(ctx->evp, digest, &len) != 1 || len != 16) {
    // Without a digest no APOP login can match and no id repeats another's by chance.
    for (int i = 0; i < 16; i++) digest[i] = 0;
  }
}

void Md5ToHex(const uint8_t digest[16], char out[33]) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; i++) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  out[32] = 0;
}

void Md5Hex(const void* data, size_t length, char out[33]) {
  Md5Context ctx;
  Md5Init(&ctx);
  Md5Update(&ctx, data, length);
  uint8_t digest[16];
  Md5Final(&ctx, digest);
  Md5ToHex(digest, out);
}

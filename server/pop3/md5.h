// MD5 message digest (RFC 1321) from OpenSSL's EVP interface, for the APOP login and for the
// unique message ids of UIDL. Md5Init/Md5Update/Md5Final hash a stream in pieces; Md5Hex hashes
// one block and writes the digest as 32 lower-case hex digits and a NUL.
#pragma once
#include <cstddef>
#include <cstdint>

struct evp_md_ctx_st;

// Owns its engine state; not copyable.
struct Md5Context {
  Md5Context() = default;
  ~Md5Context();
  Md5Context(const Md5Context&) = delete;
  Md5Context& operator=(const Md5Context&) = delete;
  evp_md_ctx_st* evp = nullptr;
};

void Md5Init(Md5Context* ctx);
void Md5Update(Md5Context* ctx, const void* data, size_t length);
// Writes the 16-byte digest; the context must be initialised again before reuse.
void Md5Final(Md5Context* ctx, uint8_t digest[16]);

// The digest of one block as 32 lower-case hex digits ("%02x" each), NUL-terminated.
void Md5Hex(const void* data, size_t length, char out[33]);
// Digest bytes to 32 lower-case hex digits, NUL-terminated.
void Md5ToHex(const uint8_t digest[16], char out[33]);

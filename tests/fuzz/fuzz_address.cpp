// Fuzzes the address normaliser: the first byte picks the flags and the destination size, the
// second the local identity, the rest is the address. The fixed-buffer form writes into a buffer
// of exactly its size (a write past it is caught), and must agree with the std::string form: the
// same result when it fits, failure when it does not. A result never holds a line break or a NUL
// that the source did not have, and IsLocalHost and StripAddressComments get the same text.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_common.h"
#include "server/msgfiles/address.h"

namespace {

void Check(bool ok, const char* what, const std::string& source) {
  if (!ok) {
    fprintf(stderr, "fuzz_address: %s (source %zu bytes)\n", what, source.size());
    abort();
  }
}

struct Identity {
  const char* node;
  const char* ip;
  const char* aliases;
  const char* outgoing;
  const char* gateway;
};

const Identity kIds[] = {
    {"mail.example.test", "127.0.0.1", "mx.example.test", "", nullptr},
    {"mail.example.test", "10.1.2.3", "mx.example.test;other.example", "example.test", "uucp.example.test"},
    {"localhost", "", "", "", ""},
    {"", "", "", "", nullptr},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  uint8_t flags = in.Byte();
  uint8_t which = in.Byte();
  std::string source = in.Rest();
  if (source.find('\0') != std::string::npos) source.resize(source.find('\0'));
  const Identity& id = kIds[which % (sizeof kIds / sizeof kIds[0])];
  bool qualify = flags & 1, normalise = flags & 2, onlyLocal = flags & 4, mapAliases = flags & 8;
  size_t destSize = 1 + ((flags >> 4) * 17);  // 1 .. 256

  std::unique_ptr<char[]> dest(new char[destSize]);
  memset(dest.get(), 'Z', destSize);
  bool localA = false, localB = false;
  int a = NormaliseAddress(source.c_str(), dest.get(), destSize, id.node, id.ip, &localA, qualify,
                           normalise, onlyLocal, mapAliases, id.aliases, id.outgoing, id.gateway);
  std::string full;
  int b = NormaliseAddress(source.c_str(), full, id.node, id.ip, &localB, qualify, normalise,
                           onlyLocal, mapAliases, id.aliases, id.outgoing, id.gateway);
  Check(memchr(dest.get(), 0, destSize) != nullptr, "destination not terminated", source);
  if (a) {
    Check(b != 0, "fixed form succeeded where the string form failed", source);
    Check(full == dest.get(), "the two forms disagree", source);
    Check(localA == localB, "the two forms disagree on locality", source);
  } else {
    Check(dest.get()[0] == 0, "failure left a result behind", source);
    if (b) Check(full.size() >= destSize, "fixed form failed although the result fits", source);
  }
  if (b) {
    bool breaks = source.find_first_of("\r\n") != std::string::npos;
    Check(breaks || full.find_first_of("\r\n") == std::string::npos, "a line break appeared", source);
    Check(full.size() <= source.size() + 512, "the result grew without bound", source);
  }

  // The same text as a host name and through the comment stripper.
  (void)IsLocalHost(source.c_str(), id.node, id.ip, id.outgoing);
  std::string s1 = source;
  std::unique_ptr<char[]> s2(new char[source.size() + 1]);
  memcpy(s2.get(), source.c_str(), source.size() + 1);
  int r1 = StripAddressComments(s1);
  int r2 = StripAddressComments(s2.get());
  Check(r1 == r2, "comment stripping forms disagree", source);
  if (r1) Check(s1 == s2.get(), "comment stripping forms give different texts", source);
  Check(strlen(s2.get()) <= source.size(), "comment stripping grew the text", source);
  (void)IsNullAddress(source.c_str());
  return 0;
}

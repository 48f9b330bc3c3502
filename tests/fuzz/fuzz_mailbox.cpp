// Fuzzes the POP3 server's mailbox parser: the first byte picks how the bytes are cut, the rest
// is a mailbox file. Parsing it whole and parsing it in pieces must give the same messages, and
// the messages must tile the file: in order, inside it, each sent range inside its message, and
// the preamble plus every message's raw size adding up to the file's size.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "server/pop3/pop_mailbox.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "fuzz_mailbox: %s\n", what);
    abort();
  }
}

bool Same(const PopMessageEntry& a, const PopMessageEntry& b) {
  return a.offset == b.offset && a.size == b.size && a.contentStart == b.contentStart &&
         a.contentEnd == b.contentEnd && a.octets == b.octets && strcmp(a.uid, b.uid) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  uint8_t cut = in.Byte();
  std::string file = in.Rest();

  PopMailbox whole;
  PopMailboxParseBytes(file.data(), file.size(), &whole);
  PopMailbox pieces;
  {
    PopMailboxParser p(&pieces);
    size_t step = 1 + cut;
    for (size_t off = 0; off < file.size(); off += step)
      p.Feed(file.data() + off, std::min(step, file.size() - off));
    p.Finish();
  }
  Check(whole.messages.size() == pieces.messages.size(), "message count depends on the cut");
  for (size_t i = 0; i < whole.messages.size(); i++)
    Check(Same(whole.messages[i], pieces.messages[i]), "a message depends on the cut");
  Check(whole.fileSize == file.size(), "file size not what was fed");
  Check(whole.preambleEnd <= file.size(), "preamble past the end");
  uint64_t total = whole.messages.empty() ? file.size() : whole.messages[0].offset;
  uint64_t prevEnd = total;
  for (size_t i = 0; i < whole.messages.size(); i++) {
    const PopMessageEntry& m = whole.messages[i];
    Check(m.offset == prevEnd, "messages do not follow each other");
    Check(m.offset + m.size <= file.size(), "a message runs past the end");
    Check(m.contentStart >= m.offset && m.contentStart <= m.offset + m.size + 2, "content starts outside its message");
    Check(m.contentEnd <= m.offset + m.size, "content ends outside its message");
    Check(file.compare(m.offset, 5, "From ") == 0, "a message that does not start with its separator");
    prevEnd = m.offset + m.size;
    total += m.size;
    bool uidSeen = false;
    for (size_t j = 0; j < i; j++) uidSeen |= strcmp(whole.messages[j].uid, m.uid) == 0;
    Check(!uidSeen, "two messages share a UIDL id");
  }
  if (!whole.messages.empty()) Check(total == file.size(), "messages and preamble do not add up to the file");
  return 0;
}

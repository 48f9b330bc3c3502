// Fuzzes the header rewrite and the copy of a message into a mailbox: the first byte picks the
// options and how the body is cut into pieces, the rest is a stored message. Checks:
//  - the "From " quoting gives the same bytes whether the message comes whole or in pieces;
//  - RewriteHeaderLine writes the same bytes to a descriptor as to a string, and each line it
//    writes ends in CR LF;
//  - CopyMessage in mailbox mode never lets a line of the message start a new message: behind
//    a separator line, the copy holds no "From " line after an empty line, whether lines are
//    taken to end at LF (mbox readers) or at CR LF, LF or CR (the POP3 server's splitting).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "server/msgfiles/headers.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "fuzz_headers: %s\n", what);
    abort();
  }
}

int MemFile(const std::string& data) {
  int fd = memfd_create("fuzz", 0);
  Check(fd >= 0, "memfd_create failed");
  if (!data.empty()) Check(write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()), "short write");
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string ReadAll(int fd) {
  std::string out;
  lseek(fd, 0, SEEK_SET);
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A line after an empty line that begins "From ": lines end at LF (CR before it dropped; a lone
// CR is an empty line), or with `crEnds` at CR LF, LF or CR.
bool HasFromAfterEmpty(std::string_view text, bool crEnds, size_t* where) {
  bool prevEmpty = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = pos;
    while (end < text.size() && text[end] != '\n' && !(crEnds && text[end] == '\r')) end++;
    std::string_view line = text.substr(pos, end - pos);
    if (!crEnds && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (prevEmpty && line.substr(0, 5) == "From ") {
      *where = pos;
      return true;
    }
    prevEmpty = line.empty();
    if (end >= text.size()) break;
    if (crEnds && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') end++;
    pos = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FuzzServer& srv = FuzzServerSetUp();
  FuzzInput in(data, size);
  uint8_t flags = in.Byte();
  std::string message = in.Rest();
  if (message.size() > 200000) return 0;

  // "From " quoting, whole and in pieces.
  {
    std::string whole, pieces;
    FromQuoter q1, q2;
    QuoteFromLines(q1, message.data(), message.size(), whole);
    QuoteFromFinish(q1, whole);
    size_t step = 1 + (flags >> 3);
    for (size_t off = 0; off < message.size(); off += step)
      QuoteFromLines(q2, message.data() + off, std::min(step, message.size() - off), pieces);
    QuoteFromFinish(q2, pieces);
    Check(whole == pieces, "quoting depends on how the text is cut");
  }

  HeaderContext ctx;
  ctx.localNode = "mail.example.test";
  ctx.localIP = "127.0.0.1";
  ctx.configPath = srv.cfg.c_str();
  ctx.mapAliases = flags & 1;
  ctx.aliasList = "mx.example.test";
  ctx.outgoingAlias = (flags & 2) ? "example.test" : "";

  // The header lines one by one (continuations joined), as the copy does.
  {
    unsigned seenA = 0, seenB = 0;
    size_t pos = 0;
    int fd = MemFile("");
    std::string str;
    for (int n = 0; n < 200 && pos < message.size(); n++) {
      size_t eol = message.find('\n', pos);
      size_t end = eol == std::string::npos ? message.size() : eol;
      while (eol != std::string::npos && eol + 1 < message.size() &&
             (message[eol + 1] == ' ' || message[eol + 1] == '\t')) {
        eol = message.find('\n', eol + 1);
        end = eol == std::string::npos ? message.size() : eol;
      }
      std::string line = message.substr(pos, end - pos);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
      if (line.find('\0') != std::string::npos) break;
      bool endA = false, endB = false;
      size_t before = str.size();
      int a = RewriteHeaderLine(str, line, ctx, &seenA, &endA);
      int b = RewriteHeaderLine(fd, line.c_str(), ctx, &seenB, &endB);
      Check(a == b && endA == endB && seenA == seenB, "the two rewrite forms disagree");
      if (str.size() > before)
        Check(str.size() - before >= 2 && str.compare(str.size() - 2, 2, "\r\n") == 0,
              "a rewritten line does not end in CR LF");
      if (endA) break;
      pos = eol == std::string::npos ? message.size() : eol + 1;
    }
    Check(ReadAll(fd) == str, "descriptor and string rewrite differ");
    close(fd);
    std::string added;
    Check(AddMissingHeaders(added, seenA, (flags & 4) ? "" : "sender@far.example.org", "alice",
                            (flags & 8) ? nullptr : "no subject", "mail.example.test",
                            (flags & 16) ? "tag" : nullptr) != 0,
          "adding headers failed");
  }

  // The copy into a mailbox, behind its separator line.
  {
    int src = MemFile(message);
    int dst = MemFile("");
    CopyParams p;
    p.mailbox = true;
    p.localNode = "mail.example.test";
    p.localIP = "127.0.0.1";
    p.configPath = srv.cfg.c_str();
    p.sender = "sender@far.example.org";
    p.recipient = "alice";
    p.mapAliases = ctx.mapAliases;
    p.aliasList = ctx.aliasList;
    p.outgoingAlias = ctx.outgoingAlias;
    p.processHeaders = !(flags & 32);
    p.fourDigitYear = flags & 64;
    char err[200];
    Check(CopyMessage(p, src, dst, err, sizeof err) != 0, "copying failed");
    std::string copy = FormatMailboxSeparator("sender@far.example.org") + ReadAll(dst);
    // The separator begins with its empty line; the message must not start a second one.
    std::string_view body(copy);
    body.remove_prefix(2);
    size_t where = 0;
    Check(!HasFromAfterEmpty(body.substr(1), false, &where), "a line of the copy starts a new mbox message");
    // FUZZ_SKIP_CR_SPLIT=1 leaves this one out (to fuzz on past a known fault).
    static const bool skipCr = getenv("FUZZ_SKIP_CR_SPLIT") && *getenv("FUZZ_SKIP_CR_SPLIT") == '1';
    if (!skipCr && HasFromAfterEmpty(body.substr(1), true, &where)) {
      fprintf(stderr, "fuzz_headers: at offset %zu of the copy a \"From \" line follows an empty "
                      "line ended by CR: the POP3 server would split the message there\n", where);
      abort();
    }
    close(src);
    close(dst);
  }
  return 0;
}

// Envelope reading: the block reader with its byte count, the sender and recipient line parsers,
// the router's pass reader, marking a recipient handled and finding the message start.
// Returns non-zero on success as documented in envelope.h.
#include "server/msgfiles/envelope.h"

#include "platform/files.h"
#include "platform/format.h"
#include "server/core/globals.h"
#include "server/msgfiles/address.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <strings.h>

namespace {

// Moves unread bytes to the front and reads once into the space behind them. Returns false at the
// end of the file and on a failed read alike, so the caller has to look at r.error to tell them
// apart. Both flags stay set, and later calls then read nothing.
bool Fill(EnvelopeReader& r) {
  if (r.eof || r.error) return false;
  if (r.pos > 0) {
    std::memmove(r.buf, r.buf + r.pos, r.len - r.pos);
    r.len -= r.pos;
    r.pos = 0;
  }
  size_t got = 0;
  if (!FileRead(r.fd, r.buf + r.len, sizeof r.buf - r.len, &got)) {
    r.error = true;
    return false;
  }
  if (got == 0) r.eof = true;
  r.len += got;
  return r.len > r.pos;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void SetErr(char* err, size_t errSize, const char* text) {
  if (err && errSize) Format(err, errSize, "%s", text);
}

}  // namespace

// Does not seek. The count starts at zero wherever the descriptor stands, so it equals a file
// offset only when reading begins at offset 0.
void EnvelopeReaderStart(EnvelopeReader& r, int fd) {
  r.fd = fd;
  r.pos = r.len = 0;
  r.eof = r.error = false;
  r.consumed = 0;
}

int ReadEnvelopeLine(EnvelopeReader& r, std::string& line, size_t limit, bool* endOfData) {
  line.clear();
  if (endOfData) *endOfData = false;
  bool sawCR = false;  // the last byte taken was a CR (held back until we know what follows)
  for (;;) {
    if (r.pos >= r.len && !Fill(r)) {
      if (r.error) return 0;
      // End of data: a pending CR stays in the line; a final Ctrl-Z is dropped.
      if (sawCR && line.size() < limit) line += '\r';
      if (!line.empty() && line.back() == 26) line.pop_back();
      if (endOfData) *endOfData = true;
      return 1;
    }
    const char* start = r.buf + r.pos;
    const char* end = r.buf + r.len;
    // One byte decides what the held CR was. LF ends the line; another CR puts the first one into
    // the line and is held in turn; any other byte goes in after the CR. Thus "a\r\r\n" yields
    // "a\r". Holding it in sawCR also works when CR and LF fall into different blocks.
    if (sawCR) {
      r.pos++;
      r.consumed++;
      if (*start == '\n') return 1;
      if (line.size() < limit) line += '\r';
      sawCR = false;
      if (*start != '\r') {
        if (line.size() < limit) line += *start;
      } else {
        sawCR = true;
      }
      continue;
    }
    const char* cr = static_cast<const char*>(std::memchr(start, '\r', static_cast<size_t>(end - start)));
    const char* stop = cr ? cr : end;
    size_t n = static_cast<size_t>(stop - start);
    // Only the stored text is limited. With a limit of 511, a line of 600 characters keeps 511 but
    // still advances the count by 602 with its CR LF, which keeps later offsets right.
    if (line.size() < limit) line.append(start, std::min(n, limit - line.size()));
    r.pos += n;
    r.consumed += static_cast<uint32_t>(n);
    if (cr) {
      r.pos++;
      r.consumed++;
      sawCR = true;
    }
  }
}

int ReadEnvelopeLine(EnvelopeReader& r, char* buf, size_t limit, bool* endOfData) {
  std::string line;
  int ok = ReadEnvelopeLine(r, line, limit, endOfData);
  // The line never exceeds `limit`, so limit + 1 bytes suffice. The copy is made after a read
  // error too, so buf then holds a terminated string.
  if (buf) std::memcpy(buf, line.c_str(), line.size() + 1);
  return ok;
}

uint32_t BytesConsumed(const EnvelopeReader& r) { return r.consumed; }

int ParseEnvelopeSender(const std::string& line, std::string& sender, bool* isNull) {
  sender.clear();
  if (isNull) *isNull = false;
  size_t word = 0;
  while (word < line.size() && line[word] != ' ' && line[word] != '\r') word++;
  // The first word ends at a blank or a CR. "From: joe@x" gives word = 5 and passes; "From:joe@x"
  // gives 10 and is refused.
  if (word != 5 || strncasecmp(line.c_str(), "From:", 5) != 0) return 0;
  if (word >= line.size()) return 0;  // the line ends right after the keyword
  size_t p = word;
  while (p < line.size() && IsBlank(line[p])) p++;
  size_t e = line.find('\r', p);
  sender = line.substr(p, e == std::string::npos ? std::string::npos : e - p);
  while (!sender.empty() && IsBlank(sender.back())) sender.pop_back();
  if (sender.empty()) return 0;  // only blanks after the keyword
  if (isNull) *isNull = IsNullAddress(sender.c_str());
  return 1;
}

// The case of the first letter carries the state: "To: joe" is pending and yields "joe", while
// "to: joe" is already handled and returns false.
bool ParseEnvelopeRecipient(const std::string& line, std::string& address) {
  address.clear();
  if (line.empty() || line[0] != 'T') return false;
  size_t p = 0;
  while (p < line.size() && line[p] != ' ' && line[p] != '\r') p++;
  while (p < line.size() && IsBlank(line[p])) p++;
  size_t e = line.find('\r', p);
  address = line.substr(p, e == std::string::npos ? std::string::npos : e - p);
  return true;
}

// The pointers refer to the strings inside Srv() and are valid only while those stay unchanged;
// MsgIdentityFromServer, in contrast, makes copies.
EnvelopeIdentity EnvelopeIdentityFromServer() {
  EnvelopeIdentity id;
  id.localNode = Srv().localNode.c_str();
  id.localIP = Srv().localIP.c_str();
  id.aliasList = Srv().incomingAliases.c_str();
  id.outgoingAlias = Srv().outgoingAlias.c_str();
  return id;
}

// The do/while(false) gives the early failures one common exit, and `ok` becomes 1 only when the
// empty line is reached. A failure can leave env partly filled.
int ReadEnvelope(int fd, Envelope& env, const EnvelopeIdentity& id, uint32_t resumeOffset,
                 size_t maxRecipients, char* err, size_t errSize) {
  env = Envelope();
  // Starting at 0 makes BytesConsumed a true file offset, on which the recipient offsets and
  // messageOffset depend.
  if (!FileSeek(fd, 0, 0)) {
    SetErr(err, errSize, "Unable to read queue file");
    return 0;
  }
  std::unique_ptr<EnvelopeReader> r(new EnvelopeReader);  // 16 KB: keep it off the stack
  EnvelopeReaderStart(*r, fd);
  std::string line;
  bool last = false;
  int ok = 0;
  do {
    if (!ReadEnvelopeLine(*r, line, ENVELOPE_LINE_MAX, &last)) {
      SetErr(err, errSize, "Unable to read queue file");
      break;
    }
    if (!ParseEnvelopeSender(line, env.rawSender, &env.nullSender)) {
      SetErr(err, errSize, "No sender line");
      break;
    }
    if (!env.nullSender) {
      char norm[ENVELOPE_SENDER_MAX];
      bool local = false;
      if (!NormaliseAddress(env.rawSender.c_str(), norm, sizeof norm, id.localNode, id.localIP,
                            &local, true, true, false, false, id.aliasList, id.outgoingAlias,
                            nullptr)) {
        SetErr(err, errSize, "Sender address cannot be parsed");
        break;
      }
      env.sender = norm;
    }
    while (!last) {
      // Must be taken before the line is read: it is then the position of the line's first letter,
      // the byte that MarkRecipientHandled overwrites.
      uint32_t offset = BytesConsumed(*r);
      if (!ReadEnvelopeLine(*r, line, ENVELOPE_LINE_MAX, &last)) {
        SetErr(err, errSize, "Unable to read queue file");
        break;
      }
      if (line.empty() && !last) {
        env.messageOffset = BytesConsumed(*r);
        ok = 1;
        break;
      }
      if (line.empty()) break;  // the file ended without the empty line
      std::string address;
      // The copy gets a capital T so that the recipient parser accepts it. Once the list is full,
      // handled lines fall through to the parser below, which rejects them.
      if (resumeOffset == 0 && line[0] == 't' && env.handled.size() < ENVELOPE_PASS_MAX) {
        std::string pending = line;
        pending[0] = 'T';
        if (ParseEnvelopeRecipient(pending, address)) env.handled.push_back(address);
        continue;
      }
      // After "From: a@b" (11 bytes with CR LF), two lines "To: c" and "To: d" start at 11 and 18.
      // With one recipient per pass, the first pass takes 11 and sets `more`; resuming at 12 takes
      // 18.
      if (!ParseEnvelopeRecipient(line, address) || offset < resumeOffset) continue;
      if (env.recipients.size() >= maxRecipients) {
        // Reading goes on after the pass is full, because messageOffset is known only once the
        // empty line is found.
        env.more = true;
        continue;
      }
      env.recipients.push_back({address, offset});
    }
    // A read error in the loop also arrives here, and the text it has stored in err is kept.
    if (!ok && err && errSize && err[0] == 0) SetErr(err, errSize, "No end of envelope");
  } while (false);
  return ok;
}

int MarkRecipientHandled(int fd, uint32_t offset) {
  // Replacing one byte in place shifts nothing, so offsets collected earlier stay valid, and the
  // positional write leaves the read position alone.
  return FileWriteAt(fd, offset, "t", 1) ? 1 : 0;
}

int64_t FindMessageStart(int fd) {
  if (!FileSeek(fd, 0, 0)) return -1;
  std::string block(ENVELOPE_BUFFER, '\0');
  size_t have = 0;
  // A single read may return fewer bytes than asked for, so the loop runs until the block is full
  // or the file ends.
  while (have < block.size()) {
    size_t got = 0;
    if (!FileRead(fd, block.data() + have, block.size() - have, &got)) return -1;
    if (got == 0) break;
    have += got;
  }
  block.resize(have);
  size_t p = block.find("\r\n\r\n");
  // The match begins at the CR LF of the last envelope line: in "From: a@b\r\nTo: c\r\n\r\n" it is
  // found at 16, so the message starts at 20.
  if (p != std::string::npos) return static_cast<int64_t>(p + 4);
  if (block.compare(0, 2, "\r\n") == 0) return 2;
  return -1;
}

// Envelopes: the head of every queue file, read before the message.
//   "From: " sender CR LF      always the first line; "From: <>" is the null reverse-path
//   "To: " recipient CR LF     one per recipient; "to: " (lower-case t) marks one handled
//   CR LF                      the empty line; the message starts right after it
// EnvelopeReader reads lines in 16384-byte blocks (never a system call per line) and counts the
// bytes taken, so that after the empty line BytesConsumed is the offset of the message.
// ReadEnvelope is the router's reader: sender, and pending recipients in passes of
// ENVELOPE_PASS_MAX with the offset of each line so that it can be marked handled.
//
// Functions returning int return non-zero on success.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum : size_t {
  ENVELOPE_BUFFER = 16384,     // bytes read at a time
  ENVELOPE_LINE_MAX = 511,     // characters kept of an envelope line (the rest is dropped)
  ENVELOPE_PASS_MAX = 250,     // recipients the router takes per pass
  ENVELOPE_OUT_BATCH = 50,     // recipients the outgoing delivery takes per pass
  // Buffers of normalised addresses: SMTP takes addresses of up to 256 characters, and the
  // normalisation may still add "@" and the local node or a domain suffix.
  ENVELOPE_SENDER_MAX = 512,   // the normalised sender's buffer
  ENVELOPE_ADDRESS_MAX = 512,  // each normalised address's buffer
};

struct EnvelopeReader {
  int fd = -1;
  char buf[ENVELOPE_BUFFER];
  size_t pos = 0;        // next unread byte of buf
  size_t len = 0;        // bytes in buf
  bool eof = false;      // the file has no more bytes
  bool error = false;    // a read failed
  uint32_t consumed = 0; // bytes taken since EnvelopeReaderStart
};

// Starts reading `fd` at its current position (normally 0).
void EnvelopeReaderStart(EnvelopeReader& r, int fd);
// The next line without its CR LF (a CR not followed by LF stays in the line), at most `limit`
// characters: the rest of a longer line is dropped. Returns 0 on a read error. *endOfData is set
// when the file ended before a CR LF: the line (possibly empty) is the last text of the file, and
// a Ctrl-Z (26) that ends it is dropped.
int ReadEnvelopeLine(EnvelopeReader& r, std::string& line, size_t limit, bool* endOfData);
// The old fixed-buffer form: line into (buf, limit + 1).
int ReadEnvelopeLine(EnvelopeReader& r, char* buf, size_t limit, bool* endOfData);
uint32_t BytesConsumed(const EnvelopeReader& r);

// Envelope lines. ParseEnvelopeSender takes a "From:" line: its first word must be "From:"
// (any case) followed by blanks and an address; the address goes to `sender` and *isNull is set
// for "<>". Fails for any other first word, nothing after the keyword, or only blanks.
int ParseEnvelopeSender(const std::string& line, std::string& sender, bool* isNull);
// For a line of the envelope after the sender: true for a pending recipient line (first
// character "T"), with the address (the text after the first word and its blanks) in `address`.
bool ParseEnvelopeRecipient(const std::string& line, std::string& address);

struct EnvelopeRecipient {
  std::string address;   // as written in the file
  uint32_t offset = 0;   // file offset of the line's "T"
};

struct Envelope {
  std::string rawSender;   // as written ("<>" for the null sender)
  std::string sender;      // normalised; empty for the null sender
  bool nullSender = false;
  std::vector<EnvelopeRecipient> recipients;  // pending ones of this pass
  bool more = false;       // pending recipients are left beyond this pass
  uint32_t messageOffset = 0;  // first byte of the message
  // The addresses of handled lines ("to: "), read in the first pass (resumeOffset 0) only and
  // at most ENVELOPE_PASS_MAX of them: who already has the message.
  std::vector<std::string> handled;
};

// Where the sender is normalised (qualify and normalise on, only-local and map-aliases off).
struct EnvelopeIdentity {
  const char* localNode = "";
  const char* localIP = "";
  const char* aliasList = "";
  const char* outgoingAlias = "";
};
EnvelopeIdentity EnvelopeIdentityFromServer();

// Reads the envelope of `fd` from offset 0: the sender, then at most maxRecipients pending
// recipient lines at offsets >= resumeOffset (0 for the first pass; one past the last offset of
// the previous pass for the next), and the message offset. Fails ("Unable to determine
// envelope") when the first line is not a sender line, the sender cannot be normalised, or the
// file ends before the empty line.
int ReadEnvelope(int fd, Envelope& env, const EnvelopeIdentity& id, uint32_t resumeOffset = 0,
                 size_t maxRecipients = ENVELOPE_PASS_MAX, char* err = nullptr, size_t errSize = 0);

// Marks the recipient line at `offset` handled ("To:" becomes "to:"), in place.
int MarkRecipientHandled(int fd, uint32_t offset);

// Skips the envelope in the first ENVELOPE_BUFFER bytes of `fd` (read from offset 0): the offset
// just after the first empty line, or -1 when there is none in that block.
int64_t FindMessageStart(int fd);

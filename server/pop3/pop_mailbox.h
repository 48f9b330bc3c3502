// The POP3 server's view of a mailbox file: opening it under the mailbox lock and splitting it
// into messages at its "From " separator lines (a line that begins with "From " and is the first
// line of the file or follows an empty line). Each message keeps where its separator begins, its
// raw size, the range that is sent to a client (the separator line and the empty lines that frame
// every message in the file are left out), its size as sent (CR LF line ends, one ">" taken off
// quoted "From " lines, before dot-stuffing) and a unique id that stays the same across
// sessions and across the rewrite at QUIT.
//
// The file is read in large blocks and never held in memory whole. PopMailboxParser can also be
// fed bytes from memory (tests, fuzzing). Functions returning int return non-zero for success.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/pop3/md5.h"

struct PopMessageEntry {
  uint64_t offset = 0;        // where its separator line begins
  uint64_t size = 0;          // raw bytes up to the next separator or the end of the file
  uint64_t contentStart = 0;  // first byte after the separator line
  uint64_t contentEnd = 0;    // end of the bytes that are sent
  uint64_t octets = 0;        // size as sent (what LIST, STAT and RETR report)
  bool deleted = false;
  bool retrieved = false;     // RETR or TOP in this session
  char uid[40] = {0};         // UIDL id: 32 hex digits, "-n" added for a repeated one
};

struct PopMailbox {
  int fd = -1;                // open and locked; -1 when there is no file
  std::string path;
  uint64_t fileSize = 0;      // bytes parsed
  uint64_t preambleEnd = 0;   // end of the text before the first message (its opening empty
                              // line left out)
  bool preambleBlank = true;  // ... and they hold nothing but line ends
  std::vector<PopMessageEntry> messages;
};

// Splits bytes into messages; feed the file in order, in pieces of any size, then Finish.
class PopMailboxParser {
 public:
  explicit PopMailboxParser(PopMailbox* box);
  void Feed(const char* data, size_t length);
  void Finish();

 private:
  void Segment(const char* data, size_t length);  // bytes of the current line, no line end
  void EndLine(int endLength);
  void CloseMessage(uint64_t end, bool last);

  PopMailbox* box_;
  uint64_t pos_ = 0;          // file offset of the next byte fed
  bool pendingCR_ = false;    // the last byte fed was a CR: an LF after it belongs to it
  // The line being read.
  uint64_t lineStart_ = 0;
  uint64_t lineLen_ = 0;
  uint64_t prevLineStart_ = 0;
  std::string line_;          // its first bytes, kept where they may be needed
  bool keepLine_ = true;
  bool firstLine_ = true;
  bool prevEmpty_ = false;
  // The message being read.
  bool inMessage_ = false;
  bool inHeaders_ = false;
  PopMessageEntry cur_;
  uint64_t bodyOctets_ = 0;   // size as sent of the lines after the headers
  uint64_t hashed_ = 0;       // header bytes hashed so far
  Md5Context md5_;
  uint64_t lastStart_ = 0, prevStart_ = 0;  // the last two lines of the message
  bool lastEmpty_ = false, prevEmptyLine_ = false;
  bool lastInBody_ = false, prevInBody_ = false;
  int linesInMessage_ = 0;
};

// Opening results.
enum : int {
  POP_MBX_OK = 1,        // opened and parsed (a missing file is an empty mailbox)
  POP_MBX_LOCKED = 2,    // another holder has the file locked
  POP_MBX_ERROR = 0,     // the file could not be opened or read
};

// Opens `path` read-only under the exclusive mailbox lock and parses it into *box. A file that
// does not exist gives an empty mailbox without a handle. Returns a POP_MBX_* value.
int PopMailboxOpen(const char* path, PopMailbox* box);
// Parses bytes held in memory (no handle).
void PopMailboxParseBytes(const char* data, size_t length, PopMailbox* box);
// Closes the handle (dropping the lock) without changing the file.
void PopMailboxClose(PopMailbox* box);

// Block size of the mailbox reads.
enum : size_t { POP_READ_BLOCK = 256 * 1024 };

// Splitting a mailbox file into messages. Lines end at CR LF, LF or CR; a line that begins with
// "From " and is the first line of the file or follows an empty line starts a message. For every
// message the parser records its separator offset and raw size, the range that is sent (without
// the separator line, the empty line before the next separator and the empty line that the
// router writes after each message), the size as sent and a unique id: the MD5 of the separator
// line and the header lines except "Status:" (which the rewrite at QUIT changes), with the size
// of the body after the headers as sent. Returns through the PopMailbox it fills.
#include "server/pop3/pop_mailbox.h"

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <unordered_map>

#include "platform/files.h"
#include "platform/format.h"
#include "server/msgfiles/mailbox_tail.h"

namespace {

const size_t kKeepLine = 4096;       // bytes of a line kept for the checks and the id
const uint64_t kHashHeaders = 16384; // header bytes that go into a message's id

bool StartsWith(const std::string& s, const char* prefix) {
  size_t n = strlen(prefix);
  return s.size() >= n && memcmp(s.data(), prefix, n) == 0;
}

// One or more ">" followed by "From ".
bool IsQuotedFrom(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && s[i] == '>') i++;
  return i > 0 && s.compare(i, 5, "From ") == 0;
}

bool IsBlank(const std::string& s) {
  for (char c : s)
    if (c != ' ' && c != '\t') return false;
  return true;
}

// A header line (not a continuation) whose name is "Status:", in any case.
bool IsStatusLine(const std::string& s) {
  if (s.size() < 7 || s[0] == ' ' || s[0] == '\t') return false;
  if (strncasecmp(s.c_str(), "Status:", 7) != 0) return false;
  return s.size() == 7 || s[7] == ' ' || s[7] == '\t';
}

}  // namespace

PopMailboxParser::PopMailboxParser(PopMailbox* box) : box_(box) {
  box_->messages.clear();
  box_->fileSize = 0;
  box_->preambleEnd = 0;
  box_->preambleBlank = true;
}

void PopMailboxParser::Segment(const char* data, size_t length) {
  if (length == 0) return;
  lineLen_ += length;
  if (keepLine_ && line_.size() < kKeepLine) {
    size_t take = kKeepLine - line_.size();
    line_.append(data, length < take ? length : take);
  }
}

void PopMailboxParser::EndLine(int endLength) {
  bool empty = lineLen_ == 0;
  uint64_t start = lineStart_;
  bool whole = lineLen_ == line_.size();
  bool separator = (firstLine_ || prevEmpty_) && StartsWith(line_, "From ");
  if (separator) {
    if (inMessage_) CloseMessage(start, false);
    else box_->preambleEnd = prevEmpty_ && !firstLine_ ? prevLineStart_ : start;
    cur_ = PopMessageEntry();
    cur_.offset = start;
    cur_.contentStart = start + lineLen_ + static_cast<uint64_t>(endLength);
    inMessage_ = true;
    inHeaders_ = true;
    bodyOctets_ = 0;
    linesInMessage_ = 0;
    lastEmpty_ = prevEmptyLine_ = false;
    lastInBody_ = prevInBody_ = false;
    Md5Init(&md5_);
    Md5Update(&md5_, line_.data(), line_.size());
    Md5Update(&md5_, "\n", 1);
    hashed_ = line_.size();
  } else if (inMessage_) {
    uint64_t octets = lineLen_ + 2;
    if (prevEmpty_ && IsQuotedFrom(line_)) octets -= 1;
    cur_.octets += octets;
    if (!inHeaders_) bodyOctets_ += octets;
    prevStart_ = lastStart_;
    prevEmptyLine_ = lastEmpty_;
    prevInBody_ = lastInBody_;
    lastStart_ = start;
    lastEmpty_ = empty;
    lastInBody_ = !inHeaders_;
    linesInMessage_++;
    if (inHeaders_) {
      if (whole && IsBlank(line_)) {
        inHeaders_ = false;
      } else if (!IsStatusLine(line_) && hashed_ < kHashHeaders) {
        Md5Update(&md5_, line_.data(), line_.size());
        Md5Update(&md5_, "\n", 1);
        hashed_ += line_.size();
      }
    }
  } else if (!empty) {
    box_->preambleBlank = false;
  }
  prevEmpty_ = empty;
  firstLine_ = false;
  prevLineStart_ = start;
  lineStart_ = start + lineLen_ + static_cast<uint64_t>(endLength);
  lineLen_ = 0;
  line_.clear();
  keepLine_ = prevEmpty_ || inHeaders_;
}

void PopMailboxParser::CloseMessage(uint64_t end, bool last) {
  cur_.size = end - cur_.offset;
  uint64_t contentEnd = end;
  if (linesInMessage_ > 0 && lastEmpty_) {
    // The empty line before the next separator (or, at the end of the file, the one the router
    // writes after a message), and before the next separator also the router's closing line.
    contentEnd = lastStart_;
    cur_.octets -= 2;
    if (lastInBody_) bodyOctets_ -= 2;
    if (!last && linesInMessage_ > 1 && prevEmptyLine_) {
      contentEnd = prevStart_;
      cur_.octets -= 2;
      if (prevInBody_) bodyOctets_ -= 2;
    }
  }
  cur_.contentEnd = contentEnd;
  // The body's size as sent: the same however the rewrite frames the message.
  uint64_t body = bodyOctets_;
  char text[32];
  int n = Format(text, sizeof text, "%lu", static_cast<unsigned long>(body));
  Md5Update(&md5_, text, static_cast<size_t>(n));
  uint8_t digest[16];
  Md5Final(&md5_, digest);
  Md5ToHex(digest, cur_.uid);
  box_->messages.push_back(cur_);
  inMessage_ = false;
}

void PopMailboxParser::Feed(const char* data, size_t length) {
  size_t i = 0;
  box_->fileSize += length;
  if (pendingCR_ && length > 0) {
    pendingCR_ = false;
    if (data[0] == '\n') {
      EndLine(2);
      i = 1;
    } else {
      EndLine(1);
    }
  }
  while (i < length) {
    const char* p = data + i;
    size_t rest = length - i;
    const char* nl = static_cast<const char*>(memchr(p, '\n', rest));
    size_t seg = nl ? static_cast<size_t>(nl - p) : rest;
    const char* cr = static_cast<const char*>(memchr(p, '\r', seg));
    if (cr) {
      size_t k = static_cast<size_t>(cr - p);
      Segment(p, k);
      if (k + 1 < rest) {
        bool lf = p[k + 1] == '\n';
        i += k + (lf ? 2 : 1);
        EndLine(lf ? 2 : 1);
      } else {
        pendingCR_ = true;  // the next piece tells whether an LF belongs to it
        i = length;
      }
    } else if (nl) {
      Segment(p, seg);
      i += seg + 1;
      EndLine(1);
    } else {
      Segment(p, rest);
      i = length;
    }
  }
}

void PopMailboxParser::Finish() {
  if (pendingCR_) {
    pendingCR_ = false;
    EndLine(1);
  }
  if (lineLen_ > 0) EndLine(0);
  if (inMessage_) CloseMessage(box_->fileSize, true);
  else box_->preambleEnd = box_->fileSize;
  if (box_->messages.empty()) box_->preambleEnd = box_->fileSize;
  // Two messages alike in separator, headers and body size still get ids of their own.
  std::unordered_map<std::string, int> seen;
  for (PopMessageEntry& m : box_->messages) {
    int& count = seen[m.uid];
    if (++count > 1) {
      size_t len = strlen(m.uid);
      Format(m.uid + len, sizeof m.uid - len, "-%d", count);
    }
  }
}

int PopMailboxOpen(const char* path, PopMailbox* box) {
  PopMailboxClose(box);
  box->path = path ? path : "";
  box->messages.clear();
  box->fileSize = box->preambleEnd = 0;
  box->preambleBlank = true;
  int fd = FileOpenExclusiveStable(path);
  if (fd < 0) {
    if (errno == ENOENT) return POP_MBX_OK;  // no mail yet: an empty mailbox
    if (errno == EWOULDBLOCK || errno == EAGAIN) return POP_MBX_LOCKED;
    return POP_MBX_ERROR;
  }
  // Appends that a stopped router left unfinished are taken back before anything is read: a
  // cut-off copy is never shown, and its recipient is still pending in its queue file.
  if (MailboxTailRepair(box->path, fd) < 0) {
    FileClose(fd);
    return POP_MBX_ERROR;
  }
  std::vector<char> buf(POP_READ_BLOCK);
  PopMailboxParser parser(box);
  for (;;) {
    size_t got = 0;
    if (!FileRead(fd, buf.data(), buf.size(), &got)) {
      FileClose(fd);
      box->messages.clear();
      return POP_MBX_ERROR;
    }
    if (got == 0) break;
    parser.Feed(buf.data(), got);
  }
  parser.Finish();
  box->fd = fd;
  return POP_MBX_OK;
}

void PopMailboxParseBytes(const char* data, size_t length, PopMailbox* box) {
  PopMailboxParser parser(box);
  parser.Feed(data, length);
  parser.Finish();
}

void PopMailboxClose(PopMailbox* box) {
  if (box->fd >= 0) FileClose(box->fd);
  box->fd = -1;
}

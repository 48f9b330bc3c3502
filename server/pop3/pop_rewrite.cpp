// The QUIT update of a mailbox (see pop_rewrite.h): the status rewrite of each kept message's
// first chunk, the copy of the rest in large blocks, the copy of bytes appended meanwhile, and
// the durable replace (fsync, rename over the mailbox, fsync of the directory) or the delete.
// Returns a POP_REWRITE_* result with a failure text in the job.
#include "server/pop3/pop_rewrite.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "server/pop3/pop_mailbox.h"

namespace {

const size_t kStatusChunk = 16384;
const size_t kCopyBlock = 256 * 1024;

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

bool NameIsStatus(const char* p, size_t n) {
  static const char kName[] = "status:";
  if (n != 7) return false;
  for (size_t i = 0; i < 7; i++) {
    char c = p[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

// Output to the new file, gathered into large writes.
struct Writer {
  int fd;
  std::string buf;
  bool Put(const char* p, size_t n) {
    buf.append(p, n);
    return buf.size() < kCopyBlock || Flush();
  }
  bool Put(const std::string& s) { return Put(s.data(), s.size()); }
  bool Flush() {
    bool ok = buf.empty() || FileWrite(fd, buf.data(), buf.size(), false);
    buf.clear();
    return ok;
  }
};

// Copies [from, to) of the mailbox to the new file.
bool CopyRange(int src, Writer& w, uint64_t from, uint64_t to, std::vector<char>& buf) {
  while (from < to) {
    size_t n = to - from < buf.size() ? static_cast<size_t>(to - from) : buf.size();
    if (!FileReadAt(src, from, buf.data(), n)) return false;
    if (!w.Put(buf.data(), n)) return false;
    from += n;
  }
  return true;
}

bool Fail(PopRewriteJob* job, const char* what) {
  job->error = what;
  if (errno) {
    job->error += ": ";
    job->error += strerror(errno);
  }
  job->result = POP_REWRITE_FAILED;
  return false;
}

bool WriteNewFile(PopRewriteJob* job, int out, uint64_t tailEnd) {
  std::vector<char> buf(kCopyBlock);
  Writer w{out, std::string()};
  w.buf.reserve(2 * kCopyBlock);
  std::string head;
  const char* kWriteFailed = "Unable to write the new mailbox";
  if (!job->preambleBlank && job->preambleEnd > 0) {
    if (!CopyRange(job->fd, w, 0, job->preambleEnd, buf)) return Fail(job, "Unable to copy the mailbox");
    char last = w.buf.empty() ? 0 : w.buf.back();
    if (w.buf.empty() && !FileReadAt(job->fd, job->preambleEnd - 1, &last, 1))
      return Fail(job, "Unable to read the mailbox");
    if (last != '\n' && last != '\r' && !w.Put("\r\n", 2)) return Fail(job, kWriteFailed);
  }
  for (const PopRewriteKeep& k : job->keep) {
    // The empty line that opens every message of the file.
    if (!w.Put("\r\n", 2)) return Fail(job, kWriteFailed);
    uint64_t len = k.contentEnd - k.offset;
    size_t first = len < kStatusChunk ? static_cast<size_t>(len) : kStatusChunk;
    if (!FileReadAt(job->fd, k.offset, buf.data(), first)) return Fail(job, "Unable to read the mailbox");
    char lastByte = first ? buf[first - 1] : '\n';
    head.clear();
    PopStatusRewrite(buf.data(), first, k.retrieved, head);
    if (!w.Put(head)) return Fail(job, kWriteFailed);
    if (len > first) {
      if (!CopyRange(job->fd, w, k.offset + first, k.contentEnd, buf)) return Fail(job, "Unable to copy the mailbox");
      if (!FileReadAt(job->fd, k.contentEnd - 1, &lastByte, 1)) return Fail(job, "Unable to read the mailbox");
    }
    // A last line without its line end gets one; then the empty line that closes the message.
    if (lastByte != '\n' && lastByte != '\r' && !w.Put("\r\n", 2)) return Fail(job, kWriteFailed);
    if (!w.Put("\r\n", 2)) return Fail(job, kWriteFailed);
  }
  if (tailEnd > job->parsedSize && !CopyRange(job->fd, w, job->parsedSize, tailEnd, buf))
    return Fail(job, "Unable to copy mail that arrived during the session");
  if (!w.Flush()) return Fail(job, kWriteFailed);
  return true;
}

// Creates the new file beside the mailbox under the mailbox's name with its last character made
// "z". A file that already bears that name is never removed: it may be the mailbox itself (a
// name that ends in "z") or another user's mailbox as easily as a file left by an update that
// did not finish. Then the first free name of that name with ".1", ".2", ... added is taken.
int CreateTemp(const std::string& path, std::string* tmp) {
  const std::string base = PopRewriteTempName(path);
  *tmp = base;
  if (base != path) {
    int fd = FileCreateExcl(base.c_str(), 0600);
    if (fd >= 0 || errno != EEXIST || !FileExists(base.c_str())) return fd;
  }
  for (int n = 1; n <= 100; n++) {
    *tmp = base + "." + std::to_string(n);
    int fd = FileCreateExcl(tmp->c_str(), 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

std::string PopRewriteTempName(const std::string& path) {
  std::string tmp = path;
  if (!tmp.empty()) tmp.back() = 'z';
  return tmp;
}

void PopStatusRewrite(const char* chunk, size_t length, bool retrieved, std::string& out) {
  size_t pos = 0;
  size_t firstLineEnd = std::string::npos;  // after the separator line's end
  while (pos < length) {
    size_t lineStart = pos;
    size_t p = pos;
    while (p < length && IsBlankOrTab(chunk[p])) p++;
    if (p < length && (chunk[p] == '\r' || chunk[p] == '\n') && lineStart > 0) {
      // The empty line that ends the headers: the status line goes in front of it.
      out.append(chunk, lineStart);
      out += retrieved ? "Status: RO\r\n" : "Status: UO\r\n";
      out.append(chunk + lineStart, length - lineStart);
      return;
    }
    size_t eol = lineStart;
    while (eol < length && chunk[eol] != '\r' && chunk[eol] != '\n') eol++;
    if (eol >= length) break;  // the line goes on past the chunk
    size_t next = eol + 1;
    if (chunk[eol] == '\r' && next < length && chunk[next] == '\n') next++;
    if (lineStart == 0) firstLineEnd = next;
    if (p == lineStart) {
      size_t nameEnd = lineStart;
      while (nameEnd < eol && !IsBlankOrTab(chunk[nameEnd])) nameEnd++;
      if (NameIsStatus(chunk + lineStart, nameEnd - lineStart)) {
        size_t v = nameEnd;
        while (v < eol && IsBlankOrTab(chunk[v])) v++;
        bool hadR = false;
        for (; v < eol; v++) {
          char c = chunk[v];
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
          if (c != 'N' && c != 'O' && c != 'R' && c != 'U') break;
          if (c == 'R') hadR = true;
        }
        out.append(chunk, lineStart);
        out += (retrieved || hadR) ? "Status: RO\r\n" : "Status: UO\r\n";
        out.append(chunk + next, length - next);
        return;
      }
    }
    pos = next;
  }
  // Neither within these bytes: the status line follows the separator line, which stays first.
  if (firstLineEnd == std::string::npos) {
    out.append(chunk, length);
    return;
  }
  out.append(chunk, firstLineEnd);
  out += retrieved ? "Status: RO\r\n" : "Status: UO\r\n";
  out.append(chunk + firstLineEnd, length - firstLineEnd);
}

void PopRewriteJobFor(PopRewriteJob* job, const PopMailbox& box) {
  job->fd = box.fd;
  job->path = box.path;
  job->parsedSize = box.fileSize;
  job->preambleEnd = box.preambleEnd;
  job->preambleBlank = box.preambleBlank;
}

int PopRewriteMailbox(PopRewriteJob* job) {
  job->error.clear();
  job->result = POP_REWRITE_FAILED;
  // Copies an earlier update left behind go first: each would otherwise push this update's copy
  // to a further name.
  for (const std::string& name : job->leftovers) FileDelete(name.c_str());
  job->leftovers.clear();
  errno = 0;
  int64_t now = FileSizeOf(job->fd);
  if (now < 0) {
    Fail(job, "Unable to read the mailbox");
    return job->result;
  }
  uint64_t tailEnd = static_cast<uint64_t>(now) > job->parsedSize ? static_cast<uint64_t>(now) : job->parsedSize;
  bool tail = tailEnd > job->parsedSize;
  if (job->keep.empty() && !tail && job->preambleBlank) {
    if (!FileDelete(job->path.c_str())) {
      Fail(job, "Unable to delete the mailbox");
      return job->result;
    }
    FileSyncDir(job->path.c_str());
    job->result = POP_REWRITE_DELETED;
    return job->result;
  }
  if (!job->changed) {
    job->result = POP_REWRITE_UNCHANGED;
    return job->result;
  }
  std::string tmp;
  int out = CreateTemp(job->path, &tmp);
  if (out < 0) {
    Fail(job, "Unable to create the new mailbox");
    return job->result;
  }
  errno = 0;
  if (!WriteNewFile(job, out, tailEnd)) {
    FileClose(out);
    FileDelete(tmp.c_str());
    return job->result;
  }
  errno = 0;
  if (FileReplace(out, tmp.c_str(), job->path.c_str()) != 0 && FileExists(tmp.c_str())) {
    Fail(job, "Unable to replace the mailbox");
    FileClose(out);
    FileDelete(tmp.c_str());
    return job->result;
  }
  FileClose(out);
  job->result = POP_REWRITE_WRITTEN;
  return job->result;
}

// The record of a mailbox's appends under way (see mailbox_tail.h): the length before them in
// decimal, then the list of the copies appended, written beside the mailbox; and its repair.
#include "server/msgfiles/mailbox_tail.h"

#include <fcntl.h>  // open(2) flags for the file layer

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/files.h"
#include "platform/format.h"

std::string MailboxTailPath(const std::string& mailbox) { return mailbox + ".tail"; }

int MailboxTailBegin(const std::string& mailbox, int64_t length) {
  std::string path = MailboxTailPath(mailbox);
  int fd = FileOpenLocked(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, true);
  if (fd < 0) return 0;
  char text[32];
  Format(text, sizeof text, "%ld\r\n", static_cast<long>(length));
  int ok = FileWriteAll(fd, text, std::strlen(text));
  FileClose(fd);
  return ok;
}

int MailboxTailCommit(const std::string& mailbox, const std::vector<MailboxTailCopy>& copies) {
  std::string text;
  char line[96];
  for (const MailboxTailCopy& c : copies) {
    Format(line, sizeof line, "%ld %lu %ld ", static_cast<long>(c.start),
           static_cast<unsigned long>(c.inode), static_cast<long>(c.size));
    text += line;
    for (size_t i = 0; i < c.marks.size(); i++) {
      Format(line, sizeof line, i ? ",%lu" : "%lu", static_cast<unsigned long>(c.marks[i]));
      text += line;
    }
    text += ' ';
    text += c.queuePath;
    text += "\r\n";
  }
  text += ".\r\n";
  std::string path = MailboxTailPath(mailbox);
  int fd = FileOpenLocked(path.c_str(), O_WRONLY | O_APPEND, 0600, true);
  if (fd < 0) return 0;
  int ok = FileWriteAll(fd, text.data(), text.size()) && FileSyncData(fd);
  FileClose(fd);
  return ok;
}

int MailboxTailEnd(const std::string& mailbox) {
  std::string path = MailboxTailPath(mailbox);
  return FileDelete(path.c_str()) || errno == ENOENT;
}

namespace {

// Whether the recipients a copy stands for are all marked in its queue file, or the file is no
// longer there to say otherwise.
bool CopyDelivered(const MailboxTailCopy& c) {
  FileStampInfo st = FileStamp(c.queuePath.c_str());
  if (!st.exists) return true;  // deleted only once all of its recipients were marked
  if (st.inode != c.inode || st.size != c.size) return true;  // another file by now
  int fd = FileOpenRead(c.queuePath.c_str(), true);  // no lock: its owner may hold it
  if (fd < 0) return true;  // cannot tell: keep the copy (a second one is better than none)
  bool all = true;
  for (uint32_t at : c.marks) {
    char head[3];
    if (!FileReadAt(fd, at, head, sizeof head)) continue;
    if (std::memcmp(head, "To:", 3) == 0) all = false;  // still pending
  }
  FileClose(fd);
  return all;
}

// The length to go back to: the first copy not wholly marked, or the record's length when the
// list of copies is not whole (nothing was marked then). -1 when nothing needs to go.
int64_t RepairLength(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line)) return -1;
  char* end = nullptr;
  long long length = std::strtoll(line.c_str(), &end, 10);
  if (end == line.c_str() || length < 0) return -1;  // a record that says nothing
  std::vector<MailboxTailCopy> copies;
  bool whole = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == ".") {
      whole = true;
      break;
    }
    MailboxTailCopy c;
    std::istringstream f(line);
    long long start = -1, size = -1;
    unsigned long long inode = 0;
    std::string marks;
    if (!(f >> start >> inode >> size >> marks) || start < length) return length;
    f.get();  // the blank before the path, which may hold blanks of its own
    std::getline(f, c.queuePath);
    if (c.queuePath.empty()) return length;
    c.start = start;
    c.inode = inode;
    c.size = size;
    std::istringstream m(marks);
    std::string one;
    while (std::getline(m, one, ',')) c.marks.push_back(static_cast<uint32_t>(std::strtoul(one.c_str(), nullptr, 10)));
    copies.push_back(std::move(c));
  }
  if (!whole) return length;
  for (const MailboxTailCopy& c : copies)
    if (!CopyDelivered(c)) return c.start;
  return -1;
}

}  // namespace

int64_t MailboxTailRepair(const std::string& mailbox, int fd) {
  std::string path = MailboxTailPath(mailbox);
  std::string text;
  if (!FileReadAll(path.c_str(), text)) return 0;  // no record: nothing was cut off
  int64_t length = RepairLength(text);
  int64_t size = FileSizeOf(fd);
  if (length < 0 || size < 0 || size <= length) {
    // Nothing beyond what stays (or a record that says nothing): drop the record.
    MailboxTailEnd(mailbox);
    return 0;
  }
  if (!FileTruncatePath(mailbox.c_str(), length) || !FileSync(fd)) return -1;
  MailboxTailEnd(mailbox);
  return size - length;
}

// The record of a mailbox's appends under way (see mailbox_tail.h): one line with the length in
// decimal, written beside the mailbox.
#include "server/msgfiles/mailbox_tail.h"

#include <fcntl.h>  // open(2) flags for the file layer

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

int MailboxTailEnd(const std::string& mailbox) {
  std::string path = MailboxTailPath(mailbox);
  return FileDelete(path.c_str()) || errno == ENOENT;
}

int64_t MailboxTailRepair(const std::string& mailbox, int fd) {
  std::string path = MailboxTailPath(mailbox);
  std::string text;
  if (!FileReadAll(path.c_str(), text)) return 0;  // no record: nothing was cut off
  char* end = nullptr;
  long long length = std::strtoll(text.c_str(), &end, 10);
  int64_t size = FileSizeOf(fd);
  if (end == text.c_str() || length < 0 || size < 0 || size <= length) {
    // Nothing beyond the recorded length (or a record that says nothing): drop the record.
    MailboxTailEnd(mailbox);
    return 0;
  }
  if (!FileTruncatePath(mailbox.c_str(), length) || !FileSync(fd)) return -1;
  MailboxTailEnd(mailbox);
  return size - length;
}

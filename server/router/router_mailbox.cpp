// Mailbox files. A mailbox holds messages one after another, each stored as an empty line, the
// separator "From <sender> <date> <queue file>@<offset in hex>", the message as CopyMessage writes it in mailbox mode (its own
// "Received:" line, the rewritten header block, the "From "-quoted body) and a closing empty line.
// Messages are only ever appended. An append locks the mailbox exclusively and checks that the
// path still names the locked file (the POP3 server replaces mailboxes by rename); a failed
// append is truncated back to where it began, and a mailbox left ending inside a line by an
// append that a crash cut off gets that line ended before the next message, so that the next
// separator follows an empty line as readers expect. Before a batch's first append the mailbox's
// length goes on record (mailbox_tail.h); a record left by a killed batch takes its appends back
// when the mailbox is next locked, so a cut-off copy never stays in front of its whole one. The
// mailbox stays locked until the batch's flush fsyncs it and removes the record; only then are its
// recipients marked handled (router_flush.cpp).
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>  // open(2) flags for FileOpenLockedStable
#include <thread>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/strtable.h"
#include "platform/tick.h"
#include "server/core/log.h"
#include "server/msgfiles/headers.h"
#include "server/msgfiles/mailbox_tail.h"
#include "server/router/router_internal.h"

namespace {

constexpr int kRetryPauseMs = 10;

bool IsBusyErrno(int e) { return e == EWOULDBLOCK || e == EAGAIN; }

// Open errors that a later try would meet again.
bool IsLastingErrno(int e) {
  return e == ENOENT || e == ENOTDIR || e == EISDIR || e == EACCES || e == EPERM || e == ELOOP ||
         e == ENAMETOOLONG || e == ENXIO || e == ENODEV || e == ETXTBSY;
}

void SetText(char* err, size_t errSize, unsigned id) {
  if (err && errSize) LoadString(id, err, (int)errSize);
}

int OpenForAppend(const std::string& path) {
  return FileOpenLockedStable(path.c_str(), O_RDWR | O_APPEND | O_CREAT, 0600, true);
}

// Whether a mailbox of `size` bytes ends inside a line: its last byte is not a line feed. Only an
// append that was cut off (the program killed, the machine down) leaves it so; a separator written
// right after it would not follow an empty line, and readers would take the next message for
// the rest of the cut-off one.
bool EndsInsideALine(int fd, int64_t size) {
  if (size <= 0) return false;
  char last = '\n';
  size_t got = 0;
  if (!FileSeek(fd, size - 1, 0) || !FileRead(fd, &last, 1, &got) || got != 1) return false;
  return last != '\n';
}

}  // namespace

RouterMailbox* RouterMailboxAcquire(const std::string& path, MailboxStatus* status, char* err,
                                    size_t errSize) {
  RouterBatch& b = RouterBatchState();
  for (auto& mb : b.mailboxes) {
    if (mb->path == path) {
      *status = MAILBOX_OK;
      return mb.get();
    }
  }
  for (const std::string& busy : b.busy) {
    if (busy == path) {
      *status = MAILBOX_BUSY;
      return nullptr;
    }
  }
  bool existed = FileExists(path.c_str());
  int fd = OpenForAppend(path);
  if (fd < 0 && IsBusyErrno(errno)) {
    // Someone (a POP3 session, another program) holds it: try again for a while.
    uint32_t start = GetTickCount();
    for (int tries = 0; tries < ROUTER_BUSY_WAIT_MS / kRetryPauseMs; tries++) {
      if (GetTickCount() - start >= (uint32_t)ROUTER_BUSY_WAIT_MS) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
      fd = OpenForAppend(path);
      if (fd >= 0 || !IsBusyErrno(errno)) break;
    }
    if (fd < 0 && IsBusyErrno(errno)) {
      b.busy.push_back(path);
      *status = MAILBOX_BUSY;
      return nullptr;
    }
  }
  if (fd < 0) {
    int e = errno;
    if (err) Format(err, errSize, "%s: %s", path.c_str(), std::strerror(e));
    *status = IsLastingErrno(e) ? MAILBOX_REFUSED : MAILBOX_ERROR;
    return nullptr;
  }
  if (!FileIsRegular(fd)) {
    if (err) Format(err, errSize, "%s: %s", path.c_str(), "not a plain file");
    FileClose(fd);
    *status = MAILBOX_REFUSED;
    return nullptr;
  }
  // Appends that a killed batch left behind (cut off, or not yet counted as delivered) go first:
  // their recipients are still pending and get a whole copy now.
  int64_t dropped = MailboxTailRepair(path, fd);
  if (dropped < 0) {
    if (err) Format(err, errSize, "%s: %s", path.c_str(), std::strerror(errno));
    FileClose(fd);
    *status = MAILBOX_ERROR;
    return nullptr;
  }
  if (dropped > 0)
    LogWrite(LOG_ROUTING, "Mailbox '%s': %ld bytes of appends a stop cut short were taken back.", path.c_str(),
             (long)dropped);
  int64_t size = FileSizeOf(fd);
  if (size < 0) {
    if (err) Format(err, errSize, "%s: %s", path.c_str(), std::strerror(errno));
    FileClose(fd);
    *status = MAILBOX_ERROR;
    return nullptr;
  }
  auto mb = std::make_unique<RouterMailbox>();
  mb->path = path;
  mb->fd = fd;
  mb->cleanSize = size;
  mb->created = !existed;
  mb->openLine = EndsInsideALine(fd, size);
  if (mb->openLine)
    LogWrite(LOG_ROUTING,
             "Mailbox '%s' ends inside a line (an append was cut off); the line is ended.",
             path.c_str());
  b.mailboxes.push_back(std::move(mb));
  *status = MAILBOX_OK;
  return b.mailboxes.back().get();
}

int RouterMailboxAppend(RouterMailbox& mb, RouterFile& file, const char* recipient, char* err,
                        size_t errSize) {
  if (mb.broken) {
    if (err) Format(err, errSize, "%s: an earlier append could not be undone", mb.path.c_str());
    return 0;
  }
  int64_t start = FileSizeOf(mb.fd);
  if (start < 0) {
    if (err) Format(err, errSize, "%s: %s", mb.path.c_str(), std::strerror(errno));
    return 0;
  }
  // The length before this batch's appends is on record before the first of them.
  if (!mb.tailRecorded) {
    if (!MailboxTailBegin(mb.path, mb.cleanSize)) {
      if (err) Format(err, errSize, "%s: %s", MailboxTailPath(mb.path).c_str(), std::strerror(errno));
      return 0;
    }
    mb.tailRecorded = true;
  }
  int ok = 1;
  if (mb.openLine && !FileWrite(mb.fd, "", 0, true)) {
    SetText(err, errSize, 5194);
    ok = 0;
  }
  // The separator names the queue file and the offset the message starts at: two identical
  // messages of one mailbox still differ there, and a POP3 id taken from it survives the
  // deletion of the other.
  char tag[160];
  Format(tag, sizeof tag, "%s@%lx", file.name.c_str(), (unsigned long)start);
  if (ok && !WriteMailboxSeparator(mb.fd, file.sender.c_str(), tag)) {
    SetText(err, errSize, 5194);
    ok = 0;
  }
  if (ok) {
    CopyParams p = RouterCopyParams(file, recipient);
    p.mailbox = true;
    if (!CopyMessage(p, file.fd, mb.fd)) {
      SetText(err, errSize, 5193);
      ok = 0;
    }
  }
  if (ok && !FileWrite(mb.fd, "", 0, true)) {
    SetText(err, errSize, 5194);
    ok = 0;
  }
  if (ok) {
    mb.openLine = false;
    mb.lastAppendAt = start;
  }
  if (!ok) {
    // No half message stays behind.
    if (!FileTruncate(mb.fd, start)) {
      mb.broken = true;
      LogWrite(LOG_ROUTING, "Unable to truncate mailbox '%s' back to %ld bytes.", mb.path.c_str(),
               (long)start);
    }
  }
  return ok;
}

void RouterMailboxDefer(RouterMailbox& mb, RouterFile& file, uint32_t offset, bool sharesCopy) {
  int64_t at = mb.lastAppendAt;
  if (sharesCopy) {
    // The copy this file already has here (from the first of its recipients for this mailbox);
    // failing that, the batch's first: marked first, so never a copy's marks after a later one's.
    at = mb.cleanSize;
    for (const auto& m : mb.marks)
      if (m.file.get() == &file) {
        at = m.copyAt;
        break;
      }
  }
  mb.marks.push_back({RouterFileShared(file), offset, at});
}

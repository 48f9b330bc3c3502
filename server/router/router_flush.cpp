// The batch: queue files being routed and the mailboxes and ".out" files written for them.
// RouterFlush settles it in the only safe order: one sync of the outgoing directory makes the
// batch's new ".out" files (each already fsynced and renamed) durable, and the recipients they
// replace are marked; then each mailbox is fsynced (and, for a new one, its directory) and the
// recipients whose copies are now on disk are marked ("To:" -> "to:"); a mailbox whose fsync
// fails is truncated back and its recipients stay pending. Then each queue file whose every
// recipient is marked is deleted (its marks written first), the others get their marks fsynced,
// and one directory sync makes the deletions durable. Returns the number of files deleted.
#include <cstring>

#include "platform/files.h"
#include "server/core/log.h"
#include "server/msgfiles/envelope.h"
#include "server/msgfiles/queuefile.h"
#include "server/router/router_internal.h"

namespace {
RouterBatch g_batch;
}

RouterBatch& RouterBatchState() { return g_batch; }

std::shared_ptr<RouterFile> RouterFileShared(RouterFile& file) {
  for (auto& f : g_batch.files)
    if (f.get() == &file) return f;
  // Not registered (should not happen): keep it alive through a registration of its own.
  return nullptr;
}

void RouterMarkNow(RouterFile& file, uint32_t offset) {
  if (MarkRecipientHandled(file.fd, offset)) {
    file.markedTotal++;
  } else {
    file.keep = true;
    LogWrite(LOG_ROUTING, "Unable to mark a recipient of '%s' handled.", file.name.c_str());
  }
}

int RouterFlush() {
  RouterBatch& b = g_batch;
  // The ".out" files of the batch: one directory sync makes them all durable; only then are the
  // recipients they replace marked. A failed sync leaves those recipients pending.
  if (b.outgoingPublished) {
    bool ok = QueueSyncDir(RouterCurrentSettings().outgoingDir.c_str()) != 0;
    if (!ok)
      LogWrite(LOG_ROUTING, "Unable to write the outgoing directory '%s' to disk: %s; routing will "
               "be retried.", RouterCurrentSettings().outgoingDir.c_str(), std::strerror(errno));
    for (auto& m : b.outgoingMarks) {
      if (!m.file) continue;
      if (ok) RouterMarkNow(*m.file, m.offset);
      else m.file->keep = true;
    }
    b.outgoingMarks.clear();
    b.outgoingPublished = false;
  }
  for (auto& mb : b.mailboxes) {
    bool ok = !mb->broken && FileSync(mb->fd);
    if (ok && mb->created && FileSyncDir(mb->path.c_str()) != 0) ok = false;
    if (ok) {
      for (auto& m : mb->marks)
        if (m.file) RouterMarkNow(*m.file, m.offset);
    } else {
      LogWrite(LOG_ROUTING, "Unable to write mailbox '%s' to disk: %s; delivery will be retried.",
               mb->path.c_str(), std::strerror(errno));
      if (!FileTruncate(mb->fd, mb->cleanSize) || !FileSync(mb->fd))
        LogWrite(LOG_ROUTING, "Unable to truncate mailbox '%s' back to %ld bytes.",
                 mb->path.c_str(), (long)mb->cleanSize);
      for (auto& m : mb->marks)
        if (m.file) m.file->keep = true;
    }
    FileClose(mb->fd);
    mb->fd = -1;
  }
  b.mailboxes.clear();

  int deleted = 0;
  for (auto& f : b.files) {
    if (f->fd < 0) continue;
    bool allMarked = !f->keep && !f->failed && !f->moreLeft && f->markedTotal == f->readTotal;
    if (f->deleteWhenDone && allMarked) {
      if (FileDelete(f->path.c_str())) {
        deleted++;
      } else {
        f->keep = true;
        LogWrite(LOG_ROUTING, "Unable to delete '%s': %s", f->path.c_str(), std::strerror(errno));
      }
    } else if (f->markedTotal > 0 && !FileSync(f->fd)) {
      LogWrite(LOG_ROUTING, "Unable to write the marks of '%s' to disk.", f->name.c_str());
    }
    FileClose(f->fd);
    f->fd = -1;
  }
  b.files.clear();
  if (deleted > 0) FileSyncDir(RouterCurrentSettings().incomingDir.c_str());
  return deleted;
}

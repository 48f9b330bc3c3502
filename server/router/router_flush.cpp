// The batch: queue files being routed and the mailboxes and ".out" files written for them.
// Settling it goes in the only safe order: the batch's new ".out" files get the bodies that the
// routing left to copy (everything past the rewritten header block), are fsynced (side by side,
// SyncEach) and renamed,
// one sync of the outgoing directory makes them durable, and the recipients they replace are
// marked; then each mailbox is fsynced (and, for a new one, its directory) and the
// recipients whose copies are now on disk are marked ("To:" -> "to:"); a mailbox whose fsync
// fails is truncated back and its recipients stay pending. Then each queue file whose every
// recipient is marked is deleted (its marks written first), the others get their marks fsynced,
// and one directory sync makes the deletions durable.
//
// RouterFlush settles the batch at once. In the running server (RouterFlushInBackground) a scan
// hands its batch to the router's own thread instead (RouterFlushStart), so that the loop serves
// sessions while the disk works; the files and mailboxes of that batch stay open and locked, and
// no other batch starts, until the thread is done. The thread touches only the batch: its log
// lines are written afterwards on the loop thread, while each new ".out" file is handed to the
// delivery as soon as it is published (a copy whose directory sync then fails may go out twice,
// never not at all). A queue file done with goes back to the
// queue directory's reserve of work files when there is one, instead of being deleted.
#include <algorithm>
#include <cstring>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/jobthread.h"
#include "platform/loop.h"
#include "platform/syncpool.h"
#include "server/core/log.h"
#include "server/msgfiles/envelope.h"
#include "server/msgfiles/headers.h"
#include "server/msgfiles/mailbox_tail.h"
#include "server/msgfiles/queuefile.h"
#include "server/router/router.h"
#include "server/router/router_internal.h"

namespace {

RouterBatch g_batch;

// A batch on its way to the disk, with what it needs to know and what it has to say.
struct FlushWork {
  std::vector<std::shared_ptr<RouterFile>> files;
  std::vector<std::unique_ptr<RouterMailbox>> mailboxes;
  std::vector<std::unique_ptr<RouterBatch::OutgoingCopy>> outgoing;
  std::string outgoingDir;
  std::string incomingDir;
  std::string reserveFolder;     // where finished queue files go to serve again, or empty
  std::vector<std::string> recycled;  // for the reserve, once the batch is settled
  std::vector<std::string> log;  // LOG_ROUTING lines
  int deleted = 0;
  bool announceEarly = false;    // on the router's thread: each new outgoing file is handed to
                                 // the delivery (on the loop thread) as soon as it is published
};

bool g_background = false;
JobThread* g_thread = nullptr;
std::shared_ptr<JobTicket> g_inFlight;


// Marks recipient line `offset` of `file` handled; false when the mark cannot be written (the
// file is then kept).
// The directory a mailbox's name lies in (the current one for a bare name).
std::string MailboxDir(const std::string& path) {
  std::string dir = DirOf(path);
  return dir.empty() ? "./" : dir;
}

bool Mark(RouterFile& file, uint32_t offset) {
  if (MarkRecipientHandled(file.fd, offset)) {
    file.markedTotal++;
    return true;
  }
  file.keep = true;
  return false;
}

void MarkOrNote(FlushWork& w, RouterFile& file, uint32_t offset) {
  if (!Mark(file, offset))
    FormatLineInto(w.log, "Unable to mark a recipient of '%s' handled.", file.name.c_str());
}

std::shared_ptr<FlushWork> TakeBatch() {
  auto w = std::make_shared<FlushWork>();
  w->files.swap(g_batch.files);
  w->mailboxes.swap(g_batch.mailboxes);
  w->outgoing.swap(g_batch.outgoing);
  w->outgoingDir = RouterCurrentSettings().outgoingDir;
  w->incomingDir = RouterCurrentSettings().incomingDir;
  w->reserveFolder = QueueReserveFolder(w->incomingDir);
  return w;
}

// Any thread: the disk work, touching nothing but `w`.
void Settle(FlushWork& w) {
  // The ".out" files of the batch: each is synced and published, one directory sync makes them
  // all durable, and only then are the recipients they replace marked. A copy that fails, or a
  // failed directory sync, leaves its recipients pending (a published copy whose directory sync
  // failed may still go out: a duplicate rather than a loss).
  if (!w.outgoing.empty()) {
    // First the bodies the routing left to be copied here.
    for (auto& c : w.outgoing) {
      c->copied = c->restAt < 0 ||
                  (c->from && CopyRest(c->from->fd, c->restAt, QueueFileHandle(c->qf)));
      if (w.outgoing.size() > 1 && c->copied) QueueFileStartSync(c->qf);
    }
    // Synced side by side, so that the file system can commit them together; then published.
    std::vector<std::string> why(w.outgoing.size());
    SyncEach(w.outgoing.size(), [&w, &why](size_t i) {
      RouterBatch::OutgoingCopy& c = *w.outgoing[i];
      char err[256] = "";
      if (!c.copied) Format(err, sizeof err, "%s", "Error copying file to destination.");
      c.ok = c.copied && QueueFileSync(c.qf, err, sizeof err);
      if (!c.ok) why[i] = err;
    });
    bool any = false;
    for (size_t i = 0; i < w.outgoing.size(); i++) {
      auto& c = w.outgoing[i];
      char err[256] = "";
      if (c->ok && !QueueFilePublishQuiet(c->qf, err, sizeof err)) {
        c->ok = false;
        why[i] = err;
      }
      if (!c->ok) {
        FormatLineInto(w.log, "Unable to queue '%s' for remote delivery: %s; it stays queued.",
                       c->source.c_str(), why[i].c_str());
        QueueFileAbort(c->qf);
      } else if (w.announceEarly) {
        // The copy is whole on disk; the delivery need not wait for the rest of the batch.
        LoopPostDone([path = c->qf.path] { QueueNotePublished(path, false); });
      }
      any = any || c->ok;
    }
    bool dirOk = !any || QueueSyncDir(w.outgoingDir.c_str()) != 0;
    if (!dirOk)
      FormatLineInto(w.log,
                     "Unable to write the outgoing directory '%s' to disk: %s; routing will be "
                     "retried.",
                     w.outgoingDir.c_str(), std::strerror(errno));
    for (auto& c : w.outgoing)
      for (auto& m : c->marks) {
        if (!m.file) continue;
        if (c->ok && dirOk) MarkOrNote(w, *m.file, m.offset);
        else m.file->keep = true;
      }
  }
  // Each mailbox on disk first (and, for a new one, its directory); then the list of the copies
  // goes on its record (mailbox_tail.h), so that a stop while marking leaves the marked copies
  // and takes back only the others; then the recipients are marked, copy by copy in the order
  // of the mailbox, and the record goes.
  std::vector<char> synced(w.mailboxes.size(), 0);  // written side by side: not vector<bool>
  SyncEach(w.mailboxes.size(), [&w, &synced](size_t i) {
    RouterMailbox& mb = *w.mailboxes[i];
    synced[i] = !mb.broken && FileSync(mb.fd);
  });
  std::vector<std::string> dirs;
  for (size_t i = 0; i < w.mailboxes.size(); i++) {
    RouterMailbox& mb = *w.mailboxes[i];
    if (!synced[i] || !mb.created) continue;
    std::string dir = MailboxDir(mb.path);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
  std::vector<std::string> failedDirs;
  for (const std::string& dir : dirs)
    if (FileSyncDir(dir.c_str()) != 0) failedDirs.push_back(dir);
  for (size_t i = 0; i < w.mailboxes.size(); i++) {
    auto& mb = w.mailboxes[i];
    bool ok = synced[i];
    if (ok && mb->created &&
        std::find(failedDirs.begin(), failedDirs.end(), MailboxDir(mb->path)) != failedDirs.end())
      ok = false;
    std::stable_sort(mb->marks.begin(), mb->marks.end(),
                     [](const RouterMailbox::Mark& a, const RouterMailbox::Mark& b) {
                       return a.copyAt < b.copyAt;
                     });
    if (ok && mb->tailRecorded) {
      std::vector<MailboxTailCopy> copies;
      for (auto& m : mb->marks) {
        if (!m.file) continue;
        if (copies.empty() || copies.back().start != m.copyAt) {
          MailboxTailCopy c;
          c.start = m.copyAt;
          c.queuePath = m.file->path;
          FileStampInfo st = FileStamp(m.file->path.c_str());
          c.inode = st.inode;
          c.size = st.size;
          copies.push_back(std::move(c));
        }
        copies.back().marks.push_back(m.offset);
      }
      ok = MailboxTailCommit(mb->path, copies) != 0;
    }
    if (ok) {
      for (auto& m : mb->marks)
        if (m.file) MarkOrNote(w, *m.file, m.offset);
      // Left behind, a record whose copies are all marked only costs a look at the next lock.
      if (mb->tailRecorded) MailboxTailEnd(mb->path);
    } else {
      FormatLineInto(w.log, "Unable to write mailbox '%s' to disk: %s; delivery will be retried.",
                     mb->path.c_str(), std::strerror(errno));
      if (!FileTruncate(mb->fd, mb->cleanSize) || !FileSync(mb->fd))
        FormatLineInto(w.log, "Unable to truncate mailbox '%s' back to %ld bytes.",
                       mb->path.c_str(), (long)mb->cleanSize);
      for (auto& m : mb->marks)
        if (m.file) m.file->keep = true;
    }
    FileClose(mb->fd);
    mb->fd = -1;
  }
  for (auto& f : w.files) {
    if (f->fd < 0) continue;
    bool allMarked = !f->keep && !f->failed && !f->moreLeft && f->markedTotal == f->readTotal;
    if (f->deleteWhenDone && allMarked) {
      std::string to;
      int recycled = QueueRecycleFile(f->fd, f->path, w.reserveFolder, &to);
      if (recycled == 1) {
        w.deleted++;
        w.recycled.push_back(to);
      } else if (FileDelete(f->path.c_str())) {
        w.deleted++;
      } else {
        f->keep = true;
        FormatLineInto(w.log, "Unable to delete '%s': %s", f->path.c_str(), std::strerror(errno));
      }
    } else if (f->markedTotal > 0) {
      // Marking is no new arrival: the file keeps the time it was queued, from which its
      // pending recipients' expiry counts.
      if (f->queuedAt >= 0) FileSetMTime(f->path.c_str(), f->queuedAt);
      if (!FileSync(f->fd))
        FormatLineInto(w.log, "Unable to write the marks of '%s' to disk.", f->name.c_str());
    }
    FileClose(f->fd);
    f->fd = -1;
  }
  if (w.deleted > 0) FileSyncDir(w.incomingDir.c_str());
}

// Loop thread: the batch's log lines, its new outgoing files to the delivery, and its recycled
// files to the reserve.
void Finish(FlushWork& w) {
  for (const std::string& line : w.log) LogWrite(LOG_ROUTING, "%s", line.c_str());
  for (auto& c : w.outgoing) {
    if (!c->ok) continue;
    LogWrite(LOG_ROUTING, "Outgoing file %s generated from %s", c->qf.path.c_str(),
             c->source.c_str());
    LogWrite(LOG_ROUTING, 5196u, c->source.c_str());
    if (!w.announceEarly) QueueNotePublished(c->qf.path, false);
  }
  w.outgoing.clear();
  for (const std::string& r : w.recycled) QueueReserveGive(w.incomingDir, r);
  w.recycled.clear();
}

}  // namespace

RouterBatch& RouterBatchState() { return g_batch; }

std::shared_ptr<RouterFile> RouterFileShared(RouterFile& file) {
  for (auto& f : g_batch.files)
    if (f.get() == &file) return f;
  // Not registered (should not happen): keep it alive through a registration of its own.
  return nullptr;
}

void RouterMarkNow(RouterFile& file, uint32_t offset) {
  if (!Mark(file, offset))
    LogWrite(LOG_ROUTING, "Unable to mark a recipient of '%s' handled.", file.name.c_str());
}

int RouterFlush() {
  RouterFlushWait();
  std::shared_ptr<FlushWork> w = TakeBatch();
  Settle(*w);
  Finish(*w);
  return w->deleted;
}

void RouterFlushInBackground(bool on) {
  if (!on) RouterFlushWait();
  g_background = on;
}

bool RouterFlushBusy() { return g_inFlight && !JobFinished(g_inFlight); }

void RouterFlushStart(std::function<void(int deleted)> after) {
  if (!g_background) {
    int deleted = RouterFlush();
    if (after) after(deleted);
    return;
  }
  RouterFlushWait();
  if (g_batch.files.empty() && g_batch.mailboxes.empty() && g_batch.outgoing.empty()) {
    if (after) after(0);
    return;
  }
  std::shared_ptr<FlushWork> w = TakeBatch();
  w->announceEarly = true;
  if (!g_thread) g_thread = JobThreadCreate();
  g_inFlight = JobThreadPost(g_thread, [w] { Settle(*w); }, [w, after] {
    Finish(*w);
    if (after) after(w->deleted);
  });
}

void RouterFlushWait() {
  std::shared_ptr<JobTicket> t = g_inFlight;
  if (t) JobThreadAwait(t);
  if (g_inFlight == t) g_inFlight.reset();
}

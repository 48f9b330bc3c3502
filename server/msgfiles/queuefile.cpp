// Queue-file naming, writing and the durable commit (one step, or two for group commit), the
// extension changes of the retry queue and the router, and the start-up clean-up and requeue.
// Returns non-zero on success as documented in queuefile.h.
#include "server/msgfiles/queuefile.h"

#include "platform/files.h"
#include "platform/format.h"
#include "platform/tick.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/msgfiles/queue_writer.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace {

QueueCommitHook g_commitHook = nullptr;
// The last counter drawn: names are drawn on the loop thread and on the SMTP committer's thread.
std::mutex g_counterMutex;
bool g_haveLast = false;
uint32_t g_lastCounter = 0;

void Hex(std::string& out, uint32_t value, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; i--) out += kHex[(value >> (i * 4)) & 0xF];
}

// The first counter to try: the tick count, or one past the last name this process drew while
// that is still close ahead of the clock (a burst in one millisecond skips names known taken).
uint32_t FirstCounter() {
  uint32_t tick = GetTickCount();
  std::lock_guard<std::mutex> lock(g_counterMutex);
  if (g_haveLast) {
    uint32_t next = g_lastCounter + 1;
    if (static_cast<uint32_t>(next - tick) < 1000000u) return next;
  }
  return tick;
}

// Names are drawn on several threads: a thread that took a name before another's later names
// must not move the counter back, or names of files that have since changed their extension
// (".out" -> ".our") would be drawn again.
void NoteCounter(uint32_t value) {
  std::lock_guard<std::mutex> lock(g_counterMutex);
  if (!g_haveLast || static_cast<int32_t>(value - g_lastCounter) > 0) g_lastCounter = value;
  g_haveLast = true;
}

void SetErr(char* err, size_t errSize, const char* what, const std::string& path, int error) {
  if (err && errSize) Format(err, errSize, "%s '%s': %s", what, path.c_str(), std::strerror(error));
}

std::string EndSlash(const char* dir) {
  std::string d = dir ? dir : "";
  if (!d.empty() && d.back() != '/') d += '/';
  return d;
}

// Waits for the writes the writer thread has of this file.
bool DrainWrites(QueueFile& qf) {
  if (!qf.writes) return true;
  bool ok = QueueWriterDrain(qf.writes);
  qf.writes.reset();
  if (!ok) qf.failed = true;
  return ok;
}

// Gives the gathered bytes to the writer thread: false when it does not run (nothing changed).
bool HandOver(QueueFile& qf, std::string&& bytes) {
  if (!QueueWriterRunning()) return false;
  return QueueWriterPut(qf.writes, qf.fd, std::move(bytes));
}

bool FlushPending(QueueFile& qf) {
  if (qf.failed || qf.fd < 0) return false;
  if (!DrainWrites(qf)) return false;
  if (qf.pending.empty()) return true;
  if (!FileWrite(qf.fd, qf.pending.data(), qf.pending.size(), false)) {
    qf.failed = true;
    return false;
  }
  qf.pending.clear();
  return true;
}

// Writes what is buffered; a file from the reserve that held an earlier message is then cut
// where the writing stands (every writer writes a work file from its start, in order), so that
// whoever reads it (the partial-message notice, the commit) sees only what was written.
bool FlushAndTrim(QueueFile& qf) {
  if (!FlushPending(qf)) return false;
  if (!qf.reused) return true;
  int64_t at = 0;
  if (!FileSeek(qf.fd, 0, 1, &at)) return false;
  int64_t size = FileSizeOf(qf.fd);
  if (size < 0) return false;
  if (size > at && !FileTruncate(qf.fd, at)) {
    qf.failed = true;
    return false;
  }
  return true;
}

bool HasLineBreak(const char* s) {
  for (; *s; s++)
    if (*s == '\r' || *s == '\n') return true;
  return false;
}

// Rename `from` to the first free name counter.ext in dir, starting at `counter`.
int RenameFresh(const std::string& from, const std::string& dir, uint32_t counter, const char* ext,
                bool noteCounter, std::string& finalPath, int& error) {
  for (uint32_t tries = 0; tries < QUEUE_NAME_TRIES; tries++, counter++) {
    std::string name = QueueFileName(dir, counter, ext);
    if (FileRenameNoReplace(from.c_str(), name.c_str()) == 0) {
      if (noteCounter) NoteCounter(counter);
      finalPath = name;
      return 1;
    }
    if (errno != EEXIST) {
      error = errno;
      return 0;
    }
  }
  error = EEXIST;
  return 0;
}

}  // namespace

std::string QueueFileName(const std::string& dir, uint32_t counter, const char* ext) {
  std::string name = dir;
  name.reserve(dir.size() + 13);
  Hex(name, counter, 8);
  name += '.';
  name += ext;
  return name;
}

std::string MlaFileName(const std::string& dir, unsigned high, unsigned low) {
  std::string name = dir;
  Hex(name, high & 0xFFFF, 4);
  Hex(name, low & 0xFFFF, 4);
  name += ".mla";
  return name;
}

void SetQueueCommitHook(QueueCommitHook hook) { g_commitHook = hook; }

void QueueNameCounterReset() { g_haveLast = false; }

QueueFile::QueueFile(QueueFile&& o) noexcept { *this = std::move(o); }

QueueFile& QueueFile::operator=(QueueFile&& o) noexcept {
  if (this != &o) {
    QueueFileAbort(*this);
    fd = o.fd;
    local = o.local;
    dir = std::move(o.dir);
    tempPath = std::move(o.tempPath);
    path = std::move(o.path);
    keepMTime = o.keepMTime;
    reused = o.reused;
    failed = o.failed;
    synced = o.synced;
    published = o.published;
    pending = std::move(o.pending);
    writes = std::move(o.writes);
    o.fd = -1;
    o.tempPath.clear();
    o.published = false;
  }
  return *this;
}

QueueFile::~QueueFile() { QueueFileAbort(*this); }

int QueueFileCreate(QueueFile& qf, bool local, const char* inDir, const char* outDir, char* err,
                    size_t errSize) {
  QueueFileAbort(qf);
  qf = QueueFile();
  qf.local = local;
  qf.dir = EndSlash(local ? inDir : outDir);
  std::string ready;
  int readyFd = -1;
  if (QueueReserveTake(qf.dir, &ready, &readyFd) > 0) {
    // A file made ahead (or recycled): written where it lies, renamed by the commit.
    qf.fd = readyFd;
    qf.tempPath = std::move(ready);
    qf.reused = true;
    return 1;
  }
  uint32_t counter = FirstCounter();
  for (uint32_t tries = 0; tries < QUEUE_NAME_TRIES; tries++, counter++) {
    std::string name = QueueFileName(qf.dir, counter, "wrm");
    int fd = FileCreateExcl(name.c_str(), 0600);
    if (fd >= 0) {
      NoteCounter(counter);
      qf.fd = fd;
      qf.tempPath = name;
      return 1;
    }
    if (errno != EEXIST) {
      SetErr(err, errSize, "Unable to create queue file", name, errno);
      return 0;
    }
  }
  SetErr(err, errSize, "No free queue file name in", qf.dir, EEXIST);
  return 0;
}

int QueueFileWrite(QueueFile& qf, const void* data, size_t len) {
  if (qf.failed || qf.fd < 0 || qf.published) return 0;
  if (qf.pending.size() + len <= QUEUE_WRITE_BUFFER) {
    qf.pending.append(static_cast<const char*>(data), len);
    return 1;
  }
  if (!qf.failed && QueueWriterRunning()) {
    // The writer thread takes the gathered bytes (or a large piece as it stands).
    bool handed = true;
    if (!qf.pending.empty()) {
      std::string full;
      full.swap(qf.pending);
      handed = HandOver(qf, std::move(full));
      if (handed) qf.pending.reserve(QUEUE_WRITE_BUFFER);
      else full.swap(qf.pending);  // the writer stopped meanwhile: written here, below
    }
    if (handed && len >= QUEUE_WRITE_BUFFER)
      handed = HandOver(qf, std::string(static_cast<const char*>(data), len));
    else if (handed)
      qf.pending.append(static_cast<const char*>(data), len);
    if (handed) return 1;
  }
  if (!FlushPending(qf)) return 0;
  if (len >= QUEUE_WRITE_BUFFER) {
    if (!FileWrite(qf.fd, data, len, false)) {
      qf.failed = true;
      return 0;
    }
    return 1;
  }
  qf.pending.append(static_cast<const char*>(data), len);
  return 1;
}

int QueueFileWriteText(QueueFile& qf, const char* text) {
  return QueueFileWrite(qf, text, text ? std::strlen(text) : 0);
}

int QueueFileWriteLine(QueueFile& qf, const char* text) {
  return QueueFileWriteText(qf, text) && QueueFileWrite(qf, "\r\n", 2);
}

int QueueFileWriteEnvelope(QueueFile& qf, const char* sender, const std::vector<std::string>& rcpts) {
  const char* from = (sender == nullptr || *sender == 0) ? "<>" : sender;
  if (HasLineBreak(from)) {
    qf.failed = true;
    return 0;
  }
  std::string env = "From: ";
  env += from;
  env += "\r\n";
  for (const std::string& r : rcpts) {
    if (r.empty() || r.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      qf.failed = true;
      return 0;
    }
    env += "To: ";
    env += r;
    env += "\r\n";
  }
  env += "\r\n";
  return QueueFileWrite(qf, env.data(), env.size());
}

int QueueFileWaitWrites(QueueFile& qf) { return !qf.failed && DrainWrites(qf) ? 1 : 0; }

int QueueFileHandle(QueueFile& qf) { return FlushAndTrim(qf) ? qf.fd : -1; }

void QueueFileStartSync(QueueFile& qf) {
  if (qf.fd < 0 || qf.published || !FlushAndTrim(qf)) return;
  FileStartWriteback(qf.fd);
}

int QueueFileSync(QueueFile& qf, char* err, size_t errSize) {
  if (qf.fd < 0 || qf.published) {
    SetErr(err, errSize, "Queue file not open", qf.tempPath, EBADF);
    return 0;
  }
  if (!FlushAndTrim(qf)) {
    SetErr(err, errSize, "Error writing queue file", qf.tempPath, errno ? errno : EIO);
    return 0;
  }
  // The data (and its length) is what must be durable; a kept modification time is the
  // file's queued time, and goes to the disk with it.
  bool kept = qf.keepMTime >= 0;
  if (kept) FileSetMTime(qf.tempPath.c_str(), qf.keepMTime);
  if (!(kept ? FileSync(qf.fd) : FileSyncData(qf.fd))) {
    qf.failed = true;
    SetErr(err, errSize, "Error syncing queue file", qf.tempPath, errno);
    return 0;
  }
  qf.synced = true;
  return 1;
}

static int PublishCommon(QueueFile& qf, const char* finalPath, bool syncDir, char* err,
                         size_t errSize, bool hook = true, bool hold = false) {
  if (qf.fd < 0 || qf.published || qf.failed) {
    SetErr(err, errSize, "Queue file cannot be committed", qf.tempPath, EIO);
    return 0;
  }
  if (!qf.synced && !QueueFileSync(qf, err, errSize)) return 0;
  std::string finalName;
  int error = 0;
  if (finalPath != nullptr) {
    if (FileRenameNoReplace(qf.tempPath.c_str(), finalPath) != 0) {
      SetErr(err, errSize, "Unable to commit queue file", finalPath, errno);
      return 0;
    }
    finalName = finalPath;
  } else if (!RenameFresh(qf.tempPath, qf.dir, FirstCounter(), qf.local ? "in" : "out", true,
                          finalName, error)) {
    SetErr(err, errSize, "Unable to commit queue file", qf.tempPath, error);
    return 0;
  }
  // The file is the router's (or the delivery's) now: release our lock on it (unless the
  // caller holds it until its directory is on disk).
  if (!hold) {
    FileClose(qf.fd);
    qf.fd = -1;
  }
  qf.published = true;
  qf.path = finalName;
  qf.tempPath.clear();
  if (syncDir && FileSyncDir(DirOf(finalName).c_str()) != 0) {
    SetErr(err, errSize, "Unable to sync queue directory", DirOf(finalName), errno);
    return 0;
  }
  if (hook && g_commitHook && !qf.local) g_commitHook(finalName.c_str(), qf.local);
  return 1;
}

int QueueFilePublish(QueueFile& qf, bool syncDir, char* err, size_t errSize) {
  return PublishCommon(qf, nullptr, syncDir, err, errSize);
}

int QueueFilePublishAs(QueueFile& qf, const char* finalPath, bool syncDir, char* err,
                       size_t errSize) {
  if (finalPath == nullptr) return 0;
  return PublishCommon(qf, finalPath, syncDir, err, errSize);
}

int QueueFilePublishQuiet(QueueFile& qf, char* err, size_t errSize) {
  return PublishCommon(qf, nullptr, false, err, errSize, false);
}

void QueueNotePublished(const std::string& path, bool local) {
  if (g_commitHook && !local) g_commitHook(path.c_str(), local);
}

int QueueSyncDir(const char* dir) { return FileSyncDir(dir) == 0 ? 1 : 0; }

int QueueFilePublishHeld(QueueFile& qf, char* err, size_t errSize) {
  return PublishCommon(qf, nullptr, false, err, errSize, false, true);
}

void QueueFileRelease(QueueFile& qf) {
  if (qf.fd >= 0) FileClose(qf.fd);
  qf.fd = -1;
}

void QueueFileWithdraw(QueueFile& qf) {
  if (qf.published && !qf.path.empty()) FileDelete(qf.path.c_str());  // still locked: nobody has it
  QueueFileRelease(qf);
  qf.published = false;
}

int QueueFileCommit(QueueFile& qf, char* err, size_t errSize) {
  return QueueFileSync(qf, err, errSize) && QueueFilePublish(qf, true, err, errSize);
}

void QueueFileAbort(QueueFile& qf) {
  DrainWrites(qf);  // the writer thread must be done with the descriptor
  if (qf.fd >= 0) {
    FileClose(qf.fd);
    qf.fd = -1;
  }
  if (!qf.published && !qf.tempPath.empty()) FileDelete(qf.tempPath.c_str());
  qf.tempPath.clear();
  qf.pending.clear();
}

int CreateQueueTemp(char* path, size_t pathSize, bool local, const char* inDir, const char* outDir) {
  if (path == nullptr || pathSize == 0) return -1;
  path[0] = 0;
  QueueFile qf;
  if (!QueueFileCreate(qf, local, inDir, outDir, nullptr, 0)) return -1;
  if (qf.tempPath.size() >= pathSize) return -1;  // qf's destructor removes the file
  std::memcpy(path, qf.tempPath.c_str(), qf.tempPath.size() + 1);
  int fd = qf.fd;
  qf.fd = -1;
  qf.tempPath.clear();  // the caller owns the file now
  return fd;
}

int CommitQueueFile(int fd, char* path, size_t pathSize, bool local, const char* inDir,
                    const char* outDir) {
  if (path == nullptr || *path == 0) return 0;
  std::string dir = EndSlash(local ? inDir : outDir);
  // The final name's length is known: refuse before renaming anything if it would not fit.
  if (dir.size() + 8 + (local ? 3 : 4) >= pathSize) return 0;
  int own = fd;
  if (own < 0) own = FileOpenRead(path, true);
  if (own < 0) return 0;
  bool synced = FileSync(own);
  std::string finalName;
  int error = 0;
  bool renamed = synced && RenameFresh(path, dir, FirstCounter(), local ? "in" : "out", true,
                                       finalName, error);
  FileClose(own);
  if (!renamed || finalName.size() >= pathSize) return 0;
  std::memcpy(path, finalName.c_str(), finalName.size() + 1);
  if (FileSyncDir(dir.c_str()) != 0) return 0;
  if (g_commitHook && !local) g_commitHook(finalName.c_str(), local);
  return 1;
}

int QueueChangeExtension(const char* path, const char* ext, char* out, size_t outSize) {
  if (path == nullptr || ext == nullptr) return 0;
  std::string p = path;
  size_t dot = p.rfind('.');
  size_t slash = p.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return 0;
  std::string to = p.substr(0, dot + 1) + ext;
  if (out && to.size() >= outSize) return 0;
  if (FileRenameNoReplace(p.c_str(), to.c_str()) != 0) {
    // The stem is taken by another message: a fresh name of that kind instead.
    if (errno != EEXIST) return 0;
    int error = 0;
    if (!RenameFresh(p, DirOf(p), FirstCounter(), ext, true, to, error)) return 0;
    if (out && to.size() >= outSize) return 0;
  }
  if (out) std::memcpy(out, to.c_str(), to.size() + 1);
  return FileSyncDir(DirOf(to).c_str()) == 0 ? 1 : 0;
}

int QueueRenameToErr(const char* path, const char* inDir, char* out, size_t outSize) {
  if (path == nullptr) return 0;
  std::string finalName;
  int error = 0;
  std::string dir = EndSlash(inDir);
  if (!RenameFresh(path, dir, 0, "err", false, finalName, error)) return 0;
  if (out && outSize) Format(out, outSize, "%s", finalName.c_str());
  return FileSyncDir(dir.c_str()) == 0 ? 1 : 0;
}

int CleanTempFiles(const char* dir) {
  std::string d = EndSlash(dir);
  std::vector<std::string> names;
  if (!ListFilesByExt(d.c_str(), "wrm", names)) return 0;
  int count = 0;
  for (const std::string& name : names) {
    std::string full = d + name;
    // A writer holds its ".wrm" under an exclusive lock: a file we cannot lock is in use.
    int fd = FileOpenExclusiveStable(full.c_str());
    if (fd < 0) {
      if (errno == EWOULDBLOCK) LogWrite(LOG_DEBUG, "Temp file '%s' is in use; left alone", name.c_str());
      continue;  // locked, or gone meanwhile
    }
    bool deleted = FileDelete(full.c_str());
    FileClose(fd);
    count++;
    if (!deleted) {
      LogWrite(LOG_ROUTING, "Unable to deleted temp file '%s'", name.c_str());
      break;
    }
    LogWrite(LOG_ROUTING, "Deleted temp file '%s'", name.c_str());
  }
  LogWrite(LOG_ROUTING, "Detected and deleted %d temp files.", count);
  return 1;
}

int RequeueOutgoingDirs(const char* inDir, const char* outDir) {
  std::string od = EndSlash(outDir);
  int count = 0;
  bool stop = false;
  bool readable = true;
  static const char* const kExts[2] = {"our", "out"};
  for (const char* ext : kExts) {
    if (stop) break;
    std::vector<std::string> names;
    if (!ListFilesByExt(od.c_str(), ext, names)) {
      readable = false;
      break;
    }
    for (const std::string& name : names) {
      std::string full = od + name;
      count++;
      bool ok = false;
      int src = FileOpenExclusiveStable(full.c_str());
      if (src >= 0) {
        QueueFile qf;
        if (QueueFileCreate(qf, true, inDir, outDir, nullptr, 0)) {
          qf.keepMTime = FileMTimeOf(src);
          ok = true;
          std::string block(65536, '\0');
          for (;;) {
            size_t got = 0;
            if (!FileRead(src, block.data(), block.size(), &got)) {
              ok = false;
              break;
            }
            if (got == 0) break;
            if (!QueueFileWrite(qf, block.data(), got)) {
              ok = false;
              break;
            }
          }
          ok = ok && QueueFileCommit(qf, nullptr, 0);
          if (!ok) QueueFileAbort(qf);
        }
        // The copy is durable before the original goes; if the original cannot go, the copy
        // does (else both would be delivered).
        if (ok && !FileDelete(full.c_str())) {
          FileDelete(qf.path.c_str());
          ok = false;
        }
        FileClose(src);
      }
      if (!ok) {
        LogWrite(LOG_ROUTING, "Unable to requeue file '%s'", name.c_str());
        stop = true;
        break;
      }
      LogWrite(LOG_ROUTING, "Requeued file '%s'", name.c_str());
    }
  }
  LogWrite(LOG_ROUTING, "ReQueued %d outgoing files.", count);
  return readable ? 1 : 0;
}

int RequeueOutgoing() { return RequeueOutgoingDirs(Srv().incomingDir.c_str(), Srv().outgoingDir.c_str()); }

// The file layer: non-blocking flock locks, O_EXCL creation, the durable commit (fsync, rename
// without replacing, fsync of the directory), rename-over replacement, whole reads and writes,
// small stat helpers, and the plain descriptor I/O (reads, writes, seeks, the directory scan). Functions returning int descriptors give -1 with errno on failure;
// the commit pieces give 0 or -1; the helpers documented as such give non-zero on success.
#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <strings.h>
#include <thread>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// The lock is tried, not waited for: when another open of the file holds a conflicting lock, flock
// fails at once with EWOULDBLOCK. Only an interruption by a signal is tried again.
int LockFd(int fd, bool exclusive) {
  int op = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  for (;;) {
    if (flock(fd, op) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// close() may set errno itself, so the value of the call that failed is put back for the caller to
// read.
void CloseKeepErrno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

// O_CLOEXEC goes into each open made here, so the descriptor does not pass to a program started
// later. `mode` counts only when `flags` creates the file.
int OpenRetry(const char* path, int flags, int mode) {
  for (;;) {
    int fd = open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// The closer thread of FileCloseUnlinked. Past kCloserBacklog waiting descriptors the caller
// closes its own, so that a slow device never makes descriptors pile up without bound.
const size_t kCloserBacklog = 4096;

// One background thread, started by the first Take, closes queued descriptors in order. m_ guards
// the queue, busy_ and stop_; busy_ covers the descriptor that has left the queue but is not
// closed yet.
class Closer {
 public:
  // stop_ is set under the mutex so that Main cannot miss it between testing its condition and
  // going to sleep. The join returns only after the queue is empty, because Main leaves its loop
  // on no other condition.
  ~Closer() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // True means the queue now owns the descriptor and the caller must not touch it again; false
  // leaves it with the caller, who must close it.
  bool Take(int fd) {
    {
      std::lock_guard<std::mutex> lock(m_);
      if (fds_.size() >= kCloserBacklog) return false;
      if (!thread_.joinable()) thread_ = std::thread([this] { Main(); });
      fds_.push_back(fd);
    }
    cv_.notify_one();
    return true;
  }
  void Drain() {
    std::unique_lock<std::mutex> lock(m_);
    // An empty queue alone is not enough: the last descriptor is popped before its close, and
    // busy_ stays 1 until that close has returned.
    idle_.wait(lock, [this] { return fds_.empty() && busy_ == 0; });
  }

 private:
  void Main() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !fds_.empty(); });
      if (fds_.empty()) return;  // stopping, nothing left
      int fd = fds_.front();
      fds_.pop_front();
      busy_++;
      // The mutex is free during close(), which may be slow, so Take can go on queueing meanwhile.
      lock.unlock();
      close(fd);
      lock.lock();
      busy_--;
      if (fds_.empty() && busy_ == 0) idle_.notify_all();
    }
  }
  std::mutex m_;
  std::condition_variable cv_, idle_;
  std::deque<int> fds_;
  int busy_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

Closer& TheCloser() {
  static Closer closer;
  return closer;
}

// An empty `dir` is what DirOf gives for a name without a slash, and stands for the current
// directory.
int SyncOneDir(const std::string& dir) {
  int fd = OpenRetry(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  // Some filesystems cannot sync a directory; there is nothing more to do there.
  if (rc != 0 && (errno == EINVAL || errno == EROFS)) rc = 0;
  CloseKeepErrno(fd);
  return rc == 0 ? 0 : -1;
}

}  // namespace

// The lock comes after the open, so O_TRUNC in `flags` would cut a file that someone else holds;
// FileOpenWrite therefore truncates on its own later.
int FileOpenLocked(const char* path, int flags, int mode, bool exclusive) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int fd = OpenRetry(path, flags, mode);
  if (fd < 0) return -1;
  if (LockFd(fd, exclusive) != 0) {
    CloseKeepErrno(fd);
    return -1;
  }
  return fd;
}

// flock holds the opened file, not its name. If another process renames a new file over the path
// before our lock is granted, we would hold a file nobody can reach by name, so the descriptor's
// identity is compared with the path's after locking.
int FileOpenLockedStable(const char* path, int flags, int mode, bool exclusive) {
  for (int attempt = 0; attempt < 10; attempt++) {
    int fd = FileOpenLocked(path, flags, mode, exclusive);
    if (fd < 0) return -1;
    struct stat held {}, named {};
    if (fstat(fd, &held) != 0) {
      CloseKeepErrno(fd);
      return -1;
    }
    // Inode numbers are unique only within one device, so both values must match.
    if (stat(path, &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev)
      return fd;
    // The file was replaced (or removed) between our open and our lock: try the new one.
    int statErr = errno;
    close(fd);
    if (statErr == ENOENT && !(flags & O_CREAT)) {
      errno = ENOENT;
      return -1;
    }
  }
  // After ten rounds that each found a changed file, the caller gets the same errno that a held
  // lock gives on Linux.
  errno = EAGAIN;
  return -1;
}

int FileCreateExcl(const char* path, int mode) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int fd = OpenRetry(path, O_CREAT | O_EXCL | O_WRONLY, mode);
  if (fd < 0) return -1;
  if (LockFd(fd, true) != 0) {
    CloseKeepErrno(fd);
    return -1;
  }
  return fd;
}

// The renameat2 call tests for the target and renames in one atomic step, so two processes
// committing to the same name cannot both win.
int FileRenameNoReplace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // These errors mean that the kernel or filesystem lacks the flag; others, such as EEXIST, are
  // the real answer and go to the caller.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  // The filesystem does not do RENAME_NOREPLACE: link() refuses an existing name just the same.
  if (link(from, to) != 0) return -1;
  if (unlink(from) != 0) {
    // Both names now exist; the final one is complete, so the commit stands.
    return 0;
  }
  return 0;
}

// Takes a directory or a path inside one: when `dirPath` is not an existing directory, its parent
// part is synced.
int FileSyncDir(const char* dirPath) {
  if (dirPath == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (DirExists(dirPath)) return SyncOneDir(dirPath);
  return SyncOneDir(DirOf(dirPath));
}

// The contents are synced before the rename, so that after a power loss the final name cannot
// stand for unwritten data; the directory syncs then make the rename itself durable. A -1 from
// those last steps comes with the file already under its final name. `fd` stays open and belongs
// to the caller.
int FileCommit(int fd, const char* tmpPath, const char* finalPath) {
  if (fsync(fd) != 0) return -1;
  if (FileRenameNoReplace(tmpPath, finalPath) != 0) return -1;
  std::string finalDir = DirOf(finalPath), tmpDir = DirOf(tmpPath);
  if (SyncOneDir(finalDir) != 0) return -1;
  if (tmpDir != finalDir && SyncOneDir(tmpDir) != 0) return -1;
  return 0;
}

// Same order as FileCommit, but rename() atomically takes the place of an existing file, so
// readers see either the old file or the new one.
int FileReplace(int fd, const char* tmpPath, const char* finalPath) {
  if (fsync(fd) != 0) return -1;
  if (rename(tmpPath, finalPath) != 0) return -1;
  std::string finalDir = DirOf(finalPath), tmpDir = DirOf(tmpPath);
  if (SyncOneDir(finalDir) != 0) return -1;
  if (tmpDir != finalDir && SyncOneDir(tmpDir) != 0) return -1;
  return 0;
}

// write() may take fewer bytes than asked, so the loop goes on from where it stopped. On failure a
// first part of the data may already be in the file.
int FileWriteAll(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (n == 0) {
      // A zero return sets no errno and would repeat forever, so it is turned into an error with a
      // reason.
      errno = EIO;
      return 0;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 1;
}

// The size from fstat only reserves memory; reading goes on to the end of the file, so one that
// grows, or reports size 0 as those in /proc do, is still read whole. After a read error `out`
// keeps the part read so far.
int FileReadAll(const char* path, std::string& out) {
  out.clear();
  if (path == nullptr) {
    errno = EINVAL;
    return 0;
  }
  int fd = OpenRetry(path, O_RDONLY, 0);
  if (fd < 0) return 0;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      CloseKeepErrno(fd);
      return 0;
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return 1;
}

bool FileExists(const char* path) {
  struct stat st {};
  return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool DirExists(const char* path) {
  struct stat st {};
  return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates one level only, with `mode` cut by the umask. A directory already there counts as
// success, another kind of file under that name does not.
int MakeDir(const char* path, int mode) {
  if (path == nullptr) return 0;
  if (mkdir(path, static_cast<mode_t>(mode)) == 0) return 1;
  return errno == EEXIST && DirExists(path) ? 1 : 0;
}

int64_t FileSize(const char* path) {
  struct stat st {};
  if (path == nullptr || stat(path, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int64_t FileMTime(const char* path) {
  struct stat st {};
  if (path == nullptr || stat(path, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

FileStampInfo FileStamp(const char* path) {
  FileStampInfo f;
  struct stat st {};
  if (path == nullptr || stat(path, &st) != 0) return f;
  f.exists = true;
  f.size = static_cast<int64_t>(st.st_size);
  f.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // The change time also moves when FileSetMTime sets the modification time back, so such an edit
  // still alters the stamp.
  f.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  f.inode = static_cast<uint64_t>(st.st_ino);
  f.device = static_cast<uint64_t>(st.st_dev);
  return f;
}

int FileSetMTime(const char* path, int64_t seconds) {
  if (path == nullptr) return 0;
  struct timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves the access time as it is.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = 0;
  return utimensat(AT_FDCWD, path, times, 0) == 0 ? 1 : 0;
}

// The descriptor is no longer the caller's in either case: 1 means it was queued, 0 that it was
// closed here or was negative. Only a regular file with no name left is queued, since closing its
// last descriptor makes the filesystem free all its blocks, which can take long.
int FileCloseUnlinked(int fd) {
  if (fd < 0) return 0;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0 && TheCloser().Take(fd)) return 1;
  close(fd);
  return 0;
}

void FileCloserDrain() { TheCloser().Drain(); }

// Keeps the final slash: "/a/b.txt" gives "/a/", and "b.txt" gives an empty string. Joined with
// BareFileName of the same path it yields the path again.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Works on the text alone: with the current directory /srv, "././x" becomes "/srv/x", while ".."
// and symbolic links stay unresolved. If the current directory cannot be found, the path comes
// back unchanged.
std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  std::string out = cwd;
  if (out.empty() || out.back() != '/') out += '/';
  std::string rest = path;
  while (rest.compare(0, 2, "./") == 0) rest.erase(0, 2);
  return out + rest;
}

// Only the directory is resolved, so the file need not exist. A bare name gets "./" first, because
// realpath fails on an empty string. Unlike DirOf, the result has no final slash, except for "/".
std::string RealDirOf(const std::string& path) {
  char real[PATH_MAX];
  if (realpath(DirOf(path.find('/') == std::string::npos ? "./" + path : path).c_str(), real) == nullptr)
    return std::string();
  return real;
}

// lstat does not follow links, so a symbolic link to a regular file is false here and true in
// FileExists.
bool FileIsPlain(const char* path) {
  struct stat st {};
  return path != nullptr && lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// A dangling symbolic link still occupies the name. Errors other than ENOENT, such as a forbidden
// directory, count as not free.
bool PathIsFree(const char* path) {
  struct stat st {};
  return path != nullptr && lstat(path, &st) != 0 && errno == ENOENT;
}

// ---- Descriptor I/O ------------------------------------------------------------------------

namespace {

// Changes the caller's iov array as it goes. With pieces of 10 and 2 bytes and a writev that took
// 11, the first piece is dropped, and the second moves on by 1 with 1 byte left for the next
// round.
bool WriteVec(int fd, struct iovec* iov, int count) {
  while (count > 0) {
    ssize_t n = writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    size_t left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      iov++;
      count--;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

// `ext` comes without its dot, and a character must precede the dot: for "ini", "a.ini" has the
// needed 5 characters and ".ini" does not. Case is ignored.
bool EndsWithExt(const char* name, const char* ext) {
  size_t n = std::strlen(name), e = std::strlen(ext);
  if (n < e + 2 || name[n - e - 1] != '.') return false;
  return strcasecmp(name + n - e, ext) == 0;
}

}  // namespace

// `shared` takes no lock at all, so such an open succeeds even while another process holds the
// file exclusively.
int FileOpenReadWrite(const char* path, bool shared) {
  if (path == nullptr) return -1;
  if (shared) return OpenRetry(path, O_RDWR, 0);
  return FileOpenLocked(path, O_RDWR, 0, true);
}

// With `create` the file is made if missing and emptied; without it the file must exist, and
// writing starts at its end.
int FileOpenWrite(const char* path, bool create, bool denyWriteOnly) {
  (void)denyWriteOnly;  // deny-write and exclusive are the same flock here
  if (path == nullptr) return -1;
  int flags = create ? (O_WRONLY | O_CREAT) : O_WRONLY;
  int fd = FileOpenLocked(path, flags, 0600, true);
  if (fd < 0) return -1;
  // Truncate only once the lock is ours, so a holder's file is never cut under it. (No
  // O_APPEND: positional writes must stay where they are aimed.)
  if ((create && ftruncate(fd, 0) != 0) || (!create && lseek(fd, 0, SEEK_END) < 0)) {
    CloseKeepErrno(fd);
    return -1;
  }
  return fd;
}

int FileOpenRead(const char* path, bool shared) {
  if (path == nullptr) return -1;
  if (shared) return OpenRetry(path, O_RDONLY, 0);
  return FileOpenLocked(path, O_RDONLY, 0, true);
}

int FileOpenExclusiveStable(const char* path) {
  if (path == nullptr) return -1;
  return FileOpenLockedStable(path, O_RDONLY, 0, true);
}

bool FileDelete(const char* path) { return path != nullptr && unlink(path) == 0; }

bool FileCreateEmpty(const char* path, bool truncate) {
  if (path == nullptr) return false;
  if (!truncate && FileExists(path)) return true;
  int fd = OpenRetry(path, O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0), 0600);
  if (fd < 0) return false;
  return close(fd) == 0;
}

// O_EXCL makes sure that the file removed below is the one created here, even if another process
// makes the same name after the check.
bool FileProbeCreate(const char* path) {
  if (path == nullptr || FileExists(path)) return false;
  int fd = OpenRetry(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  close(fd);
  return unlink(path) == 0;
}

// Text and line end go out through one writev, normally in a single call. With nothing to write it
// succeeds without touching the file.
bool FileWrite(int fd, const void* bytes, size_t count, bool addLineEnd) {
  if (fd < 0) return false;
  static const char crlf[2] = {'\r', '\n'};
  struct iovec iov[2];
  int n = 0;
  if (count > 0) {
    iov[n].iov_base = const_cast<void*>(bytes);
    iov[n].iov_len = count;
    n++;
  }
  if (addLineEnd) {
    iov[n].iov_base = const_cast<char*>(crlf);
    iov[n].iov_len = 2;
    n++;
  }
  return n == 0 || WriteVec(fd, iov, n);
}

bool FileWriteText(int fd, const char* text, bool addLineEnd) {
  return FileWrite(fd, text, text ? std::strlen(text) : 0, addLineEnd);
}

// A single read, which may give fewer bytes than asked; at the end of the file it is true with 0
// bytes.
bool FileRead(int fd, void* buffer, size_t count, size_t* bytesRead) {
  if (bytesRead) *bytesRead = 0;
  if (fd < 0) return false;
  for (;;) {
    ssize_t n = read(fd, buffer, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (bytesRead) *bytesRead = static_cast<size_t>(n);
    return true;
  }
}

// A short count means the end of the file or an error, and the caller cannot tell which.
size_t FileReadUpTo(int fd, void* buffer, size_t count) {
  char* p = static_cast<char*>(buffer);
  size_t have = 0;
  while (have < count) {
    size_t got = 0;
    if (!FileRead(fd, p + have, count - have, &got) || got == 0) break;
    have += got;
  }
  return have;
}

// Moves the descriptor's position, so threads sharing one descriptor must not overlap here;
// FileWriteAt leaves the position alone.
bool FileReadAt(int fd, int64_t offset, void* buffer, size_t count) {
  return fd >= 0 && FileSeek(fd, offset, 0) && FileReadUpTo(fd, buffer, count) == count;
}

bool FileSeek(int fd, int64_t offset, int origin, int64_t* newPosition) {
  int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
  off_t pos = lseek(fd, static_cast<off_t>(offset), whence);
  if (pos < 0) return false;
  if (newPosition) *newPosition = static_cast<int64_t>(pos);
  return true;
}

// On Linux pwrite ignores the offset on a descriptor opened with O_APPEND, so `fd` must not have
// that flag.
bool FileWriteAt(int fd, int64_t offset, const void* bytes, size_t count) {
  const char* p = static_cast<const char*>(bytes);
  while (count > 0) {
    ssize_t n = pwrite(fd, p, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    offset += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// A length of 0 means up to the end of the file. This only starts the writing and makes nothing
// durable; FileSyncData or FileSync does that.
bool FileStartWriteback(int fd) {
  return sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0;
}

// fdatasync also writes the metadata needed to read the data back, such as a new size, but may
// leave out the timestamps that FileSync includes.
bool FileSyncData(int fd) {
  for (;;) {
    if (fdatasync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool FileSync(int fd) {
  for (;;) {
    if (fsync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool FileTruncate(int fd, int64_t size) { return ftruncate(fd, static_cast<off_t>(size)) == 0; }

bool FileTruncatePath(const char* path, int64_t size) {
  return path != nullptr && truncate(path, static_cast<off_t>(size)) == 0;
}

int64_t FileSizeOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool FileIsRegular(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

int64_t FileMTimeOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

void FileClose(int fd) {
  if (fd >= 0) FileCloseUnlinked(fd);
}

bool ListFilesByExt(const char* dir, const char* ext, std::vector<std::string>& names) {
  names.clear();
  DIR* d = opendir(dir && *dir ? dir : ".");
  if (d == nullptr) return false;
  std::string base = dir ? dir : "";
  if (!base.empty() && base.back() != '/') base += '/';
  while (struct dirent* e = readdir(d)) {
    if (!EndsWithExt(e->d_name, ext)) continue;
    // Some filesystems report no type, and only those entries cost a stat below. Where the type is
    // known, symbolic links are left out.
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    if (e->d_type == DT_UNKNOWN && !FileExists((base + e->d_name).c_str())) continue;
    names.emplace_back(e->d_name);
  }
  closedir(d);
  // readdir gives no set order; sorting by byte value makes the result repeatable, with capitals
  // before small letters.
  std::sort(names.begin(), names.end());
  return true;
}

std::string BareFileName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

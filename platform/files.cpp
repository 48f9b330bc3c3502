// The file layer: non-blocking flock locks, O_EXCL creation, the durable commit (fsync, rename
// without replacing, fsync of the directory), rename-over replacement, whole reads and writes,
// and small stat helpers. Functions returning int descriptors give -1 with errno on failure;
// the commit pieces give 0 or -1; the helpers documented as such give non-zero on success.
#include "platform/files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int LockFd(int fd, bool exclusive) {
  int op = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  for (;;) {
    if (flock(fd, op) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

void CloseKeepErrno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

int OpenRetry(const char* path, int flags, int mode) {
  for (;;) {
    int fd = open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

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

int FileOpenLockedStable(const char* path, int flags, int mode, bool exclusive) {
  for (int attempt = 0; attempt < 10; attempt++) {
    int fd = FileOpenLocked(path, flags, mode, exclusive);
    if (fd < 0) return -1;
    struct stat held {}, named {};
    if (fstat(fd, &held) != 0) {
      CloseKeepErrno(fd);
      return -1;
    }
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

int FileRenameNoReplace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  // The filesystem does not do RENAME_NOREPLACE: link() refuses an existing name just the same.
  if (link(from, to) != 0) return -1;
  if (unlink(from) != 0) {
    // Both names now exist; the final one is complete, so the commit stands.
    return 0;
  }
  return 0;
}

int FileSyncDir(const char* dirPath) {
  if (dirPath == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (DirExists(dirPath)) return SyncOneDir(dirPath);
  return SyncOneDir(DirOf(dirPath));
}

int FileCommit(int fd, const char* tmpPath, const char* finalPath) {
  if (fsync(fd) != 0) return -1;
  if (FileRenameNoReplace(tmpPath, finalPath) != 0) return -1;
  std::string finalDir = DirOf(finalPath), tmpDir = DirOf(tmpPath);
  if (SyncOneDir(finalDir) != 0) return -1;
  if (tmpDir != finalDir && SyncOneDir(tmpDir) != 0) return -1;
  return 0;
}

int FileReplace(int fd, const char* tmpPath, const char* finalPath) {
  if (fsync(fd) != 0) return -1;
  if (rename(tmpPath, finalPath) != 0) return -1;
  std::string finalDir = DirOf(finalPath), tmpDir = DirOf(tmpPath);
  if (SyncOneDir(finalDir) != 0) return -1;
  if (tmpDir != finalDir && SyncOneDir(tmpDir) != 0) return -1;
  return 0;
}

int FileWriteAll(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (n == 0) {
      errno = EIO;
      return 0;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 1;
}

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

int FileSetMTime(const char* path, int64_t seconds) {
  if (path == nullptr) return 0;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = 0;
  return utimensat(AT_FDCWD, path, times, 0) == 0 ? 1 : 0;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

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

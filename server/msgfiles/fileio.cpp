// The message files' primitives over POSIX descriptors. Locking and exclusive creation come from
// platform/files.h; this module adds the plain reads, writes, seeks and the directory scan.
// Returns as documented in fileio.h.
#include "server/msgfiles/fileio.h"

#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Repeats an open interrupted by a signal. O_CLOEXEC keeps the descriptor from passing to programs
// started with exec.
int OpenPlain(const char* path, int flags, int mode) {
  for (;;) {
    int fd = open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Writes every buffer in full, changing the iov entries as it goes. With 10 bytes of text and a CR
// LF, a writev that returns 11 uses up the first entry and leaves the second pointing at the LF
// with length 1.
bool WriteVec(int fd, struct iovec* iov, int count) {
  while (count > 0) {
    ssize_t n = writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // A write of zero bytes sets no errno, so a value is supplied for callers that report it;
      // giving up here also prevents an endless loop.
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

bool EndsWithExt(const char* name, const char* ext) {
  size_t n = std::strlen(name), e = std::strlen(ext);
  // At least one character must precede the dot: for "in", "a.in" (4 characters) passes and ".in"
  // (3) does not.
  if (n < e + 2 || name[n - e - 1] != '.') return false;
  return strcasecmp(name + n - e, ext) == 0;
}

}  // namespace

int FileOpenReadWrite(const char* path, bool shared) {
  if (path == nullptr) return -1;
  // Shared means a plain open that takes no lock, so it neither waits for nor excludes a holder of
  // the lock.
  if (shared) return OpenPlain(path, O_RDWR, 0);
  return FileOpenLocked(path, O_RDWR, 0, true);
}

// With `create` the file is made if needed and emptied; without it the file must exist, and the
// position is set to its end so that writes append.
int FileOpenWrite(const char* path, bool create, bool denyWriteOnly) {
  (void)denyWriteOnly;  // deny-write and exclusive are the same flock here
  if (path == nullptr) return -1;
  int flags = create ? (O_WRONLY | O_CREAT) : O_WRONLY;
  int fd = FileOpenLocked(path, flags, 0600, true);
  if (fd < 0) return -1;
  // Truncate only once the lock is ours, so a holder's file is never cut under it. (No
  // O_APPEND: positional writes must stay where they are aimed.)
  if ((create && ftruncate(fd, 0) != 0) || (!create && lseek(fd, 0, SEEK_END) < 0)) {
    // close may change errno, and the caller should see why the truncation or seek failed.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int FileOpenRead(const char* path, bool shared) {
  if (path == nullptr) return -1;
  if (shared) return OpenPlain(path, O_RDONLY, 0);
  return FileOpenLocked(path, O_RDONLY, 0, true);
}

int FileOpenExclusiveStable(const char* path) {
  if (path == nullptr) return -1;
  return FileOpenLockedStable(path, O_RDONLY, 0, true);
}

bool FileDelete(const char* path) { return path != nullptr && unlink(path) == 0; }

// Text and line end go out through one vector, which saves a second call. With count 0, `bytes` is
// not used and may be null; with nothing at all to write the result is true.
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
  // Null text counts as empty, so only the line end is written, if one was asked for.
  return FileWrite(fd, text, text ? std::strlen(text) : 0, addLineEnd);
}

// Makes one successful read call and may deliver less than `count`. The end of the file is a
// success with *bytesRead 0, which Fill and FindMessageStart use as their stop signal.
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

bool FileSeek(int fd, int64_t offset, int origin, int64_t* newPosition) {
  // 1 is relative to the current position and 2 to the end; other values count from the start.
  int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
  off_t pos = lseek(fd, static_cast<off_t>(offset), whence);
  if (pos < 0) return false;
  if (newPosition) *newPosition = static_cast<int64_t>(pos);
  return true;
}

// pwrite takes its own offset, so the descriptor's position does not move. Partial writes continue
// where they stopped; after a failure some of the bytes may already be in the file.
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

bool FileSync(int fd) {
  for (;;) {
    if (fsync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool FileTruncate(int fd, int64_t size) { return ftruncate(fd, static_cast<off_t>(size)) == 0; }

int64_t FileSizeOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int64_t FileMTimeOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

void FileClose(int fd) {
  // Negative values are ignored, so the result of a failed open can be passed in.
  if (fd >= 0) close(fd);
}

// Delivers bare names without the directory. A null or empty `dir` scans the current directory.
bool ListFilesByExt(const char* dir, const char* ext, std::vector<std::string>& names) {
  names.clear();
  DIR* d = opendir(dir && *dir ? dir : ".");
  if (d == nullptr) return false;
  std::string base = dir ? dir : "";
  if (!base.empty() && base.back() != '/') base += '/';
  while (struct dirent* e = readdir(d)) {
    if (!EndsWithExt(e->d_name, ext)) continue;
    // Some file systems do not report an entry's type. Such entries are checked by path through
    // FileExists, while known directories and symbolic links are left out.
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    if (e->d_type == DT_UNKNOWN && !FileExists((base + e->d_name).c_str())) continue;
    names.emplace_back(e->d_name);
  }
  closedir(d);
  // readdir returns entries in no defined order; sorting by byte value makes the result
  // repeatable.
  std::sort(names.begin(), names.end());
  return true;
}

// "q/a.in" gives "a.in", a path without a slash comes back whole, and one ending in a slash gives
// an empty string.
std::string BareFileName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// DOS file and disk services over POSIX: renaming without replacing, disk space and geometry of
// the file system that holds the current directory, and the keyboard-device query (there is no
// such device here). Rename returns 0 or a DOS error; the disk functions return -1 for an
// invalid drive.
#include "tallow/tallow.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tallow/internal.h"

namespace {

// Renames without ever replacing what `to` names; 0, or -1 with errno (EEXIST when taken).
int RenameNoReplace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a link cannot replace anything either.
  struct stat st {};
  if (lstat(from, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    if (link(from, to) != 0) return -1;
    if (unlink(from) != 0) {
      int err = errno;
      unlink(to);
      errno = err;
      return -1;
    }
    return 0;
  }
  if (lstat(to, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(from, to);
}

constexpr uint64_t kBytesPerSector = 512;

struct Geometry {
  uint64_t sectorsPerCluster, freeClusters, totalClusters;
};

bool ReadGeometry(int16_t drive, Geometry* g) {
  if (!tallow::IsCurrentDrive1(drive)) return false;
  struct statvfs vfs {};
  if (statvfs(".", &vfs) != 0) return false;
  uint64_t frsize = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  g->sectorsPerCluster = frsize / kBytesPerSector ? frsize / kBytesPerSector : 1;
  g->freeClusters = vfs.f_bavail;
  g->totalClusters = vfs.f_blocks;
  return true;
}

// Counts beyond what a signed 32-bit result can hold are reported as its largest value.
int32_t Cap(uint64_t v) { return v > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(v); }

int32_t Bytes(const Geometry& g, uint64_t clusters) {
  unsigned __int128 b = static_cast<unsigned __int128>(g.sectorsPerCluster) * kBytesPerSector;
  b *= clusters;
  return b > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(b);
}

}  // namespace

extern "C" {

int16_t TWDOSRENAME(const char* lpszOldPath, const char* lpszNewPath) {
  std::string from, to;
  if (int err = tallow::DosToPosix(lpszOldPath, from)) return static_cast<int16_t>(err);
  if (int err = tallow::DosToPosix(lpszNewPath, to)) return static_cast<int16_t>(err);
  struct stat st {};
  if (lstat(from.c_str(), &st) != 0)
    return static_cast<int16_t>(tallow::DosErrorFromErrno(errno, false));
  if (RenameNoReplace(from.c_str(), to.c_str()) != 0)
    return static_cast<int16_t>(tallow::DosErrorFromErrno(errno, true));
  return 0;
}

int32_t TWDOSDISKFREESPACE(int16_t nDrive) {
  Geometry g;
  return ReadGeometry(nDrive, &g) ? Bytes(g, g.freeClusters) : -1;
}

int32_t TWDOSDISKTOTALSPACE(int16_t nDrive) {
  Geometry g;
  return ReadGeometry(nDrive, &g) ? Bytes(g, g.totalClusters) : -1;
}

int32_t TWDOSDISKTOTAL(int16_t nDrive) {
  Geometry g;
  if (!ReadGeometry(nDrive, &g)) return -1;
  uint32_t spc = g.sectorsPerCluster > 0xFFFF ? 0xFFFF : static_cast<uint32_t>(g.sectorsPerCluster);
  uint32_t clusters = g.totalClusters > 0xFFFF ? 0xFFFF : static_cast<uint32_t>(g.totalClusters);
  return static_cast<int32_t>(clusters << 16 | spc);
}

int32_t TWDOSGETFREESECTORS(int16_t nDrive) {
  Geometry g;
  return ReadGeometry(nDrive, &g) ? Cap(g.freeClusters) : -1;
}

int32_t TWDOSGETTOTALSECTORS(int16_t nDrive) {
  Geometry g;
  return ReadGeometry(nDrive, &g) ? Cap(g.totalClusters) : -1;
}

int16_t TWDOESDOSOWNKEYBOARD(void) { return -3; }

}  // extern "C"

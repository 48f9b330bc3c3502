// The file layer: exclusive and shared locks (open + flock, non-blocking), O_EXCL creation, and the
// durable commit (fsync the file, rename without replacing, fsync the directory), and the plain
// descriptor reads, writes and seeks of message files and mailboxes. Every writer of queue files
// and mailboxes, in torvane or in torpost, goes through these.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Open `path` with open(2) flags and take a non-blocking flock (exclusive or shared).
// Returns the descriptor, or -1 with errno set (EWOULDBLOCK when someone else holds the lock).
int FileOpenLocked(const char* path, int flags, int mode, bool exclusive);

// For a file that others replace by rename (a mailbox): lock it, then check that the path still
// names the locked inode, retrying a few times. Same results as FileOpenLocked.
int FileOpenLockedStable(const char* path, int flags, int mode, bool exclusive);

// Create a new file that must not exist yet (O_CREAT|O_EXCL|O_WRONLY), locked exclusively.
// Returns the descriptor or -1 with errno (EEXIST when the name is taken).
int FileCreateExcl(const char* path, int mode);

// Durable commit of a finished file: fsync(fd), rename tmpPath to finalPath without replacing an
// existing file, fsync the directory. Returns 0, or -1 with errno (EEXIST: finalPath exists).
// The descriptor stays open; the caller closes it.
int FileCommit(int fd, const char* tmpPath, const char* finalPath);

// Pieces of the commit, for callers that batch their fsyncs (group commit).
int FileRenameNoReplace(const char* from, const char* to);
int FileSyncDir(const char* dirPath);  // dirPath may be a file's path: its directory is synced
// Replace a file by rename (mailbox rewrite): fsync fd, rename over `finalPath`, fsync the directory.
int FileReplace(int fd, const char* tmpPath, const char* finalPath);

// Whole reads and writes that retry on EINTR and short counts. Return non-zero on success.
int FileWriteAll(int fd, const void* data, size_t len);
int FileReadAll(const char* path, std::string& out);

bool FileExists(const char* path);
bool DirExists(const char* path);
int MakeDir(const char* path, int mode);  // non-zero on success or when it already exists
int64_t FileSize(const char* path);        // -1 when missing
int64_t FileMTime(const char* path);       // seconds since the epoch, -1 when missing
int FileSetMTime(const char* path, int64_t seconds);  // non-zero on success
// What one stat tells of a file: enough to see that it changed (size, modification time in
// nanoseconds, change time, inode). `exists` is false when it is missing.
struct FileStampInfo {
  bool exists = false;
  int64_t size = -1;
  int64_t mtimeNs = -1;
  int64_t ctimeNs = -1;
  uint64_t inode = 0;
  uint64_t device = 0;
  bool operator==(const FileStampInfo&) const = default;
};
FileStampInfo FileStamp(const char* path);

// Closes `fd`, on the file layer's closer thread when it names a regular file that no longer
// has a name (deleted while open): the last close of such a file frees its blocks, which waits
// for the device on a file system that discards online, and the loop must not wait for that.
// Any other descriptor is closed at once. The descriptor must not be used after the call; a
// lock it holds goes with it (nobody can open a deleted file again). Returns non-zero when the
// close was handed to the closer.
int FileCloseUnlinked(int fd);
// Waits until the closer has closed everything handed to it (tests).
void FileCloserDrain();

// The directory of `path` (up to and including its last "/"), and an absolute form of a path.
std::string DirOf(const std::string& path);
std::string AbsolutePath(const std::string& path);  // relative paths are joined to the cwd
// The real path of the directory `path` lies in (links resolved, no trailing "/"), "" when it
// cannot be resolved; and whether `path` names a regular file itself, not a symbolic link.
// PathIsFree: nothing at all is there (not even a dangling link).
std::string RealDirOf(const std::string& path);
bool FileIsPlain(const char* path);
bool PathIsFree(const char* path);

// ---- Descriptor I/O for message files, mailboxes and the users dialog's files --------------
// Opens with the old sharing modes (exclusive = a non-blocking exclusive flock), whole writes
// with an optional CR LF, reads, seeks, positional writes, fsync, truncation, deletion and the
// directory scan by extension. Handles are file descriptors; -1 means "no file". Functions
// returning bool report success as true; opens return the handle or -1 (errno set; EWOULDBLOCK
// when another holder has the file locked).

// Read and write; exclusive (locked) unless shared.
int FileOpenReadWrite(const char* path, bool shared);
// Create or truncate when `create` is set (created files get mode 0600), else open the existing
// file and position at its end. Both sharing modes lock the file exclusively: readers that want
// to share open without a lock.
int FileOpenWrite(const char* path, bool create, bool denyWriteOnly);
// Read only; shared opens take no lock (they may read a file that its owner holds locked),
// exclusive ones a non-blocking exclusive lock.
int FileOpenRead(const char* path, bool shared);

// Read only under a non-blocking exclusive lock, after checking that the path still names the
// locked file (it may have been renamed meanwhile). -1 with EWOULDBLOCK when another holds it.
int FileOpenExclusiveStable(const char* path);

bool FileDelete(const char* path);
// Creates `path` empty (mode 0600: mailboxes and account files are private) when it is missing;
// with `truncate` an existing file is emptied too.
bool FileCreateEmpty(const char* path, bool truncate);
// Proves that `path` can be created: creates it (it must not exist yet) and removes it again.
bool FileProbeCreate(const char* path);
// True only if all `count` bytes were written and, with addLineEnd, CR LF after them (a count of
// 0 with addLineEnd writes an empty line).
bool FileWrite(int fd, const void* bytes, size_t count, bool addLineEnd);
bool FileWriteText(int fd, const char* text, bool addLineEnd);
// Reads up to `count` bytes; *bytesRead is 0 after an error and at the end of the file.
bool FileRead(int fd, void* buffer, size_t count, size_t* bytesRead);
// Reads from the current position until `count` bytes, the end of the file or an error; returns
// how many bytes it read.
size_t FileReadUpTo(int fd, void* buffer, size_t count);
// Exactly `count` bytes from absolute `offset` (the file position moves); false when the file
// cannot be read there or ends first.
bool FileReadAt(int fd, int64_t offset, void* buffer, size_t count);
// origin 0 start, 1 current, 2 end.
bool FileSeek(int fd, int64_t offset, int origin, int64_t* newPosition = nullptr);
// Writes at an absolute offset without moving the file position (marking recipients done).
bool FileWriteAt(int fd, int64_t offset, const void* bytes, size_t count);
bool FileSync(int fd);                // fsync
bool FileSyncData(int fd);            // fdatasync: the data and what reading it needs (its length)
// Starts writing the file's dirty pages without waiting (and without making anything durable):
// several files started this way before their fsyncs share one journal commit instead of one
// each. Returns false when the system refuses (the fsync still does the whole work).
bool FileStartWriteback(int fd);
bool FileTruncate(int fd, int64_t size);
bool FileTruncatePath(const char* path, int64_t size);  // by name: no descriptor or lock needed
int64_t FileSizeOf(int fd);           // -1 on error
int64_t FileMTimeOf(int fd);          // seconds since the epoch, -1 on error
bool FileIsRegular(int fd);           // a plain file (not a directory, device or pipe)
// Closes the handle; the handle of a file deleted while open goes to the closer thread
// (FileCloseUnlinked), so that freeing its blocks never holds up the loop.
void FileClose(int fd);

// The plain names of regular files in `dir` whose name ends in "." + `ext` (compared without
// regard to case), sorted. Returns false when the directory cannot be read.
bool ListFilesByExt(const char* dir, const char* ext, std::vector<std::string>& names);

// The name part of a path (after its last "/").
std::string BareFileName(const std::string& path);

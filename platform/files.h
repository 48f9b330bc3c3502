// The file layer: exclusive and shared locks (open + flock, non-blocking), O_EXCL creation, and the
// durable commit (fsync the file, rename without replacing, fsync the directory). Every writer of
// queue files and mailboxes, in torvane or in torpost, goes through these.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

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

// The directory of `path` (up to and including its last "/"), and an absolute form of a path.
std::string DirOf(const std::string& path);
std::string AbsolutePath(const std::string& path);  // relative paths are joined to the cwd

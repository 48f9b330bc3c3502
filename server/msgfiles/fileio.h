// The file primitives that every message-handling module uses: opens with the old sharing modes
// (exclusive = a non-blocking exclusive flock, through platform/files.h), whole writes with an
// optional CR LF, reads, seeks, positional writes, fsync, truncation, deletion and the directory
// scan by extension. Handles are file descriptors; -1 means "no file".
//
// Functions returning bool or int report success as true / non-zero; opens return the handle or -1
// (errno set; EWOULDBLOCK when another holder has the file locked).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
// True only if all `count` bytes were written and, with addLineEnd, CR LF after them (a count of
// 0 with addLineEnd writes an empty line).
bool FileWrite(int fd, const void* bytes, size_t count, bool addLineEnd);
bool FileWriteText(int fd, const char* text, bool addLineEnd);
// Reads up to `count` bytes; *bytesRead is 0 after an error and at the end of the file.
bool FileRead(int fd, void* buffer, size_t count, size_t* bytesRead);
// origin 0 start, 1 current, 2 end.
bool FileSeek(int fd, int64_t offset, int origin, int64_t* newPosition = nullptr);
// Writes at an absolute offset without moving the file position (marking recipients done).
bool FileWriteAt(int fd, int64_t offset, const void* bytes, size_t count);
bool FileSync(int fd);                // fsync
bool FileTruncate(int fd, int64_t size);
int64_t FileSizeOf(int fd);           // -1 on error
int64_t FileMTimeOf(int fd);          // seconds since the epoch, -1 on error
void FileClose(int fd);

// The plain names of regular files in `dir` whose name ends in "." + `ext` (compared without
// regard to case), sorted. Returns false when the directory cannot be read.
bool ListFilesByExt(const char* dir, const char* ext, std::vector<std::string>& names);

// The name part of a path (after its last "/").
std::string BareFileName(const std::string& path);

// Pieces shared by the modules of the library and not exported: byte case folding, the mapping of
// DOS paths and drive numbers onto the one POSIX file system, and errno to DOS error codes.
#pragma once
#include <cstdint>
#include <string>

namespace tallow {

// Lower-cases A-Z only; every other byte (UTF-8 included) is left as it is.
inline unsigned char FoldByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
inline unsigned char UpperByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}
inline bool IsSep(char c) { return c == '\\' || c == '/'; }

// True when drive number n (1 = A:, 0 = current) names the one drive.
inline bool IsCurrentDrive1(int n) { return n == 0 || n == 3; }

// Turns a DOS path ("C:\dir\name", "\dir", "name", "C:name") into a POSIX one. Returns 0, or
// the DOS error for a drive letter that is not C: (invalid drive). An empty rest becomes ".".
int DosToPosix(const char* dosPath, std::string& out);

// The DOS error code that stands for an errno value; `missingIsPath` chooses between "file not
// found" and "path not found" for ENOENT.
int DosErrorFromErrno(int err, bool missingIsPath);

}  // namespace tallow

namespace tallow {

// The length of the live block whose data starts at `data` (module buffer), in *length; false
// for null or for a pointer that leads no block.
bool BufferLength(const void* data, uint32_t* length);

}  // namespace tallow

// File actions for the users dialog's operations, written with the standard C++ library only
// (create, probe and delete); they return true on success.
#include "server/users/fsprobe.h"

#include <cstdio>

#include "platform/files.h"

bool UserFsCreateEmpty(const char* path, bool truncate) {
  if (!truncate && FileExists(path)) return true;
  std::FILE* f = std::fopen(path, truncate ? "wb" : "ab");
  if (!f) return false;
  return std::fclose(f) == 0;
}

bool UserFsProbeCreate(const char* path) {
  if (FileExists(path)) return false;
  std::FILE* f = std::fopen(path, "wbx");
  if (!f) return false;
  std::fclose(f);
  return std::remove(path) == 0;
}

bool UserFsDelete(const char* path) { return std::remove(path) == 0; }

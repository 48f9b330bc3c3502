// Small file actions of the users dialog's operations that the platform file layer does not
// offer yet: create an empty file, prove a file can be created (create and remove it), delete.
// Each returns true on success.
#pragma once

bool UserFsCreateEmpty(const char* path, bool truncate);  // creates when missing (or truncates)
bool UserFsProbeCreate(const char* path);                  // create a new file and remove it again
bool UserFsDelete(const char* path);

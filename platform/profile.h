// The private-profile (INI) engine with its classic semantics: section and key names compared
// without regard to case, first match wins, values trimmed of blanks, ";" comment lines, CR LF
// line ends. A null key lists the keys of a section (or deletes the section on write); a null
// section lists the sections; a null value deletes the key. Writes re-read the file under a lock,
// write a temporary file, fsync it and rename it over the old one, keeping its mode (new files
// are created 0600).
#pragma once
#include <cstddef>

// Copies the value (or the NUL-separated, double-NUL-ended list) into buf; returns the number of
// characters copied, not counting the final NUL. A missing file or key yields `def`.
int GetPrivateProfileString(const char* section, const char* key, const char* def, char* buf,
                            int size, const char* file);
// The value read as a decimal integer (leading blanks and sign allowed); `def` when absent.
long GetPrivateProfileLong(const char* section, const char* key, long def, const char* file);
unsigned GetPrivateProfileInt(const char* section, const char* key, int def, const char* file);
// Returns non-zero on success.
int WritePrivateProfileString(const char* section, const char* key, const char* value,
                              const char* file);

// Drop any cached copy of a file (the engine may cache parsed files by path, size and mtime).
void ProfileFlushCache();

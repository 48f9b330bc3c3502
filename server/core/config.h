// Reading and writing settings of the ConfigFile (the last file of the Redirect chain).
// Texts are cut at `max` characters; ranges are clamped silently; booleans follow the
// utility library's rules ("True"/"Yes"/"1" true, "False"/"No"/"0" false, else the default).
#pragma once
#include <string>

// Follows the Redirect chain from `start` (a file already visited ends the chain: the first
// repeated file is not entered again) and remembers the result as the ConfigFile.
std::string ResolveConfigPath(const std::string& start);
const std::string& ConfigPath();
void SetConfigPath(const std::string& path);  // tests

std::string CfgText(const char* key, const char* def, size_t max, const char* section = "Torvane");
bool CfgBool(const char* key, bool def, const char* section = "Torvane");
int CfgIntRange(const char* key, int def, int min, int max, const char* section = "Torvane");
long CfgLongRange(const char* key, long def, long min, long max, const char* section = "Torvane");
long CfgLong(const char* key, long def, const char* section = "Torvane");
int CfgInt(const char* key, int def, const char* section = "Torvane");

// Return non-zero on success. A null value deletes the key.
int CfgWriteText(const char* key, const char* value, const char* section = "Torvane");
int CfgWriteBool(const char* key, bool value, const char* section = "Torvane");
int CfgWriteLong(const char* key, long value, const char* section = "Torvane");
// How many writes this process has made: a reader that keeps what it read can tell it may be out
// of date.
unsigned CfgWriteCount();

// When the last ResolveConfigPath stopped at a file already visited (or at the bound of 32
// files), a line that says so, for the log once it is open; otherwise empty.
const std::string& ConfigChainNote();

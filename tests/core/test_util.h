// Small helpers of the core's tests: a temporary directory that removes itself, and INI files.
#pragma once
#include <initializer_list>
#include <string>

struct TempDir {
  std::string path;  // ends in "/"
  TempDir();
  ~TempDir();
  std::string operator/(const std::string& name) const { return path + name; }
};

// Writes `text` to `path` as it stands (use "\r\n" line ends where the file needs them).
void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);
// "[Torvane]" followed by the given "Key=Value" lines, CR LF ended.
std::string Ini(std::initializer_list<std::string> lines, const char* section = "Torvane");

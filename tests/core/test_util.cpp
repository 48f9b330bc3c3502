// Helpers of the core's tests (see test_util.h).
#include "tests/core/test_util.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

// Gives each test files of its own: the constructor makes a uniquely named directory, the
// destructor removes it with its contents, and the other functions build, write and read files
// byte for byte.
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tvcore-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  path = std::string(made ? made : tmpl.c_str()) + "/";
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing, which would end the program
  // here.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Ini(std::initializer_list<std::string> lines, const char* section) {
  std::string text = std::string("[") + section + "]\r\n";
  for (const std::string& l : lines) text += l + "\r\n";
  return text;
}

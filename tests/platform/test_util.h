// Test helpers: a scratch directory removed at the end of each test, and whole-file helpers.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void Spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/tvplat.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Path() only concatenates, so dir_ has to end in a slash.
    dir_ += "/";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    int rc = system(cmd.c_str());
    (void)rc;
  }
  std::string Path(const std::string& name) const { return dir_ + name; }
  std::string dir_;
};

// The DOS path string routines: split, make, undot, qualify against the current directory, and
// adding a default extension, each as a table.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tallow/tallow.h"

namespace {

TEST(TallowPath, SplitTable) {
  const std::string longDir = "\\" + std::string(140, 'd') + "\\";
  struct {
    std::string path;
    const char *drive, *dir, *fname, *ext;
  } cases[] = {
      {"C:\\A\\B\\file.txt", "C:", "\\A\\B\\", "file", ".txt"},
      {"file", "", "", "file", ""},
      {"dir/sub.d/name", "", "dir/sub.d/", "name", ""},  // a "." in the directory is no extension
      {"C:name.longext", "C:", "", "name", ".lon"},     // extension cut to 4 with its "."
      {"verylongname.c", "", "", "verylong", ".c"},    // name cut to 8
      {"a.b.c", "", "", "a.b", ".c"},                  // the last "." starts the extension
      {"\\", "", "\\", "", ""},
      {"d:\\x/y\\", "d:", "\\x/y\\", "", ""},
      {longDir + "f.e", "", nullptr, "f", ".e"},       // directory cut to 129
  };
  for (const auto& c : cases) {
    char drive[TW_MAXDRIVE], dir[TW_MAXDIR], fname[TW_MAXFNAME], ext[TW_MAXEXT];
    TWSPLITPATH(c.path.c_str(), drive, dir, fname, ext);
    EXPECT_STREQ(drive, c.drive) << c.path;
    if (c.dir)
      EXPECT_STREQ(dir, c.dir) << c.path;
    else
      EXPECT_EQ(std::strlen(dir), 129u) << c.path;
    EXPECT_STREQ(fname, c.fname) << c.path;
    EXPECT_STREQ(ext, c.ext) << c.path;
  }
  char fname[TW_MAXFNAME];
  TWSPLITPATH("x\\only.txt", nullptr, nullptr, fname, nullptr);  // any part may be skipped
  EXPECT_STREQ(fname, "only");
}

TEST(TallowPath, MakeTable) {
  struct {
    const char *drive, *dir, *fname, *ext;
    const char* expect;
    size_t afterDir;
  } cases[] = {
      {"C:", "/A/B", "f", "txt", "C:\\A\\B\\f.txt", 7},
      {"C:", "A/B", "f", "txt", "C:A\\B\\f.txt", 6},
      {"C", "\\A\\", "f", ".txt", "C:\\A\\f.txt", 5},
      {nullptr, nullptr, "name.ext", nullptr, "name", 0},  // the name stops at a "."
      {"", "x", "", "", "x\\", 2},
      {nullptr, "\\", "autoexec", "bat", "\\autoexec.bat", 1},
  };
  for (const auto& c : cases) {
    char out[TW_MAXPATH];
    char* after = TWMAKEPATH(out, c.drive, c.dir, c.fname, c.ext);
    EXPECT_STREQ(out, c.expect);
    EXPECT_EQ(static_cast<size_t>(after - out), c.afterDir) << c.expect;
  }
  // Parts far beyond DOS sizes still fit the path buffer.
  std::string huge(500, 'q');
  char out[TW_MAXPATH + 16];
  std::memset(out, '#', sizeof out);
  TWMAKEPATH(out, "C:", huge.c_str(), huge.c_str(), huge.c_str());
  EXPECT_EQ(std::strlen(out), TW_MAXPATH - 1u);
  for (size_t i = TW_MAXPATH; i < sizeof out; ++i) EXPECT_EQ(out[i], '#');
}

TEST(TallowPath, UndotTable) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"\\A\\B\\..\\C\\.\\D", "\\A\\C\\D"},
      {"\\..", "\\"},
      {"\\A\\..", "\\"},
      {"\\..\\..\\x", "\\x"},
      {"C:\\A\\..\\B", "C:\\B"},
      {"\\A\\B\\..\\", "\\A\\"},
      {"/a/./b/../c", "/a/c"},
      {"..\\x", "..\\x"},          // a relative path keeps climbing above its start
      {"a\\..\\..\\b", "..\\b"},
      {"\\A\\B", "\\A\\B"},
  };
  for (const auto& c : cases) {
    char buf[64];
    std::strcpy(buf, c.in);
    EXPECT_EQ(TWUNDOTPATH(buf), buf);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

TEST(TallowPath, AddExtensionTable) {
  struct {
    const char* path;
    const char* ext;
    uint16_t bufLen;
    int16_t ret;
    const char* expect;
  } cases[] = {
      {"readme", "*.txt", 64, 1, "readme.txt"},
      {"readme.doc", "*.txt", 64, 0, "readme.doc"},
      {"..\\readme", "*.txt;*.log", 64, 1, "..\\readme.txt"},  // leading dots do not count
      {".\\dir.x\\file", "txt", 64, 0, ".\\dir.x\\file"},     // a "." anywhere after them does
      {"C:file", "bat", 64, 1, "C:file.bat"},
      {"readme", "txt", 11, 1, "readme.txt"},                  // length + 3 + 2 fits exactly
      {"readme", "txt", 10, 0, "readme"},
      {"file", "*.", 64, 0, "file"},                            // nothing to add
  };
  for (const auto& c : cases) {
    char buf[64];
    std::strcpy(buf, c.path);
    EXPECT_EQ(TWADDEXTENSION(buf, c.ext, c.bufLen), c.ret) << c.path << " + " << c.ext;
    EXPECT_STREQ(buf, c.expect);
  }
}

class TallowQualify : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
    char tmpl[] = "/tmp/twq-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    dosCwd_ = cwd;  // the DOS view of the current directory: "\" separators
    std::replace(dosCwd_.begin(), dosCwd_.end(), '/', '\\');
  }
  void TearDown() override {
    ASSERT_EQ(chdir(old_), 0);
    rmdir(dir_.c_str());
  }
  char old_[4096];
  std::string dir_, dosCwd_;
};

TEST_F(TallowQualify, Table) {
  const std::string parent = dosCwd_.substr(0, dosCwd_.rfind('\\') + 1);
  struct {
    const char* in;
    std::string expect;  // empty: fails and leaves the name as it was
  } cases[] = {
      {"name.txt", "C:" + dosCwd_ + "\\NAME.TXT"},
      {"sub\\..\\x.c", "C:" + dosCwd_ + "\\X.C"},
      {".\\a\\b", "C:" + dosCwd_ + "\\A\\B"},
      {"..\\up.txt", "C:" + parent + "UP.TXT"},
      {"\\abs\\.\\f", "C:\\ABS\\F"},
      {"c:/abs/x.y", "C:\\ABS\\X.Y"},
      {"d:\\x\\y", "D:\\X\\Y"},   // rooted: no current directory is needed
      {"d:rel", ""},              // another drive has no current directory: invalid drive
  };
  for (const auto& c : cases) {
    char buf[TW_MAXPATH];
    std::strcpy(buf, c.in);
    const int16_t ok = TWQUALIFYPATHNAME(buf);
    if (c.expect.empty()) {
      EXPECT_EQ(ok, 0) << c.in;
      EXPECT_STREQ(buf, c.in);
    } else {
      EXPECT_NE(ok, 0) << c.in;
      EXPECT_EQ(std::string(buf), c.expect) << c.in;
    }
  }
}

}  // namespace

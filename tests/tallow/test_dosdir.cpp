// The DOS services over a temporary directory: case-insensitive directory search with DOS
// wildcards and attributes, abandoned searches, rename without replacing, mkdir, the current
// directory in DOS form, drives and disk space.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tallow/tallow.h"

namespace {

// Gives each test a fresh temporary directory and runs the DOS services against real files in it.
// Tests create entries under their Linux names, hand the services the backslash form built by Dos,
// and compare the DOS codes, records or names that come back. Some tests change the process-wide
// current directory, so SetUp remembers the old one and TearDown goes back to it before deleting
// the tree.
class TallowDos : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
    // A writable array rather than a pointer to a literal, because mkdtemp overwrites the six X
    // characters in place.
    char tmpl[] = "/tmp/twd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Leaving the directory comes before removing it: otherwise the next SetUp would call getcwd
    // inside a deleted directory and fail.
    ASSERT_EQ(chdir(old_), 0);
    std::system(("chmod -R u+w '" + dir_ + "'; rm -rf '" + dir_ + "'").c_str());
  }
  void Touch(const std::string& name, const std::string& content = "") {
    // The unnamed stream is destroyed at the end of this statement, so the content is flushed and
    // the file closed before the test goes on.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }
  // The DOS form of a path inside the directory.
  std::string Dos(const std::string& rest) const {
    // dir_ already starts with a slash, so "/tmp/twd-abcdef" and "a.q" become
    // "C:\tmp\twd-abcdef\a.q". An empty rest leaves a trailing backslash.
    std::string d = "C:" + dir_ + "\\" + rest;
    std::replace(d.begin(), d.end(), '/', '\\');
    return d;
  }
  // Every name a search yields, in order; the first call's result in *first.
  std::vector<std::string> FindAll(const std::string& spec, uint16_t attrib, int* first) {
    std::vector<std::string> names;
    TwFindData fd;
    *first = TWDOSFINDFIRST(&fd, spec.c_str(), attrib);
    if (*first != 0) return names;
    // The first call has already delivered a name, so it is stored before asking for the next. The
    // limit of 100 ends a search that never finishes, and the check below then reports it.
    do names.push_back(fd.name);
    while (TWDOSFINDNEXT(&fd) == 0 && names.size() < 100);
    EXPECT_EQ(TWDOSFINDNEXT(&fd), TW_DOSERR_NO_MORE_FILES);  // and it stays at the end
    return names;
  }
  char old_[4096];
  std::string dir_;
};

TEST_F(TallowDos, SearchMatchesWithoutRegardToCase) {
  for (const char* n : {"README.TXT", "notes.txt", "MiXeD.TxT", "Data.Bin", "noext", ".hidden",
                        "a_very_long_filename.txt", "x.html"})
    Touch(n);
  ASSERT_EQ(mkdir((dir_ + "/subdir").c_str(), 0755), 0);

  using V = std::vector<std::string>;
  // Names are compared in order, and the order is by byte value: upper case sorts before lower, so
  // "README.TXT" precedes "notes.txt". The directory and hidden bits add entries to the plain
  // files instead of selecting only those kinds.
  struct {
    std::string spec;
    uint16_t attrib;
    int first;
    V names;
  } cases[] = {
      {Dos("*.txt"), 0, 0, V{"MiXeD.TxT", "README.TXT", "notes.txt"}},  // long name passed over
      {Dos("*.TXT"), 0, 0, V{"MiXeD.TxT", "README.TXT", "notes.txt"}},
      {Dos("readme.txt"), 0, 0, V{"README.TXT"}},
      {Dos("?otes.*"), 0, 0, V{"notes.txt"}},
      {Dos("*.b?n"), 0, 0, V{"Data.Bin"}},
      {Dos("*.htm?"), 0, 0, V{"x.html"}},
      {Dos("*"), 0, 0, V{"noext"}},                       // "*" alone: names without extension
      {Dos("*"), TW_ATTR_DIRECTORY, 0, V{".", "..", "noext", "subdir"}},
      {Dos("*.*"), 0, 0, V{"Data.Bin", "MiXeD.TxT", "README.TXT", "noext", "notes.txt", "x.html"}},
      {Dos("*.*"), TW_ATTR_HIDDEN | TW_ATTR_DIRECTORY, 0,
       V{".", "..", ".hidden", "Data.Bin", "MiXeD.TxT", "README.TXT", "noext", "notes.txt",
         "subdir", "x.html"}},
      {Dos("*.zip"), 0, TW_DOSERR_FILE_NOT_FOUND, V{}},
      {Dos("nosuchdir\\*.*"), 0, TW_DOSERR_PATH_NOT_FOUND, V{}},
      {"D:\\*.*", 0, TW_DOSERR_INVALID_DRIVE, V{}},
      {Dos("*.*"), TW_ATTR_VOLUME, TW_DOSERR_FILE_NOT_FOUND, V{}},
  };
  for (const auto& c : cases) {
    int first = -1;
    EXPECT_EQ(FindAll(c.spec, c.attrib, &first), c.names) << c.spec << " attrib " << c.attrib;
    EXPECT_EQ(first, c.first) << c.spec;
  }
}

TEST_F(TallowDos, SearchFillsTheRecord) {
  Touch("five.dat", "12345");
  Touch("ro.dat");
  ASSERT_EQ(chmod((dir_ + "/ro.dat").c_str(), 0444), 0);
  ASSERT_EQ(mkdir((dir_ + "/d").c_str(), 0755), 0);
  struct tm tm {};
  // tm_year counts from 1900 and tm_mon from 0, so month 4 is May and appears as 5 in the DOS
  // date.
  tm.tm_year = 2020 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 17;
  tm.tm_hour = 13;
  tm.tm_min = 45;
  tm.tm_sec = 30;
  // Lets mktime work out daylight saving itself, so the file's local time is 13:45:30 in whatever
  // zone the test runs.
  tm.tm_isdst = -1;
  struct timespec times[2] = {{mktime(&tm), 0}, {mktime(&tm), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/five.dat").c_str(), times, 0), 0);

  TwFindData fd;
  ASSERT_EQ(TWDOSFINDFIRST(&fd, Dos("FIVE.DAT").c_str(), 0), 0);
  EXPECT_STREQ(fd.name, "five.dat");
  // Copies: the record is packed, its fields are not aligned.
  const uint32_t size = fd.size;
  const unsigned date = fd.wrDate, time = fd.wrTime;
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(fd.attrib, TW_ATTR_ARCHIVE);
  // Years since 1980 sit above bit 9, the month above bit 5, the day below: 40, 5 and 17 give
  // 0x50B1.
  EXPECT_EQ(date, (2020u - 1980u) << 9 | 5u << 5 | 17u);
  // Seconds are stored in steps of two, so 30 becomes 15 and the whole word is 0x6DAF.
  EXPECT_EQ(time, 13u << 11 | 45u << 5 | 15u);
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(&fd);
  // Nine bytes take in the terminating NUL as well as the eight characters.
  EXPECT_EQ(std::memcmp(raw + 30, "five.dat", 9), 0);  // the name where DOS programs look

  ASSERT_EQ(TWDOSFINDFIRST(&fd, Dos("ro.dat").c_str(), 0), 0);
  EXPECT_EQ(fd.attrib, TW_ATTR_ARCHIVE | TW_ATTR_READONLY);
  ASSERT_EQ(TWDOSFINDFIRST(&fd, Dos("D").c_str(), TW_ATTR_DIRECTORY), 0);
  EXPECT_EQ(fd.attrib, TW_ATTR_DIRECTORY);
  // The same name that was just found is missed once the directory bit is left out.
  EXPECT_EQ(TWDOSFINDFIRST(&fd, Dos("D").c_str(), 0), TW_DOSERR_FILE_NOT_FOUND);
}

TEST_F(TallowDos, SearchesRunSideBySideAndAbandonedOnesAreTakenOver) {
  Touch("a.q");
  Touch("b.q");
  Touch("c.q");
  TwFindData one, two;
  ASSERT_EQ(TWDOSFINDFIRST(&one, Dos("*.q").c_str(), 0), 0);
  ASSERT_EQ(TWDOSFINDFIRST(&two, Dos("*.Q").c_str(), 0), 0);
  EXPECT_STREQ(one.name, "a.q");
  // Only the first search moves here; the second must still be at "a.q", which its own next call
  // proves by giving "b.q".
  ASSERT_EQ(TWDOSFINDNEXT(&one), 0);
  EXPECT_STREQ(one.name, "b.q");
  ASSERT_EQ(TWDOSFINDNEXT(&two), 0);
  EXPECT_STREQ(two.name, "b.q");
  TwFindData copy = one;  // a copy of the record continues the same search
  ASSERT_EQ(TWDOSFINDNEXT(&copy), 0);
  EXPECT_STREQ(copy.name, "c.q");

  // Searches that are never finished cannot pile up: after many new ones the oldest is gone,
  // and the newest still works.
  TwFindData later[40];
  for (TwFindData& f : later) ASSERT_EQ(TWDOSFINDFIRST(&f, Dos("*.q").c_str(), 0), 0);
  // This search had stopped at "b.q" with "c.q" still to come, so the end reported here means it
  // was displaced, not that it ran out.
  EXPECT_EQ(TWDOSFINDNEXT(&two), TW_DOSERR_NO_MORE_FILES);
  ASSERT_EQ(TWDOSFINDNEXT(&later[39]), 0);
  EXPECT_STREQ(later[39].name, "b.q");

  TwFindData junk;
  // A record that no first call ever filled must be answered as a finished search.
  std::memset(&junk, 0x5A, sizeof junk);
  EXPECT_EQ(TWDOSFINDNEXT(&junk), TW_DOSERR_NO_MORE_FILES);
}

TEST_F(TallowDos, RenameNeverReplaces) {
  Touch("old.txt", "old");
  Touch("taken.txt", "keep");
  struct {
    std::string from, to;
    int expect;
  } cases[] = {
      {Dos("old.txt"), Dos("taken.txt"), TW_DOSERR_ACCESS_DENIED},
      {Dos("missing.txt"), Dos("x.txt"), TW_DOSERR_FILE_NOT_FOUND},
      {Dos("old.txt"), Dos("nodir\\x.txt"), TW_DOSERR_PATH_NOT_FOUND},
      {Dos("old.txt"), "D:\\x.txt", TW_DOSERR_INVALID_DRIVE},
      {Dos("old.txt"), Dos("new.txt"), 0},
  };
  // The rows share one directory and run in order: the four refusals must leave old.txt in place
  // for the last row to rename.
  for (const auto& c : cases)
    EXPECT_EQ(TWDOSRENAME(c.from.c_str(), c.to.c_str()), c.expect) << c.from << " -> " << c.to;
  std::ifstream taken(dir_ + "/taken.txt"), moved(dir_ + "/new.txt");
  std::string a, b;
  taken >> a;
  moved >> b;
  EXPECT_EQ(a, "keep");
  EXPECT_EQ(b, "old");
  EXPECT_NE(access((dir_ + "/old.txt").c_str(), F_OK), 0);
}

TEST_F(TallowDos, MakeAndChangeDirectories) {
  EXPECT_EQ(TWDOSMAKEDIR(Dos("made").c_str()), 0);
  EXPECT_EQ(TWDOSMAKEDIR(Dos("made").c_str()), TW_DOSERR_ACCESS_DENIED);
  EXPECT_EQ(TWDOSMAKEDIR(Dos("no\\such").c_str()), TW_DOSERR_PATH_NOT_FOUND);
  EXPECT_EQ(TWDOSMAKEDIR("E:\\x"), TW_DOSERR_INVALID_DRIVE);

  // The result is 1 for success, 0 for a directory that does not exist and -1 for a wrong drive.
  EXPECT_EQ(TWDOSCHANGEDIR(Dos("").c_str()), 1);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  char real[4096];
  // getcwd reports the path with symbolic links resolved, so the expected path is resolved too.
  ASSERT_NE(realpath(dir_.c_str(), real), nullptr);
  EXPECT_STREQ(cwd, real);
  EXPECT_EQ(TWDOSCHANGEDIR("made"), 1);  // relative, on the current drive
  // Undoes the step into "made", so the final comparison is again with the test directory.
  EXPECT_EQ(TWDOSCHANGEDIR("C:.."), 1);
  EXPECT_EQ(TWDOSCHANGEDIR("nothere"), 0);
  EXPECT_EQ(TWDOSCHANGEDIR("D:\\made"), -1);
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_STREQ(cwd, real);  // the failures left the directory alone
}

TEST_F(TallowDos, CurrentDirectoryInDosForm) {
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string expect = cwd;
  std::replace(expect.begin(), expect.end(), '/', '\\');

  char buf[TW_DOS_CURDIR_SIZE];
  // Drive 0 means the current one and 3 means C:. The result has a leading backslash but no drive
  // letter.
  EXPECT_EQ(TWDOSGETCURRENTDIR(0, buf), 0);
  EXPECT_EQ(std::string(buf), expect);
  EXPECT_EQ(TWDOSGETCURRENTDIR(3, buf), 0);
  EXPECT_EQ(TWDOSGETCURRENTDIR(4, buf), TW_DOSERR_INVALID_DRIVE);

  char path[80];
  // Here 0 means failure, the reverse of TWDOSGETCURRENTDIR. A length of 67 is refused however
  // short the path is; 68 is accepted.
  EXPECT_EQ(TWDOSGETCURRENTPATH(path, 67), 0);
  EXPECT_NE(TWDOSGETCURRENTPATH(path, 68), 0);
  EXPECT_EQ(std::string(path), "C:" + expect);

  // A directory deeper than DOS allows is reported, not written past the caller's buffer.
  std::string deep = dir_;
  // Each level adds 7 characters and is created before the next, since mkdir needs an existing
  // parent. From 15 characters, eleven levels reach 92.
  while (deep.size() < 90) {
    deep += "/deeper";
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  ASSERT_EQ(chdir(deep.c_str()), 0);
  char guarded[TW_DOS_CURDIR_SIZE + 16];
  std::memset(guarded, '#', sizeof guarded);
  EXPECT_EQ(TWDOSGETCURRENTDIR(0, guarded), TW_DOSERR_BUFFER_OVERFLOW);
  for (size_t i = TW_DOS_CURDIR_SIZE; i < sizeof guarded; ++i) EXPECT_EQ(guarded[i], '#');
  // The 80-byte buffer meets the minimum length, but the path of over 90 characters does not fit,
  // so the call fails.
  EXPECT_EQ(TWDOSGETCURRENTPATH(path, sizeof path), 0);
}

TEST_F(TallowDos, OneDriveAndItsSpace) {
  // The current-drive calls count from 0, so C: is 2. The space calls count from 1 with 0 for the
  // current drive, which is why 2 is a bad drive below and 3 is C:.
  EXPECT_EQ(TWDOSGETCURRENTDRIVE(), 2);
  EXPECT_NE(TWDOSSETCURRENTDRIVE(2), 0);
  EXPECT_EQ(TWDOSSETCURRENTDRIVE(3), 0);
  EXPECT_EQ(TWDOSGETCURRENTDRIVE(), 2);
  for (int16_t bad : {1, 2, 4, 26})
    EXPECT_EQ(TWDOSDISKFREESPACE(bad), -1) << bad;
  EXPECT_EQ(TWDOSDISKTOTALSPACE(1), -1);
  EXPECT_EQ(TWDOSDISKTOTAL(5), -1);
  EXPECT_EQ(TWDOSGETFREESECTORS(5), -1);
  EXPECT_EQ(TWDOSGETTOTALSECTORS(5), -1);

  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // Results are signed 32-bit, so a large disk must not come back as a negative number, which
  // would look like the -1 for an error.
  const int32_t freeBytes = TWDOSDISKFREESPACE(0), totalBytes = TWDOSDISKTOTALSPACE(3);
  EXPECT_GE(freeBytes, 0);
  EXPECT_GT(totalBytes, 0);
  EXPECT_LE(freeBytes, totalBytes);
  EXPECT_GE(TWDOSGETFREESECTORS(0), 0);
  EXPECT_LE(TWDOSGETFREESECTORS(0), TWDOSGETTOTALSECTORS(0));
  // Made unsigned before shifting: with 32768 or more clusters in the high word a signed value
  // would be negative and the shift would keep it so.
  const uint32_t geometry = static_cast<uint32_t>(TWDOSDISKTOTAL(0));
  EXPECT_GE(geometry & 0xFFFF, 1u);           // sectors per cluster
  EXPECT_GE(geometry >> 16, 1u);              // total clusters (capped at 65535)

  char label[13];
  EXPECT_EQ(TWDOSGETVOLUME(0, label), 0);     // no DOS volume labels here
  EXPECT_EQ(TWDOSGETVOLUME('D', label), 0);
  EXPECT_EQ(TWDOESDOSOWNKEYBOARD(), -3);
}

}  // namespace

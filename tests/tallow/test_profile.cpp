// The typed profile readers and writers against real INI files read by the platform engine.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/profile.h"
#include "tallow/tallow.h"

namespace {

// Owns a fresh directory and removes it with its contents when the test ends, also after a failed
// ASSERT, which returns from the test body. A copy would remove the same directory, so keep one
// object per test.
class TempDir {
 public:
  TempDir() {
    // Must be a writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tallow-prof-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

enum class Kind { Bool, IntRange, Long, LongRange, Rgb };

// One row of the reader table. The limits matter only to the two range kinds and stay 0 elsewhere;
// long holds the values of all the readers, so one comparison serves them all.
struct ReaderCase {
  const char* what;
  Kind kind;
  const char* value;  // as written after "key=" in the file; nullptr: the key is absent
  long def, min, max;
  long expect;
};

// These strings must stay above kReaderCases, which keeps pointers into them. Objects at namespace
// scope in one file are built in the order of their definitions, and being const they keep their
// buffers unchanged.
const std::string kPad18(18, ' ');
const std::string kPad17(17, ' ');
const std::string kPad16(16, ' ');
// Quotes keep blanks that the engine would otherwise trim; the engine strips the quotes.
const std::string kOneThenPadX = "\"1" + kPad18 + "x\"";      // '1', 18 blanks, then x: x is 20th
// 1 + 17 + 1 = 19 characters, so the x is the last one examined and spoils the value; one more
// blank, as above, pushes it out of sight.
const std::string kOneThenShortPadX = "\"1" + kPad17 + "x\""; // x is the 19th character
// The whole value has 20 characters, and the cut leaves "True" with 15 blanks. Trailing blanks are
// accepted after 1 and 0 but not after a word, so the default is expected.
const std::string kTrueThenPadX = "\"True" + kPad16 + "x\"";  // "True" + blanks fill 19 chars
// The first 19 characters are 18 zeros and the 1, so the expected value is 1 and not 1234.
const std::string kLongDigits = "0000000000000000001234";     // 22 digits, 19 examined

// A range with its limits reversed gives the maximum: 1 in 10 to 5 is raised to 10, then lowered
// to 5. Only the integer range reader takes a sign; for the long readers "-50" is no number and
// gives the default, which is then clamped too. In a colour red is the low byte, so "255 128 0" is
// 0x0080FF, and 300 keeps only 300 - 256 = 44. Only blanks part the colours: "1,2 3" gives red 1,
// green 3 and no blue, hence 0x000301.
const std::vector<ReaderCase> kReaderCases = {
    // booleans (default 7 shows that the default comes back unchanged)
    {"yes", Kind::Bool, "yes", 7, 0, 0, 1},
    {"YES", Kind::Bool, "YES", 7, 0, 0, 1},
    {"TRUE", Kind::Bool, "TRUE", 7, 0, 0, 1},
    {"true", Kind::Bool, "true", 7, 0, 0, 1},
    {"no", Kind::Bool, "no", 7, 0, 0, 0},
    {"False", Kind::Bool, "False", 7, 0, 0, 0},
    {"1", Kind::Bool, "1", 7, 0, 0, 1},
    {"0", Kind::Bool, "0", 7, 0, 0, 0},
    {"1 with trailing blanks", Kind::Bool, "\"1   \"", 7, 0, 0, 1},
    {"0 with trailing blank", Kind::Bool, "\"0 \"", 7, 0, 0, 0},
    {"1 then a tab", Kind::Bool, "\"1\t\"", 7, 0, 0, 7},
    {"yes with a trailing blank", Kind::Bool, "\"yes \"", 7, 0, 0, 7},
    {"10", Kind::Bool, "10", 7, 0, 0, 7},
    {"1x", Kind::Bool, "1x", 7, 0, 0, 7},
    {"on", Kind::Bool, "on", 7, 0, 0, 7},
    {"2", Kind::Bool, "2", 7, 0, 0, 7},
    {"another word", Kind::Bool, "enabled", 0, 0, 0, 0},
    {"another word, default 1", Kind::Bool, "enabled", 1, 0, 0, 1},
    {"empty", Kind::Bool, "", 7, 0, 0, 7},
    {"absent", Kind::Bool, nullptr, 7, 0, 0, 7},
    {"absent, default -1", Kind::Bool, nullptr, -1, 0, 0, -1},
    {"19-char limit: junk beyond it is not seen", Kind::Bool, kOneThenPadX.c_str(), 7, 0, 0, 1},
    {"19-char limit: junk within it is seen", Kind::Bool, kOneThenShortPadX.c_str(), 7, 0, 0, 7},
    {"19-char limit: a word cut with its blanks", Kind::Bool, kTrueThenPadX.c_str(), 7, 0, 0, 7},
    // integer ranges
    {"in range", Kind::IntRange, "150", 60, 5, 300, 150},
    {"below the range", Kind::IntRange, "2", 60, 5, 300, 5},
    {"above the range", Kind::IntRange, "1000", 60, 5, 300, 300},
    {"absent, default above", Kind::IntRange, nullptr, 1000, 5, 300, 300},
    {"absent, default below", Kind::IntRange, nullptr, -3, 0, 10, 0},
    {"negative in range", Kind::IntRange, "-7", 0, -10, 10, -7},
    {"leading blanks", Kind::IntRange, "\"  42\"", 0, 0, 100, 42},
    {"not a number reads 0, clamped", Kind::IntRange, "abc", 60, 5, 300, 5},
    {"not a number reads 0", Kind::IntRange, "abc", 60, -5, 5, 0},
    {"min above max gives max", Kind::IntRange, "1", 0, 10, 5, 5},
    {"beyond 16 bits clamps, no wrap", Kind::IntRange, "70000", 0, 0, 32767, 32767},
    {"beyond 16 bits below", Kind::IntRange, "-70000", 0, -32768, 32767, -32768},
    // longs (default -1)
    {"blanks then digits then junk", Kind::Long, "\"  42abc\"", -1, 0, 0, 42},
    {"tab then digits", Kind::Long, "\"\t7\"", -1, 0, 0, 7},
    {"minus sign", Kind::Long, "-5", -1, 0, 0, -1},
    {"plus sign", Kind::Long, "+5", -1, 0, 0, -1},
    {"empty long", Kind::Long, "", -1, 0, 0, -1},
    {"absent long", Kind::Long, nullptr, -1, 0, 0, -1},
    {"largest long", Kind::Long, "2147483647", -1, 0, 0, 2147483647L},
    {"too large saturates", Kind::Long, "99999999999", -1, 0, 0, 2147483647L},
    {"19-char limit on digits", Kind::Long, kLongDigits.c_str(), -1, 0, 0, 1},
    // long ranges (default 10, range 5..100 unless said)
    {"long in range", Kind::LongRange, "50", 10, 5, 100, 50},
    {"long above", Kind::LongRange, "500", 10, 5, 100, 100},
    {"long below", Kind::LongRange, "1", 10, 5, 100, 5},
    {"long absent, default above", Kind::LongRange, nullptr, 1000, 5, 100, 100},
    {"long negative gives default", Kind::LongRange, "-50", 10, 5, 100, 10},
    {"long min above max", Kind::LongRange, "50", 10, 100, 5, 5},
    {"long saturated then clamped", Kind::LongRange, "99999999999", 10, 0, 3000000, 3000000},
    // colours (default 0x123456)
    {"rgb", Kind::Rgb, "255 128 0", 0x123456, 0, 0, 0x0080FF},
    {"rgb 300 wraps to 44", Kind::Rgb, "300 0 0", 0x123456, 0, 0, 44},
    {"rgb red only", Kind::Rgb, "12", 0x123456, 0, 0, 12},
    {"rgb empty", Kind::Rgb, "", 0x123456, 0, 0, 0x123456},
    {"rgb absent", Kind::Rgb, nullptr, 0x123456, 0, 0, 0x123456},
    {"rgb several blanks", Kind::Rgb, "1  2   3", 0x123456, 0, 0, 0x030201},
    {"rgb comma belongs to red", Kind::Rgb, "1,2 3", 0x123456, 0, 0, 0x000301},
    {"rgb tab belongs to red", Kind::Rgb, "255\t128 7", 0x123456, 0, 0, 0x0007FF},
    {"rgb words", Kind::Rgb, "red green blue", 0x123456, 0, 0, 0},
};

// Sends a row to the reader for its kind. The casts narrow to the parameter types, so defaults and
// limits of the 16-bit kinds must fit in int16_t or the row would test another number.
long ReadCase(const ReaderCase& c, const char* key, const char* file) {
  switch (c.kind) {
    case Kind::Bool:
      return GETPRIVATEPROFILEBOOLEAN("Test", key, static_cast<int16_t>(c.def), file);
    case Kind::IntRange:
      return GETPRIVATEPROFILEINTRANGE("Test", key, static_cast<int16_t>(c.def),
                                       static_cast<int16_t>(c.min), static_cast<int16_t>(c.max),
                                       file);
    case Kind::Long: return GETPRIVATEPROFILELONG("Test", key, static_cast<int32_t>(c.def), file);
    case Kind::LongRange:
      return GETPRIVATEPROFILELONGRANGE("Test", key, static_cast<int32_t>(c.def),
                                        static_cast<int32_t>(c.min), static_cast<int32_t>(c.max),
                                        file);
    case Kind::Rgb:
      return static_cast<long>(
          GETPRIVATEPROFILERGB("Test", key, static_cast<uint32_t>(c.def), file));
  }
  // No row expects this number, so a kind without its own case makes the test fail.
  return -12345;
}

TEST(TallowProfile, TypedReadersTable) {
  TempDir dir;
  const std::string file = dir.File("readers.ini");
  {
    // Binary mode writes the CR LF pairs as they stand. The inner block closes the stream, and so
    // flushes it, before the first reader opens the file.
    std::ofstream out(file, std::ios::binary);
    // The k0 under [Other] is a decoy: row 0 expects 1 from [Test], so a reader that ignored
    // sections would return 0 here.
    out << "; typed reader cases\r\n[Other]\r\nk0=False\r\n[Test]\r\n";
    for (size_t i = 0; i < kReaderCases.size(); ++i)
      if (kReaderCases[i].value) out << "k" << i << "=" << kReaderCases[i].value << "\r\n";
  }
  for (size_t i = 0; i < kReaderCases.size(); ++i) {
    const ReaderCase& c = kReaderCases[i];
    // The row index ties a key to its case. Rows with a null value wrote no line, so their keys
    // are truly absent.
    const std::string key = "K" + std::to_string(i);  // key names match without regard to case
    EXPECT_EQ(ReadCase(c, key.c_str(), file.c_str()), c.expect) << c.what;
  }
}

TEST(TallowProfile, MissingFileAndSectionGiveDefaults) {
  TempDir dir;
  const std::string missing = dir.File("nothing.ini");
  EXPECT_EQ(GETPRIVATEPROFILEBOOLEAN("Torvane", "X", 3, missing.c_str()), 3);
  // A default is clamped like a value that was read, so 400 comes back as 300 even without a file.
  EXPECT_EQ(GETPRIVATEPROFILEINTRANGE("Torvane", "X", 400, 5, 300, missing.c_str()), 300);
  EXPECT_EQ(GETPRIVATEPROFILELONG("Torvane", "X", -9, missing.c_str()), -9);
  EXPECT_EQ(GETPRIVATEPROFILERGB("Torvane", "X", 0xABCDEFu, missing.c_str()), 0xABCDEFu);
}

// Reads the stored text through the platform engine, not the typed readers, so a mistake shared by
// a writer and its reader cannot hide. The default "<absent>" tells a missing key from an empty
// value.
std::string Raw(const std::string& file, const char* key) {
  char buf[64] = {};
  GetPrivateProfileString("W", key, "<absent>", buf, sizeof buf, file.c_str());
  return buf;
}

TEST(TallowProfile, WritersFormatAndReadBack) {
  TempDir dir;
  const std::string f = dir.File("writers.ini");
  const char* file = f.c_str();
  // Any nonzero flag is stored as the same word, so 5 is written as "True" and later reads back as
  // 1, not 5.
  ASSERT_NE(WRITEPRIVATEPROFILEBOOLEAN("W", "B5", 5, file), 0);
  ASSERT_NE(WRITEPRIVATEPROFILEBOOLEAN("W", "B0", 0, file), 0);
  ASSERT_NE(WRITEPRIVATEPROFILEINT("W", "I", -32768, file), 0);
  ASSERT_NE(WRITEPRIVATEPROFILELONG("W", "Lneg", -5, file), 0);
  ASSERT_NE(WRITEPRIVATEPROFILELONG("W", "Lmax", 2147483647, file), 0);
  // From the low byte up this is red 255, green 128, blue 0. The 0xAA on top must vanish, so the
  // value read back is 0x0080FF.
  ASSERT_NE(WRITEPRIVATEPROFILERGB("W", "C", 0xAA0080FFu, file), 0);

  EXPECT_EQ(Raw(f, "B5"), "True");
  EXPECT_EQ(Raw(f, "B0"), "False");
  EXPECT_EQ(Raw(f, "I"), "-32768");
  EXPECT_EQ(Raw(f, "Lneg"), "-5");
  EXPECT_EQ(Raw(f, "C"), "255 128 0");  // the top byte is not written

  // The default 7 is neither 0 nor 1, so these results can only come from the file.
  EXPECT_EQ(GETPRIVATEPROFILEBOOLEAN("W", "B5", 7, file), 1);
  EXPECT_EQ(GETPRIVATEPROFILEBOOLEAN("W", "B0", 7, file), 0);
  EXPECT_EQ(GETPRIVATEPROFILEINTRANGE("W", "I", 0, -32768, 32767, file), -32768);
  // The file does hold "-5", but the reader refuses the minus sign and returns its default, so
  // negative longs do not survive a round trip.
  EXPECT_EQ(GETPRIVATEPROFILELONG("W", "Lneg", 99, file), 99);  // no sign is read back
  EXPECT_EQ(GETPRIVATEPROFILELONG("W", "Lmax", 0, file), 2147483647);
  EXPECT_EQ(GETPRIVATEPROFILERGB("W", "C", 0, file), 0x0080FFu);

  // The file is what the programs expect on disk: CR LF lines.
  std::ifstream in(f, std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("B5=True\r\n"), std::string::npos) << all;
}

// The plain variants take no file name and work on win.ini in the current directory, so the test
// moves into its own directory to keep the file away from other tests.
TEST(TallowProfile, WinIniVariantsUseWinIni) {
  TempDir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EXPECT_NE(WRITEPROFILEBOOLEAN("Colors", "Flag", 1), 0);
  EXPECT_NE(WRITEPROFILEINT("Colors", "Count", 42), 0);
  EXPECT_NE(WRITEPROFILELONG("Colors", "Big", 100000), 0);
  // Red is the low byte, so this stands for red 48, green 32, blue 16.
  EXPECT_NE(WRITEPROFILERGB("Colors", "Face", 0x00102030u), 0);
  // What the plain variants wrote is the private file "win.ini".
  EXPECT_EQ(GETPRIVATEPROFILEBOOLEAN("Colors", "Flag", 0, "win.ini"), 1);
  EXPECT_EQ(GETPROFILEBOOLEAN("Colors", "Flag", 0), 1);
  // The stored 42 lies above the limit and comes back as 40; the long range below cuts 100000 to
  // 500 in the same way.
  EXPECT_EQ(GETPROFILEINTRANGE("Colors", "Count", 0, 0, 40), 40);
  EXPECT_EQ(GETPROFILELONG("Colors", "Big", 0), 100000);
  EXPECT_EQ(GETPROFILELONGRANGE("Colors", "Big", 0, 0, 500), 500);
  EXPECT_EQ(GETPROFILERGB("Colors", "Face", 0), 0x00102030u);
  // Confirms that the file was created in the temporary directory.
  EXPECT_EQ(access((dir.path() + "/win.ini").c_str(), F_OK), 0);
  // The old directory must be restored before the TempDir destructor runs, or the process would be
  // left in a removed directory and later tests would start from there.
  ASSERT_EQ(chdir(old), 0);
}

}  // namespace

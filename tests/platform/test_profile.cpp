// Tests of the profile engine: lookups (case, first match, trimming, quotes of both kinds, line
// ends), the section and key lists, writes that keep untouched lines and the file's mode,
// deletions, the cache against outside changes (looked at once per loop turn inside a loop),
// refusal of line breaks, and two processes writing at once.
#include <sys/wait.h>

#include <cstring>
#include <dirent.h>

#include "platform/loop.h"
#include "platform/profile.h"
#include "test_util.h"

namespace {

class ProfileTest : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    ini_ = Path("t.ini");
    ProfileFlushCache();
  }
  std::string Get(const char* s, const char* k, const char* def = "<def>", int size = 256) {
    char buf[512];
    memset(buf, 'X', sizeof buf);
    int n = GetPrivateProfileString(s, k, def, buf, size, ini_.c_str());
    EXPECT_EQ(n, static_cast<int>(strlen(buf)));
    return buf;
  }
  std::string List(const char* s, int size, int* ret) {
    char buf[512];
    memset(buf, 'X', sizeof buf);
    *ret = GetPrivateProfileString(s, nullptr, "ignored", buf, size, ini_.c_str());
    return std::string(buf, static_cast<size_t>(size));
  }
  std::string ini_;
};

const char kSample[] =
    "; leading comment\r\n"
    "[Torvane]\r\n"
    "Name = first value  \r\n"
    "name=second value\r\n"
    "Quoted=\"  padded  \"\r\n"
    "Half=\"open\r\n"
    "\tTabbed\t=\t7\t\r\n"
    "Empty=\r\n"
    "; a comment = not a key\r\n"
    "no equals sign here\r\n"
    "\r\n"
    "[Users]\r\n"
    "alice=1\r\n"
    "[TORVANE]\r\n"
    "Name=shadowed\r\n"
    "Extra=also shadowed\r\n";

TEST_F(ProfileTest, LookupsFollowTheClassicRules) {
  Spit(ini_, kSample);
  struct Case {
    const char* section;
    const char* key;
    const char* want;
  } cases[] = {
      {"Torvane", "Name", "first value"},   // trimmed, first of two keys
      {"TORVANE", "NAME", "first value"},   // names ignore case
      {"torvane", "name", "first value"},
      {"Torvane", "Quoted", "  padded  "},  // quotes removed, inside kept
      {"Torvane", "Half", "\"open"},        // one quote alone stays
      {"Torvane", "Tabbed", "7"},
      {"Torvane", "Empty", ""},
      {"Torvane", "Extra", "<def>"},        // the second [TORVANE] is shadowed
      {"Torvane", "; a comment", "<def>"},
      {"Torvane", "no equals sign here", "<def>"},
      {"users", "ALICE", "1"},
      {"Missing", "Name", "<def>"},
      {"Torvane", "Missing", "<def>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Get(c.section, c.key), c.want) << c.section << "/" << c.key;
  EXPECT_EQ(Get("Torvane", "Name", "", 6), "first");  // cut to size - 1
  EXPECT_EQ(Get("Torvane", "Missing", nullptr), "");
  ini_ = Path("absent.ini");
  EXPECT_EQ(Get("Torvane", "Name", "dflt"), "dflt");
}

// A matching pair of single quotes is stripped as a pair of double quotes is; a lone or
// mismatched quote stays (a number in one reads as 0), and numbers read through the same rule.
TEST_F(ProfileTest, EitherKindOfQuotePairIsStripped) {
  Spit(ini_,
       "[Q]\r\nSingle='14'\r\nDouble=\"14\"\r\nPadded=' a b '\r\nMixed='14\"\r\n"
       "Lone='\r\nOpen='x\r\nInner=a'b'\r\nTwice=''x''\r\n");
  struct Case {
    const char* key;
    const char* want;
    unsigned wantInt;
  } cases[] = {
      {"Single", "14", 14}, {"Double", "14", 14}, {"Padded", " a b ", 0}, {"Mixed", "'14\"", 0},
      {"Lone", "'", 0},     {"Open", "'x", 0},    {"Inner", "a'b'", 0},   {"Twice", "'x'", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Get("Q", c.key), c.want) << c.key;
    EXPECT_EQ(GetPrivateProfileInt("Q", c.key, -1, ini_.c_str()), c.wantInt) << c.key;
  }
}

TEST_F(ProfileTest, LineFeedOnlyFilesRead) {
  Spit(ini_, "[A]\nk=v\nk2 = v2\n[B]\nx=y");
  EXPECT_EQ(Get("a", "K"), "v");
  EXPECT_EQ(Get("A", "k2"), "v2");
  EXPECT_EQ(Get("b", "x"), "y");
}

TEST_F(ProfileTest, ListsSectionsAndKeysWithDoubleNul) {
  Spit(ini_, kSample);
  int ret = 0;
  std::string all = List(nullptr, 64, &ret);
  EXPECT_EQ(std::string(all.data(), 16), std::string("Torvane\0Users\0\0", 15) + "X");
  EXPECT_EQ(ret, 14);
  std::string keys = List("TORVANE", 64, &ret);
  const std::string want("Name\0Quoted\0Half\0Tabbed\0Empty\0\0", 31);
  EXPECT_EQ(keys.substr(0, want.size()), want);
  EXPECT_EQ(ret, static_cast<int>(want.size()) - 1);
  // Too small: cut, still ending in two NULs, result size - 2.
  std::string cut = List("Torvane", 8, &ret);
  EXPECT_EQ(cut, std::string("Name\0Q\0\0", 8));
  EXPECT_EQ(ret, 6);
  std::string none = List("Missing", 8, &ret);
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(none.substr(0, 2), std::string("\0\0", 2));
}

TEST_F(ProfileTest, WritesKeepOtherLinesAndUseCrLf) {
  const std::string before =
      "; comment kept\n"
      "[Torvane]\r\n"
      "  Odd   =   spacing kept  \r\n"
      "Port=25\r\n"
      "\r\n"
      "[Other]\r\n"
      "a=b\r\n";
  Spit(ini_, before);
  ASSERT_TRUE(WritePrivateProfileString("TORVANE", "port", "2525", ini_.c_str()));
  ASSERT_TRUE(WritePrivateProfileString("torvane", "NewKey", "x y", ini_.c_str()));
  ASSERT_TRUE(WritePrivateProfileString("Fresh", "k", "v", ini_.c_str()));
  EXPECT_EQ(Slurp(ini_),
            "; comment kept\r\n"
            "[Torvane]\r\n"
            "  Odd   =   spacing kept  \r\n"
            "Port=2525\r\n"
            "NewKey=x y\r\n"
            "\r\n"
            "[Other]\r\n"
            "a=b\r\n"
            "\r\n"
            "[Fresh]\r\n"
            "k=v\r\n");
  EXPECT_EQ(Get("Torvane", "Port"), "2525");  // the cache saw our own write
  EXPECT_EQ(Get("fresh", "K"), "v");
}

TEST_F(ProfileTest, DeletesKeysAndSections) {
  Spit(ini_, "[A]\r\nk=1\r\nK=2\r\nj=3\r\n[B]\r\nx=1\r\n[a]\r\nk=4\r\n");
  ASSERT_TRUE(WritePrivateProfileString("a", "K", nullptr, ini_.c_str()));
  EXPECT_EQ(Get("A", "k"), "<def>");
  EXPECT_EQ(Get("A", "j"), "3");
  ASSERT_TRUE(WritePrivateProfileString("A", nullptr, nullptr, ini_.c_str()));
  EXPECT_EQ(Slurp(ini_), "[B]\r\nx=1\r\n");
  EXPECT_EQ(Get("A", "j"), "<def>");
  // Deleting what is not there succeeds and creates nothing.
  ASSERT_TRUE(WritePrivateProfileString("Z", "k", nullptr, Path("none.ini").c_str()));
  EXPECT_FALSE(access(Path("none.ini").c_str(), F_OK) == 0);
}

TEST_F(ProfileTest, RewriteIsAtomicAndKeepsTheMode) {
  Spit(ini_, "[S]\r\nk=1\r\n");
  ASSERT_EQ(chmod(ini_.c_str(), 0640), 0);
  struct stat st1 {};
  ASSERT_EQ(stat(ini_.c_str(), &st1), 0);
  ASSERT_TRUE(WritePrivateProfileString("S", "k", "2", ini_.c_str()));
  struct stat st2 {};
  ASSERT_EQ(stat(ini_.c_str(), &st2), 0);
  EXPECT_EQ(st2.st_mode & 07777, 0640u);
  EXPECT_NE(st1.st_ino, st2.st_ino);  // a new file renamed over the old, not rewritten in place
  // A new file is private; no temporary file is left behind.
  std::string fresh = Path("new.ini");
  ASSERT_TRUE(WritePrivateProfileString("S", "secret", "pw", fresh.c_str()));
  ASSERT_EQ(stat(fresh.c_str(), &st2), 0);
  EXPECT_EQ(st2.st_mode & 07777, 0600u);
  EXPECT_EQ(Slurp(fresh), "[S]\r\nsecret=pw\r\n");
  DIR* d = opendir(dir_.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) EXPECT_EQ(strstr(e->d_name, ".tmp"), nullptr) << e->d_name;
  closedir(d);
}

TEST_F(ProfileTest, CacheNoticesOutsideChanges) {
  Spit(ini_, "[S]\r\nk=old\r\n");
  EXPECT_EQ(Get("S", "k"), "old");
  // Replaced by rename (new inode, same size) and rewritten in place with another size.
  Spit(Path("x"), "[S]\r\nk=new\r\n");
  ASSERT_EQ(rename(Path("x").c_str(), ini_.c_str()), 0);
  EXPECT_EQ(Get("S", "k"), "new");
  Spit(ini_, "[S]\r\nk=newer\r\n");
  EXPECT_EQ(Get("S", "k"), "newer");
}

TEST_F(ProfileTest, InsideTheLoopTheFileIsLookedAtOncePerTurn) {
  ASSERT_TRUE(LoopInit());
  LoopRunOnce(0);  // a first turn: before it, every call looks
  Spit(ini_, "[S]\r\nk=old\r\n");
  EXPECT_EQ(Get("S", "k"), "old");
  Spit(ini_, "[S]\r\nk=outside\r\n");
  EXPECT_EQ(Get("S", "k"), "old");  // the same turn
  LoopRunOnce(0);
  EXPECT_EQ(Get("S", "k"), "outside");
  // A write through the engine is seen at once, in the same turn.
  ASSERT_TRUE(WritePrivateProfileString("S", "k", "written", ini_.c_str()));
  EXPECT_EQ(Get("S", "k"), "written");
  LoopShutdown();
  Spit(ini_, "[S]\r\nk=after\r\n");
  EXPECT_EQ(Get("S", "k"), "after");  // outside a loop, every call looks
}

TEST_F(ProfileTest, RefusesLineBreaksAndBadNames) {
  Spit(ini_, "[S]\r\nk=1\r\n");
  EXPECT_FALSE(WritePrivateProfileString("S", "k", "1\r\n[Admin]\r\npw=x", ini_.c_str()));
  EXPECT_FALSE(WritePrivateProfileString("S", "a\nb", "1", ini_.c_str()));
  EXPECT_FALSE(WritePrivateProfileString("S]x", "k", "1", ini_.c_str()));
  EXPECT_FALSE(WritePrivateProfileString("S", "a=b", "1", ini_.c_str()));
  EXPECT_EQ(Slurp(ini_), "[S]\r\nk=1\r\n");
}

TEST_F(ProfileTest, NumbersReadAsDecimal) {
  Spit(ini_,
       "[N]\r\na=42\r\nb=  -17xyz\r\nc=abc\r\nd=\r\ne=+8\r\nf=99999999999\r\ng=\"12\"\r\n");
  struct Case {
    const char* key;
    long wantLong;
    unsigned wantInt;
  } cases[] = {
      {"a", 42, 42},
      {"b", -17, static_cast<unsigned>(-17)},
      {"c", -1, 0},  // not a number: the long reader keeps its default, the int reads 0
      {"d", -1, static_cast<unsigned>(-1)},  // empty: both defaults
      {"e", 8, 8},
      {"f", 99999999999L, 2147483647u},
      {"g", 12, 12},
      {"missing", -1, static_cast<unsigned>(-1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetPrivateProfileLong("N", c.key, -1, ini_.c_str()), c.wantLong) << c.key;
    EXPECT_EQ(GetPrivateProfileInt("N", c.key, -1, ini_.c_str()), c.wantInt) << c.key;
  }
}

TEST_F(ProfileTest, TwoProcessesWritingLoseNothing) {
  const int kKeys = 15;
  pid_t kids[2];
  for (int p = 0; p < 2; p++) {
    kids[p] = fork();
    ASSERT_GE(kids[p], 0);
    if (kids[p] == 0) {
      int ok = 1;
      for (int i = 0; i < kKeys; i++) {
        std::string key = "p" + std::to_string(p) + "k" + std::to_string(i);
        ok &= WritePrivateProfileString("Shared", key.c_str(), "v", ini_.c_str()) ? 1 : 0;
      }
      _exit(ok ? 0 : 1);
    }
  }
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int p = 0; p < 2; p++)
    for (int i = 0; i < kKeys; i++) {
      std::string key = "p" + std::to_string(p) + "k" + std::to_string(i);
      EXPECT_EQ(Get("Shared", key.c_str()), "v") << key;
    }
}

}  // namespace

// The Redirect chain (including chains that loop), the typed settings readers of the core, the
// built-in name server from a resolver file, and the embedded default configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/profile.h"
#include "server/core/config.h"
#include "server/core/defaults.h"
#include "tests/core/test_util.h"

namespace {

// Runs the configuration layer against real files in a temporary directory. The settings tests
// write an INI file, make it current through ResolveConfigPath or SetConfigPath, and then read
// keys by name. The Cfg readers take no path, so the path set last decides what they see, and that
// setting is shared by the whole process. Tests that put new INI content in place by hand flush
// the profile cache before reading it. The built-in defaults are checked through the files they
// read or create.
TEST(CoreRedirectChain, FollowsToTheLastFileAndStopsAtARepeat) {
  struct Case {
    const char* name;
    // The length of this vector is also the number of files made: f0.ini, f1.ini and so on.
    std::vector<std::string> redirects;  // file i redirects to file redirects[i] ("" = none)
    int expected;                        // index of the ConfigFile
    bool noted;                          // a loop (or the bound) was reported
  } cases[] = {
      {"no redirect", {""}, 0, false},
      {"one step", {"1", ""}, 1, false},
      {"two steps", {"1", "2", ""}, 2, false},
      {"back to the start", {"1", "0"}, 1, true},
      {"to itself", {"0"}, 0, true},
      {"loop further on", {"1", "2", "1"}, 2, true},
      {"same file spelled differently", {"1", "0alt"}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto name = [&dir](const std::string& i) {
      if (i == "0alt") return dir.path + "link.ini";  // a symbolic link to f0.ini
      return dir.path + "f" + i + ".ini";
    };
    std::filesystem::create_symlink(dir / "f0.ini", dir / "link.ini");
    for (size_t i = 0; i < c.redirects.size(); i++) {
      // Each file holds its own index as Marker, so the value read back tells which file the
      // readers really use.
      std::string text = Ini({"Marker=" + std::to_string(i)});
      if (!c.redirects[i].empty())
        text = Ini({"Redirect=" + name(c.redirects[i]), "Marker=" + std::to_string(i)});
      WriteFile(name(std::to_string(i)), text);
    }
    ProfileFlushCache();
    // In "loop further on", f0 leads to f1, f1 to f2, and f2 back to f1, which was already
    // visited, so the walk ends at f2. The symbolic link case ends at f1 because link.ini is
    // f0.ini under another name.
    std::string got = ResolveConfigPath(name("0"));
    EXPECT_EQ(got, name(std::to_string(c.expected)));
    // Resolving also sets the current path, so the Marker read below needs no SetConfigPath.
    EXPECT_EQ(ConfigPath(), got);
    EXPECT_EQ(CfgText("Marker", "", 10), std::to_string(c.expected));
    EXPECT_EQ(!ConfigChainNote().empty(), c.noted) << ConfigChainNote();
  }
}

TEST(CoreRedirectChain, MissingStartFileReadsAsDefaults) {
  TempDir dir;
  EXPECT_EQ(ResolveConfigPath(dir / "none.ini"), dir / "none.ini");
  EXPECT_EQ(CfgIntRange("InQueueTime", 60, 5, 300), 60);
  EXPECT_TRUE(CfgBool("NetAlwaysPresent", true));
}

TEST(CoreSettings, TypedReadersClampAndFallBack) {
  TempDir dir;
  WriteFile(dir / "t.ini", Ini({"InQueueTime=2", "OutQueueTime=1000", "MaxEsmtpSize=10",
                                "EmptySize=", "Port=2525", "BigPort=70000", "Flag=yes", "Flag2=1 ",
                                "Flag3=maybe", "Name=0123456789abcdef", "Negative=-5"}));
  ProfileFlushCache();
  SetConfigPath(dir / "t.ini");
  EXPECT_EQ(CfgIntRange("InQueueTime", 60, 5, 300), 5);
  EXPECT_EQ(CfgIntRange("OutQueueTime", 60, 5, 300), 300);
  EXPECT_EQ(CfgLongRange("MaxEsmtpSize", 100000000, 1000, 100000000), 1000);
  // An empty value counts as absent and gives the default; read as 0 it would have been clamped to
  // 1000.
  EXPECT_EQ(CfgLongRange("EmptySize", 100000000, 1000, 100000000), 100000000);
  // Ranges wider than 16 bits still read and clamp correctly (port numbers).
  EXPECT_EQ(CfgIntRange("Port", 25, 1, 65535), 2525);
  // 70000 must reach the clamp whole: cut to 16 bits it would be 4464, which lies inside the
  // range.
  EXPECT_EQ(CfgIntRange("BigPort", 25, 1, 65535), 65535);
  EXPECT_EQ(CfgIntRange("Absent", 110, 1, 65535), 110);
  EXPECT_TRUE(CfgBool("Flag", false));
  EXPECT_TRUE(CfgBool("Flag2", false));
  // "maybe" is neither true nor false, so the result follows the default; it takes both defaults
  // to show that.
  EXPECT_FALSE(CfgBool("Flag3", false));
  EXPECT_TRUE(CfgBool("Flag3", true));
  EXPECT_EQ(CfgText("Name", "", 10), "0123456789");  // cut at its size
  EXPECT_EQ(CfgText("Absent", "dflt", 10), "dflt");
  EXPECT_EQ(CfgInt("Negative", 3), -5);

  ASSERT_TRUE(CfgWriteBool("Written", true));
  ASSERT_TRUE(CfgWriteLong("Count", 42));
  ASSERT_TRUE(CfgWriteText("Text", "value"));
  EXPECT_NE(ReadFile(dir / "t.ini").find("Written=True\r\n"), std::string::npos);
  EXPECT_EQ(CfgLong("Count", 0), 42);
  // Writing null makes the key read as absent, so the caller's default comes back.
  ASSERT_TRUE(CfgWriteText("Text", nullptr));
  EXPECT_EQ(CfgText("Text", "gone", 10), "gone");
}

TEST(CoreBuiltInDefaults, NameServerIsTheFirstNameserverLine) {
  struct Case {
    const char* resolv;
    const char* expected;
  } cases[] = {
      {"nameserver 10.0.0.2\nnameserver 10.0.0.3\n", "10.0.0.2"},
      {"# comment\nsearch example\n  nameserver\t192.0.2.53  # local\n", "192.0.2.53"},
      {"nameservers 10.1.1.1\nnameserver 10.2.2.2\n", "10.2.2.2"},
      {"; nameserver 10.9.9.9\n", "127.0.0.1"},
      {"nameserver\n", "127.0.0.1"},
      {"", "127.0.0.1"},
      {"options ndots:1\r\nnameserver ::1\r\n", "::1"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    WriteFile(dir / "resolv.conf", c.resolv);
    // The keyword must match as a whole word, so "nameservers" is passed over, and a line without
    // an address counts for nothing. With no usable line the answer is 127.0.0.1.
    EXPECT_EQ(BuiltInNameServer((dir / "resolv.conf").c_str()), c.expected) << c.resolv;
  }
  EXPECT_EQ(BuiltInNameServer((dir / "missing").c_str()), "127.0.0.1");
  EXPECT_EQ(BuiltInSmartHost(), "");
}

TEST(CoreBuiltInDefaults, DefaultConfigurationIsPrivateAndComplete) {
  TempDir dir;
  // Neither deep nor deep/data exists yet, so the call has to create the whole path.
  std::string path = dir / "deep/data/torvane.ini";
  char err[200] = "";
  ASSERT_TRUE(WriteDefaultConfig(path, "host.test", err, sizeof err)) << err;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(FileExists((path + ".new").c_str()));
  for (const char* sub : {"users", "in", "out"})
    EXPECT_TRUE(DirExists((dir.path + "deep/data/" + sub).c_str())) << sub;
  std::string text = ReadFile(path);
  EXPECT_NE(text.find("\r\n"), std::string::npos);
  SetConfigPath(path);
  EXPECT_EQ(CfgText("UserDirectory", "", 200), dir.path + "deep/data/users/");
  EXPECT_EQ(CfgText("SmtpPort", "", 10), "2525");
  EXPECT_EQ(CfgText("LocalIP", "", 30), "127.0.0.1");
  // The default "none" tells a missing key from one written with an empty value.
  EXPECT_EQ(CfgText("SmartHost", "none", 200), "none");  // not written: no smart host
  // The defaults here and on the next check are the opposite of what is expected, so they pass
  // only if the keys were really written.
  EXPECT_FALSE(CfgBool("VerifyNode", true));
  EXPECT_TRUE(CfgBool("RunAsRoot", false));  // a try-out configuration: root may keep it

  // An existing file is never replaced.
  WriteFile(dir / "keep.ini", "[Torvane]\r\nSmtpPort=1\r\n");
  EXPECT_FALSE(WriteDefaultConfig(dir / "keep.ini", "host.test", err, sizeof err));
  EXPECT_EQ(ReadFile(dir / "keep.ini"), "[Torvane]\r\nSmtpPort=1\r\n");

  // A directory that cannot exist reports why.
  WriteFile(dir / "file", "x");
  // A plain file stands where a directory is needed, so creating anything below it fails for every
  // user, root included.
  EXPECT_FALSE(WriteDefaultConfig(dir / "file/data/torvane.ini", "host.test", err, sizeof err));
  EXPECT_NE(std::string(err).find("Not a directory"), std::string::npos) << err;
}

}  // namespace

// Scratch directories for the message-file tests: incoming, outgoing and a configuration file
// with a [Users] section, made the ConfigFile for the test's duration, plus small file helpers.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/profile.h"
#include "platform/tick.h"
#include "server/core/config.h"
#include "server/core/globals.h"
#include "server/msgfiles/bounce.h"
#include "server/users/users.h"

// The local identity every test uses.
#define T_NODE "mail.tv.test"
#define T_IP "192.0.2.25"
#define T_ALIAS "tv.test"
#define T_ALIASES "tv.test;mx.tv.test;old.example.org"

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteWhole(const std::string& path, const std::string& text) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
  // the text can be read back as soon as this returns. A failed write is not reported.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::vector<std::string> Files(const std::string& dir, const char* ext) {
  std::vector<std::string> names;
  ListFilesByExt(dir.c_str(), ext, names);
  return names;
}

// Each test gets its own directory, but the server globals, clock override and TZ are
// process-wide, so two of these tests cannot run at once in one process.
class MsgDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array, not a pointer to a
    // literal.
    char tmpl[] = "/tmp/tv-msgfiles-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = std::string(tmpl) + "/";
    in = dir + "in/";
    out = dir + "out/";
    ASSERT_EQ(mkdir(in.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    cfg = dir + "torvane.ini";
    WriteWhole(cfg,
               "[Torvane]\r\nUserDirectory=" + dir + "\r\n[Users]\r\n"
               "root=u;root user;root.mbx;;\r\n"
               "joe=u;Joe;joe.mbx;;\r\n"
               "jane=u;Jane Q. Doe;jane.mbx;;\r\n"
               "al=a;joe\r\n"
               "fwd=f;someone@remote.example.net\r\n"
               "mylist=l;My List;mylist.cfl;joe\r\n");
    chmod(cfg.c_str(), 0600);
    ProfileFlushCache();
    SetConfigPath(cfg);
    UserCacheFlush();
    ServerGlobals& g = Srv();
    g.configPath = cfg;
    g.userDir = dir;
    g.incomingDir = in;
    g.outgoingDir = out;
    g.localNode = T_NODE;
    g.localIP = T_IP;
    g.outgoingAlias = T_ALIAS;
    g.incomingAliases = T_ALIASES;
    id = MsgIdentityFromServer();
    // Zone "UTC" with offset 0, so local time equals UTC and the expected dates end in +0000;
    // tzset makes the C library reread TZ.
    setenv("TZ", "UTC0", 1);
    tzset();
    WallClockSetOverride(1797909501);  // Tue, 22 Dec 2026 03:18:21 UTC
  }
  void TearDown() override {
    WallClockClearOverride();
    // SetUp sets no tick override; this drops one a test may have set.
    TickClearOverride();
    UserCacheFlush();
    ProfileFlushCache();
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // The three directories end in a slash, so a file name is appended directly, as in in +
  // "0000abcd.in".
  std::string dir, in, out, cfg;
  MsgIdentity id;
};

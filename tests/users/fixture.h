// A scratch configuration file with a [Users] section in a fresh temporary directory, made the
// ConfigFile for the test's duration.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/files.h"
#include "platform/profile.h"
#include "server/core/config.h"
#include "server/core/globals.h"
#include "server/users/users.h"

class UsersDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tv-users-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = std::string(tmpl) + "/";
    cfg = dir + "torvane.ini";
    Srv().userDir.clear();
    Write("[Torvane]\r\nUserDirectory=" + dir + "\r\n[Users]\r\n");
    SetConfigPath(cfg);
    UserCacheFlush();
  }
  void TearDown() override {
    UserCacheFlush();
    ProfileFlushCache();
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Replaces the whole file (as a person editing it by hand would), keeping mode 0600.
  void Write(const std::string& text) {
    std::ofstream(cfg, std::ios::binary | std::ios::trunc) << text;
    chmod(cfg.c_str(), 0600);
    ProfileFlushCache();
  }
  void Users(const std::string& lines) {
    Write("[Torvane]\r\nUserDirectory=" + dir + "\r\n[Users]\r\n" + lines);
  }
  std::string Record(const char* id) {
    char buf[400];
    GetPrivateProfileString("Users", id, "", buf, sizeof buf, cfg.c_str());
    return buf;
  }
  int Mode() {
    struct stat st;
    return stat(cfg.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
  std::string dir, cfg;
};

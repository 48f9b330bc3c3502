// Scratch directories for the router tests: incoming, outgoing, a user directory and a
// configuration file whose [Users] section holds users, an alias, a forward, a carbon copy, a
// discarding user and a self-forward; the router is started on them. Helpers write queue files,
// read files back and split a mailbox into its messages.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/profile.h"
#include "server/core/config.h"
#include "server/core/globals.h"
#include "server/router/router.h"
#include "server/users/users.h"

#define R_NODE "mail.rt.test"
#define R_IP "127.0.0.1"
#define R_SENDER "alice@far.example"

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::vector<std::string> FilesIn(const std::string& dir, const char* ext) {
  std::vector<std::string> names;
  ListFilesByExt(dir.c_str(), ext, names);
  return names;
}

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

// The messages of a mailbox: each is "\r\nFrom <sender> <date>\r\n" + message + "\r\n"; returns
// the message texts (separator and closing line removed). A malformed mailbox gives a message
// "<malformed>" so that the comparison fails visibly.
inline std::vector<std::string> MailboxMessages(const std::string& box) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < box.size()) {
    if (box.compare(pos, 7, "\r\nFrom ") != 0) {
      out.push_back("<malformed>");
      break;
    }
    size_t eol = box.find("\r\n", pos + 2);
    if (eol == std::string::npos) {
      out.push_back("<malformed>");
      break;
    }
    size_t start = eol + 2;
    size_t next = box.find("\r\n\r\nFrom ", start);
    size_t end = next == std::string::npos ? box.size() : next + 2;
    // end is just past the message's last CR LF plus the closing empty line.
    if (end < start + 2 || box.compare(end - 2, 2, "\r\n") != 0) {
      out.push_back("<malformed>");
      break;
    }
    out.push_back(box.substr(start, end - 2 - start));
    pos = end;
  }
  return out;
}

// The body of a stored message (after its first empty line).
inline std::string BodyOf(const std::string& message) {
  size_t p = message.find("\r\n\r\n");
  return p == std::string::npos ? std::string("<no body>") : message.substr(p + 4);
}

class RouterDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tv-router-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = std::string(tmpl) + "/";
    in = dir + "in/";
    out = dir + "out/";
    users = dir + "users/";
    ASSERT_EQ(mkdir(in.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(users.c_str(), 0700), 0);
    cfg = dir + "torvane.ini";
    WriteConfig("");
    setenv("TZ", "UTC0", 1);
    tzset();
    Start();
  }
  void TearDown() override {
    RouterStop();
    UserCacheFlush();
    ProfileFlushCache();
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  void WriteConfig(const std::string& extraUsers, const std::string& extraSettings = "") {
    WriteAll(cfg,
             "[Torvane]\r\nUserDirectory=" + users + "\r\n" + extraSettings +
                 "[Users]\r\n"
                 "root=u;root user;" + users + "root.mbx;;\r\n"
                 "joe=u;Joe Bloggs;" + users + "joe.mbx;;\r\n"
                 "ann=u;Ann;" + users + "ann.mbx;;copy@cc.example\r\n"
                 "jo=a;joe\r\n"
                 "postmaster=a;root\r\n"
                 "unknown=a;root\r\n"
                 "fwd=f;someone@remote.example\r\n"
                 "loopy=f;loopy@" R_NODE "\r\n"
                 "void=u;Discarded;null;;\r\n" + extraUsers);
    chmod(cfg.c_str(), 0600);
    ProfileFlushCache();
    SetConfigPath(cfg);
    UserCacheFlush();
  }
  void Start(bool allowUnknown = false, bool immediate = true) {
    RouterStop();
    ServerGlobals& g = Srv();
    g.configPath = cfg;
    g.userDir = users;
    g.incomingDir = in;
    g.outgoingDir = out;
    g.localNode = R_NODE;
    g.localIP = R_IP;
    g.outgoingAlias = "";
    g.incomingAliases = "rt.test";
    RouterSettings s;
    s.configPath = cfg;
    s.localNode = R_NODE;
    s.localIP = R_IP;
    s.incomingDir = in;
    s.outgoingDir = out;
    s.aliasList = "rt.test";
    s.userDir = users;
    s.allowUnknown = allowUnknown;
    s.immediateRouting = immediate;
    char err[256];
    ASSERT_TRUE(RouterStartWith(s, err, sizeof err)) << err;
  }
  // Writes a committed queue file "<in><stem>.in".
  std::string Queue(const std::string& stem, const std::string& sender,
                    const std::vector<std::string>& rcpts, const std::string& message) {
    std::string text = "From: " + sender + "\r\n";
    for (const auto& r : rcpts) text += "To: " + r + "\r\n";
    text += "\r\n" + message;
    std::string path = in + stem + ".in";
    WriteAll(path, text);
    return path;
  }
  // Runs ScanIncoming until it reports no more work (bounded).
  int ScanAll(int limit = 50) {
    int runs = 0;
    while (runs < limit) {
      runs++;
      if (!ScanIncoming()) break;
    }
    return runs;
  }
  std::string Box(const char* user) { return ReadAll(users + user + ".mbx"); }
  std::string dir, in, out, users, cfg;
};

inline std::string Message(const std::string& subject, const std::string& body) {
  return "Received: from client.far.example by " R_NODE "\r\n    (127.0.0.1::mail daemon,x); now\r\n"
         "From: Alice <" R_SENDER ">\r\nTo: joe@" R_NODE "\r\nSubject: " + subject +
         "\r\nDate: Mon, 01 Jan 2024 00:00:00 +0000\r\nMessage-Id: <" + subject + "@far.example>\r\n\r\n" +
         body;
}

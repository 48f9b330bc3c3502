// The router's scratch directories with mailing lists added: a list entry and its ".cfl" file,
// a posting handed straight to PostToList, and the texts of the incoming directory's files.
#pragma once
#include "tests/router/fixture.h"

#include <fcntl.h>

#include "server/lists/lists.h"
#include "server/msgfiles/envelope.h"

class ListDirs : public RouterDirs {
 protected:
  // Adds list `id` owned by `owner` with the given .cfl text; returns the .cfl path.
  std::string MakeList(const std::string& id, const std::string& owner, const std::string& cfl,
                       const std::string& moreUsers = "") {
    std::string path = dir + id + ".cfl";
    WriteAll(path, cfl);
    lists += id + "=l;" + id + " list;" + path + ";" + owner + "\r\n";
    WriteConfig(lists + moreUsers);
    ProfileFlushCache();
    return path;
  }
  ListDomain Domain() {
    ListDomain d;
    d.domain = R_NODE;
    d.localIP = R_IP;
    d.aliasList = "rt.test";
    d.userConfig = cfg;
    return d;
  }
  // Hands a posting to PostToList as the router would; returns its result, the reason in *why.
  int Post(const std::string& list, const std::string& sender, const std::string& message,
           bool newMessage = true, std::string* why = nullptr) {
    std::string path = Queue("0000feed", sender, {list}, message);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    int64_t at = FindMessageStart(fd);
    char reply[600] = "";
    ListPosting p;
    p.list = list.c_str();
    p.envelopeSender = sender.c_str();
    p.fd = fd;
    p.messageOffset = (uint32_t)at;
    p.userConfig = cfg.c_str();
    p.incomingDir = in.c_str();
    p.outgoingDir = out.c_str();
    p.domain = R_NODE;
    p.localIP = R_IP;
    p.aliasList = "rt.test";
    p.newMessage = newMessage;
    p.reply = reply;
    p.replySize = sizeof reply;
    int rc = PostToList(p);
    close(fd);
    unlink(path.c_str());
    if (why) *why = reply;
    return rc;
  }
  // The texts of the incoming directory's files with extension `ext`.
  std::vector<std::string> Texts(const char* ext) {
    std::vector<std::string> t;
    for (const auto& n : FilesIn(in, ext)) t.push_back(ReadAll(in + n));
    return t;
  }
  std::string lists;
};

inline std::string Posting(const std::string& subject, const std::string& body,
                           const std::string& extra = "", const std::string& from = "joe@" R_NODE) {
  return "Received: from c.example by " R_NODE "; now\r\nFrom: " + from + "\r\nTo: staff@" R_NODE +
         "\r\nReply-To: elsewhere@far.example\r\nCc: ann@" R_NODE "\r\nSubject: " + subject + "\r\n" +
         extra + "\r\n" + body;
}

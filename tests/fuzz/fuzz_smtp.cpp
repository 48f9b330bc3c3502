// Fuzzes the SMTP server session with whole dialogues. The first byte picks settings (ESMTP,
// SIZE and its limit, AllowUnknown, ReplyWithForward, partial-message notices), the second the
// client's address (inside or outside RelayNetworks, IPv6, none), the third how the bytes are cut
// into pieces and whether the HELO name is verified (and how its look-up ends); the rest is what
// the client sends. The session runs after every piece, committed
// messages are flushed, and at the end the connection closes. Checks:
//  - every reply line is "ddd" + " " or "-" + text + CR LF;
//  - no more messages are committed than the input holds CR LF "." CR LF sequences, or "." CR LF
//    right behind a DATA line (nothing else ends DATA; notices of partial messages do not count);
//  - a client outside RelayNetworks never gets a recipient into a queue file that, normalised as
//    the router does, is not local;
//  - no work file (".wrm") is left once the session is gone.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "server/core/config.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/msgfiles/address.h"
#include "server/smtp/smtp_commit.h"
#include "server/smtp/smtp_session.h"
#include "server/smtp/smtp_settings.h"
#include "server/users/users.h"

namespace {

void Fail(const char* what, const std::string& detail) {
  fprintf(stderr, "fuzz_smtp: %s\n%s\n", what, detail.c_str());
  abort();
}

std::vector<std::string> Files(const std::string& dir, const char* ext) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  size_t el = strlen(ext);
  while (struct dirent* e = readdir(d)) {
    size_t n = strlen(e->d_name);
    if (n > el && strcmp(e->d_name + n - el, ext) == 0) out.push_back(dir + e->d_name);
  }
  closedir(d);
  return out;
}

void CheckReplies(const std::string& out) {
  size_t pos = 0;
  while (pos < out.size()) {
    size_t crlf = out.find("\r\n", pos);
    if (crlf == std::string::npos) Fail("a reply without CR LF", out.substr(pos, 200));
    std::string line = out.substr(pos, crlf - pos);
    if (line.size() < 4 || !isdigit(static_cast<unsigned char>(line[0])) ||
        !isdigit(static_cast<unsigned char>(line[1])) || !isdigit(static_cast<unsigned char>(line[2])) ||
        (line[3] != ' ' && line[3] != '-'))
      Fail("a malformed reply line", line);
    if (line.find_first_of("\r\n") != std::string::npos) Fail("a reply line with a line break inside", line);
    pos = crlf + 2;
  }
}

// Places where a message may end: CR LF "." CR LF, or "." CR LF as the first line of the data
// (right behind a DATA command line, which may end in a bare LF).
size_t CountEnds(const std::string& in) {
  size_t n = 0;
  for (size_t p = in.find("\n.\r\n"); p != std::string::npos; p = in.find("\n.\r\n", p + 1)) {
    if (p > 0 && in[p - 1] == '\r') {
      n++;
      continue;
    }
    size_t ls = p == 0 ? std::string::npos : in.rfind('\n', p - 1);
    ls = ls == std::string::npos ? 0 : ls + 1;
    if (p - ls >= 4 && strncasecmp(in.c_str() + ls, "DATA", 4) == 0) n++;
  }
  return n;
}

// The HELO name look-up: started at once, or refused, as the input's cut byte says; a started
// one completes after the next piece with a match, a mismatch, "no address" or an error.
int g_lookupMode = 0;
int StartLookup(SmtpSession*, const char*, uint32_t* handle, int* error) {
  if (g_lookupMode == 3) {
    *error = 10050;
    return 0;
  }
  *handle = 7;
  return 1;
}
void CancelLookup(SmtpSession*, uint32_t) {}
void CompleteLookup(SmtpSession* s) {
  if (!s->lookupPending) return;
  static const char* const kMatch[] = {"127.0.0.1", "10.9.8.7"};
  static const char* const kOther[] = {"192.0.2.1"};
  switch (g_lookupMode) {
    case 0: SmtpSessionLookupDone(s, 0, 2, kMatch); break;
    case 1: SmtpSessionLookupDone(s, 0, 1, kOther); break;
    default: SmtpSessionLookupDone(s, 11004, 0, nullptr); break;
  }
}
const SmtpSessionIo kIo = {StartLookup, CancelLookup, nullptr};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const FuzzServer& srv = FuzzServerSetUp();
  SetConfigPath(srv.cfg);
  ServerGlobals& g = Srv();
  g.configPath = srv.cfg;
  g.userDir = srv.userDir;
  g.incomingDir = srv.inDir;
  g.outgoingDir = srv.outDir;
  g.localNode = "mail.example.test";
  g.localIP = "127.0.0.1";
  g.incomingAliases = "mx.example.test";
  UserCacheFlush();
  LogSetShown(false);
  LogSetOptions(0xffffffffu, 0xffffffffu);  // every log line is formatted (and dropped)
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FuzzServer& srv = FuzzServerSetUp();
  FuzzInput in(data, size);
  uint8_t flags = in.Byte();
  uint8_t peer = in.Byte();
  uint8_t cut = in.Byte();
  std::string bytes = in.Rest();

  SmtpSettings s;
  s.verifyIncoming = (cut & 0x80) != 0;
  g_lookupMode = (cut >> 5) & 3;
  s.useEsmtp = !(flags & 1);
  s.doEsmtpSize = !(flags & 2);
  s.maxEsmtpSize = (flags & 4) ? 1000 : 100000000;
  s.allowUnknown = flags & 8;
  s.replyWithForward = flags & 16;
  s.notifyPartialRcv = flags & 32;
  s.doExpnAndVrfy = !(flags & 64);
  s.maxRecipients = (flags & 128) ? 3 : 1000;
  s.immediateRouting = false;
  s.localNode = "mail.example.test";
  s.localIP = "127.0.0.1";
  s.incomingAlias = "mx.example.test";
  s.incomingDir = srv.inDir;
  SmtpSetSettings(s);

  static const char* const kPeers[] = {"127.0.0.1", "10.9.8.7", "::1", "2001:db8::5", ""};
  const char* addr = kPeers[peer % 5];
  bool outside = peer % 5 == 1 || peer % 5 == 3;

  SmtpSession* ss = SmtpSessionCreate(addr, &kIo, nullptr, (peer & 0x80) != 0);
  std::string replies;
  size_t step = 1 + (cut % 64) * ((cut & 0x40) ? 61 : 1);
  size_t off = 0;
  int stuck = 0;
  auto run = [&] {
    SmtpSessionRun(ss);
    if (ss->lookupPending) {
      CompleteLookup(ss);
      SmtpSessionRun(ss);
    }
    while (SmtpCommitQueued()) {
      SmtpCommitFlush();
      SmtpSessionRun(ss);
    }
    replies += SmtpSessionOutput(ss);
    SmtpSessionOutput(ss).clear();
  };
  run();
  while (off < bytes.size() && stuck < 3 && ss->state != SmtpState::Close) {
    size_t n = std::min(step, bytes.size() - off);
    size_t took = SmtpSessionFeed(ss, bytes.data() + off, n);
    off += took;
    stuck = took ? 0 : stuck + 1;
    run();
  }
  SmtpSessionClosed(ss, (flags & 0x80) ? 5 : 4, "fuzz over");
  SmtpSessionDestroy(ss);
  SmtpCommitFlush();

  CheckReplies(replies);
  // Received messages carry the session's "Received:" line; notices (a partial message) do not.
  std::vector<std::string> committed;
  for (const std::string& f : Files(srv.inDir, ".in")) {
    std::ifstream fs(f, std::ios::binary);
    std::stringstream text;
    text << fs.rdbuf();
    if (text.str().find("mail daemon") != std::string::npos) committed.push_back(f);
  }
  if (committed.size() > CountEnds(bytes)) {
    std::string heads;
    for (const std::string& f : committed) {
      std::ifstream fs(f, std::ios::binary);
      std::stringstream text;
      text << fs.rdbuf();
      heads += f + ":\n" + text.str().substr(0, 600) + "\n";
    }
    Fail("more messages committed than the input ended", heads + "input:\n" + bytes.substr(0, 2000));
  }
  if (outside) {
    for (const std::string& f : committed) {
      std::ifstream fs(f, std::ios::binary);
      std::stringstream ss2;
      ss2 << fs.rdbuf();
      std::string head = ss2.str().substr(0, ss2.str().find("\r\n\r\n"));
      for (size_t p = head.find("\r\nTo: "); p != std::string::npos; p = head.find("\r\nTo: ", p + 1)) {
        size_t e = head.find("\r\n", p + 2);
        std::string rcpt = head.substr(p + 6, e == std::string::npos ? std::string::npos : e - p - 6);
        // Read back as the router reads it, every recipient must be local. (With AllowUnknown an
        // unknown local name is kept as the client wrote it, "@" and all.)
        char norm[600];
        bool local = false;
        bool parsed = NormaliseAddress(rcpt.c_str(), norm, sizeof norm, "mail.example.test",
                                       "127.0.0.1", &local, false, true, false, true,
                                       "mx.example.test", "", nullptr) != 0;
        if (!parsed || !local)
          Fail("a client outside RelayNetworks queued mail for elsewhere", rcpt);
      }
    }
  }
  if (!Files(srv.inDir, ".wrm").empty()) Fail("a work file was left behind", bytes.substr(0, 2000));
  FuzzEmptyDir(srv.inDir);
  FuzzEmptyDir(srv.outDir);
  return 0;
}

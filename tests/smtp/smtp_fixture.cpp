// The SMTP test fixture: a temporary server directory, the user directory records the dialogues
// use, the driver that runs sessions and the dialogue matcher.
#include "smtp_fixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/core/config.h"
#include "server/core/globals.h"
#include "server/smtp/smtp_commit.h"
#include "server/users/users.h"

namespace fs = std::filesystem;

// Surrounds an SMTP session with a throwaway server and judges its answers. SetUp writes a
// configuration and points the server globals and SMTP settings at the new directories, so a
// session must be created after it. Driver::Send passes bytes in, Run lets the session work and
// flushes pending commits, and DialogueMatches compares the collected replies line by line.
// TearDown flushes commits before the tree is deleted.
const char kGreeting[] =
    "220-mail.example.test Smtp Server Torvane 1.07beta1.6.s Ready\n"
    "220 ESMTP spoken here\n";

void SmtpTest::SetUp() {
  char tmpl[] = "/tmp/tv-smtp-XXXXXX";
  root = mkdtemp(tmpl);
  // Paths are built by plain concatenation, so each directory string must end in a slash: root +
  // "in/" here, inDir + name in Read.
  root += "/";
  inDir = root + "in/";
  outDir = root + "out/";
  userDir = root + "users/";
  fs::create_directories(inDir);
  fs::create_directories(outDir);
  fs::create_directories(userDir);
  cfg = root + "torvane.ini";
  std::ofstream f(cfg, std::ios::binary);
  f << "[Torvane]\r\nUserDirectory=" << userDir << "\r\n"
    << "[Users]\r\n"
    << "root=u;root user;" << userDir << "root.mbx;;\r\n"
    << "postmaster=a;root\r\n"
    << "unknown=a;root\r\n"
    << "alice=u;Alice Able;" << userDir << "alice.mbx;;\r\n"
    << "bob=u;Bob Baker;" << userDir << "bob.mbx;;\r\n"
    << "far=f;someone@far.example.org\r\n"
    << "outside=a;joe@elsewhere.example.org\r\n"
    << "staff=l;Staff List;" << userDir << "staff.cfl;alice\r\n";
  // Closed before its path is handed out, so that the buffered text is in the file when the server
  // code reads it.
  f.close();
  SetConfigPath(cfg);
  ServerGlobals& g = Srv();
  g.configPath = cfg;
  g.userDir = userDir;
  g.incomingDir = inDir;
  g.outgoingDir = outDir;
  g.localNode = "mail.example.test";
  g.localIP = "127.0.0.1";
  g.incomingAliases = "mx.example.test";
  g.outgoingAlias = "";
  UserCacheFlush();
  SmtpSetSettings(Base());
}

void SmtpTest::TearDown() {
  SmtpCommitFlush();
  // The error_code overload keeps a failed removal from throwing out of TearDown.
  std::error_code ec;
  fs::remove_all(root, ec);
}

SmtpSettings SmtpTest::Base() const {
  SmtpSettings s;
  s.verifyIncoming = false;
  s.localNode = "mail.example.test";
  s.localIP = "127.0.0.1";
  s.incomingAlias = "mx.example.test";
  s.outgoingAlias = "";
  s.incomingDir = inDir;
  s.immediateRouting = false;
  return s;
}

std::vector<std::string> SmtpTest::Files(const char* ext) const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(inDir))
    if (e.path().extension() == std::string(".") + ext) names.push_back(e.path().filename());
  return names;
}

std::string SmtpTest::Read(const std::string& name) const {
  std::ifstream f(inDir + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Driver::Driver(const char* peer, const SmtpSessionIo* io) {
  s = SmtpSessionCreate(peer, io, nullptr);
}

Driver::~Driver() { Close(4, "test over"); }

void Driver::Close(int phase, const char* reason) {
  // The destructor calls Close too, so a session the test has already closed, with s null, is not
  // freed twice.
  if (!s) return;
  SmtpSessionClosed(s, phase, reason);
  SmtpSessionDestroy(s);
  s = nullptr;
}

std::string Driver::Run(bool commit) {
  SmtpSessionRun(s);
  // A flush can let the session go on and hand over another message, so both steps repeat until
  // nothing is queued.
  while (commit && SmtpCommitQueued()) {
    SmtpCommitFlush();
    SmtpSessionRun(s);
  }
  std::string out = SmtpSessionOutput(s);
  SmtpSessionOutput(s).clear();
  return out;
}

std::string Driver::Send(const std::string& bytes, size_t piece, bool commit) {
  std::string out;
  size_t off = 0;
  int stuck = 0;
  out += Run(commit);
  while (off < bytes.size() && stuck < 3) {
    size_t n = piece ? piece : bytes.size() - off;
    if (n > bytes.size() - off) n = bytes.size() - off;
    size_t took = SmtpSessionFeed(s, bytes.data() + off, n);
    off += took;
    // Only bytes the session took count as sent; the rest is offered again after Run. Three
    // refusals in a row end the loop, so a session that takes no more input cannot hang the test.
    stuck = took ? 0 : stuck + 1;
    out += Run(commit);
  }
  return out;
}

::testing::AssertionResult DialogueMatches(const std::string& expected, const std::string& actual) {
  std::vector<std::string> want, got;
  std::stringstream e(expected);
  for (std::string l; std::getline(e, l);) want.push_back(l);
  size_t pos = 0;
  while (pos < actual.size()) {
    size_t crlf = actual.find("\r\n", pos);
    if (crlf == std::string::npos) {
      got.push_back(actual.substr(pos) + "<no CR LF>");
      break;
    }
    got.push_back(actual.substr(pos, crlf - pos));
    pos = crlf + 2;
  }
  size_t n = std::max(want.size(), got.size());
  for (size_t i = 0; i < n; i++) {
    std::string w = i < want.size() ? want[i] : "<nothing>";
    std::string g = i < got.size() ? got[i] : "<nothing>";
    // The star needs a real line: a bare "*" would otherwise match "<nothing>". For "250 OK,
    // Submitted & queued (*" the first 28 characters are compared.
    bool ok = (!w.empty() && w.back() == '*' && i < got.size())
                  ? g.compare(0, w.size() - 1, w, 0, w.size() - 1) == 0
                  : w == g;
    if (!ok)
      return ::testing::AssertionFailure() << "reply line " << i + 1 << ": expected \"" << w
                                           << "\", got \"" << g << "\"\nwhole dialogue:\n" << actual;
  }
  return ::testing::AssertionSuccess();
}

// The scripted SMTP peer and the scratch directories of the outgoing delivery's tests.
#include "tests/outgoing/out_fixture.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/loop.h"
#include "platform/tick.h"
#include "server/core/config.h"
#include "server/core/globals.h"
#include "server/net/net.h"
#include "server/outgoing/outgoing.h"

namespace outtest {

namespace {

// Ties the listener, the accepted nodes and the registered service table together;
// test_connmodes.cpp opens its second listener with the literal 13, so both must change together.
constexpr int kPeerKind = 13;
// The accept callback gets no session and ignores its context argument, so the callbacks find the
// running test's peer here. SetUp sets it and TearDown clears it, which allows one live fixture at
// a time.
Peer* g_peer = nullptr;

// Turns "250-a\n250 b" into "250-a\r\n250 b\r\n". Empty text returns before s->node is touched,
// which the QUIT path relies on.
void Reply(PeerSession* s, const std::string& text) {
  if (text.empty()) return;
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\r\n";
    else out += c;
  }
  out += "\r\n";
  NetWrite(s->node, out.data(), static_cast<int>(out.size()));
}

// Matches on the first four characters in upper case, so "mail from:<x>" is answered as MAIL.
std::string Default(Peer* p, PeerSession* s, const std::string& cmd) {
  std::string up = cmd.substr(0, 4);
  for (char& c : up) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  if (up == "EHLO") return p->ehlo;
  if (up == "HELO") return "250 peer.test";
  if (up == "MAIL" || up == "RCPT" || up == "RSET" || up == "NOOP" || up == "XTRN") return "250 ok";
  if (up == "DATA") return "354 go ahead";
  if (up == "QUIT") {
    // The goodbye has to be written before the close. Returning "" then keeps the caller's own
    // Reply from writing to a node that is already closing.
    Reply(s, "221 bye");
    NetClose(s->node, false, 5);
    return "";
  }
  return "500 what";
}

int PeerEvent(NetNode* node, int, int*, void* ctx, int) {
  PeerSession* s = static_cast<PeerSession*>(ctx);
  Peer* p = g_peer;
  if (!s || !p) return 0;
  char buf[8192];
  int r, ending = 0;
  // Drains every line that has arrived, since one event may carry several commands or many lines
  // of data.
  while ((r = NetReadLineEx(node, buf, sizeof buf, &ending)) != NET_LINE_NONE) {
    s->partial.append(buf, static_cast<size_t>(r));
    // A line longer than buf, or one whose end has not come yet, is gathered in s->partial over
    // several reads or events and handled once complete.
    if (ending == NET_EOL_PARTIAL) continue;
    std::string line;
    line.swap(s->partial);
    if (s->inData) {
      if (line == ".") {
        s->inData = false;
        // The end of the data is offered to the script as the command ".", but it is not recorded
        // in s->commands.
        std::string reply = p->script ? p->script(*s, ".") : std::string("\x01");
        if (reply == "\x01") reply = p->dataReply;
        // Only a 2xx answer counts the message as taken; the buffer is cleared either way, so a
        // refused message does not run into the next one.
        if (reply.compare(0, 1, "2") == 0) s->messages.push_back(s->data);
        s->data.clear();
        Reply(s, reply);
      } else {
        // Dot-stuffing is left in place: a body line ".hidden" is recorded as "..hidden", so tests
        // compare the text as it was on the wire.
        s->data += line + "\r\n";
      }
      continue;
    }
    s->commands.push_back(line);
    std::string reply = p->script ? p->script(*s, line) : std::string("\x01");
    if (reply == "\x01") reply = Default(p, s, line);
    // The reply, not the command, switches to data mode: a script that answers DATA with 451
    // leaves the session reading commands.
    if (reply.compare(0, 3, "354") == 0) s->inData = true;
    Reply(s, reply);
  }
  return 0;
}

int PeerAccept(void*, int sock, const NetPeer*) {
  Peer* p = g_peer;
  if (!p) return 0;
  PeerSession* s = new PeerSession;
  s->node = NetAddNode(sock, NET_PHASE_CONNECTED, 0, 0, s, 8192, 8192, kPeerKind);
  if (!s->node) {
    delete s;
    return 0;
  }
  // From here the peer owns the session and frees it in its destructor.
  p->sessions.push_back(s);
  Reply(s, p->greeting);
  return 1;
}

// Drops the node but keeps the session, so tests can still read its commands and messages after
// the connection has ended.
void PeerClosed(void* ctx, int, int, int, int) {
  PeerSession* s = static_cast<PeerSession*>(ctx);
  if (s) {
    s->closed = true;
    s->node = nullptr;
  }
}

const NetService kPeerService = {PeerEvent, PeerAccept, nullptr, PeerClosed, nullptr};

// Binary mode keeps bare CR and LF bytes as given, and the temporary stream closes the file before
// the function returns.
void WriteWhole(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

Peer::~Peer() {
  for (PeerSession* s : sessions) delete s;
}

// Grouped by session in order of acceptance, so commands of overlapping sessions do not appear in
// order of time.
std::vector<std::string> Peer::AllCommands() const {
  std::vector<std::string> out;
  for (PeerSession* s : sessions) out.insert(out.end(), s->commands.begin(), s->commands.end());
  return out;
}

std::vector<std::string> Peer::AllMessages() const {
  std::vector<std::string> out;
  for (PeerSession* s : sessions) out.insert(out.end(), s->messages.begin(), s->messages.end());
  return out;
}

void OutTest::SetUp() {
  char tmpl[] = "/tmp/tv-outgoing-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  root = std::string(tmpl) + "/";
  inDir = root + "in/";
  outDir = root + "out/";
  ASSERT_EQ(mkdir(inDir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(outDir.c_str(), 0700), 0);
  cfg = root + "torvane.ini";
  WriteWhole(cfg, "[Torvane]\r\nLocalNode=mail.example.test\r\nUserDirectory=" + root +
                      "\r\n[Users]\r\nalice=u;Alice;" + root + "alice.mbx;;\r\n[Exceptions]\r\n");
  SetConfigPath(cfg);
  ServerGlobals& g = Srv();
  g.configPath = cfg;
  g.incomingDir = inDir;
  g.outgoingDir = outDir;
  g.userDir = root;
  g.localNode = "mail.example.test";
  g.localIP = "127.0.0.1";
  g.smartHost = "127.0.0.1";
  g.nameServer = "127.0.0.1:9";
  g.incomingAliases = "";
  g.outgoingAlias = "";
  g.netAlwaysPresent = true;
  ASSERT_TRUE(LoopInit());
  char err[200] = "";
  ASSERT_TRUE(NetStartup(err, sizeof err)) << err;
  g_peer = &peer;
  NetRegisterService(kPeerKind, &kPeerService);
}

// The network goes down while g_peer and the sessions still exist, because its callbacks use both.
// Clearing the overrides keeps a pinned clock from leaking into the next test.
void OutTest::TearDown() {
  OutShutdown();
  NetShutdown();
  g_peer = nullptr;
  LoopShutdown();
  TickClearOverride();
  WallClockClearOverride();
  if (!getenv("TV_KEEP")) {
    std::string cmd = "rm -rf '" + root + "'";
    int rc = system(cmd.c_str());
    (void)rc;
  }
}

void OutTest::StartPeer() {
  int error = 0;
  // Port 0 lets the system choose a free port, which is then read back from the listener.
  peer.listener = NetOpenListener("127.0.0.1", 0, 16, kPeerKind, nullptr, &error);
  ASSERT_NE(peer.listener, nullptr) << error;
  NetPeer local{};
  NetGetLocal(peer.listener, &local);
  peer.port = local.port;
}

// Copies peer.port, which is 0 until StartPeer has run, so call StartPeer first.
OutSettings OutTest::Base() const {
  OutSettings s;
  s.localNode = "mail.example.test";
  s.localIP = "127.0.0.1";
  s.incomingDir = inDir;
  s.outgoingDir = outDir;
  s.configPath = cfg;
  s.smartHost = "127.0.0.1";
  s.routingMode = 1;
  s.remotePort = peer.port;
  s.maxSessions = 4;
  return s;
}

void OutTest::Init(const OutSettings& s) {
  char err[200] = "";
  ASSERT_TRUE(OutInitWith(s, err, sizeof err)) << err;
  inited = true;
}

// The body is appended unchanged after the blank line, so tests can plant bare CRs or an
// unfinished last line.
std::string OutTest::WriteQueue(const std::string& name, const std::string& sender,
                                const std::vector<std::string>& rcpts, const std::string& body) {
  std::string text = "From: " + sender + "\r\n";
  for (const std::string& r : rcpts) text += "To: " + r + "\r\n";
  text += "\r\n" + body;
  std::string path = outDir + name;
  WriteWhole(path, text);
  return path;
}

// The limit uses the steady clock, so it still works when a test pins the tick count. The
// condition is tested before the first turn, and scans keep being started until it holds.
bool OutTest::Run(const std::function<bool()>& cond, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    LoopRunOnce(5);
    NetPollAll();
    OutScan(false);
  }
  return true;
}

bool OutTest::ScanToEnd(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  OutScan(false);
  while (OutScanBusy()) {
    if (std::chrono::steady_clock::now() > end) return false;
    LoopRunOnce(5);
    NetPollAll();
    // Checked again after the poll, because calling OutScan once the scan has finished could begin
    // another.
    if (OutScanBusy()) OutScan(false);
  }
  // Let QUITs and closes finish, and the deletes of sent files.
  for (int i = 0; i < 20; i++) {
    LoopRunOnce(2);
    NetPollAll();
  }
  OutDeletesWait();
  return true;
}

std::vector<std::string> OutTest::Files(const std::string& dir, const char* ext) const {
  std::vector<std::string> names;
  ListFilesByExt(dir.c_str(), ext, names);
  return names;
}

// A file that cannot be opened reads as an empty string.
std::string OutTest::Read(const std::string& path) const {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int OutTest::CountIncomingWith(const std::string& needle) const {
  int n = 0;
  for (const std::string& f : Files(inDir, "in"))
    if (Read(inDir + f).find(needle) != std::string::npos) n++;
  return n;
}

}  // namespace outtest

// A fixture for the outgoing delivery's tests: scratch directories with a configuration file, the
// real loop and network layer, and a scripted SMTP peer on loopback (an in-process listener whose
// replies a test chooses per command) that records every command and every message it takes.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "server/net/net.h"
#include "server/outgoing/out_internal.h"
#include "server/outgoing/outgoing.h"
#include "server/outgoing/smtp_client.h"

namespace outtest {

// What the peer took in one session.
struct PeerSession {
  NetNode* node = nullptr;
  std::vector<std::string> commands;   // every command line in order
  std::vector<std::string> messages;   // the data of each accepted message (CR LF lines)
  std::string data;
  std::string partial;                 // a line still arriving
  bool inData = false;
  bool closed = false;
};

// Answers one command line with a reply (without CR LF; "" sends nothing; multi-line replies
// use "\n" between their lines). The default answers like a plain accepting server.
using Script = std::function<std::string(PeerSession& s, const std::string& command)>;

struct Peer {
  uint16_t port = 0;
  NetNode* listener = nullptr;
  std::string greeting = "220 peer.test ready";
  std::string ehlo = "250-peer.test\n250-SIZE\n250 XTRN";
  Script script;                        // consulted first; return "\x01" to fall back to defaults
  std::string dataReply = "250 queued";
  std::vector<PeerSession*> sessions;
  ~Peer();
  std::vector<std::string> AllCommands() const;
  std::vector<std::string> AllMessages() const;
};

class OutTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the peer on 127.0.0.1 and a free port.
  void StartPeer();
  // The settings the tests start from: smart host 127.0.0.1 on the peer's port, mode 1.
  OutSettings Base() const;
  void Init(const OutSettings& s);
  // Writes "<stem>.out" (or any name) into the outgoing directory.
  std::string WriteQueue(const std::string& name, const std::string& sender,
                         const std::vector<std::string>& rcpts, const std::string& body);
  // Runs the loop and the scan until cond holds or ms pass.
  bool Run(const std::function<bool()>& cond, int ms = 5000);
  // Runs a whole scan (OutScan until it reports no more work).
  bool ScanToEnd(int ms = 5000);
  std::vector<std::string> Files(const std::string& dir, const char* ext) const;
  std::string Read(const std::string& path) const;
  // The incoming files whose text contains `needle`.
  int CountIncomingWith(const std::string& needle) const;

  std::string root, inDir, outDir, cfg;
  Peer peer;
  bool inited = false;
};

}  // namespace outtest

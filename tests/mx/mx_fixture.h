// The resolver's test fixture. A test environment starts, once for the whole binary, a real
// authoritative name server (nsd, in the foreground, with its own configuration, zone, pid and
// log files in a temporary directory, on 127.0.0.1 and ::1 at a free port) and three small UDP
// responders (tests/mx/responder.py: by name, SERVFAIL to everything, never answering), and
// stops them at the end. The fixture runs the real loop and network layer on the test's thread.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/mx/mx.h"

namespace mxtest {

struct Servers {
  bool nsdUp = false;
  uint16_t nsdPort = 0;
  bool nsd6 = false;         // nsd answers on ::1 too
  uint16_t namesPort = 0;    // responder keyed by name
  uint16_t servfailPort = 0;
  uint16_t silentPort = 0;
  std::string dir;           // the temporary directory
  std::string why;           // why nsd is not up
};
Servers& TheServers();

std::string Loop4(uint16_t port);  // "127.0.0.1:port"

struct Result {
  int code = 99;
  int level = -99;
  std::string host;
  std::string address;
  uint32_t queries = 0;      // queries this resolution sent
  bool finishedAtStart = false;
};

class MxTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // (Re)starts the resolver with a server list and [Torvane] lines for the configuration file.
  void Init(const std::string& servers, const std::string& settings = "");
  // Runs the loop and the poll (as the timer does) until cond() or ms pass.
  bool Pump(bool (*cond)(void*), void* ctx, int ms = 8000);
  bool WaitFinished(int id, int ms = 8000);
  Result Resolve(const std::string& name, int level = 0, int server = 1);
  MxAnswer ResolveList(const std::string& name, int server = 1);
  // Whether a log line of the MX category contains `text` (since the last Init).
  bool Logged(const std::string& text);

  std::string iniPath;
  int64_t clock = 0;          // the pinned wall clock
  size_t logStart = 0;
};

}  // namespace mxtest

// Stand-ins for every subsystem's entry point in the spine's tests: each records its call in a
// journal and returns what the test set in Fakes().
#pragma once
#include <string>
#include <vector>

struct FakeHooks {
  std::vector<std::string> calls;  // "Name" or "Name(arg)" in call order
  std::string hostName = "host.test";
  std::string hostAddress = "127.0.0.1";
  std::string failStep;   // name of an int-returning hook that fails, with text "boom"
  int outScanAgain = 0;   // OutScan returns 1 this many times, then 0
  int incomingAgain = 0;  // likewise ScanIncoming
  int connections = 0;    // NetCountConnections
  unsigned accessRights = 1;
  bool reenterTick = false;     // NetCloseIdle calls OnTimerTick (a nested tick)
  std::string outShutdownLine;  // logged by OutShutdown when not empty

  int Count(const std::string& name) const;
  bool Called(const std::string& name) const { return Count(name) > 0; }
  // Index of the first call that starts with name, or -1.
  int IndexOf(const std::string& name) const;
};

FakeHooks& Fakes();
void ResetFakes();

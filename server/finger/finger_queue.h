// The finger client's requests and the bounds on them: a first-in first-out queue of reverse
// fingers and forced connections (one reverse finger per user waiting at a time, at most
// FINGER_QUEUE_MAX waiting), the rule that a target is contacted at most once per
// FINGER_TARGET_GAP_MS (a later request for it waits in the queue), the cap of
// FINGER_HOST_LIMIT connections per host address and FINGER_HOST_PERIOD_MS, and the test of
// whether a host is this server itself, which is never a target.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

enum : int {
  FINGER_QUEUE_MAX = 100,
  FINGER_HOST_LIMIT = 10,
  FINGER_REVERSE_PORT = -1,  // a request's port: the reverse-finger port (SysOptRFngr)
};
enum : uint32_t {
  FINGER_TARGET_GAP_MS = 60000,
  FINGER_HOST_PERIOD_MS = 600000,
};

struct FingerRequest {
  char user[101] = {0};    // reverse finger: the user with new mail; empty for a forced connection
  char target[101] = {0};  // the finger address (user@host), or the host of a forced connection
  bool reverse = false;
  int port = FINGER_REVERSE_PORT;
};

// Empties the queue and forgets the bounds' history.
void FingerQueueReset();
// Appends a request. 0 when the queue is full or (reverse) the user already waits.
int FingerQueueAdd(const FingerRequest& request);
// Takes the oldest request whose target may be contacted at `now` and notes its target as
// contacted. False when none may.
bool FingerQueueTake(FingerRequest* out, uint32_t now);
int FingerQueueLength();
// Counts a connection to `address` at `now` when the host's cap allows it; false (nothing
// counted) when it does not.
bool FingerHostAllowed(const char* address, uint32_t now);

// What makes a host this server: its node name, the kernel's host name, its address, and the
// address its listeners are bound to ("" or "*": every local address).
struct FingerOwn {
  std::string localNode;
  std::string hostName;
  std::string localIP;
  std::string listenAddress;
};
// A host text that names this server ("localhost", the node or host name, the local address).
bool FingerIsOwnName(const char* host, const FingerOwn& own);
// A numeric address that reaches this server: the unspecified address, the local address, the
// listeners' address, and when those listen on every address any loopback or interface address.
bool FingerIsOwnAddress(const char* numeric, const FingerOwn& own);

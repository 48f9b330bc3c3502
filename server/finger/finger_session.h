// One finger connection of either side as a state machine that knows nothing of sockets: the
// daemon reads one query, sends its reply in pieces and closes; the client side (reverse finger
// or forced connection) waits for its connect, sends its query (reverse finger) and listens for
// up to FINGER_LISTEN_MS before closing. Input, output and the close come through a FingerIo
// (the network layer's node, or a test's buffers).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Owner states of a finger node.
enum : int {
  FINGER_ST_READ = 0,        // daemon: waiting for the query line
  FINGER_ST_SEND = 1,        // daemon: sending the reply
  FINGER_ST_CLOSE = 2,       // both: close gracefully
  FINGER_ST_CONNECTING = 3,  // client: the connect has not completed yet
  FINGER_ST_QUERY = 4,       // client: connected; send the query (or end a forced connection)
  FINGER_ST_LISTEN = 5,      // client: reading and discarding the remote's answer
  FINGER_ST_CLOSED = 6,      // the close has been asked for
};

enum : int {
  FINGER_SEND_PIECE = 128,        // bytes written per call
  FINGER_LISTEN_MS = 10000,       // how long a reverse finger listens after its query
  FINGER_CLOSE_DRAIN_SECONDS = 60,
  FINGER_DAEMON_IDLE_SECONDS = 300,
  FINGER_CLIENT_IDLE_SECONDS = 30,
};

struct FingerIo {
  // NetReadLine's results: a length, -1 (no whole line yet) or -2 (an over-long line dropped).
  int (*readLine)(void* ctx, char* buf, int maximum);
  // Drops whatever input is buffered.
  void (*discard)(void* ctx);
  // All or nothing: 1 taken, 0 no room now (a later event resumes), -1 the connection is gone.
  int (*write)(void* ctx, const char* data, int length);
  // Graceful close with up to `seconds` for the output to drain.
  void (*close)(void* ctx, int seconds);
  void* ctx;
};

struct FingerSession {
  uint16_t number = 0;
  bool reverse = false;       // client side: a query is sent (clear: a forced connection)
  bool client = false;        // an outgoing connection
  bool closing = false;
  int state = FINGER_ST_READ;
  std::string reply;          // daemon: the reply
  size_t replySent = 0;
  uint32_t querySentAt = 0;   // tick of the reverse finger's query
  char query[101] = {0};      // reverse finger: the user name sent
  char host[101] = {0};       // client: the host connected to
  int outcome = -1;           // daemon: how the query was answered (FINGER_* of finger_reply.h)
};

// Advances the session as far as it can; `cfg` is the user directory's configuration file
// (null: the ConfigFile). Returns when it waits for input, output room, time or the close.
void FingerRun(FingerSession* s, const FingerIo* io, const char* cfg);

// One connection of the password changer or the controller port as a state machine that knows
// nothing of sockets: the greeting, USER, PASS and NEWPASS, the change of the password in the
// user directory, and QUIT. Command lines come from a CommandLineSource (the network layer's
// NetReadLine, or a test's bytes); replies are appended to the session's output, every one
// ending in CR LF, for the caller to send. Passwords are never logged and are wiped from the
// session once used. The controller port takes the same greeting and login steps and changes
// nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Session states; the node's owner state word holds them.
enum : int {
  CMD_ST_GREETING = 1,
  CMD_ST_USER = 2,
  CMD_ST_PASS = 3,
  CMD_ST_NEWPASS = 4,
  CMD_ST_QUIT = 5,     // the change was tried: only QUIT is taken
  CMD_ST_CLOSE = 6,
};

// Command codes (first word, compared case-insensitively as a whole word).
enum : int {
  CMD_NONE = 0,
  CMD_USER = 1,
  CMD_PASS = 2,
  CMD_NEWPASS = 3,
  CMD_QUIT = 4,
};

enum : int {
  CMD_LINE_MAX = 2047,
  CMD_IDLE_SECONDS = 300,
  CMD_CLOSE_DRAIN_SECONDS = 5,
  CMD_USER_MAX = 99,
  CMD_PASSWORD_KEPT = 64,  // longest old password kept (longer ones cannot match)
};

// Why CommandRun returned.
enum : int {
  CMD_WAIT_INPUT = 1,  // needs another command line
  CMD_WAIT_TIME = 2,   // a failed login's answer is held back: run again at the next poll
  CMD_WAIT_CLOSE = 3,  // QUIT was answered: close once the output is sent
};

// Where command lines come from: NetReadLine's results (a length, -1 when no whole line is
// there yet, -2 when an over-long line was discarded).
struct CommandLineSource {
  int (*readLine)(void* ctx, char* buf, int maximum);
  void* ctx;
};

struct CommandSession {
  uint16_t number = 0;
  bool closing = false;
  bool controller = false;           // came in on the controller port
  char userName[CMD_USER_MAX + 1] = {0};
  char oldPassword[CMD_PASSWORD_KEPT + 1] = {0};
  bool oldInvalid = false;           // the PASS argument cannot be any password
  int state = CMD_ST_GREETING;
  char peer[64] = {0};               // the peer's address: failures are counted by it
  bool holding = false;              // a failure's answer waits until holdUntil
  uint32_t holdUntil = 0;
  std::string held;                  // that answer
  std::string out;                   // output not yet taken by the connection
};

// Module state: the node name of the controller's replies and the user directory's
// configuration file (empty: the ConfigFile), the session counter.
void CommandSetNodeName(const char* node);
void CommandSetConfigPath(const char* path);
uint16_t CommandNextSessionNumber();
void CommandResetModule();  // counter back to 0, failures forgotten

void CommandSessionInit(CommandSession* s, uint16_t number, bool controller, const char* peer);
// Advances the session as far as it can. Returns a CMD_WAIT_* value.
int CommandRun(CommandSession* s, const CommandLineSource* src);
// The connection is gone: logs the end by the node's phase and wipes the passwords.
void CommandSessionEnd(CommandSession* s, int phase);

// The code of the command word at the start of `line` and where its argument starts (after the
// word and the blanks or tabs that follow it; 0 when no command matched).
int CommandCode(const char* line, size_t length, size_t* argStart);

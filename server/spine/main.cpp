// The torvane program: `torvane [--config FILE] [/h]`, or `torvane [--config FILE] --set-password
// ID`. Brings up the loop, runs the start-up sequence, runs the loop until the program closes
// (SIGTERM and SIGINT close it without questions, SIGHUP reopens the log), then shuts down in
// order. Exit code: the loop's quit code (0) after a normal stop; 1 when the program could not
// start; 2 for a malformed command line.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/loop.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/spine/spine.h"
#include "server/users/users.h"

namespace {

void OnMessage(uint32_t msg, uintptr_t wparam, intptr_t) {
  switch (msg) {
    case LOOP_MSG_CLOSE:
      RequestClose(wparam != 0);
      break;
    case LOOP_MSG_REOPEN_LOG:
      LogReopen();
      break;
    default:
      break;
  }
}

int Usage() {
  fputs(
      "usage: torvane [--config FILE] [/h]\n"
      "       torvane [--config FILE] --set-password ID   (the password is read from standard input)\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string configFile;
  std::string passwordId;
  bool setPassword = false;
  std::string rest;  // what the "/h" test looks at
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--config") == 0) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return Usage();
      configFile = argv[++i];
    } else if (std::strncmp(arg, "--config=", 9) == 0) {
      if (arg[9] == '\0') return Usage();
      configFile = arg + 9;
    } else if (std::strcmp(arg, "--set-password") == 0) {
      if (i + 1 >= argc) return Usage();
      setPassword = true;
      passwordId = argv[++i];
    } else {
      if (!rest.empty()) rest += ' ';
      rest += arg;
    }
  }
  SetStartConfigFile(configFile.c_str());

  if (setPassword) {
    char err[400] = "";
    if (!LoadConfigSettings(err, sizeof err)) {
      fprintf(stderr, "torvane: %s\n", err);
      return 1;
    }
    return UsersSetPasswordCli(passwordId.c_str());
  }

  // The loop stands where the window classes were registered.
  if (!LoopInit()) {
    LogBox(0, 5204u, nullptr, MB_OK | MB_ICONSTOP, IDOK);
    fputs("torvane: Unable to register.\n", stderr);
    return 1;
  }
  LoopSetMessageProc(OnMessage);
  if (!StartServer(rest.c_str())) {
    LogBox(0, 5206u, nullptr, MB_OK | MB_ICONSTOP, IDOK);
    LogClose();
    LoopShutdown();
    return 1;  // a failed start is an error for whoever started the program
  }
  int code = LoopRun();
  StopServer();
  LoopShutdown();
  return code;
}

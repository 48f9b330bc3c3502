// The torvane program: `torvane [--config FILE] [/h]`, or `torvane [--config FILE] --set-password
// ID`; `--help` and `--version` print the usage or the version and touch nothing. Brings up the
// loop, runs the start-up sequence, runs the loop until the program closes (SIGTERM and SIGINT
// close it without questions, SIGHUP reopens the log), then shuts down in order. Exit code: the
// loop's quit code (0) after a normal stop, and 0 after --help or --version; 1 when the program
// could not start; 2 for a malformed command line or an unknown option (the usage on stderr).
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/loop.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/net/net.h"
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
      NetTlsReload();
      break;
    default:
      break;
  }
}

#ifndef TORVANE_VERSION
#define TORVANE_VERSION "unknown"
#endif

const char kUsage[] =
    "usage: torvane [--config FILE] [/h | -h]\n"
    "       torvane [--config FILE] --set-password ID\n"
    "       torvane --help | --version\n"
    "\n"
    "  --config FILE      the configuration file (default: torvane.ini beside the program);\n"
    "                     a missing file is created with the default configuration\n"
    "  /h, -h             start with the window hidden: nothing is written to standard output\n"
    "  --set-password ID  set the password of user ID (read from standard input) and exit\n"
    "  --help             print this text and exit\n"
    "  --version          print the version and exit\n";

// A malformed command line: the usage goes to standard error.
int Usage() {
  fputs(kUsage, stderr);
  return 2;
}

// "-h" in any case is the hidden start; every other argument that starts with "-" and is not
// one of the options above is unknown.
bool UnknownOption(const char* arg) {
  if (arg[0] != '-') return false;
  return !((arg[1] == 'h' || arg[1] == 'H') && arg[2] == '\0');
}

}  // namespace

int main(int argc, char** argv) {
  std::string configFile;
  std::string passwordId;
  bool setPassword = false;
  bool help = false;
  bool version = false;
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
    } else if (std::strcmp(arg, "--help") == 0) {
      help = true;
    } else if (std::strcmp(arg, "--version") == 0) {
      version = true;
    } else if (UnknownOption(arg)) {
      fprintf(stderr, "torvane: unknown option '%s'\n", arg);
      return Usage();
    } else {
      if (!rest.empty()) rest += ' ';
      rest += arg;
    }
  }
  if (help) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (version) {
    puts("torvane " TORVANE_VERSION);
    return 0;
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
    // Hidden, nothing reaches standard output: the failure's last word goes to standard error
    // after its cause.
    if (Srv().hidden) {
      char text[400];
      FormatText(text, sizeof text, 5206u);
      fprintf(stderr, "torvane: %s\n", text);
    }
    LogClose();
    LoopShutdown();
    return 1;  // a failed start is an error for whoever started the program
  }
  int code = LoopRun();
  StopServer();
  LoopShutdown();
  return code;
}

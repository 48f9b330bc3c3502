// The server spine: StartServer brings the subsystems up in their fixed order (a fatal step
// logs its text, reports it as a message box, stops what the steps before it started, from the
// network layer to the queue writer, and makes StartServer return zero), the support-layer start
// with the local identity check, the closing procedure, and StopServer's shutdown order, which
// closes the log last. Before anything touches the queues the start takes the data directories'
// lock ("torvane.lck" in each), which refuses a second instance. It is the one place that calls
// into every subsystem; the flags it shares with them are server/core/state.h's.
#include "server/spine/spine.h"

#include <fcntl.h>  // open(2) flags for the file layer
#include <unistd.h>  // getpid

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "console/console.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/loop.h"
#include "platform/tick.h"
#include "server/bulk/bulk.h"
#include "server/cmdports/cmdports.h"
#include "server/core/alloc.h"
#include "server/core/config.h"
#include "server/core/defaults.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/core/state.h"
#include "server/core/status.h"
#include "server/finger/finger.h"
#include "server/msgfiles/queuefile.h"
#include "server/mx/mx.h"
#include "server/net/net.h"
#include "server/outgoing/outgoing.h"
#include "server/pop3/pop3.h"
#include "server/router/router.h"
#include "server/smtp/smtp.h"
#include "server/smtp/smtp_session.h"
#include "server/spine/jobs.h"
#include "server/spine/mainwnd.h"
#include "server/spine/services.h"
#include "server/users/rights.h"
#include "server/users/users.h"

namespace {

constexpr size_t kText = 400;
// Empty work files each queue directory keeps ready (created on a thread of their own).
constexpr int kReserveFiles = 64;
// How long the stop waits for open sessions to take their last reply and go.
constexpr uint32_t kFarewellMs = 10000;

struct SpineState {
  std::string startFile;  // --config FILE, or "" for torvane.ini beside the program
  bool wroteDefaults = false;  // this start wrote the default configuration
  std::vector<int> dirLocks;   // the held "torvane.lck" of each data directory
};

SpineState& S() {
  static SpineState state;
  return state;
}

std::string WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

std::string ProgramDir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "./";
  return WithSlash(exe.parent_path().string());
}

bool EqualsNoCase(const char* a, const char* b) {
  for (; *a && *b; a++, b++) {
    char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a + 32) : *a;
    char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b + 32) : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

// Joins a message and the detail text of the step that failed, two blanks between.
std::string WithDetail(const char* message, const char* detail) {
  std::string text = message;
  if (detail && *detail) {
    text += "  ";
    text += detail;
  }
  return text;
}

std::string Text(unsigned id) {
  char buf[kText];
  ResolveText(id, buf, sizeof buf);
  return buf;
}

void ReleaseDirLocks() {
  for (int fd : S().dirLocks) FileClose(fd);
  S().dirLocks.clear();
}

// Stops, in the shutdown order, whatever the start has brought up (each stop does nothing for a
// part that never started), up to the queue writer's thread; the log stays open.
void StopStarted() {
  ConsoleStop();
  ConnModeEnd();
  NetShutdown();
  OutShutdown();
  RouterStop();
  QueueReserveStop();
  QueueWriterStop();
  NetCancelLookups();
  MxShutdown();
  // No 3-D controls library to release on this platform.
}

// A fatal start-up step: the text goes to the log under the always category and into a message
// box; what the steps before started is stopped and StartServer returns zero.
int Fatal(const std::string& text) {
  LogWrite(LOG_ALWAYS, "%s", text.c_str());
  LogBox(0, "%s", nullptr, MB_OK | MB_ICONSTOP, IDOK, text.c_str());
  if (Srv().hidden) fprintf(stderr, "torvane: %s\n", text.c_str());
  StopStarted();
  ReleaseDirLocks();
  SetRunning(false);
  return 0;
}

// Takes the lock of one data directory: "torvane.lck" in it, held exclusively for as long as
// the program runs and holding the holder's process number. Fails with a text that names the
// directory and the holder when another instance has it.
int LockDataDir(const std::string& dir, char* err, size_t errSize) {
  std::string path = dir + "torvane.lck";
  int fd = FileOpenLocked(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600, true);
  if (fd < 0) {
    int e = errno;
    if (e == EWOULDBLOCK) {
      std::string holder;
      FileReadAll(path.c_str(), holder);
      while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\r')) holder.pop_back();
      Format(err, errSize, "Another torvane (process %s) is already running on '%s': it holds '%s'.",
             holder.empty() ? "unknown" : holder.c_str(), dir.c_str(), path.c_str());
    } else {
      Format(err, errSize, "Unable to lock the data directory: '%s': %s", path.c_str(), strerror(e));
    }
    return 0;
  }
  char pid[32];
  int n = Format(pid, sizeof pid, "%ld\r\n", static_cast<long>(getpid()));
  if (n < 0) n = 0;
  FileTruncate(fd, 0);
  FileWriteAt(fd, 0, pid, static_cast<size_t>(n));
  S().dirLocks.push_back(fd);
  return 1;
}

// Makes sure a queue or user directory exists (creating it and its parents when missing) and
// that files can be created in it.
int PrepareDirectory(const std::string& dir, char* err, size_t errSize) {
  if (!DirExists(dir.c_str())) {
    if (!MakeDirTree(dir, err, errSize)) return 0;
    LogWrite(LOG_ALWAYS, 5208u, dir.c_str());
  }
  std::string probe = dir + "torvane.probe";
  std::remove(probe.c_str());
  errno = 0;
  FILE* f = fopen(probe.c_str(), "wx");
  if (f == nullptr) {
    Format(err, errSize, "Cannot create files in '%s': %s", dir.c_str(), strerror(errno ? errno : EACCES));
    return 0;
  }
  fclose(f);
  std::remove(probe.c_str());
  return 1;
}

// The local identity check of one value (LocalNode or LocalIP) against what the network reports.
// Returns non-zero when the value that results is not empty.
template <class Report>
int SettleIdentity(const char* key, std::string& stored, bool verify, Report report, unsigned noReportId,
                   unsigned askId) {
  if (verify || stored.empty()) {
    std::string reported = report();
    if (!verify || reported != stored) {
      bool adopt = false;
      if (stored.empty() && !reported.empty()) {
        adopt = true;
      } else if (reported.empty()) {
        LogBox(0, noReportId, nullptr, MB_OK | MB_ICONEXCLAMATION, IDOK);
      } else if (reported != stored) {
        adopt = LogBox(0, askId, nullptr, MB_YESNO | MB_ICONQUESTION, IDNO, reported.c_str(),
                       stored.c_str()) == IDYES;
      }
      if (adopt) {
        stored = reported;
        CfgWriteText(key, stored.c_str());
      }
    }
  }
  return stored.empty() ? 0 : 1;
}

// The support-layer start: each step's failure ends it with that step's text in (err, errSize).
// The timer is set up whatever the outcome.
int StartSupportLayers(char* err, size_t errSize) {
  ServerGlobals& g = Srv();
  SetStartupBusy(true);
  char detail[kText] = "";
  std::string failure;
  bool verify = CfgBool("VerifyNode", true);

  if (!SmtpReadSettings(detail, sizeof detail)) failure = detail;

  // The title shows 5050 "Getting local node name" and 5051 "Getting address" on the window.
  if (failure.empty()) {
    auto reportName = [] {
      char host[256] = "";
      return NetGetHostName(host, sizeof host) ? std::string(host) : std::string();
    };
    if (SettleIdentity("LocalNode", g.localNode, verify, reportName, 5002u, 5003u)) {
      LogWrite(LOG_ALL, 5004u, g.localNode.c_str());
    } else {
      failure = Text(5005u);
    }
  }
  if (failure.empty()) {
    auto reportAddress = [&g] {
      char address[64] = "";
      return NetGetHostAddress(g.localNode.c_str(), address, sizeof address) ? std::string(address)
                                                                             : std::string();
    };
    if (SettleIdentity("LocalIP", g.localIP, verify, reportAddress, 5006u, 5007u)) {
      LogWrite(LOG_ALL, 5008u, g.localIP.c_str());
    } else {
      failure = Text(5009u);
    }
  }
  // The connection counters and the look-up completion handler belong to the window and the
  // network layer; neither can fail here.
  if (failure.empty()) {
    EnsureBuiltInUsers(g.localNode.c_str(), true);
    BulkInit(g.localNode.c_str(), g.localIP.c_str(), g.incomingDir.c_str(), g.outgoingDir.c_str());
    detail[0] = '\0';
    if (!PopLayerInit(detail, sizeof detail)) {
      char text[kText];
      FormatText(text, sizeof text, 5011u, detail);
      failure = text;
    }
  }
  if (failure.empty()) {
    detail[0] = '\0';
    if (CmdLayerInit(detail, sizeof detail)) {
      LogWrite(LOG_ALL, "Remote Control layer initialized.");
    } else {
      failure = WithDetail("Cannot initialize Command port.", detail);
    }
  }
  if (failure.empty()) {
    detail[0] = '\0';
    if (FingerLayerInit(detail, sizeof detail)) {
      LogWrite(LOG_ALL, "Finger layer initialized.");
    } else {
      failure = WithDetail("Cannot initialize Finger layer.", detail);
    }
  }
  if (failure.empty()) {
    detail[0] = '\0';
    if (!RouterStart(detail, sizeof detail)) {
      char text[kText];
      FormatText(text, sizeof text, 5012u, detail);
      failure = text;
    }
  }
  if (failure.empty()) {
    detail[0] = '\0';
    if (!OutInit(detail, sizeof detail)) {
      char text[kText];
      FormatText(text, sizeof text, 5013u, detail);
      failure = text;
    }
  }
  if (!TimerSetup(true)) LogBox(0, "error setting up timers", nullptr, MB_OK | MB_ICONSTOP, IDOK);
  SetStartupBusy(false);
  if (!failure.empty()) {
    Format(err, errSize, "%s", failure.c_str());
    return 0;
  }
  return 1;
}

void JoinOutgoingAlias(ServerGlobals& g) {
  if (g.outgoingAlias.empty()) return;
  size_t pos = 0;
  const std::string& list = g.incomingAliases;
  while (pos <= list.size()) {
    size_t end = list.find(';', pos);
    if (end == std::string::npos) end = list.size();
    if (EqualsNoCase(list.substr(pos, end - pos).c_str(), g.outgoingAlias.c_str())) return;
    pos = end + 1;
  }
  if (!g.incomingAliases.empty() && g.incomingAliases.back() != ';') g.incomingAliases += ';';
  g.incomingAliases += g.outgoingAlias;
}

}  // namespace

void SetStartConfigFile(const char* path) { S().startFile = path ? path : ""; }

int LoadConfigSettings(char* err, size_t errSize) {
  ServerGlobals& g = Srv();
  SpineState& s = S();
  // 1. Program directory and the ConfigFile (a missing --config file gets the defaults).
  g.programDir = ProgramDir();
  std::string start = s.startFile.empty() ? g.programDir + "torvane.ini" : s.startFile;
  s.wroteDefaults = false;
  if (!s.startFile.empty() && !FileExists(start.c_str())) {
    char host[256] = "";
    if (!NetGetHostName(host, sizeof host)) host[0] = '\0';
    if (!WriteDefaultConfig(start, host, err, errSize)) return 0;
    s.wroteDefaults = true;
  }
  g.configPath = ResolveConfigPath(start);

  // 2. Directories, each ending in "/"; empty means the program directory.
  auto directory = [&g](const char* key) {
    std::string dir = CfgText(key, "", 200);
    return dir.empty() ? g.programDir : WithSlash(dir);
  };
  g.userDir = directory("UserDirectory");
  g.incomingDir = directory("SystemIncoming");
  g.outgoingDir = directory("SystemOutgoing");
  return 1;
}

int StartServer(const char* commandLine) {
  ServerGlobals& g = Srv();
  SpineState& s = S();
  SetRunning(false);
  SetCloseRequested(false);
  ResetJobs();
  // What the ground floor, the console and the dialogs ask of the subsystems above them.
  InstallServices();
  g.hidden = commandLine && (EqualsNoCase(commandLine, "/h") || EqualsNoCase(commandLine, "-h"));
  // The window is created in step 13; standard output follows it from the start so that what
  // happens before it is not lost to a person watching.
  LogSetShown(!g.hidden);
  char err[kText] = "";

  // 1.-2. The ConfigFile and the directories.
  if (!LoadConfigSettings(err, sizeof err))
    return Fatal(WithDetail("Unable to write a default configuration.", err));

  // Started as root, the program takes the service account's identity here, before anything
  // (the log included) is written, and says so once the log is open.
  std::string identity;
  bool identityTaken = ServiceIdentityBegin(identity) != 0;

  // 3. The tracked allocator.
  if (!MemInit()) return Fatal(Text(5207u));

  // 4.-6. Hosts, aliases, connection settings.
  g.smartHost = CfgText("SmartHost", "", 200);
  if (g.smartHost.empty()) g.smartHost = BuiltInSmartHost();
  g.nameServer = CfgText("DomainServer", "", 200);
  if (g.nameServer.empty()) g.nameServer = BuiltInNameServer();
  g.outgoingAlias = CfgText("OutgoingAlias", "", 200);
  g.incomingAliases = CfgText("IncomingAlias", "", 500);
  JoinOutgoingAlias(g);
  g.netAlwaysPresent = CfgBool("NetAlwaysPresent", true);
  g.connectAtStart = CfgBool("ConnectAtStart", false);
  g.dialupInterval = ConnModeDialupInterval();
  g.localNode = CfgText("LocalNode", "", 200);
  g.localIP = CfgText("LocalIP", "", 30);

  // 7. The log.
  err[0] = '\0';
  if (!LogOpen(g.configPath.c_str(), err, sizeof err)) {
    char text[kText];
    FormatText(text, sizeof text, 5103u, err);
    return Fatal(text);
  }
  if (s.wroteDefaults) LogWrite(LOG_ALWAYS, 5209u, g.configPath.c_str());
  if (!ConfigChainNote().empty()) LogWrite(LOG_ALWAYS, "%s", ConfigChainNote().c_str());
  if (!identityTaken) return Fatal(identity);
  if (!identity.empty()) LogWrite(LOG_ALWAYS, "%s", identity.c_str());
  // The directories must be usable before anything is queued in them; this is the first step
  // whose failure the log file can record.
  for (const std::string* dir : {&g.userDir, &g.incomingDir, &g.outgoingDir}) {
    err[0] = '\0';
    if (!PrepareDirectory(*dir, err, sizeof err)) return Fatal(WithDetail(Text(5205u).c_str(), err));
  }
  // One instance per data directory: the lock is taken before anything reads or changes the
  // user directory or the queues, and held until the program ends.
  ReleaseDirLocks();
  std::vector<std::string> locked;
  for (const std::string* dir : {&g.userDir, &g.incomingDir, &g.outgoingDir}) {
    std::string absolute = AbsolutePath(*dir);
    bool seen = false;
    for (const std::string& l : locked) seen = seen || l == absolute;
    if (seen) continue;
    locked.push_back(absolute);
    err[0] = '\0';
    if (!LockDataDir(*dir, err, sizeof err)) return Fatal(err);
  }

  // 8. The 3-D controls library does not exist on this platform: the step is skipped.

  // 9. Queue timings.
  int connectSeconds = g.netAlwaysPresent ? 0 : g.dialupInterval * 60;
  SetQueuePeriods(CfgIntRange("InQueueTime", 60, 5, 300), CfgIntRange("OutQueueTime", 60, 5, 300),
                  connectSeconds);
  SetConnectionTimeSetting(CfgIntRange("ConnectionTime", 60, 5, 300));

  // 10. The plain title belongs to the window.
  // 11. Built-in users.
  EnsureBuiltInUsers(g.localNode.c_str(), false);
  // 12. Connection modes.
  ConnModeInit();
  // 13. The main window.
  if (!MainWindowCreate()) LogBox(0, "Main window not created.", nullptr, MB_OK | MB_ICONSTOP, IDOK);
  LogWrite(LOG_ALWAYS, 5000u);

  // 14. Temporary queue files and left-over outgoing files.
  CleanTempFiles(g.incomingDir.c_str());
  CleanTempFiles(g.outgoingDir.c_str());
  RequeueOutgoing();
  // Work files ready ahead of need, for the sessions and the router.
  QueueReserveStart(g.incomingDir.c_str(), kReserveFiles);
  QueueReserveStart(g.outgoingDir.c_str(), kReserveFiles);
  // Received bytes go to their queue files on a thread of their own.
  QueueWriterStart();

  // 15. Service access rights.
  err[0] = '\0';
  uint32_t rights = 0;
  if (!ReadAccessRights(&rights, err, sizeof err))
    return Fatal(WithDetail("Error getting access rights for services.", err));
  g.accessRights = rights;

  // 16. Network layer.
  err[0] = '\0';
  if (!NetStartup(err, sizeof err)) {
    if (err[0]) LogBox(0, "%s", "Torvane", MB_OK | MB_ICONSTOP, IDOK, err);
    return Fatal(Text(5212u));
  }
  LogWrite(LOG_ALL, 5211u);
  // TLS: without a usable certificate the server goes on in clear text only.
  err[0] = '\0';
  if (!NetTlsStartup(g.localNode.c_str(), err, sizeof err))
    LogWrite(LOG_ALWAYS, "%s TLS is off.", err);

  // 17. MX resolver.
  err[0] = '\0';
  if (!MxInit(g.nameServer.c_str(), err, sizeof err)) return Fatal(WithDetail(Text(5214u).c_str(), err));
  LogWrite(LOG_ALL, 5213u);

  // 18. Secondary virtual domains.
  err[0] = '\0';
  if (!VdLoad(err, sizeof err)) return Fatal(err);

  // 19. Support layers.
  err[0] = '\0';
  if (!StartSupportLayers(err, sizeof err)) return Fatal(WithDetail(Text(5216u).c_str(), err));
  LogWrite(LOG_ALL, 5215u);
  SetTitleNode(g.localNode.c_str());

  // 20. SMTP server.
  err[0] = '\0';
  if (!SmtpServerStart(err, sizeof err)) return Fatal(WithDetail(Text(5218u).c_str(), err));
  LogWrite(LOG_ALL, 5217u);

  // 21.-23. POP3 server, command ports, finger daemon: failures are logged and start-up goes on.
  if (rights & 1) {
    err[0] = '\0';
    if (!PopServerStart(err, sizeof err))
      LogWrite(LOG_ALWAYS, "%s", WithDetail(Text(5220u).c_str(), err).c_str());
  }
  err[0] = '\0';
  if (!CmdPortsStart(rights, err, sizeof err))
    LogWrite(LOG_ALWAYS, "%s", WithDetail("Unable to start command ports, continuing.", err).c_str());
  err[0] = '\0';
  if (!FingerStart(rights, err, sizeof err))
    LogWrite(LOG_ALWAYS, "%s", WithDetail("Unable to start finger daemon, continuing.", err).c_str());

  // 24. Running; the console shows the window from now on.
  SetRunning(true);
  err[0] = '\0';
  if (!ConsoleStart(err, sizeof err)) LogWrite(LOG_ALWAYS, "%s", err);
  // Every listening socket is open: root goes for good.
  if (!ServiceIdentityFinish(identity)) return Fatal(identity);
  if (!identity.empty()) LogWrite(LOG_ALWAYS, "%s", identity.c_str());
  return 1;
}

void StopServer() {
  // Open sessions hear that the server closes (SMTP 421, POP3 -ERR) and a POP3 QUIT whose update
  // runs gets its answer; the loop turns until they have gone, within a bound. Then the network
  // layer's shutdown takes whatever is left.
  int open = SmtpServerFarewell() + PopServerFarewell();
  uint32_t start = GetTickCount();
  while (open > 0 && GetTickCount() - start < kFarewellMs) {
    LoopRunOnce(50);
    open = SmtpServerFarewell() + PopServerFarewell();
  }
  StopStarted();
  SetRunning(false);
  // Last, so that the lines of every step above still reach the file.
  LogClose();
  ReleaseDirLocks();
}

void RequestClose(bool byProgram) {
  if (!byProgram) {
    // Blocking look-ups run on the loop's worker thread, so no blocking call is ever in progress
    // on this thread to interrupt (5201).
    if (IsStartupBusy()) {
      LogBox(0, 5202u, nullptr, MB_OK | MB_ICONEXCLAMATION, IDOK);
      return;
    }
    int open = NetCountConnections();
    if (open > 0 && LogBox(0, 5203u, nullptr, MB_YESNO | MB_ICONQUESTION, IDNO, open) != IDYES) return;
  }
  SetCloseRequested(true);
  // While a message body is being sent the SMTP client stops at the next line and posts a
  // close of its own.
  if (IsSendInProgress()) return;
  // Destroying the main window: its placement is the window's; the timer stops and the loop ends.
  LoopKillTimer();
  LoopPostQuit(0);
}

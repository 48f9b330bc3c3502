// Start and stop of the router: RouterStart captures the local identity, the queue directories,
// the alias lists and the router's settings (UseFromField, AllowUnknown, UseFourDigitYear,
// ForwardToSmarthost, ImmediateRouting) from the server's globals and the ConfigFile;
// RouterStop settles what is still open and frees the scan list. Both return as router.h says.
#include "platform/files.h"
#include "platform/format.h"
#include "server/core/config.h"
#include "server/core/globals.h"
#include "server/router/router.h"
#include "server/router/router_internal.h"

namespace {
RouterSettings g_settings;
bool g_started = false;

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}
}  // namespace

void RouterFreeScanList();  // router_scan.cpp

const RouterSettings& RouterCurrentSettings() { return g_settings; }
bool RouterIsStarted() { return g_started; }

int RouterStartWith(const RouterSettings& settings, char* err, size_t errSize) {
  if (err && errSize) err[0] = '\0';
  RouterSettings s = settings;
  s.incomingDir = WithSlash(s.incomingDir);
  s.outgoingDir = WithSlash(s.outgoingDir);
  s.userDir = WithSlash(s.userDir);
  if (s.incomingDir.empty() || !DirExists(s.incomingDir.c_str())) {
    if (err) Format(err, errSize, "Incoming directory '%s' is not accessible.", s.incomingDir.c_str());
    return 0;
  }
  if (s.outgoingDir.empty() || !DirExists(s.outgoingDir.c_str())) {
    if (err) Format(err, errSize, "Outgoing directory '%s' is not accessible.", s.outgoingDir.c_str());
    return 0;
  }
  if (s.localNode.empty()) {
    if (err) Format(err, errSize, "%s", "The local node name is not known.");
    return 0;
  }
  RouterFreeScanList();
  g_settings = s;
  g_started = true;
  return 1;
}

int RouterStart(char* err, size_t errSize) {
  const ServerGlobals& g = Srv();
  RouterSettings s;
  s.configPath = g.configPath.empty() ? ConfigPath() : g.configPath;
  s.localNode = g.localNode;
  s.localIP = g.localIP;
  s.incomingDir = g.incomingDir;
  s.outgoingDir = g.outgoingDir;
  s.aliasList = g.incomingAliases;
  s.outgoingAlias = g.outgoingAlias;
  s.userDir = g.userDir;
  s.useFromField = CfgBool("UseFromField", true);
  s.allowUnknown = CfgBool("AllowUnknown", false);
  s.fourDigitYear = CfgBool("UseFourDigitYear", true);
  s.forwardToSmarthost = CfgBool("ForwardToSmarthost", false);
  s.immediateRouting = CfgBool("ImmediateRouting", true);
  return RouterStartWith(s, err, errSize);
}

void RouterStop() {
  if (!g_started) return;
  RouterFlushWait();
  RouterFlush();
  RouterFreeScanList();
  g_started = false;
}

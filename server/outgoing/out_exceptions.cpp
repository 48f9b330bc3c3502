// Readers of the per-domain exceptions ([Exceptions]: "mode,retry start,retry constant,use
// gateway,gateway,default time-out,time-out,keep until asked,keep until time,keep minutes"), the
// dial-up local nodes, the target of the forced TCP connection and the connection-mode entry
// points of the spine (ConnModeInit, ConnModeEnd, ConnModeDialupInterval). Each reader returns the
// field of the first name that has a usable entry, searching upwards through the name's parent
// domains. A forced TCP connection is handed to the finger client through ConnModeQueueTcp, which
// the spine fills in (the finger client refuses a target that is this server itself).
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "platform/format.h"
#include "server/core/config.h"
#include "server/outgoing/outgoing.h"

namespace {

std::vector<std::string> g_localNodes;
bool g_routeToLocal = false;
int g_forceMode = 0;
int g_forcePort = 79;
std::string g_forceName = "localhost";


bool IsNumber(const std::string& s, long* v) {
  if (s.empty()) return false;
  size_t i = (s[0] == '-') ? 1 : 0;
  if (i >= s.size()) return false;
  for (size_t k = i; k < s.size(); k++)
    if (s[k] < '0' || s[k] > '9') return false;
  *v = strtol(s.c_str(), nullptr, 10);
  return true;
}

// The value of the entry for `name` or one of its parents that `usable` accepts.
template <typename F>
bool Search(const char* name, F usable) {
  if (!name || !*name) return false;
  std::string n = name;
  while (!n.empty()) {
    std::string value = CfgText(n.c_str(), "", 600, "Exceptions");
    if (!value.empty() && usable(ExceptionFields(value), value)) return true;
    size_t dot = n.find('.');
    if (dot == std::string::npos) break;
    n = n.substr(dot + 1);
  }
  return false;
}

}  // namespace

int ExceptionMode(const char* name) {
  int mode = -1;
  Search(name, [&](const std::vector<std::string>&, const std::string& value) {
    // A number 0..5 followed by ",".
    if (value.size() < 2 || value[0] < '0' || value[0] > '5' || value[1] != ',') return false;
    mode = value[0] - '0';
    return true;
  });
  return mode;
}

int ExceptionRetryStart(const char* name) {
  int level = -1;
  Search(name, [&](const std::vector<std::string>& f, const std::string&) {
    long v;
    if (f.size() < 2 || !IsNumber(f[1], &v) || v < 0 || v > 3) return false;
    level = static_cast<int>(v);
    return true;
  });
  return level;
}

bool ExceptionRetryConstant(const char* name) {
  bool on = false;
  Search(name, [&](const std::vector<std::string>& f, const std::string&) {
    if (f.size() < 3) return false;
    on = f[2] != "0";
    return true;
  });
  return on;
}

bool ExceptionGateway(const char* name, char* text, size_t maximum) {
  std::string gw;
  bool found = Search(name, [&](const std::vector<std::string>& f, const std::string&) {
    if (f.size() < 5 || f[3] != "1" || f[4].empty()) return false;
    gw = f[4];
    return true;
  });
  if (found && text && maximum) Format(text, maximum, "%s", gw.c_str());
  return found;
}

int ExceptionTimeout(const char* name) {
  int seconds = -1;
  Search(name, [&](const std::vector<std::string>& f, const std::string&) {
    long v;
    if (f.size() < 7 || f[5] != "0" || !IsNumber(f[6], &v)) return false;
    seconds = static_cast<int>(v < 5 ? 5 : v > 300 ? 300 : v);
    return true;
  });
  return seconds;
}

void ExceptionKeep(const char* name, bool* untilAsked, int* keepMinutes) {
  bool asked = false;
  int minutes = 0;
  Search(name, [&](const std::vector<std::string>& f, const std::string&) {
    if (f.size() < 8) return false;
    if (f[7] == "1") {
      asked = true;
    } else if (f.size() >= 10 && f[8] != "0") {
      long v = 0;
      if (IsNumber(f[9], &v)) minutes = static_cast<int>(v < 10 ? 10 : v > 240 ? 240 : v);
    }
    return true;
  });
  if (untilAsked) *untilAsked = asked;
  if (keepMinutes) *keepMinutes = minutes;
}

void LocalNodesLoad() {
  g_localNodes.clear();
  g_routeToLocal = CfgBool("RouteToLocal", false);
  g_forceMode = CfgIntRange("ForceConnectionMode", 0, 0, 1);
  g_forcePort = CfgIntRange("SysOptForce", 79, 0, 65535);
  g_forceName = CfgText("SysOptForceName", "localhost", 100);
  if (!g_routeToLocal) return;
  int n = CfgIntRange("NumLocalNodes", 0, 0, 999);
  for (int i = 1; i <= n; i++) {
    char key[32];
    Format(key, sizeof key, "LocalNode%02d", i);
    std::string v = CfgText(key, "", 99);
    if (!v.empty()) g_localNodes.push_back(v);
  }
}

bool IsDialupLocalNode(const char* host) {
  if (!g_routeToLocal || !host) return false;
  std::string n = host;
  while (!n.empty()) {
    for (const std::string& l : g_localNodes)
      if (strcasecmp(l.c_str(), n.c_str()) == 0) return true;
    size_t dot = n.find('.');
    if (dot == std::string::npos) break;
    n = n.substr(dot + 1);
  }
  return false;
}

namespace {

// The periods the "System Mode" dialog offers, in minutes. Every one of them reads back as
// itself; any other stored value becomes the longest.
const int kForcePeriods[] = {5, 15, 30, 60, 120, 180, 240, 300, 360, 420, 480, 720, 1440};

int MapInterval(long stored) {
  long v = stored < 5 ? 5 : stored > 1440 ? 1440 : stored;
  for (int p : kForcePeriods)
    if (p == v) return p;
  return 1440;
}

}  // namespace

const int* ConnModePeriods(size_t* count) {
  if (count) *count = sizeof kForcePeriods / sizeof kForcePeriods[0];
  return kForcePeriods;
}

int ConnModeReadInterval() { return MapInterval(CfgInt("ForceConnectionTimeout", 0)); }

int ConnModeForceMode() { return g_forceMode; }

void ForceTarget(char* text, size_t maximum, int* port) {
  if (text && maximum) Format(text, maximum, "%s", g_forceName.c_str());
  if (port) *port = g_forcePort;
}

__attribute__((weak)) int ConnModeQueueTcp(const char*, int) { return 0; }

int ConnModeRegisterForced() {
  char host[101];
  int port = 0;
  ForceTarget(host, sizeof host, &port);
  if (!host[0] || port <= 0) return 0;
  return ConnModeQueueTcp(host, port);
}

// The connection modes: the local-node list and the forced connection's target are read for the
// routing decision and the scan.
int ConnModeInit() {
  LocalNodesLoad();
  return 1;
}

void ConnModeEnd() {}

int ConnModeDialupInterval() { return ConnModeReadInterval(); }

std::vector<std::string> ExceptionFields(const std::string& value) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t comma = value.find(',', pos);
    std::string f = value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    while (!f.empty() && (f.front() == ' ' || f.front() == '\t')) f.erase(0, 1);
    while (!f.empty() && (f.back() == ' ' || f.back() == '\t')) f.pop_back();
    out.push_back(f);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

// torpost's settings: the ConfigFile found as torvane finds it (torvane.ini beside the program
// or --config FILE, then the Redirect chain), the keys torpost uses, and the same values put
// where the shared message-file and user-directory code looks for them (the ConfigFile and
// Srv()). Returns 1 on success, 0 with the reason.
#include "injector/torpost.h"

#include "platform/files.h"
#include "server/core/config.h"
#include "server/core/globals.h"

namespace {

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
  for (char& c : dir)
    if (c == '\\') c = '/';
  return dir;
}

bool SameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// IncomingAlias with the outgoing alias joined to it, as the server keeps it.
std::string JoinAlias(std::string list, const std::string& alias) {
  if (alias.empty()) return list;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(';', pos);
    if (end == std::string::npos) end = list.size();
    if (SameNoCase(list.substr(pos, end - pos), alias)) return list;
    pos = end + 1;
  }
  if (!list.empty() && list.back() != ';') list += ';';
  return list + alias;
}

}  // namespace

int LoadPostSettings(const std::string& configFile, const std::string& programDir, PostSettings& s,
                     std::string& err) {
  s.programDir = WithSlash(programDir);
  std::string start = configFile.empty() ? s.programDir + "torvane.ini" : configFile;
  if (!FileExists(start.c_str())) {
    err = "Unable to read the configuration file '" + start + "'.";
    return 0;
  }
  s.configPath = ResolveConfigPath(start);
  s.localNode = CfgText("LocalNode", "default", 200);
  if (s.localNode.empty()) s.localNode = "default";
  s.localIP = CfgText("LocalIP", "", 30);
  s.outgoingAlias = CfgText("OutgoingAlias", "", 200);
  s.aliasList = JoinAlias(CfgText("IncomingAlias", "", 500), s.outgoingAlias);
  auto directory = [&s](const char* key) {
    std::string dir = CfgText(key, "", 200);
    return dir.empty() ? s.programDir : WithSlash(dir);
  };
  s.incomingDir = directory("SystemIncoming");
  s.outgoingDir = directory("SystemOutgoing");
  s.userDir = directory("UserDirectory");
  s.showActivity = CfgBool("ShowActivity", true);
  s.logFile = CfgText("LogFile", "", 200, "Torpost");
  if (s.logFile.empty()) s.logFile = s.programDir + "rmaillog.txt";

  ServerGlobals& g = Srv();
  g.programDir = s.programDir;
  g.configPath = s.configPath;
  g.userDir = s.userDir;
  g.incomingDir = s.incomingDir;
  g.outgoingDir = s.outgoingDir;
  g.outgoingAlias = s.outgoingAlias;
  g.incomingAliases = s.aliasList;
  g.localNode = s.localNode;
  g.localIP = s.localIP;
  return 1;
}

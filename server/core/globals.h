// Process-wide state of the running server, filled in by the start-up sequence.
// Directory values always end in "/".
#pragma once
#include <cstdint>
#include <string>

struct ServerGlobals {
  std::string programDir;       // directory of the executable
  std::string configPath;       // the ConfigFile after the Redirect chain
  std::string userDir;          // UserDirectory
  std::string incomingDir;      // SystemIncoming
  std::string outgoingDir;      // SystemOutgoing
  std::string smartHost;        // SmartHost, or the built-in default
  std::string nameServer;       // DomainServer, or the built-in default
  std::string outgoingAlias;    // OutgoingAlias
  std::string incomingAliases;  // IncomingAlias (with the outgoing alias joined)
  std::string localNode;        // LocalNode
  std::string localIP;          // LocalIP
  bool netAlwaysPresent = true;
  bool connectAtStart = false;
  int dialupInterval = 0;       // minutes
  bool hidden = false;          // started with "/h"
  uint32_t accessRights = 0;    // service access bits; bit 0 enables POP3
};

ServerGlobals& Srv();

// The embedded default configuration and the built-in defaults of SmartHost and DomainServer.
#pragma once
#include <cstddef>
#include <string>

// Writes a default configuration to `path` (which must not exist yet): creates its directory,
// writes the file (mode 0600) under a temporary name and renames it into place, and creates the
// user, incoming and outgoing directories beside it ("users/", "in/", "out/"). The values let a
// first start work without root and without questions: the servers listen on 127.0.0.1 on
// unprivileged ports and the local identity is not checked against the network. `hostName` is the
// name the network reports for this machine ("localhost" when null or empty).
// Returns non-zero on success, else copies a failure text into (err, errSize).
int WriteDefaultConfig(const std::string& path, const char* hostName, char* err, size_t errSize);

// The built-in smart host: none (""). A smart host that is not configured can neither loop mail
// back to this server nor hand it to a third party; modes that need one keep their mail queued
// for retry until one is set.
std::string BuiltInSmartHost();

// The built-in name server: the first "nameserver" of the resolver file (normally
// /etc/resolv.conf), or "127.0.0.1" when there is none.
std::string BuiltInNameServer(const char* resolvConf = "/etc/resolv.conf");

// Creates a directory and any missing parents (mode 0700). Returns non-zero when the directory
// exists afterwards, else copies a failure text into (err, errSize).
int MakeDirTree(const std::string& dir, char* err, size_t errSize);

// The services of server/spine/services.h: the console's, answered by the user directory (root's
// password) and the main window (the node list's refresh before the model is served); the log's
// account walk; the users dialog's address reader; the list server's no-response check; the SMTP
// server's question for the secondary virtual domains; the outgoing scan's forced TCP connection,
// queued with the finger client.
#include "server/spine/services.h"

#include "console/console.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/finger/finger.h"
#include "server/lists/lists.h"
#include "server/msgfiles/address.h"
#include "server/outgoing/outgoing.h"
#include "server/responder/responder.h"
#include "server/router/vdomains.h"
#include "server/smtp/smtp_hooks.h"
#include "server/spine/mainwnd.h"
#include "server/users/users.h"
#include "server/users/users_dialogs.h"

namespace {

bool RootHasPassword() {
  char stored[USER_RECORD_MAX] = "";
  return GetStoredPassword("root", stored, sizeof stored) && stored[0];
}

bool RootMaySetUp() { return GetUserKind("root") == USER_KIND_USER && !RootHasPassword(); }

bool RootPasswordMatches(const char* offered) { return UserCheckPassword("root", offered) == USER_PASS_OK; }

bool SetRootPassword(const char* clear, char* err, size_t errSize) {
  return UserSetPassword("root", clear, err, errSize) != 0;
}

void RefreshWindow() { MainWindowSyncNodes(); }

// An address as the router reads it: normalised against this node, its address and its aliases.
bool ReadAddress(const char* address, char* out, size_t size, bool* local) {
  const ServerGlobals& g = Srv();
  return NormaliseAddress(address, out, size, g.localNode.c_str(), g.localIP.c_str(), local, false, true,
                          false, true, g.incomingAliases.c_str(), g.outgoingAlias.c_str(), nullptr) != 0;
}

// The list server answers no address that the no-response patterns name.
// They are the ConfigFile's, whichever domain's directory the request came through.
bool ListServerMayAnswer(const char* address, const char* iniPath) {
  (void)iniPath;
  std::string copy = address ? address : "";
  return MayAutoRespond(copy.data(), Srv().configPath.c_str());
}

}  // namespace

// The SMTP server's recipient check asks the secondary domains as the router does.
int SmtpSecondaryDomain(const char* address, std::string* configFile, std::string* normalised) {
  VirtualDomain d;
  if (!VirtualDomainOf(address, Srv().localIP.c_str(), &d, normalised)) return 0;
  if (configFile) *configFile = d.configFile;
  return 1;
}

int ConnModeQueueTcp(const char* host, int port) { return FingerQueue("", host, port, false); }

void InstallServices() {
  LogSetAccountWalk(UsersForEachListAndResponder);
  UsersDialogSetAddressReader(ReadAddress);
  ListServerSetAnswerCheck(ListServerMayAnswer);
  ConsoleServices services;
  services.rootMaySetUp = RootMaySetUp;
  services.rootHasPassword = RootHasPassword;
  services.rootPasswordMatches = RootPasswordMatches;
  services.setRootPassword = SetRootPassword;
  services.refreshWindow = RefreshWindow;
  ConsoleSetServices(services);
}

// The console's services, answered by the user directory (root's password) and the main window
// (the node list's refresh before the model is served).
#include "server/spine/console_glue.h"

#include "console/console.h"
#include "server/spine/mainwnd.h"
#include "server/users/users.h"

namespace {

bool RootMaySetUp() {
  if (GetUserKind("root") != USER_KIND_USER) return false;
  char stored[USER_RECORD_MAX] = "";
  return !(GetStoredPassword("root", stored, sizeof stored) && stored[0]);
}

bool RootHasPassword() {
  char stored[USER_RECORD_MAX] = "";
  return GetStoredPassword("root", stored, sizeof stored) && stored[0];
}

bool RootPasswordMatches(const char* offered) { return UserCheckPassword("root", offered) == USER_PASS_OK; }

bool SetRootPassword(const char* clear, char* err, size_t errSize) {
  return UserSetPassword("root", clear, err, errSize) != 0;
}

void RefreshWindow() { MainWindowSyncNodes(); }

}  // namespace

void InstallConsoleServices() {
  ConsoleServices services;
  services.rootMaySetUp = RootMaySetUp;
  services.rootHasPassword = RootHasPassword;
  services.rootPasswordMatches = RootPasswordMatches;
  services.setRootPassword = SetRootPassword;
  services.refreshWindow = RefreshWindow;
  ConsoleSetServices(services);
}

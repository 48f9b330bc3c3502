// Running as a system service: started as root, the program takes the identity of the service
// account (ServiceUser, default "torvane") before it writes anything, keeps only the right to
// bind privileged ports until its listening sockets are open, and then gives up root for good.
// It stays root only when RunAsRoot says so, and says so in the log; otherwise a start as root
// that cannot take the account is refused with the reason. Also the hang-up hook: what SIGHUP
// reloads.
#include <string>

#include "platform/format.h"
#include "platform/privileges.h"
#include "server/core/config.h"
#include "server/core/log.h"
#include "server/net/net.h"
#include "server/spine/spine.h"

namespace {

struct ServiceState {
  bool check = false;    // the program asked for the identity check (tests of the spine do not)
  bool handing = false;  // PrivBegin ran; PrivFinish is due once the listeners are open
  std::string user;
};

ServiceState& V() {
  static ServiceState state;
  return state;
}

}  // namespace

void SetServiceIdentityCheck(bool on) { V().check = on; }

int ServiceIdentityBegin(std::string& line) {
  ServiceState& v = V();
  line.clear();
  v.handing = false;
  if (!v.check || !PrivIsRoot()) return 1;
  if (CfgBool("RunAsRoot", false)) {
    line = "Running as root: RunAsRoot is set in the configuration.";
    return 1;
  }
  v.user = CfgText("ServiceUser", "torvane", 64);
  char why[300] = "";
  unsigned uid = 0, gid = 0;
  if (!PrivLookUpUser(v.user.c_str(), &uid, &gid, why, sizeof why) || !PrivBegin(uid, gid, why, sizeof why)) {
    char text[600];
    Format(text, sizeof text,
           "Refusing to run as root: %s. Create the user (or name another in ServiceUser) or set "
           "RunAsRoot=True.",
           why);
    line = text;
    return 0;
  }
  v.handing = true;
  char text[300];
  Format(text, sizeof text, "Running as user '%s' (uid %u, gid %u); root is given up once the servers listen.",
         v.user.c_str(), uid, gid);
  line = text;
  return 1;
}

int ServiceIdentityFinish(std::string& line) {
  ServiceState& v = V();
  line.clear();
  if (!v.handing) return 1;
  v.handing = false;
  char why[300] = "";
  if (!PrivFinish(why, sizeof why)) {
    char text[400];
    Format(text, sizeof text, "Refusing to go on as root: %s.", why);
    line = text;
    return 0;
  }
  line = "Root given up: running as '" + v.user + "' alone.";
  return 1;
}

void OnHangup() {
  // Each thing a hang-up reloads is one call here, the log first (log rotation sends it).
  LogReopen();
  NetTlsReload();
}

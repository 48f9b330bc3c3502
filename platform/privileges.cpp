// Giving up root: the account look-up, the two steps of the hand-over (see privileges.h) and
// the check that root cannot be taken back. Capabilities are set with the raw system call, one
// thread's sets at a time: PrivBegin runs on the main thread before the worker threads that
// write files start, and PrivFinish's change of ids reaches every thread.
#include "platform/privileges.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/format.h"

namespace {

unsigned g_uid = 0;
unsigned g_gid = 0;
bool g_begun = false;

// Keeps only CAP_NET_BIND_SERVICE, permitted and effective, on the calling thread.
bool KeepBindOnly() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  data[CAP_TO_INDEX(CAP_NET_BIND_SERVICE)].permitted = CAP_TO_MASK(CAP_NET_BIND_SERVICE);
  data[CAP_TO_INDEX(CAP_NET_BIND_SERVICE)].effective = CAP_TO_MASK(CAP_NET_BIND_SERVICE);
  return syscall(SYS_capset, &header, data) == 0;
}

// The leak check at exit traces the process from a helper, which a change of identity forbids
// until the process is marked traceable again (sanitized builds only).
void TraceableUnderSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
#endif
}

}  // namespace

bool PrivIsRoot() { return geteuid() == 0; }

int PrivLookUpUser(const char* name, unsigned* uid, unsigned* gid, char* err, size_t errSize) {
  if (name == nullptr || *name == '\0') {
    Format(err, errSize, "no service user is set");
    return 0;
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int e = getpwnam_r(name, &pw, buf.data(), buf.size(), &found);
  if (found == nullptr) {
    if (e != 0)
      Format(err, errSize, "the service user '%s' cannot be looked up: %s", name, strerror(e));
    else
      Format(err, errSize, "the service user '%s' does not exist", name);
    return 0;
  }
  if (pw.pw_uid == 0) {
    Format(err, errSize, "the service user '%s' is root itself", name);
    return 0;
  }
  *uid = pw.pw_uid;
  *gid = pw.pw_gid;
  return 1;
}

int PrivBegin(unsigned uid, unsigned gid, char* err, size_t errSize) {
  gid_t groups[1] = {static_cast<gid_t>(gid)};
  if (setgroups(1, groups) != 0 || setresgid(gid, gid, gid) != 0) {
    Format(err, errSize, "cannot take group %u: %s", gid, strerror(errno));
    return 0;
  }
  // Root stays the real and saved user, so that the effective user may change again; the
  // capabilities that root kept are cut to binding ports below 1024 at once.
  if (setresuid(0, uid, 0) != 0) {
    Format(err, errSize, "cannot take user %u: %s", uid, strerror(errno));
    return 0;
  }
  if (!KeepBindOnly()) {
    Format(err, errSize, "cannot drop capabilities: %s", strerror(errno));
    return 0;
  }
  umask(077);
  TraceableUnderSanitizer();
  g_uid = uid;
  g_gid = gid;
  g_begun = true;
  return 1;
}

int PrivFinish(char* err, size_t errSize) {
  if (!g_begun) return 1;
  if (setresuid(g_uid, g_uid, g_uid) != 0) {
    Format(err, errSize, "cannot give up root: %s", strerror(errno));
    return 0;
  }
  uid_t r = 0, e = 0, s = 0;
  if (getresuid(&r, &e, &s) != 0 || r != g_uid || e != g_uid || s != g_uid || setuid(0) == 0) {
    Format(err, errSize, "root could be taken back after giving it up");
    return 0;
  }
  TraceableUnderSanitizer();
  g_begun = false;
  return 1;
}

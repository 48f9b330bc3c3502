// Weak defaults of the entry points that the spine calls in the subsystems, each declared in the
// header of the subsystem that owns it. Each reports success and does nothing else; the subsystem
// replaces it with its own (normal, strong) definition at link time, so that a subsystem not built
// yet (lists, finger, command ports, bulk additions, virtual domains), or one left out of a test
// program, costs the spine nothing. The scans report no further work, counts are
// zero, the host name is the kernel's and the host address is the loopback address. The one
// exception is the password command line, which says it cannot store anything and exits 1.
#include <cstdio>
#include <string>

#include "console/console.h"
#include "platform/files.h"
#include "platform/format.h"
#include "server/bulk/bulk.h"
#include "server/cmdports/cmdports.h"
#include "server/finger/finger.h"
#include "server/lists/lists.h"
#include "server/lists/lists_dialogs.h"
#include "server/msgfiles/queuefile.h"
#include "server/mx/mx.h"
#include "server/net/net.h"
#include "server/outgoing/outgoing.h"
#include "server/pop3/pop3.h"
#include "server/responder/responder.h"
#include "server/router/router.h"
#include "server/router/router_dialogs.h"
#include "server/router/vdomains.h"
#include "server/smtp/smtp.h"
#include "server/spine/services.h"
#include "server/spine/mainwnd.h"
#include "server/users/rights.h"
#include "server/users/users.h"

#define TV_WEAK __attribute__((weak))

namespace {
void Clear(char* err, size_t errSize) {
  if (err && errSize) err[0] = '\0';
}
}  // namespace

TV_WEAK int EnsureBuiltInUsers(const char*, bool) { return 1; }
TV_WEAK int ReadAccessRights(uint32_t* bits, char* err, size_t errSize) {
  Clear(err, errSize);
  if (bits) *bits = 0;
  return 1;
}

TV_WEAK int CleanTempFiles(const char*) { return 1; }
TV_WEAK int RequeueOutgoing() { return 1; }
TV_WEAK int QueueReserveStart(const char*, int) { return 1; }
TV_WEAK void QueueReserveStop() {}
TV_WEAK void QueueWriterStart() {}
TV_WEAK void QueueWriterStop() {}
TV_WEAK int SmtpServerFarewell() { return 0; }
TV_WEAK int PopServerFarewell() { return 0; }

TV_WEAK int NetStartup(char* err, size_t errSize) {
  Clear(err, errSize);
  return 1;
}
TV_WEAK void NetShutdown() {}
TV_WEAK int NetTlsStartup(const char*, char* err, size_t errSize) {
  Clear(err, errSize);
  return 0;
}
TV_WEAK int NetTlsReload() { return 0; }
TV_WEAK void NetPollAll() {}
TV_WEAK void NetCloseIdle() {}
TV_WEAK int NetCountConnections() { return 0; }
TV_WEAK void NetCancelLookups() {}
TV_WEAK int NetGetHostName(char* buf, size_t size) {
  std::string name;
  if (!FileReadAll("/proc/sys/kernel/hostname", name)) return 0;
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == ' ')) name.pop_back();
  if (name.empty() || name.size() + 1 > size) return 0;
  Format(buf, size, "%s", name.c_str());
  return 1;
}
TV_WEAK int NetGetHostAddress(const char*, char* buf, size_t size) {
  Format(buf, size, "%s", "127.0.0.1");
  return 1;
}
TV_WEAK void NetErrorText(int error, char* buf, size_t size) { Format(buf, size, "Network error %d", error); }

TV_WEAK int MxInit(const char*, char* err, size_t errSize) {
  Clear(err, errSize);
  return 1;
}
TV_WEAK void MxSweep() {}
TV_WEAK void MxShutdown() {}

TV_WEAK int VdLoad(char* err, size_t errSize) {
  Clear(err, errSize);
  return 1;
}
TV_WEAK bool VirtualDomainOf(const char*, const char*, VirtualDomain*, std::string*) { return false; }
// Without the router's dialogs: the primary directory is the only choice, and the two dialogs
// are not there.
TV_WEAK uint32_t ChooseDirectory(uint32_t, const char* mainConfig, const char* defaultDomain,
                                 std::function<void(bool, const DirectoryChoice&)> then) {
  if (then) then(true, DirectoryChoice{mainConfig ? mainConfig : "", -1, defaultDomain ? defaultDomain : ""});
  return 0;
}
TV_WEAK uint32_t OpenCustomDllsDialog(uint32_t, const char*) { return 0; }
TV_WEAK uint32_t OpenVirtualDomainsDialog(uint32_t, const char*, const char*, const char*) { return 0; }

TV_WEAK int SmtpReadSettings(char* err, size_t errSize) {
  Clear(err, errSize);
  return 1;
}
TV_WEAK int BulkInit(const char*, const char*, const char*, const char*) { return 1; }
TV_WEAK int BulkAddUsers(uintptr_t) { return 1; }
TV_WEAK int BulkAddMembers(uintptr_t) { return 1; }
TV_WEAK void ReportUsers(uintptr_t) {}
TV_WEAK void ReportMembers(uintptr_t) {}
TV_WEAK int PopLayerInit(char* err, size_t errSize) {
  Clear(err, errSize);
  return 1;
}
TV_WEAK int CmdLayerInit(char* err, size_t errSize) {
  Clear(err, errSize);
  return 1;
}
TV_WEAK int FingerLayerInit(char* err, size_t errSize) {
  Clear(err, errSize);
  return 1;
}
TV_WEAK int RouterStart(char* err, size_t errSize) {
  Clear(err, errSize);
  return 1;
}
TV_WEAK void RouterStop() {}
TV_WEAK void RouterFlushInBackground(bool) {}
TV_WEAK void RouterFlushWait() {}
TV_WEAK int OutInit(char* err, size_t errSize) {
  Clear(err, errSize);
  return 1;
}
TV_WEAK void OutShutdown() {}

TV_WEAK int SmtpServerStart(char* err, size_t errSize) {
  Clear(err, errSize);
  return 1;
}
TV_WEAK int PopServerStart(char* err, size_t errSize) {
  Clear(err, errSize);
  return 1;
}
TV_WEAK int CmdPortsStart(uint32_t, char* err, size_t errSize) {
  Clear(err, errSize);
  return 1;
}
TV_WEAK int FingerStart(uint32_t, char* err, size_t errSize) {
  Clear(err, errSize);
  return 1;
}

TV_WEAK int OutScan(bool) { return 0; }
TV_WEAK int ScanIncoming() { return 0; }
TV_WEAK void ReleaseBulkFiles() {}
TV_WEAK void ScanDigests() {}
TV_WEAK void FingerPeriodic() {}
TV_WEAK int FingerQueue(const char*, const char*, int, bool) { return 0; }

TV_WEAK int ConnModeInit() { return 1; }
TV_WEAK void ConnModeEnd() {}
TV_WEAK int ConnModeDialupInterval() { return 0; }

// Setting a password is not something to report as done when nothing was stored.
TV_WEAK int UsersSetPasswordCli(const char*) {
  fputs("torvane: setting passwords is not available in this build\n", stderr);
  return 1;
}
TV_WEAK int UsersForEachListAndResponder(AccountLogProc, void*) { return 0; }

// The main window and the services of services.h (tv_mainwnd), which the spine's own tests leave out.
TV_WEAK int MainWindowCreate() { return 1; }
TV_WEAK void InstallServices() {}
TV_WEAK int ConsoleStart(char* err, size_t errSize) {
  Clear(err, errSize);
  return 1;
}
TV_WEAK void ConsoleStop() {}

// The no-response list's dialog (tv_responder), which the spine's and the console's tests leave out.
TV_WEAK uint32_t OpenNoResponseDialog(uint32_t, const char*) { return 0; }
// The list server's no-response check and the list maintenance dialog (tv_lists, tv_responder),
// which the console's tests leave out.
TV_WEAK void ListServerSetAnswerCheck(ListAnswerCheck) {}
TV_WEAK bool MayAutoRespond(char*, const char*) { return true; }
TV_WEAK uint32_t OpenListMaintenance(uint32_t) { return 0; }

// Strong definitions of the subsystems' entry points that the spine's tests observe; they override
// the weak defaults of server/spine/stubs.cpp in the test program.
#include "tests/spine/fake_hooks.h"

#include <cstring>

#include "platform/format.h"
#include "server/bulk/bulk.h"
#include "server/cmdports/cmdports.h"
#include "server/core/log.h"
#include "server/finger/finger.h"
#include "server/lists/lists.h"
#include "server/msgfiles/queuefile.h"
#include "server/mx/mx.h"
#include "server/net/net.h"
#include "server/outgoing/outgoing.h"
#include "server/pop3/pop3.h"
#include "server/router/router.h"
#include "server/smtp/smtp.h"
#include "server/spine/spine.h"
#include "server/users/rights.h"
#include "server/users/users.h"

// Records the calls the spine makes into its subsystems and answers them as the running test
// asked. The static object here is the state shared by the hooks and the tests: hooks append to
// its journal and read their outcome from its settings. Steps that can fail take their result and
// error text from one helper, which compares the hook's name with failStep. Settings last until
// ResetFakes, so a test resets first, then sets what it needs, then drives the spine and reads the
// journal.
FakeHooks& Fakes() {
  static FakeHooks f;
  return f;
}

void ResetFakes() { Fakes() = FakeHooks(); }

int FakeHooks::Count(const std::string& name) const {
  int n = 0;
  for (const auto& c : calls) {
    // rfind with position 0 is a prefix test. The added "(" keeps a name from matching a longer
    // one, so "OutScan" counts both "OutScan" and "OutScan(connect)", while "Mx" does not count
    // "MxInit(...)".
    if (c == name || c.rfind(name + "(", 0) == 0) n++;
  }
  return n;
}

int FakeHooks::IndexOf(const std::string& name) const {
  for (size_t i = 0; i < calls.size(); i++) {
    if (calls[i] == name || calls[i].rfind(name + "(", 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

namespace {
void Note(const std::string& c) { Fakes().calls.push_back(c); }
int Result(const char* name, char* err, size_t errSize) {
  if (Fakes().failStep == name) {
    if (err && errSize) Format(err, errSize, "%s", "boom");
    return 0;
  }
  // Success empties the buffer, so text left by an earlier failure cannot be taken for this
  // step's.
  if (err && errSize) err[0] = '\0';
  return 1;
}
// The call is noted before the outcome is decided, so a failing step still has a place in the
// journal that later calls can be compared with.
int Step(const char* name, char* err, size_t errSize) {
  Note(name);
  return Result(name, err, errSize);
}
}  // namespace

int EnsureBuiltInUsers(const char* node, bool support) {
  Note(std::string("EnsureBuiltInUsers(") + node + (support ? ",support)" : ")"));
  return 1;
}
// The bits are stored even when the step is set to fail.
int ReadAccessRights(uint32_t* bits, char* err, size_t errSize) {
  *bits = Fakes().accessRights;
  return Step("ReadAccessRights", err, errSize);
}
int CleanTempFiles(const char* dir) {
  Note(std::string("CleanTempFiles(") + dir + ")");
  return 1;
}
int RequeueOutgoing() {
  Note("RequeueOutgoing");
  return 1;
}
void QueueWriterStart() { Note("QueueWriterStart"); }
void QueueWriterStop() { Note("QueueWriterStop"); }
int NetStartup(char* err, size_t errSize) { return Step("NetStartup", err, errSize); }
void NetShutdown() { Note("NetShutdown"); }
void NetPollAll() { Note("NetPollAll"); }
void NetCloseIdle() {
  Note("NetCloseIdle");
  // The flag is not cleared here, so the nested tick has to be turned away by the spine itself.
  if (Fakes().reenterTick) OnTimerTick();
}
// Leaves no journal entry, so comparisons of the whole journal do not see it.
int NetCountConnections() { return Fakes().connections; }
void NetCancelLookups() { Note("NetCancelLookups"); }
int NetGetHostName(char* buf, size_t size) {
  Note("NetGetHostName");
  Format(buf, size, "%s", Fakes().hostName.c_str());
  // An empty host name doubles as the failure case: the buffer becomes empty and the result is 0.
  return !Fakes().hostName.empty();
}
int NetGetHostAddress(const char* name, char* buf, size_t size) {
  Note(std::string("NetGetHostAddress(") + name + ")");
  Format(buf, size, "%s", Fakes().hostAddress.c_str());
  return !Fakes().hostAddress.empty();
}
int MxInit(const char* servers, char* err, size_t errSize) {
  Note(std::string("MxInit(") + servers + ")");
  // The journal entry carries the server list, but failStep is still compared with the bare
  // "MxInit".
  return Result("MxInit", err, errSize);
}
void MxSweep() { Note("MxSweep"); }
void MxShutdown() { Note("MxShutdown"); }
int VdLoad(char* err, size_t errSize) { return Step("VdLoad", err, errSize); }
int SmtpReadSettings(char* err, size_t errSize) { return Step("SmtpReadSettings", err, errSize); }
int BulkInit(const char*, const char*, const char*, const char*) {
  Note("BulkInit");
  return 1;
}
int PopLayerInit(char* err, size_t errSize) { return Step("PopLayerInit", err, errSize); }
int CmdLayerInit(char* err, size_t errSize) { return Step("CmdLayerInit", err, errSize); }
int FingerLayerInit(char* err, size_t errSize) { return Step("FingerLayerInit", err, errSize); }
int RouterStart(char* err, size_t errSize) { return Step("RouterStart", err, errSize); }
void RouterStop() { Note("RouterStop"); }
int OutInit(char* err, size_t errSize) { return Step("OutInit", err, errSize); }
void OutShutdown() {
  Note("OutShutdown");
  // Writing through the real log lets a test see whether the log is still open at this point of
  // the shutdown.
  if (!Fakes().outShutdownLine.empty()) LogWrite(LOG_ALWAYS, "%s", Fakes().outShutdownLine.c_str());
}
int SmtpServerStart(char* err, size_t errSize) { return Step("SmtpServerStart", err, errSize); }
int PopServerStart(char* err, size_t errSize) { return Step("PopServerStart", err, errSize); }
int CmdPortsStart(uint32_t, char* err, size_t errSize) { return Step("CmdPortsStart", err, errSize); }
int FingerStart(uint32_t, char* err, size_t errSize) { return Step("FingerStart", err, errSize); }
int OutScan(bool connectNow) {
  Note(connectNow ? "OutScan(connect)" : "OutScan");
  // With outScanAgain at 1, the first call returns 1 and the second returns 0.
  if (Fakes().outScanAgain > 0) {
    Fakes().outScanAgain--;
    return 1;
  }
  return 0;
}
int ScanIncoming() {
  Note("ScanIncoming");
  if (Fakes().incomingAgain > 0) {
    Fakes().incomingAgain--;
    return 1;
  }
  return 0;
}
void ReleaseBulkFiles() { Note("ReleaseBulkFiles"); }
void ScanDigests() { Note("ScanDigests"); }
void FingerPeriodic() { Note("FingerPeriodic"); }
int ConnModeInit() {
  Note("ConnModeInit");
  return 1;
}
void ConnModeEnd() { Note("ConnModeEnd"); }

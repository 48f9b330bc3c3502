// Entry points of the other subsystems that the spine calls at start, at every tick and at
// shutdown. Each subsystem defines its own; until it exists, a weak default in stubs.cpp
// reports success. Functions that return int return non-zero for success and copy a failure
// text into (err, errSize).
#pragma once
#include <cstddef>
#include <cstdint>

// User directory and access rights.
int EnsureBuiltInUsers(const char* localNode, bool supportLayer);
int ReadAccessRights(uint32_t* bits, char* err, size_t errSize);

// Queue files.
int CleanTempFiles(const char* dir);
int RequeueOutgoing();
int QueueReserveStart(const char* dir, int size);  // work files made ahead of need
void QueueReserveStop();
void QueueWriterStart();  // queue files written on a thread of their own
void QueueWriterStop();

// Network layer.
int NetStartup(char* err, size_t errSize);
void NetShutdown();        // closes every node with "System terminating."
void NetPollAll();         // read pending data, flush send buffers, finish pending closes
void NetCloseIdle();       // close nodes whose idle time-out has passed
int NetCountConnections(); // nodes that are not listening sockets
void NetCancelLookups();
int NetGetHostName(char* buf, size_t size);                       // blocking
int NetGetHostAddress(const char* name, char* buf, size_t size);  // first address, dotted; blocking
void NetErrorText(int error, char* buf, size_t size);

// MX resolver.
int MxInit(const char* servers, char* err, size_t errSize);
void MxSweep();
void MxShutdown();

// Secondary virtual domains.
int VdLoad(char* err, size_t errSize);

// Support layers.
int SmtpReadSettings(char* err, size_t errSize);
int BulkInit(const char* localNode, const char* localIP, const char* inDir, const char* outDir);
int PopLayerInit(char* err, size_t errSize);
int CmdLayerInit(char* err, size_t errSize);
int FingerLayerInit(char* err, size_t errSize);
int RouterStart(char* err, size_t errSize);
void RouterStop();
// The running server (its loop turning): the router settles its batches on a thread of its own
// (off again: tests).
void RouterFlushInBackground(bool on);
// Waits for the batch the router's thread is settling (its mailboxes stay locked until then).
void RouterFlushWait();
int OutInit(char* err, size_t errSize);
void OutShutdown();

// Servers started after the support layers.
int SmtpServerStart(char* err, size_t errSize);
int PopServerStart(char* err, size_t errSize);
int CmdPortsStart(uint32_t rights, char* err, size_t errSize);
int FingerStart(uint32_t rights, char* err, size_t errSize);

// Periodic work; the scans return non-zero to ask for another run at the next tick.
int OutScan(bool connectNow);
int ScanIncoming();
void ReleaseBulkFiles();
void ScanDigests();
void FingerPeriodic();

// Connection modes.
int ConnModeInit();
void ConnModeEnd();
int ConnModeDialupInterval();  // minutes

// Command line: `torvane --config FILE --set-password ID` reads the new password from standard
// input, checks it and stores it scrambled. Returns the process exit code (0 on success).
int UsersSetPasswordCli(const char* id);

// User directory: calls fn for every mailing-list (kind 3) and auto-responder (kind 4) entry
// with its ID and its configuration file; returns the number of entries visited. Used by the
// daily log maintenance to back up the account logs.
using AccountLogProc = void (*)(const char* account, int kind, const char* configFile, void* ctx);
int UsersForEachListAndResponder(AccountLogProc fn, void* ctx);

// The main window (server/core/mainwnd.h) and its console (console/console.h): the window's
// model at step 13 of the start, the node name in its title once the local identity is settled,
// and the console's listener once the program runs (a failure is logged and start-up goes on).
int MainWindowCreate();
void SetTitleNode(const char* name);
int ConsoleStart(char* err, size_t errSize);
void ConsoleStop();

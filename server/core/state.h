// What the spine and the subsystems share while the server runs: the flags that say whether it
// runs, is still starting, is sending a message body or has been asked to close; the connection
// time-out setting; and the scans a subsystem asks for (a message committed into the incoming
// directory, a ".out" file published). The job table installs the handler that turns a request
// into a scan; without one, a request is dropped.
#pragma once

bool SetRunning(bool running);  // returns the previous value
bool IsRunning();
void SetStartupBusy(bool busy);
bool IsStartupBusy();
void SetSendInProgress(bool sending);
bool IsSendInProgress();
void SetCloseRequested(bool requested);
bool IsCloseRequested();

// The ConnectionTime setting (seconds, clamped to 5..300 when it is set).
void SetConnectionTimeSetting(int seconds);
int GetConnectionTime();

// A scan is wanted soon: a queue file was committed into the incoming directory, or an outgoing
// file was published.
void RequestIncomingScan();
void RequestOutgoingScan();
enum class ScanKind { Incoming, Outgoing };
using ScanRequestHandler = void (*)(ScanKind kind);
void SetScanRequestHandler(ScanRequestHandler handler);

// The server spine: start-up and shutdown order, timer 1 and its job table, the closing
// procedure, and the flags that other subsystems set or read.
#pragma once
#include <cstdint>

int StartServer(const char* commandLine);  // non-zero on success
void StopServer();
void OnTimerTick();

void SetQueuePeriods(int incomingSeconds, int outgoingSeconds, int connectSeconds);  // -1 keeps connect
int GetConnectionTime();
void RequestOutgoingScan();
void RequestIncomingScan();  // a queue file was committed into the incoming directory
bool SetRunning(bool running);  // returns the previous value
bool IsRunning();
void SetStartupBusy(bool busy);
bool IsStartupBusy();
void SetSendInProgress(bool sending);
bool IsSendInProgress();
bool IsCloseRequested();
// The closing procedure; byProgram skips the questions.
void RequestClose(bool byProgram);
bool RouterSwitchedOn();

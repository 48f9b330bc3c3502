// The server spine: start-up and shutdown order, timer 1 and its job table, the closing
// procedure, and the flags that other subsystems set or read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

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

// The configuration file to start from instead of "torvane.ini" beside the program (the
// `--config FILE` option); null or "" restores the default. When the file does not exist, a
// default configuration is written there first (see defaults.h).
void SetStartConfigFile(const char* path);

// Timer set-up of the support-layer start: decides the router switch from UseTorvaneRouter,
// sets the job clocks and, when createTimer is true, creates timer 1 (250 ms). Returns non-zero
// when the timer exists (always non-zero without createTimer).
int TimerSetup(bool createTimer);
// Runs step 3 of a tick (the job table) once with the current, injectable GetTickCount(),
// without the tick guard, the network poll or the running check. Tests drive the jobs with it.
void RunJobTable();
// Periods in force, in milliseconds (tests and the timing dialog).
uint32_t IncomingPeriodMs();
uint32_t OutgoingPeriodMs();
uint32_t ConnectPeriodMs();
// Steps 1 and 2 of StartServer alone: the program directory, the ConfigFile (writing the
// default configuration when the --config file does not exist) and the three directories in
// Srv(). Used by StartServer and by command-line operations that need only the settings.
// Non-zero on success, else a failure text in (err, errSize).
int LoadConfigSettings(char* err, size_t errSize);

// Running as a system service. The program (not the spine's tests) turns the check on before
// StartServer: started as root, StartServer then takes the identity of the account named by
// ServiceUser (default "torvane") before the log opens, and gives up root once the servers
// listen; with RunAsRoot set it stays root. Each sets `line` to what the log should say (or
// ""); Begin returns zero when the start must be refused (`line` says why), Finish when root
// could not be given up.
void SetServiceIdentityCheck(bool on);
int ServiceIdentityBegin(std::string& line);
int ServiceIdentityFinish(std::string& line);
// SIGHUP: reopens the log file (after a rotation) and whatever else a hang-up reloads.
void OnHangup();

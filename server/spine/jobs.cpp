// Timer 1 and its job table: eight periodic jobs run in a fixed order, each when its own period
// has passed since its clock. Elapsed time is the tick count minus the clock, modulo 2^32, so the
// wrap of the 32-bit tick count neither stalls a job nor fires it early. A clock also carries an
// explicit "due" flag: a job that has never run, or that must run at the first tick (the outgoing
// scan and the dial-up connection with NetAlwaysPresent or ConnectAtStart), is due whatever the
// tick count happens to be, so a clock value of 0 means nothing special. The scans return
// non-zero to run again at the next tick.
// An incoming scan that is asked for (a message was committed with ImmediateRouting) does not
// wait for the tick: it runs at the end of the current loop turn, and while it says that files of
// its list remain it runs again at the next turns (a bounded number of times), between the
// network events, so that a message is in its mailbox within milliseconds of its "250". An
// outgoing scan that is asked for (the outgoing delivery asks when a ".out" file is published;
// XTRN) starts at the end of the turn too; once started it is driven by its own events and by
// the tick.
#include "server/spine/jobs.h"

#include <cstdint>
#include <string>

#include "platform/loop.h"
#include "platform/tick.h"
#include "server/core/alloc.h"
#include "server/core/config.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/core/state.h"
#include "server/mx/mx.h"
#include "server/net/net.h"
#include "server/outgoing/outgoing.h"
#include "server/router/router.h"
#include "server/lists/lists.h"
#include "server/finger/finger.h"
#include "server/spine/spine.h"
#include "server/users/users.h"

namespace {

struct JobClock {
  uint32_t at = 0;  // tick count of the last run
  bool due = true;  // never run, or asked to run at the first tick
};

enum Job { kUsers, kIdle, kOutgoing, kIncoming, kResolver, kDaily, kMemory, kFinger, kJobCount };

struct JobState {
  JobClock clocks[kJobCount];
  JobClock dialup;
  uint32_t incomingMs = 60000;
  uint32_t outgoingMs = 60000;
  uint32_t connectMs = 0;
  bool outgoingAgain = false;
  bool incomingAgain = false;
  bool incomingSoon = false;  // run the incoming scan at the end of this loop turn
  bool outgoingSoon = false;  // start an outgoing scan at the end of this loop turn
  int soonRounds = 0;         // immediate re-runs since the last request
  bool routerOn = true;
  bool tickGuard = false;
  bool timerOn = false;  // timer 1 exists: the loop runs, immediate scans are possible
};

JobState& J() {
  static JobState state;
  return state;
}

bool Expired(const JobClock& c, uint32_t now, uint32_t periodMs) {
  return c.due || static_cast<uint32_t>(now - c.at) > periodMs;
}

void Stamp(JobClock& c, uint32_t now) {
  c.at = now;
  c.due = false;
}

int ClampSeconds(int seconds) { return seconds < 5 ? 5 : seconds > 300 ? 300 : seconds; }

void DailyMaintenance() {
  char today[16];
  LocalTimeFormat("%y%j", today, sizeof today);
  if (CfgText("CheckTimestamp", "", 10) == today) return;
  CfgWriteText("CheckTimestamp", today);
  ReleaseBulkFiles();
  ScanDigests();
  LogMaintenance();
}

void TimerProc(void*) { OnTimerTick(); }

// Immediate re-runs of a scan that keeps saying "again" without a new request; then the tick
// takes over, so that a scan that cannot finish never spins the loop.
const int kSoonRounds = 64;

// Turn procedure: the scans asked for during this turn. Skipped ones are left to the tick (their
// "again" flags stay set).
void ImmediateScans(void*) {
  JobState& j = J();
  if (j.tickGuard || !IsRunning()) return;
  if (j.incomingSoon) {
    j.incomingSoon = false;
    if (j.routerOn) {
      j.tickGuard = true;
      Stamp(j.clocks[kIncoming], GetTickCount());
      j.incomingAgain = ScanIncoming() != 0;
      j.tickGuard = false;
      if (j.incomingAgain && ++j.soonRounds < kSoonRounds) {
        j.incomingSoon = true;
        LoopWakeSoon();
      }
    }
  }
  if (j.outgoingSoon) {
    j.outgoingSoon = false;
    j.tickGuard = true;
    Stamp(j.clocks[kOutgoing], GetTickCount());
    j.outgoingAgain = OutScan(false) != 0;
    j.tickGuard = false;
  }
}

// A subsystem asked for a scan: it runs at the next tick, or at the end of this loop turn once
// timer 1 exists.
void OnScanRequest(ScanKind kind) {
  JobState& j = J();
  if (kind == ScanKind::Outgoing) {
    j.outgoingAgain = true;
    if (j.timerOn) {
      j.outgoingSoon = true;
      LoopWakeSoon();
    }
    return;
  }
  j.incomingAgain = true;
  if (j.timerOn) {
    j.incomingSoon = true;
    j.soonRounds = 0;
    LoopWakeSoon();
  }
}

// The job table takes the requests from the start of the program.
[[maybe_unused]] const bool kHandlerInstalled = (SetScanRequestHandler(OnScanRequest), true);

}  // namespace

void ResetJobs() { J() = JobState(); }

void SetQueuePeriods(int incomingSeconds, int outgoingSeconds, int connectSeconds) {
  JobState& j = J();
  j.incomingMs = static_cast<uint32_t>(ClampSeconds(incomingSeconds)) * 1000u;
  j.outgoingMs = static_cast<uint32_t>(ClampSeconds(outgoingSeconds)) * 1000u;
  if (connectSeconds != -1)
    j.connectMs = connectSeconds > 0 ? static_cast<uint32_t>(connectSeconds) * 1000u : 0;
}

uint32_t IncomingPeriodMs() { return J().incomingMs; }
uint32_t OutgoingPeriodMs() { return J().outgoingMs; }
uint32_t ConnectPeriodMs() { return J().connectMs; }

bool RouterSwitchedOn() { return J().routerOn; }

int TimerSetup(bool createTimer) {
  JobState& j = J();
  j.routerOn = CfgBool("UseTorvaneRouter", true);
  LogWrite(LOG_ALL, j.routerOn ? "Torvane router activated." : "Torvane router not activated.");
  uint32_t now = GetTickCount();
  for (JobClock& c : j.clocks) c = JobClock();
  j.dialup = JobClock();
  if (!Srv().netAlwaysPresent && !Srv().connectAtStart) {
    Stamp(j.clocks[kOutgoing], now);
    Stamp(j.dialup, now);
  }
  j.outgoingAgain = false;
  j.incomingAgain = false;
  j.incomingSoon = false;
  j.outgoingSoon = false;
  j.timerOn = false;
  if (!createTimer) return 1;
  if (!LoopSetTimer(250, TimerProc, nullptr)) return 0;
  LoopAddTurnProc(ImmediateScans, nullptr);
  RouterFlushInBackground(true);
  j.timerOn = true;
  return 1;
}

void RunJobTable() {
  JobState& j = J();
  uint32_t now = GetTickCount();
  if (Expired(j.clocks[kUsers], now, 1800000)) {
    Stamp(j.clocks[kUsers], now);
    EnsureBuiltInUsers(Srv().localNode.c_str(), false);
  }
  if (Expired(j.clocks[kIdle], now, 5000)) {
    Stamp(j.clocks[kIdle], now);
    NetCloseIdle();
  }
  if (Expired(j.clocks[kOutgoing], now, j.outgoingMs) || j.outgoingAgain) {
    Stamp(j.clocks[kOutgoing], now);
    bool connectNow = false;
    if (j.connectMs != 0 && Expired(j.dialup, now, j.connectMs)) {
      connectNow = true;
      Stamp(j.dialup, now);
    }
    j.outgoingAgain = OutScan(connectNow) != 0;
  }
  if ((Expired(j.clocks[kIncoming], now, j.incomingMs) || j.incomingAgain) && j.routerOn) {
    Stamp(j.clocks[kIncoming], now);
    j.incomingAgain = ScanIncoming() != 0;
  }
  if (Expired(j.clocks[kResolver], now, 30000)) {
    Stamp(j.clocks[kResolver], now);
    MxSweep();
  }
  if (Expired(j.clocks[kDaily], now, 300000)) {
    Stamp(j.clocks[kDaily], now);
    DailyMaintenance();
  }
  if (Expired(j.clocks[kMemory], now, 20000)) {
    Stamp(j.clocks[kMemory], now);
    LogWrite(LOG_DEBUG, "Mem: %ld", static_cast<long>(MemInUse()));
  }
  if (Expired(j.clocks[kFinger], now, 10000)) {
    Stamp(j.clocks[kFinger], now);
    FingerPeriodic();
  }
}

void OnTimerTick() {
  JobState& j = J();
  if (j.tickGuard) return;
  j.tickGuard = true;
  NetPollAll();
  if (IsRunning()) RunJobTable();
  j.tickGuard = false;
}

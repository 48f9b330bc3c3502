// The shared run flags, the connection time-out and the scan requests (see state.h). A request
// goes straight to the handler the job table installed; there is no queue of requests here.
#include "server/core/state.h"

namespace {

struct SharedState {
  bool running = false;
  bool startupBusy = false;
  bool sendInProgress = false;
  bool closeRequested = false;
  int connectionSeconds = 60;
  ScanRequestHandler scanHandler = nullptr;
};

SharedState& S() {
  static SharedState state;
  return state;
}

int ClampSeconds(int seconds) { return seconds < 5 ? 5 : seconds > 300 ? 300 : seconds; }

}  // namespace

bool SetRunning(bool running) {
  bool previous = S().running;
  S().running = running;
  return previous;
}
bool IsRunning() { return S().running; }
void SetStartupBusy(bool busy) { S().startupBusy = busy; }
bool IsStartupBusy() { return S().startupBusy; }
void SetSendInProgress(bool sending) { S().sendInProgress = sending; }
bool IsSendInProgress() { return S().sendInProgress; }
void SetCloseRequested(bool requested) { S().closeRequested = requested; }
bool IsCloseRequested() { return S().closeRequested; }

void SetConnectionTimeSetting(int seconds) { S().connectionSeconds = ClampSeconds(seconds); }
int GetConnectionTime() { return S().connectionSeconds; }

void SetScanRequestHandler(ScanRequestHandler handler) { S().scanHandler = handler; }
void RequestIncomingScan() {
  if (S().scanHandler) S().scanHandler(ScanKind::Incoming);
}
void RequestOutgoingScan() {
  if (S().scanHandler) S().scanHandler(ScanKind::Outgoing);
}

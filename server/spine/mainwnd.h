// The main window: the node list (one line per SMTP session) beside the log view, the divider
// between them that `Border` saves, and the menu from which every configuration dialog opens. Its
// title, counters and node list lines are the status display's (server/core/status.h). The window
// lives in the ui model (platform/ui/ui.h); the console shows it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/core/status.h"

// Command numbers of the menu "MainMenu".
enum : int {
  IDM_EXIT = 100, IDM_SYSTEM = 101, IDM_USERS = 102, IDM_RETRIES = 103, IDM_ABOUT = 104,
  IDM_ROUTING = 106, IDM_TIMING = 107, IDM_LISTMAINT = 110, IDM_MODE = 111, IDM_HELP_CONTENTS = 112,
  IDM_HELP_SEARCH = 113, IDM_HELP_ON_HELP = 114, IDM_SWITCH_MAIN = 120, IDM_AUTO_LOG = 121,
  IDM_SWITCH_OTHER = 122, IDM_LOG_OPTIONS = 123, IDM_BULK_USERS = 124, IDM_REMOTE_ACCESS = 125,
  IDM_BULK_MEMBERS = 126, IDM_REPORT_USERS = 127, IDM_REPORT_MEMBERS = 128, IDM_EDIT_LOG = 130,
  IDM_PRINT_LOG = 131, IDM_VIRTUAL = 132, IDM_NORESPOND = 133, IDM_CUSTOM = 134,
  IDM_GETTING_STARTED = 135, IDM_TROUBLESHOOTING = 136, IDM_TLS = 150,
};
// Builds the window's model (step 13 of the start): placement and `Border` with their clamps,
// the menu, the two lists and the plain title; boxes nobody can answer go to the log from now.
// Returns non-zero on success.
int MainWindowCreate();
// Forgets the window (tests).
void MainWindowReset();

// Until the SMTP sessions report their lines themselves (the first direct NodeListUpdate call
// turns this off), the list and the counters follow the network layer's SMTP nodes. Called from
// the console's loop turn and before each state is served; at most every 100 ms.
void MainWindowSyncNodes(bool force = false);

// The divider: the clamps of a bar position in a client area of `width` pixels.
int ClampBorder(int x, int clientWidth);
// The node list's width when no Border is saved.
extern const int kDefaultBorder;
int MainWindowBorder();

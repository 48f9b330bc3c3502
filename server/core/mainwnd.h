// The main window: its title (version text, node name, status), the connection counters, the
// node list (one line per SMTP session) beside the log view, the divider between them that
// `Border` saves, and the menu from which every configuration dialog opens. The window lives in
// the ui model (platform/ui/ui.h); the console shows it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Command numbers of the menu "MainMenu".
enum : int {
  IDM_EXIT = 100, IDM_SYSTEM = 101, IDM_USERS = 102, IDM_RETRIES = 103, IDM_ABOUT = 104,
  IDM_ROUTING = 106, IDM_TIMING = 107, IDM_LISTMAINT = 110, IDM_MODE = 111, IDM_HELP_CONTENTS = 112,
  IDM_HELP_SEARCH = 113, IDM_HELP_ON_HELP = 114, IDM_SWITCH_MAIN = 120, IDM_AUTO_LOG = 121,
  IDM_SWITCH_OTHER = 122, IDM_LOG_OPTIONS = 123, IDM_BULK_USERS = 124, IDM_REMOTE_ACCESS = 125,
  IDM_BULK_MEMBERS = 126, IDM_REPORT_USERS = 127, IDM_REPORT_MEMBERS = 128, IDM_EDIT_LOG = 130,
  IDM_PRINT_LOG = 131, IDM_VIRTUAL = 132, IDM_NORESPOND = 133, IDM_CUSTOM = 134,
  IDM_GETTING_STARTED = 135, IDM_TROUBLESHOOTING = 136,
};
// The window's two list boxes.
enum : int { ID_NODE_LIST = 1, ID_LOG_VIEW = 2 };

// "Torvane -Win16- V1.07beta1.6.s"
const char* VersionText();

// Builds the window's model (step 13 of the start): placement and `Border` with their clamps,
// the menu, the two lists and the plain title; boxes nobody can answer go to the log from now.
// Returns non-zero on success.
int MainWindowCreate();
// Forgets the window (tests).
void MainWindowReset();

// The title: the version text, " (%s)" with the node name once set, " - " and the status.
void SetTitleNode(const char* name);
void SetStatus(unsigned id);       // a string-table text; 0 clears the status
void SetStatus(const char* text);  // null or "" clears the status
const std::string& MainWindowTitle();

// Adds to the incoming and outgoing SMTP connection counters; with ShowActivity on and either
// counter not 0 the status is "In:%d Out:%d", otherwise it is cleared.
void CountConnections(int incomingChange, int outgoingChange);
int TotalConnections();
void SetShowActivity(bool on);  // read from ShowActivity by MainWindowCreate (tests)

// The node list line of an SMTP session: status 0 "Connecting" .. 6 "Closed" (6 removes it).
// Returns 0 when nothing was done ("not detected" is logged for a missing line of status 5 or 6),
// otherwise the line's index plus one.
int NodeListUpdate(const char* peer, uint16_t session, bool outgoing, int status, int count);
// The lines as the list shows them.
int NodeListCount();
std::string NodeListLine(int index);

// Until the SMTP sessions report their lines themselves (the first direct NodeListUpdate call
// turns this off), the list and the counters follow the network layer's SMTP nodes. Called from
// the console's loop turn and before each state is served; at most every 100 ms.
void MainWindowSyncNodes(bool force = false);

// The divider: the clamps of a bar position in a client area of `width` pixels.
int ClampBorder(int x, int clientWidth);
int MainWindowBorder();

// The status display that every subsystem reports to and the main window shows: the title (the
// version text, the node name and a status), the incoming and outgoing connection counters, and
// the node list, one line per SMTP session, in the main window's list box ID_NODE_LIST of the ui
// model (platform/ui/ui.h). The window itself is built by the spine (server/spine/mainwnd.h).
#pragma once
#include <cstdint>
#include <map>
#include <string>

// The main window's two list boxes.
enum : int { ID_NODE_LIST = 1, ID_LOG_VIEW = 2 };

// "Torvane -Win16- V1.07beta1.6.s"
const char* VersionText();

// The title: the version text, " (%s)" with the node name once set, " - " and the status.
void SetTitleNode(const char* name);
void SetStatus(unsigned id);       // a string-table text; 0 clears the status
void SetStatus(const char* text);  // null or "" clears the status
const std::string& MainWindowTitle();
// Puts the title into the window's model again (a window was just made).
void StatusShowTitle();

// Adds to the incoming and outgoing SMTP connection counters; with ShowActivity on and either
// counter not 0 the status is "In:%d Out:%d", otherwise it is cleared.
void CountConnections(int incomingChange, int outgoingChange);
int TotalConnections();
void SetShowActivity(bool on);  // read from ShowActivity when the window is made (tests)

// The node list line of an SMTP session: status 0 "Connecting" .. 6 "Closed" (6 removes it).
// Returns 0 when nothing was done ("not detected" is logged for a missing line of status 5 or 6),
// otherwise the line's index plus one.
int NodeListUpdate(const char* peer, uint16_t session, bool outgoing, int status, int count);
// The lines as the list shows them.
int NodeListCount();
std::string NodeListLine(int index);

// Until the SMTP sessions report their lines themselves (the first direct NodeListUpdate call
// turns this off), the list and the counters follow a snapshot of the network layer's SMTP nodes
// that the main window takes: session number -> the line's node.
struct NodeListEntry {
  bool outgoing;
  int status;
  std::string peer;
};
bool NodeListFollowsSnapshot();
void NodeListApplySnapshot(const std::map<uint16_t, NodeListEntry>& seen);

// Forgets the title, the counters and the snapshot (a new window; tests).
void StatusReset();

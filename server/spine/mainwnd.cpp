// The main window's model and its window procedure: its placement and lists, the divider's drag
// with its clamps (saved as Border when a drag ends), the snapshot of the network layer's SMTP
// nodes for the node list, and the menu table, which opens the configuration dialogs of every
// subsystem, the About box and the help topics. The title, counters and node list lines are the
// status display's (server/core/status.h). The closing procedure's questions are asked on the
// page; the close itself is the spine's.
#include "server/spine/mainwnd.h"

#include <algorithm>
#include <map>

#include "platform/format.h"
#include "platform/loop.h"
#include "platform/tick.h"
#include "platform/ui/ui.h"
#include "server/bulk/bulk.h"
#include "server/core/config.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/core/log_dialogs.h"
#include "server/core/state.h"
#include "server/core/status.h"
#include "server/lists/lists_dialogs.h"
#include "server/net/net.h"
#include "server/outgoing/mode_dialog.h"
#include "server/outgoing/retries_dialog.h"
#include "server/responder/responder.h"
#include "server/router/router_dialogs.h"
#include "server/smtp/smtp_session.h"
#include "server/spine/system_dialogs.h"
#include "server/users/users_dialogs.h"

namespace {

struct MainState {
  uint32_t lastSync = 0;
  bool synced = false;
  int xLoc = 200, yLoc = 200, xSize = 200, ySize = 200;
};

MainState& M() {
  static MainState state;
  return state;
}

void BoxToLog(const char* caption, const char* text) { LogWrite(LOG_ALWAYS, "%s: %s", caption, text); }

void NotYet() {
  UiMessageBox(0, "This feature is not available yet.", nullptr, MB_OK | MB_ICONINFORMATION, IDOK);
}

// The closing procedure's questions, asked on the page; the close then skips them.
void AskClose() {
  if (IsStartupBusy()) {
    char text[200];
    ResolveText(5202u, text, sizeof text);
    UiMessageBox(0, text, nullptr, MB_OK | MB_ICONEXCLAMATION, IDOK);
    return;
  }
  int open = NetCountConnections();
  if (open > 0) {
    char text[300];
    FormatText(text, sizeof text, 5203u, open);
    UiMessageBox(0, text, nullptr, MB_YESNO | MB_ICONQUESTION, IDNO, [](int answer) {
      if (answer == IDYES) LoopPost(LOOP_MSG_CLOSE, 1, 0);
    });
    return;
  }
  LoopPost(LOOP_MSG_CLOSE, 1, 0);
}

class MainWndProc : public UiWindowProc {
 public:
  void OnCommand(int id) override {
    switch (id) {
      case IDM_EXIT: AskClose(); break;
      case IDM_SYSTEM: OpenSystemOptions(); break;
      case IDM_REMOTE_ACCESS: OpenSystemAccess(); break;
      case IDM_TIMING: OpenSystemTimings(); break;
      case IDM_TLS: OpenTlsOptions(); break;
      case IDM_USERS:
        // The directory to edit first: the main one, or a secondary domain's.
        ChooseDirectory(0, ConfigPath().c_str(), Srv().localNode.c_str(), [](bool ok, const DirectoryChoice& c) {
          if (ok) OpenUsersDialog(0, c.slot < 0 ? nullptr : c.configPath.c_str());
        });
        break;
      case IDM_CUSTOM:
        if (!OpenCustomDllsDialog()) NotYet();
        break;
      case IDM_VIRTUAL:
        if (!OpenVirtualDomainsDialog()) NotYet();
        break;
      case IDM_NORESPOND:
        if (!OpenNoResponseDialog()) NotYet();
        break;
      case IDM_RETRIES: OpenRetries(); break;
      case IDM_LISTMAINT:
        if (!OpenListMaintenance()) NotYet();
        break;
      case IDM_MODE: OpenSystemMode(); break;
      case IDM_ROUTING: OpenConnectionModes(); break;
      case IDM_LOG_OPTIONS: OpenLoggingOptions(); break;
      case IDM_BULK_USERS: BulkAddUsers(0); break;
      case IDM_BULK_MEMBERS: BulkAddMembers(0); break;
      case IDM_REPORT_USERS: ReportUsers(0); break;
      case IDM_REPORT_MEMBERS: ReportMembers(0); break;
      case IDM_AUTO_LOG: OpenAutoLogSwitching(); break;
      case IDM_SWITCH_MAIN: StartSwitchMainLog(); break;
      case IDM_SWITCH_OTHER: StartSwitchOtherLog(); break;
      case IDM_EDIT_LOG: StartOpenLog(false); break;
      case IDM_PRINT_LOG: StartOpenLog(true); break;
      case IDM_HELP_CONTENTS: UiHelp(0, "contents"); break;
      case IDM_HELP_SEARCH: UiHelp(0, "search:"); break;
      case IDM_HELP_ON_HELP: UiHelp(0, "helponhelp"); break;
      case IDM_GETTING_STARTED: UiHelp(0, "50"); break;
      case IDM_TROUBLESHOOTING: UiHelp(0, "9000"); break;
      case IDM_ABOUT:
        UiMessageBox(0, VersionText(), "About Torvane", MB_OK | MB_ICONINFORMATION, IDOK);
        break;
      default: NotYet(); break;  // the dialogs of later releases
    }
  }

  void OnSize(int, int) override {}

  void OnMouse(UiMouse what, int x, int y) override {
    UiWindow& w = UiMainWindow();
    bool inside = x >= 0 && y >= 0 && x < w.clientWidth && y < w.clientHeight;
    switch (what) {
      case UiMouse::Down:
        w.dragging = true;
        w.bar = w.border;
        break;
      case UiMouse::Move:
        if (w.dragging && inside) w.bar = ClampBorder(x, w.clientWidth);
        break;
      case UiMouse::Up:
        if (!w.dragging) break;
        w.dragging = false;
        w.bar = -1;
        if (inside) {
          w.border = ClampBorder(x, w.clientWidth);
          CfgWriteLong("Border", w.border);
          // The window's rectangle in the page is its client area: keep the clamp of the next
          // start consistent with the border just saved.
          if (w.clientWidth > M().xSize) {
            M().xSize = w.clientWidth;
            CfgWriteLong("XSize", w.clientWidth);
          }
        }
        break;
    }
  }
};

MainWndProc& Proc() {
  static MainWndProc proc;
  return proc;
}

std::vector<UiMenuItem> BuildMenu() {
  auto item = [](int id, const char* text) { return UiMenuItem{id, text, {}}; };
  auto popup = [](const char* text, std::vector<UiMenuItem> items) { return UiMenuItem{0, text, std::move(items)}; };
  return {
      popup("&System", {item(IDM_RETRIES, "&Retries..."), item(IDM_LISTMAINT, "&Mailing List Maintenance"),
                        popup("Bulk Additions", {item(IDM_BULK_USERS, "Add Users..."),
                                                 item(IDM_BULK_MEMBERS, "Add List Members...")}),
                        popup("Report", {item(IDM_REPORT_USERS, "Users..."),
                                         item(IDM_REPORT_MEMBERS, "List Members...")}),
                        item(IDM_EXIT, "E&xit")}),
      popup("&Configuration",
            {item(IDM_SYSTEM, "&System..."), item(IDM_TLS, "TLS and Authentication..."),
             item(IDM_REMOTE_ACCESS, "Remote Access..."),
             item(IDM_MODE, "&Mode..."), item(IDM_TIMING, "&Timing..."), item(IDM_ROUTING, "&Routing..."),
             item(IDM_NORESPOND, "No Autoresponding List..."), item(IDM_USERS, "&Users..."),
             item(IDM_CUSTOM, "Custom User Mailboxes..."), item(IDM_VIRTUAL, "Secondary Virtual Domains...")}),
      popup("&Logs", {item(IDM_LOG_OPTIONS, "Logging Options..."),
                      item(IDM_AUTO_LOG, "&Automatic Log Switching..."),
                      item(IDM_SWITCH_MAIN, "&Switch Main Log File..."),
                      item(IDM_SWITCH_OTHER, "Switch &Other Log File..."), item(IDM_EDIT_LOG, "Edit Log..."),
                      item(IDM_PRINT_LOG, "Print Log...")}),
      popup("&Help", {item(IDM_HELP_CONTENTS, "Contents"), item(IDM_HELP_SEARCH, "Search for help"),
                      item(IDM_HELP_ON_HELP, "Help On Help"), item(IDM_GETTING_STARTED, "Getting Started..."),
                      item(IDM_TROUBLESHOOTING, "Troubleshooting..."), item(IDM_ABOUT, "&About...")}),
  };
}

// The first node of the network layer's list, found through any socket that is a node.
NetNode* FirstNode() {
  for (int fd = 0; fd < 4096; fd++) {
    NetNode* n = NetFindNode(fd);
    if (n == nullptr) continue;
    while (n->prev) n = n->prev;
    return n;
  }
  return nullptr;
}

}  // namespace

const int kDefaultBorder = 300;

int ClampBorder(int x, int clientWidth) { return std::max(5, std::min(x, clientWidth - 9)); }
int MainWindowBorder() { return UiMainWindow().border; }

int MainWindowCreate() {
  MainState& m = M();
  UiWindow& w = UiMainWindow();
  UiSetLogSink(BoxToLog);
  SetShowActivity(CfgBool("ShowActivity", true));
  // Placement: a browser page has no screen position, so only the clamps that keep the divider
  // inside the window's width apply.
  m.xLoc = std::max(0, CfgInt("XLoc", 200));
  m.yLoc = std::max(0, CfgInt("YLoc", 200));
  m.xSize = CfgInt("XSize", 200);
  m.ySize = CfgInt("YSize", 200);
  // Without a saved Border the node list starts wide enough for a line of an incoming session
  // ("0001I " and a host name with its status, some 40 characters of the page's list font);
  // the old window's 100 pixels showed hardly a third of one.
  int border = CfgInt("Border", kDefaultBorder);
  if (border < 5) border = 5;
  if (border > m.xLoc + m.xSize - 9) border = m.xLoc + m.xSize - 9;
  w.border = border;
  w.clientWidth = m.xSize;
  w.clientHeight = m.ySize;
  w.menu = BuildMenu();
  w.lists.clear();
  w.lists.push_back(UiListBox{ID_NODE_LIST, {}, {}, -1});
  w.lists.push_back(UiListBox{ID_LOG_VIEW, {}, {}, -1});
  w.proc = &Proc();
  w.created = true;
  StatusShowTitle();
  return 1;
}

void MainWindowReset() {
  M() = MainState();
  StatusReset();
  UiResetWindow();
}

void MainWindowSyncNodes(bool force) {
  MainState& m = M();
  if (!NodeListFollowsSnapshot() || !UiMainWindow().created) return;
  uint32_t now = GetTickCount();
  if (!force && m.synced && now - m.lastSync < 100) return;
  m.lastSync = now;
  m.synced = true;
  std::map<uint16_t, NodeListEntry> seen;
  for (NetNode* n = FirstNode(); n; n = n->next) {
    if (n->kind != NET_KIND_SMTP || n->listening || n->phase == NET_PHASE_LISTENING) continue;
    int status = n->phase == NET_PHASE_CONNECTING ? 0
                 : (n->closing || n->phase == NET_PHASE_PEER_CLOSED || n->phase == NET_PHASE_DRAINED) ? 5
                                                                                                       : 1;
    uint16_t number = n->number;
    std::string peer = n->peer.address;
    // An accepted SMTP node belongs to a server session: its number and peer name are the ones
    // the session's log lines use.
    if (n->incoming && n->ownerContext) {
      const SmtpSession* session = static_cast<const SmtpSession*>(n->ownerContext);
      number = session->number;
      if (session->peerName[0]) peer = session->peerName;
      if (status == 1 && session->receiving) status = 3;
      if (session->state == SmtpState::Closing || session->state == SmtpState::Close) status = 5;
    }
    seen[number] = NodeListEntry{!n->incoming, status, peer};
  }
  NodeListApplySnapshot(seen);
}

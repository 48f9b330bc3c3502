// The status display (see status.h): the title with its status, the connection counters and the
// node list lines, kept in the main window's model of the ui layer.
#include "server/core/status.h"

#include "platform/format.h"
#include "platform/ui/ui.h"
#include "server/core/log.h"

namespace {

const char* const kVersion = "Torvane -Win16- V1.07beta1.6.s";
const char* const kStatusWords[] = {"Connecting", "Connected", "Sending", "Receiving",
                                    "Waiting",    "Closing",   "Closed"};

// Everything the status display remembers between calls. `tracked` is the last snapshot taken
// over: it tells the next one what changed, and it is also the record of what the snapshots added
// to the two counters, so an entry and its count must come and go together.
struct StatusState {
  std::string node;
  std::string status;
  std::string title;
  int incoming = 0;
  int outgoing = 0;
  bool showActivity = true;
  bool sessionsReport = false;  // the SMTP sessions call NodeListUpdate themselves
  bool syncing = false;
  std::map<uint16_t, NodeListEntry> tracked;
};

StatusState& M() {
  static StatusState state;
  return state;
}

// Composes the title afresh from its parts and stores it both here and in the window's model. With
// node "mx1" and status "In:2 Out:1" it ends in " (mx1) - In:2 Out:1"; an empty part drops its
// punctuation too.
void RebuildTitle() {
  StatusState& m = M();
  std::string t = kVersion;
  if (!m.node.empty()) t += " (" + m.node + ")";
  if (!m.status.empty()) t += " - " + m.status;
  m.title = t;
  UiMainWindow().title = t;
  UiTouch();
}


// Session 0x1a, outgoing, status 2, count 3 gives "001aO <peer> Sending (3)". The count appears
// for Sending and Receiving only, and a status outside 0..6 leaves the word empty.
std::string LineText(const char* peer, uint16_t session, bool outgoing, int status, int count) {
  char line[400];
  const char* word = (status >= 0 && status <= 6) ? kStatusWords[status] : "";
  if (status == 2 || status == 3)
    Format(line, sizeof line, "%04x%c %s %s (%d)", session, outgoing ? 'O' : 'I', peer ? peer : "", word, count);
  else
    Format(line, sizeof line, "%04x%c %s %s", session, outgoing ? 'O' : 'I', peer ? peer : "", word);
  return line;
}


// `items` and `data` run in parallel, the session number in `data` being the key of the text at
// the same index, so both must be changed together.
int UpdateLine(const char* peer, uint16_t session, bool outgoing, int status, int count) {
  UiListBox* list = UiMainWindow().List(ID_NODE_LIST);
  if (list == nullptr) return 0;
  int index = list->FindData(session);
  if (index < 0 && (status == 5 || status == 6)) {
    LogWrite(LOG_ALWAYS, "not detected");
    return 0;
  }
  UiTouch();
  // The index is valid here, because a missing line with status 6 has already returned above.
  if (status == 6) {
    list->items.erase(list->items.begin() + index);
    list->data.erase(list->data.begin() + index);
    if (list->sel == index) list->sel = -1;
    else if (list->sel > index) list->sel--;
    return index + 1;
  }
  std::string text = LineText(peer, session, outgoing, status, count);
  if (index < 0) {
    list->items.push_back(text);
    list->data.push_back(session);
    return static_cast<int>(list->items.size());
  }
  list->items[static_cast<size_t>(index)] = text;
  return index + 1;
}


}  // namespace

const char* VersionText() { return kVersion; }

// Also lets the list follow snapshots again, but leaves the list box's lines and the window's
// title as they are.
void StatusReset() { M() = StatusState(); }
void StatusShowTitle() { RebuildTitle(); }

void SetTitleNode(const char* name) {
  M().node = name ? name : "";
  RebuildTitle();
}

void SetStatus(unsigned id) {
  if (id == 0) {
    SetStatus(static_cast<const char*>(nullptr));
    return;
  }
  char text[400];
  ResolveText(id, text, sizeof text);
  SetStatus(text);
}

void SetStatus(const char* text) {
  M().status = text ? text : "";
  RebuildTitle();
}

// Builds the title on first use; it is never empty afterwards, since the version text is always in
// it.
const std::string& MainWindowTitle() {
  if (M().title.empty()) RebuildTitle();
  return M().title;
}

// The counters are held to 16 bits, so 0 minus 1 becomes 65535; each decrement has to match an
// earlier increment. The result replaces whatever status was shown before.
void CountConnections(int incomingChange, int outgoingChange) {
  StatusState& m = M();
  m.incoming = static_cast<uint16_t>(m.incoming + incomingChange);
  m.outgoing = static_cast<uint16_t>(m.outgoing + outgoingChange);
  if (m.showActivity && (m.incoming != 0 || m.outgoing != 0)) {
    char text[100];
    FormatText(text, sizeof text, 5233u, m.incoming, m.outgoing);
    SetStatus(text);
  } else {
    SetStatus(static_cast<const char*>(nullptr));
  }
}

int TotalConnections() { return M().incoming + M().outgoing; }
void SetShowActivity(bool on) { M().showActivity = on; }

// The first direct call is a one-way switch until StatusReset: from then on NodeListApplySnapshot
// returns at once.
int NodeListUpdate(const char* peer, uint16_t session, bool outgoing, int status, int count) {
  if (!M().syncing && !M().sessionsReport) {
    // The sessions report for themselves from now on: forget what the sync put there, its lines
    // and what it added to the counters.
    M().sessionsReport = true;
    if (UiListBox* list = UiMainWindow().List(ID_NODE_LIST)) {
      list->items.clear();
      list->data.clear();
      list->sel = -1;
    }
    int dIn = 0, dOut = 0;
    // Must run before `tracked` is cleared. Two incoming entries and one outgoing give dIn -2 and
    // dOut -1, which takes back just what the snapshots had counted.
    for (const auto& entry : M().tracked) (entry.second.outgoing ? dOut : dIn)--;
    M().tracked.clear();
    if (dIn != 0 || dOut != 0) CountConnections(dIn, dOut);
  }
  return UpdateLine(peer, session, outgoing, status, count);
}

int NodeListCount() {
  UiListBox* list = UiMainWindow().List(ID_NODE_LIST);
  return list ? static_cast<int>(list->items.size()) : 0;
}

std::string NodeListLine(int index) {
  UiListBox* list = UiMainWindow().List(ID_NODE_LIST);
  if (list == nullptr || index < 0 || index >= static_cast<int>(list->items.size())) return std::string();
  return list->items[static_cast<size_t>(index)];
}

bool NodeListFollowsSnapshot() { return !M().sessionsReport; }

// Applies only the differences from the previous snapshot: first the sessions that are gone, then
// the new or changed ones.
void NodeListApplySnapshot(const std::map<uint16_t, NodeListEntry>& seen) {
  StatusState& m = M();
  if (m.sessionsReport) return;
  m.syncing = true;
  int dIn = 0, dOut = 0;
  for (auto it = m.tracked.begin(); it != m.tracked.end();) {
    if (seen.count(it->first) == 0) {
      // Comes before the erase, because the peer text belongs to the entry being erased.
      UpdateLine(it->second.peer.c_str(), it->first, it->second.outgoing, 6, 0);
      (it->second.outgoing ? dOut : dIn)--;
      it = m.tracked.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [number, node] : seen) {
    auto it = m.tracked.find(number);
    if (it == m.tracked.end()) {
      UpdateLine(node.peer.c_str(), number, node.outgoing, node.status, 1);
      (node.outgoing ? dOut : dIn)++;
      m.tracked[number] = node;
    } else if (it->second.status != node.status || it->second.peer != node.peer) {
      UpdateLine(node.peer.c_str(), number, node.outgoing, node.status, 1);
      it->second = node;
    }
  }
  m.syncing = false;
  // The changes are summed so that the counters and the title are updated at most once per
  // snapshot.
  if (dIn != 0 || dOut != 0) CountConnections(dIn, dOut);
}

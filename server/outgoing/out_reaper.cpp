// Deleting sent queue files off the loop's thread. Once every recipient of an outgoing file is
// settled (its line marked, a bounce written), removing the file only tidies the queue, and an
// unlink that frees a large file's blocks can take a while: it runs on a thread of the outgoing
// delivery's own. Until the loop hears that it is done, the scan treats the name as gone (it is
// never sent again); a new file that took the same name in that moment is handed to the scan
// when the delete's finish runs. A crash before the unlink reaches the disk can only send a
// message again, never lose one. A small file goes to the outgoing directory's reserve of work
// files instead (a rename, which takes it out of the queue just as surely), so that the next
// outgoing file needs neither a new inode nor new blocks.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/jobthread.h"
#include "server/msgfiles/queuefile.h"
#include "server/outgoing/out_internal.h"

namespace {

JobThread* g_thread = nullptr;
std::vector<std::string> g_deleting;  // paths whose unlink is under way
std::vector<std::string> g_skipped;   // paths the scan passed over meanwhile
std::vector<std::shared_ptr<JobTicket>> g_tickets;  // deletes whose finish has not run
void (*g_requeue)(const std::string&) = nullptr;

void Erase(std::vector<std::string>& v, const std::string& path) {
  v.erase(std::remove(v.begin(), v.end(), path), v.end());
}

}  // namespace

void OutDeleteLater(const std::string& path, void (*requeue)(const std::string&)) {
  g_requeue = requeue;
  if (!g_thread) g_thread = JobThreadCreate();
  if (!g_thread) {
    FileDelete(path.c_str());
    return;
  }
  g_deleting.push_back(path);
  g_tickets.erase(std::remove_if(g_tickets.begin(), g_tickets.end(),
                                 [](const std::shared_ptr<JobTicket>& t) { return JobFinished(t); }),
                  g_tickets.end());
  std::string dir = path.substr(0, path.rfind('/') + 1);
  std::string folder = QueueReserveFolder(dir);
  auto recycled = std::make_shared<std::string>();
  g_tickets.push_back(JobThreadPost(
      g_thread,
      [path, folder, recycled] {
        if (QueueRecycleFile(-1, path, folder, recycled.get()) != 1) FileDelete(path.c_str());
      },
      [path, dir, recycled] {
        if (!recycled->empty()) QueueReserveGive(dir, *recycled);
        auto it = std::find(g_deleting.begin(), g_deleting.end(), path);
        if (it == g_deleting.end()) return;  // the queue was reset meanwhile
        g_deleting.erase(it);
        bool skipped = std::find(g_skipped.begin(), g_skipped.end(), path) != g_skipped.end();
        if (!skipped || std::find(g_deleting.begin(), g_deleting.end(), path) != g_deleting.end())
          return;
        Erase(g_skipped, path);
        if (g_requeue && FileExists(path.c_str())) g_requeue(path);
      }));
}

void OutDeletesWait() {
  std::vector<std::shared_ptr<JobTicket>> tickets;
  tickets.swap(g_tickets);
  for (const auto& t : tickets) JobThreadAwait(t);
}

bool OutBeingDeleted(const std::string& path) {
  if (std::find(g_deleting.begin(), g_deleting.end(), path) == g_deleting.end()) return false;
  if (std::find(g_skipped.begin(), g_skipped.end(), path) == g_skipped.end())
    g_skipped.push_back(path);
  return true;
}

void OutDeletesFinish() {
  g_tickets.clear();
  if (g_thread) JobThreadDestroy(g_thread);  // waits for the unlinks posted so far
  g_thread = nullptr;
  g_deleting.clear();
  g_skipped.clear();
  g_requeue = nullptr;
}

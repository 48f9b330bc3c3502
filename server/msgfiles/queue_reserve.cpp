// Work files made ahead of need. Creating a file is the slowest step of taking a message where
// many files were just deleted (the file system looks for a free inode past the recently freed
// ones), so a thread keeps empty files ready in a "reserve" folder inside each queue directory
// (by name only: the reserve holds no descriptors). QueueFileCreate takes one by opening it under
// an exclusive lock and writes it where it is (the commit renames it into the queue directory
// under its final name, as any work file; no rename is spent on taking it); a take that finds
// none ready (or cannot open one) creates the file itself. The reserve is refilled
// in the background once half of it is used; a file left there by a stopped or killed server is
// removed when the reserve starts again (unless another process holds its lock).
// A queue file that is done with goes back to the reserve instead of being deleted
// (QueueRecycleFile, then QueueReserveGive): renamed into the folder, it is gone from the queue
// as surely as by a deletion, and it serves as the next work file without a new inode or new
// blocks (it is overwritten from its start and cut to length when it is written out).
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/jobthread.h"
#include "server/msgfiles/queuefile.h"

namespace {

using Ready = std::string;  // a file's path

struct Reserve {
  std::string folder;  // "<queue dir>reserve/"
  int size = 0;
  std::vector<Ready> ready;
  std::shared_ptr<JobTicket> refill;  // the refill under way
  uint32_t next = 0;                  // the next name to try in the folder
};

std::map<std::string, std::unique_ptr<Reserve>>& Reserves() {  // by queue directory
  static auto* m = new std::map<std::string, std::unique_ptr<Reserve>>();
  return *m;
}

JobThread* g_thread = nullptr;
std::atomic<uint32_t> g_recycled{0x80000000u};  // names of recycled files (the refills count up from 0)

// The most files a reserve holds: recycled files beyond it are deleted.
int Cap(const Reserve& r) { return r.size * 2; }
// A larger file is deleted rather than recycled: the reserve must not hold much of the disk.
constexpr int64_t kRecycleMaxBytes = 65536;

std::string WithSlash(const char* dir) {
  std::string d = dir ? dir : "";
  if (!d.empty() && d.back() != '/') d += '/';
  return d;
}

void Discard(const Ready& r) { FileDelete(r.c_str()); }

// Any thread: up to `count` new files in `folder`, names from *next on.
std::vector<Ready> Make(const std::string& folder, int count, uint32_t* next) {
  std::vector<Ready> made;
  for (int tries = 0; (int)made.size() < count && tries < count * 4; tries++) {
    char name[16];
    std::snprintf(name, sizeof name, "%08x.wrm", (*next)++);
    std::string path = folder + name;
    int fd = FileCreateExcl(path.c_str(), 0600);
    if (fd >= 0) {
      FileClose(fd);
      made.push_back(path);
      continue;
    }
    if (errno != EEXIST) break;  // a full disk, no inodes: the takes create their own
  }
  return made;
}

void StartRefill(Reserve& r) {
  if (r.refill || (int)r.ready.size() > r.size / 2) return;
  int want = r.size - (int)r.ready.size();
  auto made = std::make_shared<std::vector<Ready>>();
  auto next = std::make_shared<uint32_t>(r.next);
  r.next += (uint32_t)want * 4;  // the thread's names stay clear of the next refill's
  std::string folder = r.folder;
  Reserve* self = &r;
  if (!g_thread) g_thread = JobThreadCreate();
  r.refill = JobThreadPost(g_thread, [folder, want, made, next] { *made = Make(folder, want, next.get()); },
                           [self, made] {
                             self->refill.reset();
                             for (Ready& f : *made) self->ready.push_back(std::move(f));
                           });
}

// Removes what an earlier run left in the folder (files nobody holds).
void Sweep(const std::string& folder) {
  std::vector<std::string> names;
  if (!ListFilesByExt(folder.c_str(), "wrm", names)) return;
  for (const std::string& n : names) {
    std::string path = folder + n;
    int fd = FileOpenExclusiveStable(path.c_str());
    if (fd < 0) continue;  // held by someone, or gone
    FileDelete(path.c_str());
    FileClose(fd);
  }
}

}  // namespace

int QueueReserveStart(const char* dir, int size) {
  std::string d = WithSlash(dir);
  if (d.empty() || size <= 0) return 0;
  auto& all = Reserves();
  if (all.count(d)) return 1;
  auto r = std::make_unique<Reserve>();
  r->folder = d + "reserve/";
  r->size = size;
  if (!MakeDir(r->folder.c_str(), 0700)) return 0;
  Sweep(r->folder);
  StartRefill(*r);
  all[d] = std::move(r);
  return 1;
}

void QueueReserveStop() {
  auto& all = Reserves();
  for (auto& [dir, r] : all) {
    if (r->refill) JobThreadAwait(r->refill);  // its finish adds the files to `ready`
    for (const Ready& f : r->ready) Discard(f);
    r->ready.clear();
  }
  all.clear();
  if (g_thread) {
    JobThreadDestroy(g_thread);
    g_thread = nullptr;
  }
}

int QueueReserveTake(const std::string& dir, std::string* path, int* fd) {
  auto& all = Reserves();
  auto it = all.find(dir);
  if (it == all.end()) return 0;
  Reserve& r = *it->second;
  int taken = 0;
  while (!r.ready.empty() && !taken) {
    Ready f = std::move(r.ready.back());
    r.ready.pop_back();
    int h = FileOpenReadWrite(f.c_str(), false);
    if (h < 0) continue;  // gone, or somebody else's now
    *fd = h;
    *path = std::move(f);
    taken = 1;
  }
  StartRefill(r);
  return taken;
}

size_t QueueReserveReady(const char* dir) {
  auto& all = Reserves();
  auto it = all.find(WithSlash(dir));
  return it == all.end() ? 0 : it->second->ready.size();
}

std::string QueueReserveFolder(const std::string& dir) {
  auto& all = Reserves();
  auto it = all.find(dir);
  return it == all.end() ? std::string() : it->second->folder;
}

int QueueRecycleFile(int fd, const std::string& path, const std::string& folder, std::string* newPath) {
  if (folder.empty()) return 0;
  int64_t size = fd >= 0 ? FileSizeOf(fd) : FileSize(path.c_str());
  if (size < 0 || size > kRecycleMaxBytes) return 0;
  for (int tries = 0; tries < 16; tries++) {
    char name[16];
    std::snprintf(name, sizeof name, "%08x.wrm", g_recycled.fetch_add(1));
    std::string to = folder + name;
    if (FileRenameNoReplace(path.c_str(), to.c_str()) == 0) {
      // Out of the queue now. Its next writer starts at the beginning and overwrites it (the
      // old bytes beyond what is written are cut off before anyone reads it, see
      // QueueFileHandle), which costs less than freeing its blocks now and taking new ones.
      *newPath = to;
      return 1;
    }
    if (errno != EEXIST) return 0;
  }
  return 0;
}

void QueueReserveGive(const std::string& dir, const std::string& path) {
  auto& all = Reserves();
  auto it = all.find(dir);
  if (it == all.end()) {
    Discard(path);
    return;
  }
  if ((int)it->second->ready.size() >= Cap(*it->second)) {
    // Out of the queue already; freeing its blocks is the reserve thread's work, not the loop's.
    if (!g_thread) g_thread = JobThreadCreate();
    if (g_thread) JobThreadPost(g_thread, [path] { Discard(path); }, nullptr);
    else Discard(path);
    return;
  }
  it->second->ready.push_back(path);
}

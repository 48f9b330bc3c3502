// The group commit of finished work files: sync each file, publish each under a fresh ".in"
// name, sync each directory once, then report to each owner and ask the router for a scan.
#include "server/smtp/smtp_commit.h"

#include <set>
#include <vector>

#include "platform/loop.h"
#include "server/core/log.h"
#include "server/core/spine.h"
#include "server/smtp/smtp_settings.h"

namespace {

struct Item {
  QueueFile qf;
  SmtpCommitDoneProc done;
  void* owner;
};

std::vector<Item>* g_queue = nullptr;
bool g_installed = false;

std::vector<Item>& Queue() {
  if (!g_queue) g_queue = new std::vector<Item>();
  return *g_queue;
}

// Owners told of a commit may finish their next message at once (pipelined clients): a few
// more rounds in the same turn keep that message from waiting for the next loop turn.
void Turn(void*) {
  for (int round = 0; round < 8 && g_queue && !g_queue->empty(); round++) SmtpCommitFlush();
}

}  // namespace

void SmtpCommitSubmit(QueueFile&& qf, SmtpCommitDoneProc done, void* owner) {
  Item it;
  it.qf = std::move(qf);
  it.done = done;
  it.owner = owner;
  Queue().push_back(std::move(it));
}

void SmtpCommitForget(void* owner) {
  for (Item& it : Queue())
    if (it.owner == owner) {
      it.owner = nullptr;
      it.done = nullptr;
    }
}

size_t SmtpCommitQueued() { return g_queue ? g_queue->size() : 0; }

int SmtpCommitFlush() {
  std::vector<Item> batch;
  batch.swap(Queue());
  if (batch.empty()) return 0;
  std::vector<bool> ok(batch.size(), false);
  std::vector<std::string> names(batch.size());
  char err[256];
  for (size_t i = 0; i < batch.size(); i++) {
    QueueFile& qf = batch[i].qf;
    names[i] = qf.tempPath;
    err[0] = 0;
    if (!QueueFileSync(qf, err, sizeof err)) {
      LogWrite(LOG_SMTP_PROGRESS, "Unable to sync '%s': %s", qf.tempPath.c_str(), err);
      QueueFileAbort(qf);
      continue;
    }
    if (!QueueFilePublish(qf, false, err, sizeof err)) {
      LogWrite(LOG_SMTP_PROGRESS, "Unable to publish '%s': %s", qf.tempPath.c_str(), err);
      QueueFileAbort(qf);
      continue;
    }
    ok[i] = true;
    names[i] = qf.path;
  }
  std::set<std::string> dirs, badDirs;
  for (size_t i = 0; i < batch.size(); i++)
    if (ok[i]) dirs.insert(batch[i].qf.dir);
  for (const std::string& d : dirs)
    if (!QueueSyncDir(d.c_str())) {
      // The files are in the queue but not known to be durable: they are not acknowledged, so
      // the client sends them again (a duplicate is better than a loss).
      LogWrite(LOG_ALWAYS, "Unable to sync the directory '%s'", d.c_str());
      badDirs.insert(d);
    }
  int published = 0;
  for (size_t i = 0; i < batch.size(); i++) {
    if (ok[i] && badDirs.count(batch[i].qf.dir)) ok[i] = false;
    if (ok[i]) published++;
  }
  if (published && SmtpCfg().immediateRouting) RequestIncomingScan();
  for (size_t i = 0; i < batch.size(); i++)
    if (batch[i].done) batch[i].done(batch[i].owner, ok[i], names[i].c_str());
  return published;
}

void SmtpCommitInstall() {
  if (g_installed) return;
  g_installed = true;
  LoopAddTurnProc(Turn, nullptr);
}

// The copies that a mailbox update cut short leaves beside the mailbox (see pop_rewrite.h):
// finding them without mistaking a user's mailbox for one, and removing them at start under each
// mailbox's lock. The update itself removes those of its own mailbox before it writes its copy.
#include <fcntl.h>  // open(2) flags for the file layer

#include <algorithm>
#include <string>
#include <vector>

#include "platform/files.h"
#include "server/core/log.h"
#include "server/pop3/pop_rewrite.h"
#include "server/users/users.h"

namespace {

// An update takes the first free name of the series, so copies lie one after another and the
// series ends at the first name that does not exist.
const int kMaxNumbered = 100;

bool IsListed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::vector<std::string> PopLeftoverCopies(const std::string& path, const std::vector<std::string>& mailboxes) {
  std::vector<std::string> found;
  const std::string base = PopRewriteTempName(path);
  auto consider = [&](const std::string& name) {
    if (name != path && !IsListed(mailboxes, name)) found.push_back(name);
  };
  if (base != path && FileExists(base.c_str())) consider(base);
  for (int n = 1; n <= kMaxNumbered; n++) {
    std::string name = base + "." + std::to_string(n);
    if (!FileExists(name.c_str())) break;
    consider(name);
  }
  return found;
}

std::vector<std::string> PopUserMailboxes(const char* cfg) {
  std::vector<std::string> boxes;
  UserKeyList* list = ReadUserKeys(cfg);
  if (!list) return boxes;
  char id[USER_ID_MAX + 1];
  int kind = 0;
  while (NextUserKey(list, id, sizeof id, &kind)) {
    if (kind != USER_KIND_USER) continue;
    char path[512];
    if (UserMailboxPath(id, path, sizeof path, cfg) && std::string(path) != "null") boxes.push_back(path);
  }
  FreeUserKeys(list);
  return boxes;
}

std::vector<std::string> PopLeftoversOf(const std::string& path, const char* cfg) {
  const std::string base = PopRewriteTempName(path);
  if (!(base != path && FileExists(base.c_str())) && !FileExists((base + ".1").c_str())) return {};
  return PopLeftoverCopies(path, PopUserMailboxes(cfg));
}

int PopRemoveAllLeftovers(const char* cfg) {
  std::vector<std::string> boxes = PopUserMailboxes(cfg);
  int removed = 0;
  for (const std::string& box : boxes) {
    const std::string base = PopRewriteTempName(box);
    if (!(base != box && FileExists(base.c_str())) && !FileExists((base + ".1").c_str())) continue;
    // Under the mailbox's lock, as an update holds it; a mailbox in use now keeps its copies
    // until its next update.
    int fd = FileOpenLockedStable(box.c_str(), O_RDWR, 0, true);
    if (fd < 0) continue;
    for (const std::string& name : PopLeftoverCopies(box, boxes)) {
      if (FileDelete(name.c_str())) {
        removed++;
        LogWrite(LOG_ALWAYS, "P3: Removed '%s', a copy of mailbox '%s' left by an update cut short.",
                 name.c_str(), box.c_str());
      }
    }
    FileClose(fd);
  }
  return removed;
}

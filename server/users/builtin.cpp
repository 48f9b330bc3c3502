// The built-in entries of a user directory (root, postmaster, unknown, mail-daemon, listserver),
// created when missing at start-up, by the 30-minute timer job and at support-layer start, and
// the consistency repair that points broken aliases at root and gives owner-less lists root as
// their owner. Return non-zero for success.
#include <cstring>
#include <string>
#include <vector>

#include "platform/profile.h"
#include "server/core/config.h"
#include "server/core/log.h"
#include "server/users/users.h"

namespace {

bool Has(const char* id, const char* cfg) { return GetUserKind(id, cfg) != USER_KIND_NONE; }

}  // namespace

int EnsureBuiltInUsersIn(const char* userDir, const char* cfg, const char* localNode,
                         bool rootAsForward, bool supportLayer) {
  std::string mbox = std::string(userDir ? userDir : "") + "root.mbx";
  bool ok = true;
  if (supportLayer) {
    if (!Has("root", cfg)) ok &= WriteUserRecord("root", "root", mbox.c_str(), "", "", cfg) != 0;
    if (!Has("postmaster", cfg)) ok &= WriteAliasRecord("postmaster", "root", cfg) != 0;
    if (GetUserKind("listserver", cfg) != USER_KIND_LIST)
      ok &= WriteResponderRecord("listserver", "ListServer", "", cfg) != 0;
    return ok ? 1 : 0;
  }
  if (!Has("root", cfg)) {
    if (rootAsForward) {
      std::string fwd = std::string("root@") + (localNode ? localNode : "");
      ok &= WriteForwardRecord("root", fwd.c_str(), cfg) != 0;
    } else {
      ok &= WriteUserRecord("root", "root user", mbox.c_str(), "", "", cfg) != 0;
    }
  }
  for (const char* id : {"unknown", "mail-daemon"})
    if (!Has(id, cfg)) ok &= WriteAliasRecord(id, "root", cfg) != 0;
  if (!Has("listserver", cfg)) {
    ok &= WriteAliasRecord("listserver", "root", cfg) != 0;
    ok &= WriteResponderRecord("listserver", "", "", cfg) != 0;
  }
  if (!Has("postmaster", cfg)) ok &= WriteAliasRecord("postmaster", "root", cfg) != 0;
  ok &= RepairUserDirectory(0, nullptr, cfg) != 0;
  return ok ? 1 : 0;
}

int EnsureBuiltInUsers(const char* localNode, bool supportLayer) {
  char dir[300];
  if (!UserDirectoryOf(nullptr, dir, sizeof dir)) return 0;
  return EnsureBuiltInUsersIn(dir, nullptr, localNode, false, supportLayer);
}

int RepairUserDirectory(uintptr_t owner, UserKindCounts* counts, const char* cfg) {
  UserKindCounts local;
  memset(&local, 0, sizeof local);
  // Take the keys first: the repair writes records while it walks.
  std::vector<std::string> ids;
  UserKeyList* list = ReadUserKeys(cfg);
  char id[USER_ID_MAX + 1];
  int kind = 0;
  while (NextUserKey(list, id, sizeof id, &kind)) ids.push_back(id);
  FreeUserKeys(list);

  bool ok = true;
  for (const std::string& key : ids) {
    if (key == "listserver") continue;
    UserRecord r;
    if (!UserFind(key.c_str(), &r, false, cfg)) continue;
    if (r.kind >= 0 && r.kind < 6) local.count[r.kind]++;
    if (r.kind == USER_KIND_ALIAS) {
      char target[USER_ID_MAX + 1];
      UserKeyOf(r.target, target, sizeof target);
      // A target that could not be a key, or root itself, is left for a person to mend.
      if (Has(target, cfg) || !UserIdIsSafe(target) || strcmp(target, "root") == 0) continue;
      LogBox(owner, "Rerouting user alias '%s' to root as user no longer exists.", nullptr,
             MB_OK | MB_ICONEXCLAMATION, IDOK, target);
      ok &= WriteAliasRecord(target, "root", cfg) != 0;
    } else if (r.kind == USER_KIND_LIST) {
      if (r.owner[0] && Has(r.owner, cfg)) {
        if (r.file[0])
          ok &= WritePrivateProfileString("Configuration", "ListName", key.c_str(), r.file) != 0;
      } else {
        LogBox(owner, "Setting root user up as the owner of the list '%s' as there is no current local list owner.",
               nullptr, MB_OK | MB_ICONEXCLAMATION, IDOK, r.owner);
        ok &= WriteListRecord(key.c_str(), r.name, r.file, "root", cfg) != 0;
      }
    }
  }
  if (counts) *counts = local;
  return ok ? 1 : 0;
}

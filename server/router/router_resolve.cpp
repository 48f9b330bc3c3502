// Recipient resolution: the address normalisation the router applies to each recipient
// (qualify off, normalise on, only-local off, map-aliases on, the alias lists), the secondary
// domains for an address that is not local, the bounded re-normalisation of a changed remote
// address, and the form written into outgoing envelopes (qualify on, map-aliases off).
#include "server/msgfiles/address.h"
#include "server/msgfiles/envelope.h"
#include "server/router/router_internal.h"
#include "server/router/router_special.h"
#include "server/users/users.h"

#include <cstring>

namespace {

bool Normalise(const std::string& in, std::string& out, bool* local, bool qualify, bool mapAliases) {
  const RouterSettings& s = RouterCurrentSettings();
  char buf[ENVELOPE_ADDRESS_MAX];
  bool isLocal = false;
  if (!NormaliseAddress(in.c_str(), buf, sizeof buf, s.localNode.c_str(), s.localIP.c_str(),
                        &isLocal, qualify, true, false, mapAliases, s.aliasList.c_str(),
                        s.outgoingAlias.c_str(), nullptr))
    return false;
  out = buf;
  *local = isLocal;
  return true;
}

}  // namespace

RouterAddress RouterResolve(const std::string& recipient) {
  RouterAddress r;
  std::string out;
  bool local = false;
  if (!Normalise(recipient, out, &local, false, true) || out.empty()) return r;
  r.parsed = true;
  r.local = local;
  r.address = out;
  if (local) return r;
  if (out == recipient) {
    int number = -1;
    std::string name, cfg, normalised;
    if (RouterTryVirtualDomains(out, &number, &name, &cfg, &normalised)) {
      r.local = true;
      r.domain = number;
      r.domainName = name;
      r.domainConfig = cfg;
      r.address = normalised;
    }
    return r;
  }
  // A remote address that the normalisation changed: normalise the result again, a bounded
  // number of times, until it stays the same or becomes local.
  for (int round = 0; round < ROUTER_RESOLVE_ROUNDS; round++) {
    std::string again;
    bool againLocal = false;
    if (!Normalise(r.address, again, &againLocal, false, true) || again.empty()) break;
    bool stable = again == r.address;
    r.address = again;
    r.local = againLocal;
    if (stable || againLocal) break;
  }
  return r;
}

std::string RouterOutgoingAddress(const std::string& recipient) {
  std::string out;
  bool local = false;
  if (!Normalise(recipient, out, &local, true, false) || out.empty()) return recipient;
  return out;
}

bool RouterMailboxOf(const std::string& address, std::string* path, std::string* id) {
  RouterAddress a = RouterResolve(address);
  if (!a.parsed || !a.local || a.domain >= 0) return false;  // secondary domains hold no users
  const RouterSettings& s = RouterCurrentSettings();
  const char* cfg = s.configPath.c_str();
  char entry[USER_RECORD_MAX] = "";
  if (!UserIsLocal(a.address.c_str(), false, entry, sizeof entry, cfg)) return false;
  char finalId[USER_RECORD_MAX] = "";
  if (!ResolveUserId(entry, finalId, sizeof finalId, cfg) ||
      GetUserKind(finalId, cfg) != USER_KIND_USER)
    return false;
  char box[512];
  if (!UserMailboxPath(finalId, box, sizeof box, cfg) || std::strcmp(box, "null") == 0) return false;
  if (path) *path = box;
  if (id) *id = finalId;
  return true;
}

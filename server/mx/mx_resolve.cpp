// Resolution of a request through the cache, and what a reply adds to it.
//
// A domain is resolved through its MX record (the entry of the request's level, then that
// exchanger's address), else through its address record; an alias (CNAME, or the parent domain
// when a name has no records) is followed with the same level. An exchanger is resolved to its
// address only (its own MX records never decide where mail for the domain goes). Whatever piece
// is missing is asked for, one query at a time; each reply stores its records and the request is
// resolved again from the asked name. A record met twice in one resolution, or too many aliases
// and exchangers in a row, or too many queries for one request, give MX_E_CYCLE.
//
// A reply: a truncated one, a malformed one, or any response code but 0 and NXDOMAIN is a
// server error (temporary). An answer without records (none at all, or NODATA with an SOA in
// the authority section) makes an MX query fall back to the address of the name and an address
// query fall back to the parent domain (EvaluateSubnets; never up to a top-level domain); NXDOMAIN
// skips the address query. Only records for the question name and its aliases are taken from
// the answer, and from the additional section only addresses of the exchangers just named.
#include <algorithm>

#include "server/mx/mx_internal.h"

namespace {

struct Walk {
  MxRequest* req = nullptr;
  bool mayQuery = true;
  bool sent = false;
  int error = 0;
  const MxCacheRecord* found = nullptr;
  int preference = 0;
};

bool Send(MxRequest* req, const std::string& name, int kind) {
  if (req->queries >= MX_MAX_QUERIES) {
    MxLog("Error resolving %s", name.c_str());
    return false;
  }
  uint16_t qtype = kind == MX_QUERY_MX ? DNS_TYPE_MX : DNS_TYPE_A;
  int sock = -1;
  MxNodeContext* ctx = nullptr;
  uint16_t id = 0;
  if (!MxSendQuery(req->server, name, qtype, &sock, &ctx, &id)) return false;
  MxCloseRequestSocket(req);  // the previous query's socket, if any
  req->sock = sock;
  req->nodeCtx = ctx;
  req->queryId = id;
  req->queryType = qtype;
  req->currentName = name;
  req->queryKind = kind;
  req->queries++;
  return true;
}

void Query(Walk& w, const std::string& name, int kind) {
  if (!w.mayQuery) return;
  if (w.req->queries >= MX_MAX_QUERIES) {
    MxLog("Error resolving %s", name.c_str());
    w.error = MX_E_CYCLE;
    return;
  }
  if (Send(w.req, name, kind)) w.sent = true;
  else w.error = MX_E_SYSTEM;
}

void Cycle(Walk& w, const std::string& name) {
  MxLog("Error resolving %s", name.c_str());
  w.error = MX_E_CYCLE;
}

void ResolveHost(Walk& w, const std::string& host, int depth) {
  if (depth > MX_MAX_DEPTH) return Cycle(w, host);
  MxCacheRecord* r = MxFindRecord(host, false);
  if (r == nullptr) return Query(w, host, MX_QUERY_ADDRESS);
  if (r->visited) return Cycle(w, host);
  r->visited = true;
  if (!r->alias.empty()) return ResolveHost(w, r->alias, depth + 1);
  w.found = r;
}

void ResolveDomain(Walk& w, const std::string& name, int level, int depth, bool top) {
  if (depth > MX_MAX_DEPTH) return Cycle(w, name);
  int lv = level == -1 ? 0 : level;
  MxCacheRecord* r = MxFindRecord(name, true);
  if (r != nullptr) {
    if (r->visited) return Cycle(w, name);
    if (top) w.req->domainEntries = static_cast<int>(r->entries.size());
    if (r->nullMx) {
      MxLog("MX->%s takes no mail (null MX)", name.c_str());
      w.req->nullMx = true;
      w.error = MX_E_NOT_FOUND;
      return;
    }
    if (lv < 0 || lv >= static_cast<int>(r->entries.size())) {
      w.error = MX_E_BOUNDS;
      return;
    }
    r->visited = true;
    const MxEntry& e = r->entries[static_cast<size_t>(lv)];
    w.preference = e.preference;
    std::string host = e.host;  // the cache may change while we ask
    ResolveHost(w, host, depth + 1);
    if (!w.found && !w.sent && w.error == 0) Cycle(w, name);
    return;
  }
  r = MxFindRecord(name, false);
  if (r != nullptr) {
    if (r->visited) return Cycle(w, name);
    r->visited = true;
    if (!r->alias.empty()) {
      std::string alias = r->alias;
      return ResolveDomain(w, alias, level, depth + 1, top);
    }
    if (lv != 0) {
      w.error = MX_E_BOUNDS;
      return;
    }
    if (top) w.req->domainEntries = 1;
    w.preference = 0;
    w.found = r;
    return;
  }
  Query(w, name, MX_QUERY_MX);
}

// The answer has no records for the question.
void NoRecords(MxRequest* req, bool nxdomain) {
  if (req->queryKind == MX_QUERY_MX && !nxdomain) {
    if (!Send(req, req->currentName, MX_QUERY_ADDRESS)) MxFinish(req, MX_E_SYSTEM, nullptr, 0);
    return;
  }
  const std::string& name = req->currentName;
  size_t dot = name.find('.');
  if (!MxS().evaluateSubnets || dot == std::string::npos ||
      name.find('.', dot + 1) == std::string::npos) {
    MxFinish(req, MX_E_NOT_FOUND, nullptr, 0);
    return;
  }
  std::string parent = name.substr(dot + 1);
  MxStoreSimple(name, parent, 0, MX_TTL_FLOOR);
  if (!Send(req, parent, MX_QUERY_PARENT)) MxFinish(req, MX_E_SYSTEM, nullptr, 0);
}

bool InList(const std::vector<std::string>& list, const std::string& name) {
  for (const std::string& n : list)
    if (MxSameName(n, name)) return true;
  return false;
}

// Stores what the answer says about the question name and its aliases; returns the number of
// cache records written from the answer section.
int StoreAnswer(const DnsMessage& msg) {
  std::vector<std::string> chain{msg.qname};
  for (int round = 0; round < MX_MAX_DEPTH; round++) {
    bool grew = false;
    for (const DnsRecord& rr : msg.answers) {
      if (rr.type == DNS_TYPE_CNAME && rr.clean && rr.cls == DNS_CLASS_IN && !rr.target.empty() &&
          InList(chain, rr.name) && !InList(chain, rr.target)) {
        chain.push_back(rr.target);
        grew = true;
      }
    }
    if (!grew) break;
  }
  struct MxSet {
    std::string owner;
    std::vector<MxEntry> entries;
    bool root = false;
    uint32_t ttl = 0xffffffffu;
  };
  std::vector<MxSet> sets;
  int stored = 0;
  for (const DnsRecord& rr : msg.answers) {
    if (!rr.clean || rr.cls != DNS_CLASS_IN || !InList(chain, rr.name)) continue;
    uint32_t ttl = MxFloorTtl(rr.ttl);
    switch (rr.type) {
      case DNS_TYPE_A:
        MxLog("MX-> A: %s(%s) TTL: %ld", rr.name.c_str(), MxDotted(rr.address).c_str(),
              static_cast<long>(ttl));
        if (rr.address == 0) continue;
        MxStoreSimple(rr.name, "", rr.address, ttl);
        stored++;
        break;
      case DNS_TYPE_CNAME:
        MxLog("MX-> CNAME: %s ->%s TTL: %ld", rr.name.c_str(), rr.target.c_str(),
              static_cast<long>(ttl));
        if (rr.target.empty()) continue;
        MxStoreSimple(rr.name, rr.target, 0, ttl);
        stored++;
        break;
      case DNS_TYPE_MX: {
        MxLog("MX-> MX: %s #%d (%s) TTL: %ld", rr.target.empty() ? "." : rr.target.c_str(),
              rr.preference, rr.name.c_str(), static_cast<long>(ttl));
        MxSet* set = nullptr;
        for (MxSet& s : sets)
          if (MxSameName(s.owner, rr.name)) set = &s;
        if (set == nullptr) {
          sets.push_back(MxSet{rr.name, {}, false, 0xffffffffu});
          set = &sets.back();
        }
        set->ttl = std::min(set->ttl, ttl);
        if (rr.target.empty()) set->root = true;
        else set->entries.push_back(MxEntry{rr.target, rr.preference});
        break;
      }
      default:
        break;
    }
  }
  std::vector<std::string> exchangers;
  for (MxSet& s : sets) {
    if (s.entries.empty() && !s.root) continue;
    for (const MxEntry& e : s.entries) exchangers.push_back(e.host);
    MxStoreMx(s.owner, s.entries, s.entries.empty(), s.ttl);
    stored++;
  }
  for (const DnsRecord& rr : msg.additional) {
    if (rr.type != DNS_TYPE_A || !rr.clean || rr.cls != DNS_CLASS_IN || rr.address == 0) continue;
    if (!InList(exchangers, rr.name)) {
      MxLog("MX->Ignoring address of %s: not an exchanger of the answer", rr.name.c_str());
      continue;
    }
    MxStoreSimple(rr.name, "", rr.address, rr.ttl);
  }
  return stored;
}

}  // namespace

void MxResolve(MxRequest* req, bool mayQuery) {
  MxClearVisited();
  Walk w;
  w.req = req;
  w.mayQuery = mayQuery;
  ResolveDomain(w, req->askedName, req->level, 0, true);
  if (w.found) MxFinish(req, MX_OK, w.found, w.preference);
  else if (w.error) MxFinish(req, w.error, nullptr, 0);
  else if (!w.sent && mayQuery) MxFinish(req, MX_E_CYCLE, nullptr, 0);
}

void MxHandleReply(MxRequest* req, const DnsMessage& msg, int parseStatus) {
  const char* name = req->currentName.c_str();
  if (parseStatus != DNS_PARSE_OK) {
    MxLog("MX->Malformed reply for %s", name);
    return MxFinish(req, MX_E_SERVER, nullptr, 0);
  }
  if (msg.flags & DNS_FLAG_TC) {
    MxLog("MX->Truncated reply for %s", name);
    return MxFinish(req, MX_E_SERVER, nullptr, 0);
  }
  int rcode = msg.flags & DNS_RCODE_MASK;
  if (rcode == DNS_RCODE_NXDOMAIN) {
    MxLog("MX->%s does not exist", name);
    return NoRecords(req, true);
  }
  if (rcode != DNS_RCODE_OK) {
    MxLog("MX->Server error %d for %s", rcode, name);
    return MxFinish(req, MX_E_SERVER, nullptr, 0);
  }
  if (StoreAnswer(msg) > 0) return MxResolve(req, true);
  if (msg.answers.empty()) {
    bool soa = false;
    for (const DnsRecord& rr : msg.authority) soa = soa || rr.type == DNS_TYPE_SOA;
    if (soa || (msg.nscount == 0 && msg.arcount == 0)) {
      MxLog("MX->No records for %s", name);
      return NoRecords(req, false);
    }
  }
  MxLog("MX->Reply without a usable answer for %s", name);
  MxFinish(req, MX_E_SERVER, nullptr, 0);
}

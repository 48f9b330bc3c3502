// The record cache: a list of records in insertion order, oldest first. Stores address records,
// aliases and MX sets with the time-to-live floor, finds the oldest usable record of a name,
// ages records out at the sweep and trims the cache to LimitMxRecords. An address of 0 is never
// stored and never returned.
#include <algorithm>

#include "platform/tick.h"
#include "server/core/alloc.h"
#include "server/mx/mx_internal.h"

namespace {

// The tail is the newest record. MxFindRecord and MxTrimCache both start at the head, so this
// insertion order decides which record is found and which is dropped first.
void Append(MxCacheRecord* r) {
  MxState& s = MxS();
  r->prev = s.cacheTail;
  r->next = nullptr;
  if (s.cacheTail) s.cacheTail->next = r; else s.cacheHead = r;
  s.cacheTail = r;
  s.cacheCount++;
}

// Takes the record out without freeing it and clears its links, so a loop over the list must read
// `next` before calling this.
void Unlink(MxCacheRecord* r) {
  MxState& s = MxS();
  if (r->prev) r->prev->next = r->next; else s.cacheHead = r->next;
  if (r->next) r->next->prev = r->prev; else s.cacheTail = r->prev;
  r->prev = r->next = nullptr;
  s.cacheCount--;
}

void LogCount() {
  MxLog("MX-> NumRecords = %d, Threshold = %d", MxS().cacheCount, MxS().cacheLimit);
}

}  // namespace

// A value with the top bit set becomes 0 and then the floor: 0x80000000 and 60 both give 300,
// while 3600 stays.
uint32_t MxFloorTtl(uint32_t ttl) {
  if (ttl & 0x80000000u) ttl = 0;  // such values count as zero
  const uint32_t floor = MX_TTL_FLOOR;
  return ttl < floor ? floor : ttl;
}

void MxStoreSimple(const std::string& name, const std::string& alias, uint32_t address,
                   uint32_t ttl) {
  if (alias.empty() && address == 0) return;
  ttl = MxFloorTtl(ttl);
  if (!alias.empty())
    MxLog("MX-> Simple: %s->%s: %s, TTL: %ld", name.c_str(), alias.c_str(),
          MxDotted(address).c_str(), static_cast<long>(ttl));
  else
    MxLog("MX-> Simple: %s: %s, TTL: %ld", name.c_str(), MxDotted(address).c_str(),
          static_cast<long>(ttl));
  MxState& s = MxS();
  MxCacheRecord* r = nullptr;
  // The alias text is not compared, only whether there is one. A name whose alias now points
  // elsewhere therefore overwrites its old record if the address is equal, while two different
  // addresses of one name get a record each.
  for (MxCacheRecord* c = s.cacheHead; c; c = c->next) {
    if (!c->mxKind && c->address == address && c->alias.empty() == alias.empty() &&
        MxSameName(c->name, name)) {
      r = c;
      break;
    }
  }
  if (r == nullptr) {
    r = MemNew<MxCacheRecord>();
    if (r == nullptr) return;
    Append(r);
    LogCount();
  }
  r->name = name;
  r->alias = alias;
  r->address = address;
  r->mxKind = false;
  r->nullMx = false;
  r->entries.clear();
  r->ttl = ttl;
  // A refreshed record starts a new lifetime but keeps its old place in the list, so it can still
  // be the first one trimmed.
  r->stored = WallClockNow();
}

void MxStoreMx(const std::string& name, std::vector<MxEntry> entries, bool nullMx, uint32_t ttl) {
  MxState& s = MxS();
  for (MxCacheRecord* c = s.cacheHead; c;) {
    MxCacheRecord* next = c->next;
    if (c->mxKind && MxSameName(c->name, name)) {
      Unlink(c);
      MemDelete(c);
    }
    c = next;
  }
  MxCacheRecord* r = MemNew<MxCacheRecord>();
  if (r == nullptr) return;
  // Level n of a request counts exchangers in this order, so equal preferences must not swap: 10
  // a, 5 b, 10 c becomes b, a, c.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const MxEntry& a, const MxEntry& b) { return a.preference < b.preference; });
  r->name = name;
  r->mxKind = true;
  r->nullMx = nullMx;
  r->entries = std::move(entries);
  r->ttl = MxFloorTtl(ttl);
  r->stored = WallClockNow();
  Append(r);
  LogCount();
}

// Age is not tested here; MxAgeCache removes old records. The result points into the cache and is
// valid only until that record is deleted.
MxCacheRecord* MxFindRecord(const std::string& name, bool mxKind) {
  for (MxCacheRecord* c = MxS().cacheHead; c; c = c->next) {
    if (c->mxKind != mxKind || !MxSameName(c->name, name)) continue;
    if (!mxKind && c->alias.empty() && c->address == 0) continue;
    // An empty MX set is usable only as a null MX, where the lack of exchangers is itself the
    // answer.
    if (mxKind && c->entries.empty() && !c->nullMx) continue;
    return c;
  }
  return nullptr;
}

void MxClearVisited() {
  for (MxCacheRecord* c = MxS().cacheHead; c; c = c->next) c->visited = false;
}

void MxAgeCache(int64_t now) {
  MxState& s = MxS();
  for (MxCacheRecord* c = s.cacheHead; c;) {
    MxCacheRecord* next = c->next;
    // The comparison is strict: a record stored at 1000 with a ttl of 300 survives at 1300 and
    // goes at 1301.
    if (now - c->stored > static_cast<int64_t>(c->ttl)) {
      MxLog("MX->Old record: %s", c->name.c_str());
      Unlink(c);
      MemDelete(c);
      LogCount();
    }
    c = next;
  }
}

// Drops from the head whatever the remaining ttl: with a limit of 50 and 53 records, the three
// oldest go. The fetch functions call it, so the cache may exceed its limit between fetches.
void MxTrimCache() {
  MxState& s = MxS();
  while (s.cacheLimit > 0 && s.cacheCount > s.cacheLimit && s.cacheHead) {
    MxCacheRecord* c = s.cacheHead;
    Unlink(c);
    MemDelete(c);
    LogCount();
  }
}

void MxFreeCache() {
  MxState& s = MxS();
  while (s.cacheHead) {
    MxCacheRecord* c = s.cacheHead;
    Unlink(c);
    MemDelete(c);
  }
}

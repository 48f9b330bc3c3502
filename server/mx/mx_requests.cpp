// The resolver's public side: start-up and shutdown, the request list (start, poll, fetch,
// completion procedures), the list requests that walk every exchanger level of a domain, the
// 30-second sweep that ages the cache and expires requests, and the result texts.
#include "server/core/alloc.h"
#include "server/core/config.h"
#include "server/core/log.h"
#include "platform/strtable.h"
#include "platform/tick.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "server/mx/mx.h"
#include "server/mx/mx_internal.h"

// The state is built on first use, so it exists whichever of the resolver's files asks for it
// first.
MxState& MxS() {
  static MxState state;
  return state;
}

void MxLog(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  LogWriteV(LOG_MX, fmt, ap);
  va_end(ap);
}

std::string MxDotted(uint32_t address) {
  uint8_t b[4];
  memcpy(b, &address, 4);
  char buf[16];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

// Case is ignored, but a trailing dot counts as a difference, which is why Strip removes it from
// asked names.
bool MxSameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

namespace {

// Cuts text that is too long and still ends it with a NUL. The size check also keeps `size - 1`
// from wrapping at 0.
void Copy(char* out, size_t size, const std::string& text) {
  if (out == nullptr || size == 0) return;
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Ids run from 1 to 32000 and then start again at 1, passing over those still held by a request in
// the list.
int NextId() {
  MxState& s = MxS();
  for (;;) {
    int id = s.requestCounter;
    s.requestCounter = s.requestCounter >= 32000 ? 1 : s.requestCounter + 1;
    if (MxFindRequest(id) == nullptr) return id;
  }
}

void Unlink(MxRequest* r) {
  MxState& s = MxS();
  if (r->prev) r->prev->next = r->next; else s.requestHead = r->next;
  if (r->next) r->next->prev = r->prev; else s.requestTail = r->prev;
  r->prev = r->next = nullptr;
  s.requestCount--;
}

// Ends a request but leaves it in the list until it is fetched. The completion procedure is only
// queued here, so it never runs in the middle of a resolution.
void Complete(MxRequest* req, int code) {
  req->finished = true;
  req->result = code;
  MxCloseRequestSocket(req);
  // The id is queued rather than the pointer, because the request may be freed before
  // MxRunNotifications gets to it.
  if (req->done && !req->starting) MxS().toNotify.push_back(req->id);
}

// Removes one trailing dot, so "example.com." matches the dotless names that come out of replies.
std::string Strip(const char* name) {
  std::string n = name ? name : "";
  if (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

// Returns an id even when the name is refused or the look-up fails at once; the caller learns the
// code by fetching, and that also frees the request.
int Start(const char* name, int level, int serverNumber, bool list, MxDoneProc done, void* ctx) {
  MxLog("MX->%s, Level %d", name ? name : "", level);
  MxRequest* req = MemNew<MxRequest>();
  if (req == nullptr) return -1;
  MxState& s = MxS();
  req->server = MxServerEntry(serverNumber);
  req->id = NextId();
  req->askedName = req->currentName = Strip(name);
  req->level = level;
  req->wantList = list;
  req->done = done;
  req->doneCtx = ctx;
  req->created = WallClockNow();
  req->timeout = MX_REQUEST_TIMEOUT;
  // The request joins the list before it is resolved, because replies find their request by
  // searching this list.
  req->prev = s.requestTail;
  if (s.requestTail) s.requestTail->next = req; else s.requestHead = req;
  s.requestTail = req;
  s.requestCount++;
  req->starting = true;
  if (!DnsValidName(req->askedName.c_str())) {
    MxLog("MX->Not a domain name: %s", req->askedName.c_str());
    MxFinish(req, MX_E_NOT_FOUND, nullptr, 0);
  } else {
    MxResolve(req, true);
  }
  req->starting = false;
  return req->id;
}

// The socket is closed first, so no network node is left waiting for a request that is gone. An id
// still queued for notification does no harm, as MxRunNotifications skips ids it cannot find.
void FreeRequest(MxRequest* req) {
  MxCloseRequestSocket(req);
  Unlink(req);
  MemDelete(req);
}

}  // namespace

MxRequest* MxFindRequest(int id) {
  for (MxRequest* r = MxS().requestHead; r; r = r->next)
    if (r->id == id) return r;
  return nullptr;
}

// A level request completes here with its one result. A list request notes the result and resolves
// its next level, which may finish from the cache and come back into this function; the level
// rises each time and stays below MX_MAX_EXCHANGERS, which bounds the nesting.
void MxFinish(MxRequest* req, int code, const MxCacheRecord* record, int preference) {
  if (req->finished) return;
  if (code == MX_OK && record) {
    req->resultHost = record->name;
    req->resultAddress = record->address;
    req->resultPreference = preference;
  }
  if (!req->wantList) return Complete(req, code);

  // A list request: note this level and go on with the next while there are more.
  if (code == MX_OK && record) {
    MxExchanger e{};
    Copy(e.host, sizeof e.host, record->name);
    Copy(e.address, sizeof e.address, MxDotted(record->address));
    e.preference = preference;
    req->found.push_back(e);
  } else if (code != MX_E_BOUNDS && req->firstFailure == 0) {
    // Only the first failure is kept: if level 0 gives -3 and level 1 gives -2 and nothing is
    // found, the request reports -3.
    req->firstFailure = code;
  }
  int next = req->level + 1;
  // With three MX entries, levels 0 to 2 are tried and next = 3 stops the walk. While
  // domainEntries is still -1 there is no further level. Expiry also stops it, since the time
  // limit runs from the creation of the request and covers all its levels.
  bool more = code != MX_E_BOUNDS && code != MX_E_EXPIRED && !req->nullMx &&
              next < req->domainEntries && next < MX_MAX_EXCHANGERS &&
              static_cast<int>(req->found.size()) < MX_MAX_EXCHANGERS;
  if (more) {
    req->level = next;
    // Each level starts again from the asked domain, not from the name the previous level ended
    // on.
    req->currentName = req->askedName;
    MxResolve(req, true);
    return;
  }
  // One usable exchanger makes the whole list a success, even if other levels failed or time ran
  // out.
  if (!req->found.empty()) {
    req->resultHost = req->found[0].host;
    Complete(req, MX_OK);
  } else {
    // MX_E_BOUNDS is not noted as a failure, so a list that met nothing else reports
    // MX_E_NOT_FOUND.
    Complete(req, req->firstFailure ? req->firstFailure : MX_E_NOT_FOUND);
  }
}

void MxRunNotifications() {
  MxState& s = MxS();
  while (!s.toNotify.empty()) {
    std::vector<int> due;
    // The queue is emptied before any procedure runs, so ids added meanwhile form a new batch that
    // the outer loop picks up without disturbing this one.
    due.swap(s.toNotify);
    for (int id : due) {
      // An earlier procedure in this batch may have fetched and freed the request, so it is looked
      // up again.
      MxRequest* req = MxFindRequest(id);
      if (req && req->finished && req->done) {
        MxDoneProc done = req->done;
        req->done = nullptr;  // once
        // The procedure may free the request by fetching it, so `req` must not be used after this
        // call.
        done(id, req->doneCtx);
      }
    }
  }
}

// ---- Start and stop ---------------------------------------------------------------------------

int MxInit(const char* servers, char*, size_t) {
  // Frees the cache and requests of an earlier start, which also makes it sound to restart the ids
  // at 1 below.
  MxShutdown();
  MxState& s = MxS();
  MxParseServers(servers);
  std::string limit = CfgText("LimitMxRecords", "", 20);
  s.cacheLimit = 0;
  if (!limit.empty()) {
    long v = strtol(limit.c_str(), nullptr, 10);
    // An empty or negative setting means no limit; otherwise 0 and 30 become 50, 200 stays and
    // 1000 becomes 400.
    if (v >= 0) s.cacheLimit = v < 50 ? 50 : v > 400 ? 400 : static_cast<int>(v);
  }
  s.evaluateSubnets = CfgBool("EvaluateSubnets", true);
  s.requestCounter = 1;
  s.queriesSent = 0;
  MxRegisterService();
  MxLog("MX-> NumRecords = %d, Threshold = %d", s.cacheCount, s.cacheLimit);
  return 1;
}

// Unfinished requests are freed without a result, and completion procedures still due are dropped,
// not run.
void MxShutdown() {
  MxState& s = MxS();
  MxFreeCache();
  while (s.requestHead) FreeRequest(s.requestHead);
  s.toNotify.clear();
}

void MxSweep() {
  MxState& s = MxS();
  int64_t now = WallClockNow();
  MxAgeCache(now);
  for (MxRequest* r = s.requestHead; r; r = r->next) {
    // A request created at 100 with a timeout of 60 expires at the first sweep from 161 on.
    // Finished requests are passed over and stay until fetched.
    if (r->finished || now - r->created <= r->timeout) continue;
    MxLog("MX->Request for %s expired", r->askedName.c_str());
    MxCloseRequestSocket(r);
    // MxFinish frees nothing and only queues procedures, so `r->next` stays valid. Running them
    // inside this loop could free the request it stands on.
    MxFinish(r, MX_E_EXPIRED, nullptr, 0);
  }
  MxRunNotifications();
}

// ---- Requests ---------------------------------------------------------------------------------

int MxStartRequest(const char* name, int level, int serverNumber) {
  return Start(name, level, serverNumber, false, nullptr, nullptr);
}

int MxStartListRequest(const char* name, int serverNumber, MxDoneProc done, void* ctx) {
  return Start(name, 0, serverNumber, true, done, ctx);
}

bool MxIsFinished(int requestId) {
  MxRequest* req = MxFindRequest(requestId);
  if (req == nullptr) {
    MxLog("MX->Request not found.");
    return true;
  }
  if (req->finished) MxLog("MX->Request finished.");
  return req->finished;
}

// Setting a procedure on a request that has already finished does not call it, because only
// Complete queues calls. Check MxIsFinished as well.
bool MxSetDoneProc(int requestId, MxDoneProc done, void* ctx) {
  MxRequest* req = MxFindRequest(requestId);
  if (req == nullptr) return false;
  req->done = done;
  req->doneCtx = ctx;
  return true;
}

int MxFetchResult(int requestId, int* level, char* host, size_t hostSize, char* address,
                  size_t addressSize) {
  MxLog("MX->Fetching results.");
  MxRequest* req = MxFindRequest(requestId);
  if (req == nullptr) {
    MxLog("MX Request not found.");
    return MX_E_NO_REQUEST;
  }
  if (!req->finished) return MX_E_NOT_FINISHED;
  int code = req->result;
  if (code == MX_OK) {
    // For a list request req->level is the last level tried, so the first exchanger found is
    // returned as level 0.
    if (req->wantList && !req->found.empty()) {
      if (level) *level = 0;
      Copy(host, hostSize, req->found[0].host);
      Copy(address, addressSize, req->found[0].address);
    } else {
      if (level) *level = req->level;
      Copy(host, hostSize, req->resultHost);
      Copy(address, addressSize, MxDotted(req->resultAddress));
    }
  }
  // The code was read and the texts copied before this, since both the request and old cache
  // records may go now.
  FreeRequest(req);
  MxTrimCache();
  return code;
}

int MxFetchList(int requestId, MxAnswer* out) {
  MxRequest* req = MxFindRequest(requestId);
  if (req == nullptr) return MX_E_NO_REQUEST;
  if (!req->finished) return MX_E_NOT_FINISHED;
  int code = req->result;
  if (out) {
    // `out` is written only for a finished request. It may be null, in which case the request is
    // still freed and its code returned.
    memset(out, 0, sizeof *out);
    out->code = code;
    out->nullMx = req->nullMx;
    if (req->wantList) {
      for (const MxExchanger& e : req->found) {
        if (out->count >= MX_MAX_EXCHANGERS) break;
        out->list[out->count++] = e;
      }
    } else if (code == MX_OK) {
      // A level request can be fetched this way too and gives a list of one.
      MxExchanger& e = out->list[out->count++];
      Copy(e.host, sizeof e.host, req->resultHost);
      Copy(e.address, sizeof e.address, MxDotted(req->resultAddress));
      e.preference = req->resultPreference;
    }
    out->failure = MxFailureKind(code);
  }
  FreeRequest(req);
  MxTrimCache();
  return code;
}

// ---- Shared -----------------------------------------------------------------------------------

int MxServerCount() { return static_cast<int>(MxS().servers.size()); }

bool MxErrorText(int code, char* text, size_t size, bool* permanent) {
  if (code < MX_E_CYCLE || code > MX_OK) return false;
  if (text && size > 0) {
    char buf[128] = "";
    // Code -2 reads entry 2102.
    LoadString(static_cast<unsigned>(2100 - code), buf, sizeof buf);
    Copy(text, size, buf);
  }
  // Narrower than MxFailureKind, which also counts MX_E_NOT_FOUND as permanent.
  if (permanent) *permanent = code == MX_E_BOUNDS || code == MX_E_CYCLE;
  return true;
}

int MxFailureKind(int code) {
  switch (code) {
    case MX_OK:
      return MX_FAIL_NONE;
    case MX_E_NOT_FOUND:
    case MX_E_BOUNDS:
    case MX_E_CYCLE:
      return MX_FAIL_PERMANENT;
    default:
      return MX_FAIL_TEMPORARY;
  }
}

int MxRequestCount() { return MxS().requestCount; }
int MxCacheCount() { return MxS().cacheCount; }
int MxCacheLimit() { return MxS().cacheLimit; }
// The event handler reads this value at each event, so a change also affects replies already
// waiting. MxInit does not reset it.
void MxSetReplyWait(uint32_t ms) { MxS().replyWait = ms; }
uint32_t MxQueriesSent() { return MxS().queriesSent; }

// Asynchronous host look-ups: getaddrinfo (or getnameinfo for a reverse look-up) runs on a thread
// of its own with its own copies of the inputs, apart from the loop's worker, so that file work
// never waits behind a name. At most kRunning look-ups run side by side; later ones wait their
// turn in order. Each has a deadline (NET_LOOKUP_DEADLINE_MS from its start): past it, it
// completes with NET_TRY_AGAIN. A look-up that is cancelled (its client hung up) or passes its
// deadline gives its place up at once; its thread finishes the blocking call on its own and its
// result is dropped. Threads still inside such calls count against kThreads, so that a name
// service that never answers cannot make threads pile up without end. The completion runs on
// the loop's thread, where the request is found by its handle.
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <deque>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/format.h"
#include "platform/loop.h"
#include "platform/tick.h"
#include "server/net/net.h"
#include "server/net/net_internal.h"

namespace {

const int kRunning = 8;   // look-ups that run at once
const int kThreads = 32;  // threads in all, counting those left in a call nobody waits for

struct Outcome {
  int error = 0;
  NetHostResult result{};
};

struct Request {
  NetLookupProc done = nullptr;
  void* userData = nullptr;
  uint32_t started = 0;   // tick of the request
  bool running = false;   // its thread has been started
  std::string input;
  bool reverse = false;
};

// Loop thread only.
std::unordered_map<uint32_t, Request> g_requests;
std::deque<uint32_t> g_waiting;  // handles in the order asked, not yet running
uint32_t g_nextHandle = 0;
int g_running = 0;               // running look-ups that someone still waits for
int g_threads = 0;               // threads inside a call, wanted or not
uint32_t g_generation = 0;       // NetCancelLookups starts a new one: older results are dropped

std::atomic<NetResolveHook> g_hook{nullptr};

int MapGai(int rc) {
  switch (rc) {
    case 0: return 0;
    case EAI_NONAME: return NET_HOST_NOT_FOUND;
    case EAI_AGAIN: return NET_TRY_AGAIN;
#ifdef EAI_NODATA
    case EAI_NODATA: return NET_NO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return NET_NO_DATA;
#endif
    default: return NET_NO_RECOVERY;
  }
}

// Runs on a look-up thread: touches nothing but its own arguments.
void ResolveName(const std::string& name, Outcome* out) {
  if (NetResolveHook hook = g_hook.load()) {
    CopyText(out->result.name, sizeof out->result.name, name.c_str());
    int rc = hook(name.c_str(), &out->result);
    if (rc >= 0) {
      out->error = rc;
      return;
    }
    out->result = NetHostResult{};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  CopyText(out->result.name, sizeof out->result.name, name.c_str());
  if (rc != 0) {
    out->error = MapGai(rc);
    return;
  }
  if (res && res->ai_canonname && *res->ai_canonname)
    CopyText(out->result.name, sizeof out->result.name, res->ai_canonname);
  // IPv4 addresses first, as the classic look-up gave them, then IPv6; no duplicates.
  for (int pass = 0; pass < 2; pass++) {
    for (const addrinfo* a = res; a; a = a->ai_next) {
      if ((pass == 0) != (a->ai_family == AF_INET)) continue;
      if (out->result.count >= NET_MAX_HOST_ADDRESSES) break;
      NetPeer p{};
      NetPeerFromSockaddr(a->ai_addr, a->ai_addrlen, &p);
      if (!p.family) continue;
      bool seen = false;
      for (int i = 0; i < out->result.count; i++)
        if (strcmp(out->result.addresses[i], p.address) == 0) seen = true;
      if (!seen) CopyText(out->result.addresses[out->result.count++], 64, p.address);
    }
  }
  freeaddrinfo(res);
  if (out->result.count == 0) out->error = NET_NO_DATA;
}

void ResolveAddress(const std::string& address, Outcome* out) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof *v6;
  } else {
    out->error = NET_HOST_NOT_FOUND;
    return;
  }
  char host[NI_MAXHOST];
  int rc = getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                       NI_NAMEREQD);
  if (rc != 0) {
    out->error = MapGai(rc);
    return;
  }
  CopyText(out->result.name, sizeof out->result.name, host);
  CopyText(out->result.addresses[0], 64, address.c_str());
  out->result.count = 1;
}

void Complete(uint32_t h, const Outcome& outcome) {
  auto it = g_requests.find(h);
  if (it == g_requests.end()) return;  // cancelled
  Request r = it->second;
  g_requests.erase(it);
  NetGuard guard;
  r.done(h, outcome.error, &outcome.result, r.userData);
}

void Launch();

// Loop thread: a look-up thread has come back from its call.
void Returned(uint32_t generation, uint32_t h, const std::shared_ptr<Outcome>& outcome) {
  if (generation != g_generation) return;
  g_threads--;
  auto it = g_requests.find(h);
  if (it != g_requests.end() && it->second.running) g_running--;
  Launch();
  Complete(h, *outcome);
}

// Starts waiting look-ups while the bounds allow.
void Launch() {
  while (!g_waiting.empty() && g_running < kRunning && g_threads < kThreads) {
    uint32_t h = g_waiting.front();
    g_waiting.pop_front();
    auto it = g_requests.find(h);
    if (it == g_requests.end() || it->second.running) continue;
    Request& r = it->second;
    auto outcome = std::make_shared<Outcome>();
    std::string input = r.input;
    bool reverse = r.reverse;
    uint32_t generation = g_generation;
    try {
      std::thread([outcome, input, reverse, generation, h] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        if (reverse) ResolveAddress(input, outcome.get());
        else ResolveName(input, outcome.get());
        LoopPostDone([generation, h, outcome] { Returned(generation, h, outcome); });
      }).detach();
    } catch (const std::system_error&) {
      g_waiting.push_front(h);  // no thread to be had now: the next start, end or cancel of a
                                // look-up tries again, and its deadline ends the wait at last
      return;
    }
    r.running = true;
    g_running++;
    g_threads++;
  }
}

// Gives up a look-up's place: it runs no more (its thread's result will be dropped).
void Forget(uint32_t h) {
  auto it = g_requests.find(h);
  if (it == g_requests.end()) return;
  if (it->second.running) g_running--;
  g_requests.erase(it);
  for (auto w = g_waiting.begin(); w != g_waiting.end(); ++w)
    if (*w == h) {
      g_waiting.erase(w);
      break;
    }
  Launch();
}

int Start(const char* text, bool reverse, NetLookupProc done, void* userData, uint32_t* handle,
          int* error) {
  if (!text || !*text || strlen(text) > 255 || !done) {
    if (error) *error = NET_EINVAL;
    return 0;
  }
  uint32_t h = ++g_nextHandle;
  if (h == 0) h = ++g_nextHandle;
  Request r;
  r.done = done;
  r.userData = userData;
  r.started = GetTickCount();
  r.input = text;
  r.reverse = reverse;
  g_requests[h] = std::move(r);
  g_waiting.push_back(h);
  Launch();
  if (handle) *handle = h;
  if (error) *error = 0;
  return 1;
}

}  // namespace

int NetAsyncGetHostByName(const char* name, NetLookupProc done, void* userData, uint32_t* handle,
                          int* error) {
  return Start(name, false, done, userData, handle, error);
}

int NetAsyncGetHostByAddr(const char* address, NetLookupProc done, void* userData,
                          uint32_t* handle, int* error) {
  return Start(address, true, done, userData, handle, error);
}

int NetCancelLookup(uint32_t handle) {
  if (g_requests.find(handle) == g_requests.end()) return 0;
  Forget(handle);
  return 1;
}

int NetPendingLookups() { return static_cast<int>(g_requests.size()); }

int NetRunningLookups() { return g_running; }

void NetExpireLookups() {
  uint32_t now = GetTickCount();
  std::vector<uint32_t> late;
  for (const auto& [h, r] : g_requests)
    if (now - r.started >= NET_LOOKUP_DEADLINE_MS) late.push_back(h);
  for (uint32_t h : late) {
    auto it = g_requests.find(h);
    if (it == g_requests.end()) continue;  // an earlier completion cancelled it
    Request r = it->second;
    Forget(h);
    Outcome timedOut;
    timedOut.error = NET_TRY_AGAIN;
    CopyText(timedOut.result.name, sizeof timedOut.result.name, r.input.c_str());
    NetGuard guard;
    r.done(h, timedOut.error, &timedOut.result, r.userData);
  }
}

void NetSetResolveHook(NetResolveHook hook) { g_hook.store(hook); }

void NetCancelLookups() {
  g_requests.clear();
  g_waiting.clear();
  g_running = 0;
  g_threads = 0;  // threads still in a call belong to the old generation and are not waited for
  g_generation++;
}

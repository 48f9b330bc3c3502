// Asynchronous host look-ups: getaddrinfo (or getnameinfo for a reverse look-up) runs on the
// loop's worker thread with its own copies of the inputs; the completion runs on the loop's
// thread, where the request is found by its handle. A cancelled request's completion is dropped.
#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unordered_map>

#include "platform/format.h"
#include "platform/loop.h"
#include "server/net/net.h"
#include "server/net/net_internal.h"

namespace {

struct Request {
  NetLookupProc done;
  void* userData;
};

struct Outcome {
  int error = 0;
  NetHostResult result{};
};

std::unordered_map<uint32_t, Request> g_requests;
uint32_t g_nextHandle = 0;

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

// Runs on the worker thread: touches nothing but its own arguments.
void ResolveName(const std::string& name, Outcome* out) {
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

int Start(const char* text, bool reverse, NetLookupProc done, void* userData, uint32_t* handle,
          int* error) {
  if (!text || !*text || strlen(text) > 255 || !done) {
    if (error) *error = NET_EINVAL;
    return 0;
  }
  uint32_t h = ++g_nextHandle;
  if (h == 0) h = ++g_nextHandle;
  g_requests[h] = Request{done, userData};
  auto outcome = std::make_shared<Outcome>();
  std::string input(text);
  LoopRunOnWorker(
      [outcome, input, reverse] {
        if (reverse) ResolveAddress(input, outcome.get());
        else ResolveName(input, outcome.get());
      },
      [outcome, h] {
        auto it = g_requests.find(h);
        if (it == g_requests.end()) return;  // cancelled
        Request r = it->second;
        g_requests.erase(it);
        NetGuard guard;
        r.done(h, outcome->error, &outcome->result, r.userData);
      });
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

int NetCancelLookup(uint32_t handle) { return g_requests.erase(handle) > 0; }

int NetPendingLookups() { return static_cast<int>(g_requests.size()); }

void NetCancelLookups() { g_requests.clear(); }

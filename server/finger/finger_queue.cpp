// The finger client's request queue, its per-target and per-host bounds and the own-address
// test (finger_queue.h). The bounds keep a queue of new-mail notices from ever becoming a stream
// of connections to one host, whatever the mail traffic.
#include "server/finger/finger_queue.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstring>
#include <deque>
#include <vector>

namespace {

// Keeps the waiting requests and two contact histories in one file-wide state. A request passes
// two gates: FingerQueueTake chooses by target text, and FingerHostAllowed later counts by
// resolved address. Each gate first prunes its history, then records the contact it lets through.
// Times are millisecond ticks supplied by the caller, and no lock guards the state, so calls must
// not overlap.
struct Contact {
  // Lower-cased target text in `targets`; in `hosts` the 16 raw address bytes, or lower-cased text
  // if the address does not parse.
  std::string key;
  uint32_t at;
};

struct QueueState {
  std::deque<FingerRequest> queue;
  std::vector<Contact> targets;  // targets contacted within FINGER_TARGET_GAP_MS
  std::vector<Contact> hosts;    // connections within FINGER_HOST_PERIOD_MS
};
QueueState g;

std::string Lower(const char* text) {
  std::string s(text ? text : "");
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Unsigned subtraction keeps ages right when the tick counter wraps: at 0xFFFFFF00 and now 0x100
// give 512 ms. An entry exactly `period` old is dropped.
void Prune(std::vector<Contact>* list, uint32_t now, uint32_t period) {
  std::vector<Contact> kept;
  for (const Contact& c : *list)
    if (now - c.at < period) kept.push_back(c);
  list->swap(kept);
}

bool Contacted(const std::vector<Contact>& list, const std::string& key) {
  for (const Contact& c : list)
    if (c.key == key) return true;
  return false;
}

// An address as 16 bytes (IPv4 in its mapped form); false when the text is not numeric.
bool Parse(const char* text, in6_addr* out) {
  in_addr v4;
  if (inet_pton(AF_INET, text, &v4) == 1) {
    std::memset(out, 0, sizeof *out);
    out->s6_addr[10] = 0xff;
    out->s6_addr[11] = 0xff;
    std::memcpy(&out->s6_addr[12], &v4, 4);
    return true;
  }
  std::string t(text);
  size_t pct = t.find('%');
  // inet_pton takes no zone suffix, so fe80::1%eth0 is read as fe80::1.
  if (pct != std::string::npos) t.resize(pct);
  return inet_pton(AF_INET6, t.c_str(), out) == 1;
}

bool Same(const in6_addr& a, const char* text) {
  in6_addr b;
  return text && text[0] && Parse(text, &b) && std::memcmp(&a, &b, sizeof a) == 0;
}

bool Loopback(const in6_addr& a) {
  return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

bool Unspecified(const in6_addr& a) {
  static const uint8_t v4any[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  return IN6_IS_ADDR_UNSPECIFIED(&a) || std::memcmp(&a, v4any, 16) == 0;
}

bool InterfaceAddress(const in6_addr& a) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    // Stays empty for other address families, and Same never matches an empty text.
    char text[INET6_ADDRSTRLEN] = "";
    if (i->ifa_addr->sa_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    else if (i->ifa_addr->sa_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
    found = Same(a, text);
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

void FingerQueueReset() { g = QueueState(); }

int FingerQueueAdd(const FingerRequest& request) {
  if (g.queue.size() >= FINGER_QUEUE_MAX) return 0;
  if (request.reverse)
    for (const FingerRequest& r : g.queue)
      if (r.reverse && strcasecmp(r.user, request.user) == 0) return 0;
  g.queue.push_back(request);
  return 1;
}

bool FingerQueueTake(FingerRequest* out, uint32_t now) {
  Prune(&g.targets, now, FINGER_TARGET_GAP_MS);
  for (size_t i = 0; i < g.queue.size(); i++) {
    std::string key = Lower(g.queue[i].target);
    // A blocked target is passed over, so later requests for other targets may overtake it.
    if (Contacted(g.targets, key)) continue;
    *out = g.queue[i];
    g.queue.erase(g.queue.begin() + static_cast<long>(i));
    g.targets.push_back({key, now});
    return true;
  }
  return false;
}

int FingerQueueLength() { return static_cast<int>(g.queue.size()); }

bool FingerHostAllowed(const char* address, uint32_t now) {
  Prune(&g.hosts, now, FINGER_HOST_PERIOD_MS);
  in6_addr a;
  std::string key = Parse(address, &a) ? std::string(reinterpret_cast<const char*>(&a), sizeof a)
                                       : Lower(address);
  int count = 0;
  for (const Contact& c : g.hosts)
    if (c.key == key) count++;
  // Ten contacts still in the period refuse the eleventh. The refusal is not recorded, so retries
  // do not prolong the block.
  if (count >= FINGER_HOST_LIMIT) return false;
  g.hosts.push_back({key, now});
  return true;
}

bool FingerIsOwnName(const char* host, const FingerOwn& own) {
  // No host counts as this server, which makes the caller refuse it.
  if (!host || !host[0]) return true;
  std::string h = Lower(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty() || h == "localhost" || h.ends_with(".localhost")) return true;
  for (const std::string* name : {&own.localNode, &own.hostName})
    if (!name->empty() && h == Lower(name->c_str())) return true;
  in6_addr a;
  // Parse must come first: FingerIsOwnAddress answers true for text that is not numeric, which
  // would turn every ordinary host name into our own.
  return Parse(h.c_str(), &a) && FingerIsOwnAddress(h.c_str(), own);
}

bool FingerIsOwnAddress(const char* numeric, const FingerOwn& own) {
  in6_addr a;
  if (!numeric || !Parse(numeric, &a)) return true;  // not an address to connect to
  if (Unspecified(a) || Same(a, own.localIP.c_str())) return true;
  const std::string& listen = own.listenAddress;
  in6_addr l;
  bool every = listen.empty() || listen == "*" || (Parse(listen.c_str(), &l) && Unspecified(l));
  // With one bound address, other local addresses, loopback included, do not reach these
  // listeners; only localIP, tested above, still counts.
  if (!every) return Same(a, listen.c_str());
  return Loopback(a) || InterfaceAddress(a);
}

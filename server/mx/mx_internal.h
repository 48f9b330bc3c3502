// The resolver's own records and state, shared by its source files: the request list, the
// record cache, the server list and the pieces each file offers the others.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/mx/dns_wire.h"
#include "server/mx/mx.h"

enum : int {
  MX_QUERY_MX = 0,       // MX of the current name
  MX_QUERY_ADDRESS = 1,  // address of the current name
  MX_QUERY_PARENT = 2,   // address of a parent domain
};

enum : int {
  MX_TTL_FLOOR = 300,        // seconds: shorter times-to-live are raised to this
  MX_REQUEST_TIMEOUT = 60,   // seconds
  MX_NODE_IDLE = 120,        // seconds
  MX_MAX_QUERIES = 24,       // queries one request may send before it counts as a cycle
  MX_MAX_DEPTH = 16,         // aliases and exchangers followed in one look-up
};

struct MxEntry {
  std::string host;      // "" stands for the root ("MX 0 .")
  int preference = 0;
};

// One cached name: an address-kind record (an address, or an alias) or an MX-kind record.
struct MxCacheRecord {
  std::string name;
  std::string alias;     // canonical name of a CNAME (or a parent domain); empty otherwise
  bool visited = false;
  uint32_t address = 0;  // IPv4, network order; 0 when none (never used as an address)
  bool mxKind = false;
  bool nullMx = false;   // MX-kind: the domain publishes "MX 0 ." and takes no mail
  uint32_t ttl = 0;      // seconds
  int64_t stored = 0;    // wall-clock seconds
  std::vector<MxEntry> entries;  // MX-kind: sorted by preference, stable among equals
  MxCacheRecord* prev = nullptr;
  MxCacheRecord* next = nullptr;
};

struct MxNodeContext;

struct MxRequest {
  int id = 0;
  uint16_t queryId = 0;
  uint16_t queryType = 0;    // DNS type of the outstanding query
  std::string askedName;
  std::string currentName;
  std::string server;        // entry of the server list
  bool finished = false;
  int result = 0;
  int level = 0;
  // The answer, copied when the request finishes (cache records may go before the fetch).
  std::string resultHost;
  uint32_t resultAddress = 0;
  int resultPreference = 0;
  bool nullMx = false;
  int64_t created = 0;
  int timeout = MX_REQUEST_TIMEOUT;
  int sock = -1;
  MxNodeContext* nodeCtx = nullptr;  // the context of the node of `sock`
  int queryKind = MX_QUERY_MX;
  int queries = 0;
  // The number of MX entries of the asked domain, once known (list requests use it).
  int domainEntries = -1;
  // List requests.
  bool wantList = false;
  std::vector<MxExchanger> found;
  int firstFailure = 0;
  bool starting = false;     // inside its start function: no completion call
  MxDoneProc done = nullptr;
  void* doneCtx = nullptr;
  MxRequest* prev = nullptr;
  MxRequest* next = nullptr;
};

// The context of one query's node.
struct MxNodeContext {
  uint32_t firstBytes = 0;   // tick of the first reply bytes
  bool seen = false;
  int sock = -1;
};

struct MxServer {
  std::string text;      // as written in the list
  std::string host;      // name or numeric address
  uint16_t port = 0;     // 0 when the entry could not be read
};

struct MxState {
  std::vector<MxServer> servers;
  MxRequest* requestHead = nullptr;
  MxRequest* requestTail = nullptr;
  int requestCount = 0;
  MxCacheRecord* cacheHead = nullptr;
  MxCacheRecord* cacheTail = nullptr;
  int cacheCount = 0;
  int cacheLimit = 0;        // 0: none
  bool evaluateSubnets = true;
  int requestCounter = 1;
  bool handlerRunning = false;
  uint32_t replyWait = 1500;
  uint32_t queriesSent = 0;
  std::vector<int> toNotify;  // requests whose completion procedure is due
};

MxState& MxS();
void MxLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Dotted text of an address in network order.
std::string MxDotted(uint32_t address);
bool MxSameName(const std::string& a, const std::string& b);

// ---- Cache (mx_cache.cpp) ----
// Stores an address-kind record (address, or alias when `alias` is non-empty); the times-to-live
// floor applies. A record of the same name and address (or alias) is overwritten in place.
void MxStoreSimple(const std::string& name, const std::string& alias, uint32_t address,
                   uint32_t ttl);
// Stores an MX-kind record for `name`, replacing an older one of the same name.
void MxStoreMx(const std::string& name, std::vector<MxEntry> entries, bool nullMx, uint32_t ttl);
// The oldest usable record of `name` of the kind asked for.
MxCacheRecord* MxFindRecord(const std::string& name, bool mxKind);
void MxClearVisited();
void MxAgeCache(int64_t now);
void MxTrimCache();
void MxFreeCache();
uint32_t MxFloorTtl(uint32_t ttl);

// ---- Queries and sockets (mx_query.cpp) ----
// Sends a query for `name` of `qtype` to `server` on a new socket; on success fills *sock,
// *ctx and *queryId. Returns non-zero when sent.
int MxSendQuery(const std::string& server, const std::string& name, uint16_t qtype, int* sock,
                MxNodeContext** ctx, uint16_t* queryId);
// Closes the request's socket if it is still its node.
void MxCloseRequestSocket(MxRequest* req);
void MxRegisterService();
int MxParseServers(const char* list);
const std::string& MxServerEntry(int number);
uint16_t MxRandom16();

// ---- Resolution (mx_resolve.cpp) ----
// Resolves the request from the cache, asking for what is missing when mayQuery. Finishes the
// request when it finds the answer or an error.
void MxResolve(MxRequest* req, bool mayQuery);
// Hands one reply that matches the request's outstanding query to the resolver.
void MxHandleReply(MxRequest* req, const DnsMessage& msg, int parseStatus);
// Finishes the request (level requests) or moves a list request on to its next level.
void MxFinish(MxRequest* req, int code, const MxCacheRecord* record, int preference);

// ---- Requests (mx_requests.cpp) ----
MxRequest* MxFindRequest(int id);
// Runs the completion procedures that fell due.
void MxRunNotifications();

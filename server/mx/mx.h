// The MX resolver: the server's own DNS client. It sends queries over UDP to the name servers of
// the DomainServer list, keeps every answer in a record cache with a time-to-live, and resolves a
// mail domain by walking MX records, CNAME aliases and address records through that cache.
//
// A resolution is an asynchronous request: start it, learn that it has finished (poll with
// MxIsFinished or register a completion procedure), then fetch its result, which also frees it.
// Two kinds of request exist:
//   - a level request (MxStartRequest): one exchanger, chosen by its level (0 the most preferred
//     MX host, 1 the next, ...); MxFetchResult gives its name and dotted address or a code;
//   - a list request (MxStartListRequest): every exchanger of the domain in preference order
//     (equal preferences keep the order of the answer), each with its address; MxFetchList gives
//     the list and says whether a failure is definite or temporary.
// Everything runs on the loop's thread. The spine starts it with MxInit (the DomainServer list),
// sweeps its cache every 30 s with MxSweep and ends it with MxShutdown.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- Start, sweep and end (the spine's) ----------------------------------------------------
// MxInit takes the DomainServer list (";"-separated addresses, each with an optional ":port").
int MxInit(const char* servers, char* err, size_t errSize);
void MxSweep();     // drops expired records and requests
void MxShutdown();

// Result codes (0 or negative). The text of code c is string-table entry 2100 - c.
enum : int {
  MX_OK = 0,               // "No error"
  MX_E_SYSTEM = -1,        // "System error"               (a query could not be sent)
  MX_E_NOT_FOUND = -2,     // "Not found"                  (no such domain, no records, null MX)
  MX_E_SERVER = -3,        // "Server error"               (SERVFAIL, refused, truncated reply)
  MX_E_NOT_FINISHED = -4,  // "Not finished with request"
  MX_E_EXPIRED = -5,       // "Request expired"            (no reply within 60 seconds)
  MX_E_NO_REQUEST = -6,    // "Request not found"
  MX_E_BOUNDS = -7,        // "Out of bounds for MX record" (permanent)
  MX_E_CYCLE = -8,         // "Cyclic resolution detected"  (permanent)
};

// How a finished request failed, for a caller that must decide between bounce and retry.
enum : int {
  MX_FAIL_NONE = 0,        // success
  MX_FAIL_TEMPORARY = 1,   // try again later or ask the next server: -1, -3, -5
  MX_FAIL_PERMANENT = 2,   // the domain cannot take mail: -2 (NXDOMAIN, no records, null MX),
                           // -7 (no exchanger at that level), -8 (alias or exchanger loop)
};

// Runs when a request finishes after its start function has returned (a request that is already
// finished when MxStartRequest/MxStartListRequest returns does not call it). It runs on the loop
// and may call MxFetchResult/MxFetchList for this request (which frees it) and start new ones.
using MxDoneProc = void (*)(int requestId, void* ctx);

// ---- Level requests ---------------------------------------------------------------------------
// Starts resolving `name` for exchanger number `level`, asking server number `serverNumber` of the
// list (1 the first; 0 also the first; beyond the end the last). Returns the request id (1..32000)
// or -1 when the request cannot be allocated. The request may be finished on return.
int MxStartRequest(const char* name, int level, int serverNumber);
// True when the request has a result; an id that does not exist counts as finished.
bool MxIsFinished(int requestId);
// Registers (or with null clears) the completion procedure of a request; false for an unknown id.
bool MxSetDoneProc(int requestId, MxDoneProc done, void* ctx);
// The result: MX_E_NOT_FINISHED (the request stays), MX_E_NO_REQUEST, or the request's code; on 0
// the level, the exchanger's host name and its dotted address are copied out (each may be null).
// A finished request is freed. hostSize/addressSize include the NUL.
int MxFetchResult(int requestId, int* level, char* host, size_t hostSize, char* address,
                  size_t addressSize);

// ---- List requests ----------------------------------------------------------------------------
enum : int { MX_MAX_EXCHANGERS = 32 };
struct MxExchanger {
  char host[256];        // the name of the exchanger's address record (the domain itself, or the
                         // end of its alias chain, when it has no MX records)
  char address[16];      // dotted IPv4 address
  int preference;        // MX preference (0 for an address-only domain)
};
struct MxAnswer {
  int code;              // MX_OK when count > 0, else the code of the failure
  int failure;           // MX_FAIL_*
  bool nullMx;           // the domain publishes "MX 0 ." (takes no mail); code is -2
  int count;             // exchangers with an address, most preferred first
  MxExchanger list[MX_MAX_EXCHANGERS];
};
// Starts resolving every exchanger of `name` (server number as above), with an optional
// completion procedure. Returns the request id or -1.
int MxStartListRequest(const char* name, int serverNumber, MxDoneProc done, void* ctx);
// Copies the answer out and frees the request; returns its code, MX_E_NOT_FINISHED (the request
// stays) or MX_E_NO_REQUEST. Exchangers whose address could not be found are left out; when none
// is left the code is the failure of the most preferred one. A request asks one server only:
// on MX_E_EXPIRED (or another temporary failure) start a new one with the next server number
// while it is at most MxServerCount().
int MxFetchList(int requestId, MxAnswer* out);

// ---- Shared -----------------------------------------------------------------------------------
// Number of servers in the DomainServer list.
int MxServerCount();
// The text of a code and whether it is permanent (-7, -8); false for codes outside -8..0.
bool MxErrorText(int code, char* text, size_t size, bool* permanent);
// MX_FAIL_* for a code of a finished request (level 0 for list requests).
int MxFailureKind(int code);
// Number of requests alive and of cache records (tests, status display).
int MxRequestCount();
int MxCacheCount();
// The cache limit in force (LimitMxRecords clamped to 50..400; 0 means no limit).
int MxCacheLimit();

// ---- Tests ------------------------------------------------------------------------------------
// The wait between the first bytes of a reply and its parsing (1500 ms unless changed).
void MxSetReplyWait(uint32_t ms);
// Queries sent since MxInit.
uint32_t MxQueriesSent();

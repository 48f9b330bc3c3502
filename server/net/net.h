// The network layer: every socket of the server is a NetNode that owns the descriptor, a receive
// ring and a send ring. The layer receives all socket events from the loop (platform/loop.h),
// buffers input and output, assembles lines, closes gracefully or at once, times idle nodes out
// and routes every event to the service that owns the node, chosen by its service kind.
// It also offers host-name look-ups that run side by side on threads of their own (never behind
// the loop's worker and its file work), each with its own deadline, and complete on the loop's
// thread. Services never read, write or close their sockets themselves.
//
// Conventions: functions that return int return non-zero for success unless said otherwise.
// Error codes are the classic socket-layer numbers (NET_E*, 10004..10093, 11001..11004);
// NetErrorText turns them (or a plain errno value) into a text.
//
// Handlers never nest: a closed notice never runs inside the caller's own handler. A node that a
// service closes or removes from inside its handler is taken apart right after that handler
// returns; NetIsNode stays true until then.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Service kinds.
enum : int {
  NET_KIND_SMTP = 1,
  NET_KIND_POP3 = 2,
  NET_KIND_MX = 3,
  NET_KIND_CMDPORT = 4,      // the controller port's listener and every command-port connection
  NET_KIND_PASSWORD = 5,     // the password changer's listener
  NET_KIND_FINGER = 6,
  NET_KIND_MAX = 15,         // kinds 7..15 are free (tests)
};

// Node phases.
enum : int {
  NET_PHASE_FAILED = -1,     // the outgoing connect failed
  NET_PHASE_NEW = 1,
  NET_PHASE_LISTENING = 2,
  NET_PHASE_CONNECTING = 3,
  NET_PHASE_CONNECTED = 4,
  NET_PHASE_PEER_CLOSED = 5, // the peer closed; buffered input is still being handed over
  NET_PHASE_DRAINED = 6,     // input handed over after the peer closed; removal follows
};

// Close reasons passed to the closed notice (NetCloseReasonText gives their texts).
enum : int {
  NET_REASON_UNKNOWN = 0,    // "Unknown disconnect reason."
  NET_REASON_TERMINATING = 1,// "System terminating."
  NET_REASON_USER = 2,       // "User requested connection close."
  NET_REASON_TIMEOUT = 3,    // "Timeout occured with connection"
  NET_REASON_REMOTE = 4,     // "Remote closing of connection."
  NET_REASON_REFUSED = 5,    // "Connection refused by local node."
};

// Events passed to a service's event handler.
enum : int {
  NET_EVENT_POLL = 0,        // the 250 ms poll (or NetDeliver): look at buffered input, run timers
  NET_EVENT_DATA = 1,        // new data arrived (also: right after a successful accept)
  NET_EVENT_WRITABLE = 2,    // the send ring has room again after a write was refused or cut short
                             // (or NetWantWritable asked for it): pump more output
};

// Line endings reported by NetReadLineEx.
enum : int {
  NET_EOL_CRLF = 0,          // CR LF
  NET_EOL_LF = 1,            // a bare LF
  NET_EOL_CR = 2,            // a bare CR (followed by anything but LF, or the last byte the peer sent)
  NET_EOL_NONE = 3,          // the peer closed after these bytes without ending the line
  NET_EOL_PARTIAL = 4,       // not an end: the line is longer than the maximum (or fills the
                             // whole ring); these are its next bytes, more of the line follows
};

// NetReadLine results besides a length.
enum : int {
  NET_LINE_NONE = -1,        // no whole line buffered yet
  NET_LINE_TOO_LONG = -2,    // a line longer than the maximum was discarded up to its end
};

// Error codes (classic socket-layer numbers).
enum : int {
  NET_EINTR = 10004,
  NET_EBADF = 10009,
  NET_EACCES = 10013,
  NET_EFAULT = 10014,
  NET_EINVAL = 10022,
  NET_EMFILE = 10024,
  NET_EWOULDBLOCK = 10035,
  NET_EINPROGRESS = 10036,
  NET_EALREADY = 10037,
  NET_ENOTSOCK = 10038,
  NET_EMSGSIZE = 10040,
  NET_EAFNOSUPPORT = 10047,
  NET_EADDRINUSE = 10048,
  NET_EADDRNOTAVAIL = 10049,
  NET_ENETDOWN = 10050,
  NET_ENETUNREACH = 10051,
  NET_ECONNABORTED = 10053,
  NET_ECONNRESET = 10054,
  NET_ENOBUFS = 10055,
  NET_EISCONN = 10056,
  NET_ENOTCONN = 10057,
  NET_ESHUTDOWN = 10058,
  NET_ETIMEDOUT = 10060,
  NET_ECONNREFUSED = 10061,
  NET_EHOSTDOWN = 10064,
  NET_EHOSTUNREACH = 10065,
  NET_NOTINITIALISED = 10093,
  NET_HOST_NOT_FOUND = 11001, // the name does not exist
  NET_TRY_AGAIN = 11002,      // temporary failure of the name service
  NET_NO_RECOVERY = 11003,    // the name service failed for good
  NET_NO_DATA = 11004,        // the name exists but has no address
  NET_ELIMIT = 11100,         // this layer's own: the node limit (MaxConnections) was reached
};

// A peer's or local address: a bounded text copy ("192.0.2.1", "::1"; an IPv4 peer of an IPv6
// listener is shown in its plain IPv4 form), its port and, for IPv4, its four bytes.
struct NetPeer {
  char address[64];
  uint16_t port;
  int family;             // 4 or 6 (0 when unknown)
  uint8_t ipv4[4];        // valid when family == 4
};

struct NetNode;

// The hooks a service kind supplies: events, accept, connect and closed notices, and the
// refusal hook. Any may be null.
struct NetService {
  // New data (1), a poll (0) or send room (2). Returns non-zero while it wants to be called
  // again for more buffered input.
  int (*event)(NetNode* node, int kind, int* ownerState, void* ctx, int event);
  // A listener of this kind accepted `sock` from `peer`: create the session and its node
  // (NetAddNode, phase 4) and return non-zero; on zero the layer closes the socket.
  int (*accept)(void* listenerCtx, int sock, const NetPeer* peer);
  // An outgoing connection finished: error 0 means established, otherwise a NET_E* code (the
  // node is then removed with NET_REASON_REFUSED right after this notice).
  void (*connected)(NetNode* node, int kind, int* ownerState, void* ctx, int error);
  // The node is about to be freed: release the session. Called exactly once per node.
  void (*closed)(void* ctx, int kind, int ownerState, int phase, int reason);
  // The node limit refused a connection from `peer` on a listener of this kind: copy a text to
  // send (for example a 421 reply with CR LF) into reply and return its length, or return 0.
  // The layer sends it once without waiting and closes the socket.
  int (*refused)(void* listenerCtx, const NetPeer* peer, char* reply, size_t size);
};

// Registers the hooks of a service kind (1..NET_KIND_MAX); a later call replaces them.
void NetRegisterService(int kind, const NetService* service);

// The node record. Services treat it as opaque apart from reading these fields; the operations
// below are the way to change it.
struct NetNode {
  uint16_t number;         // from a counter that starts at 10
  int ownerState;
  void* ownerContext;
  int sock;                // -1 once closed
  int phase;
  bool writable;
  bool closing;
  bool listening;
  uint16_t closeTimeout;   // seconds a graceful close may wait for the send ring to drain
  uint32_t closeStart;     // tick of the close request
  uint8_t* recvBuf;
  uint32_t recvRead, recvWrite;
  bool recvEmpty;
  bool checkReadable;
  uint8_t* sendBuf;
  uint32_t sendRead, sendWrite;
  bool sendEmpty;
  uint32_t sendQueued;
  uint32_t lastActivity;   // tick of creation, of the last receive and of the last send attempt
  uint16_t idleTimeout;    // seconds, 0 never
  uint32_t recvSize, sendSize;
  int kind;
  NetNode* prev;
  NetNode* next;
  // Linux layer's own bookkeeping.
  bool incoming;           // accepted by a listener (counts against MaxConnections)
  bool datagram;           // a UDP socket: each datagram is kept whole, with its boundary, or
                           // dropped (see NetReadDatagram)
  bool wantWritable;       // send a NET_EVENT_WRITABLE once the send ring has wantRoom free
  uint32_t wantRoom;
  bool sendFailed;         // a fatal send error: nothing more can be sent
  bool doomed;             // removal is pending (after the current handler returns)
  bool discarding;         // NetReadLine is dropping the rest of an over-long line
  int doomReason;
  uint32_t loopMask;       // what the loop watches now
  bool registered;         // the socket is in the loop
  bool inputEnded;         // the peer closed (or reset): nothing more will be received
  int closeReason;         // the reason a pending close will be reported with
  bool dirtyQueued;        // output waits to be sent when the current handler returns
  NetPeer peer;            // filled for connected stream sockets
  bool holdOpen;           // the service still owes output: do not drop the node when the
                           // peer's side has ended and the input is used up
  bool drainPending;       // the peer's side ended while held: finish the close on release
  uint32_t recvDatagrams;  // datagram nodes: datagrams waiting in the receive ring
  uint32_t recvDropped;    // datagram nodes: datagrams dropped for want of room in the ring
  bool recvStalled;        // a read found the receive ring full: the loop stops watching for
                           // input until the owner takes some (a full ring alone does not)
  struct NetTls* tls;      // TLS on this connection (NetStartTls); null for plain text
};

// ---- Start and stop ------------------------------------------------------------------------
int NetStartup(char* err, size_t errSize);
void NetShutdown();        // closes every node with "System terminating."
void NetPollAll();         // read pending data, flush send buffers, finish pending closes
void NetCloseIdle();       // close nodes whose idle time-out has passed
int NetCountConnections(); // nodes that are not listening sockets
void NetCancelLookups();
int NetGetHostName(char* buf, size_t size);                       // blocking
int NetGetHostAddress(const char* name, char* buf, size_t size);  // first address, dotted; blocking
void NetErrorText(int error, char* buf, size_t size);
// NetStartup reads the settings ListenAddress (default: every address) and
// MaxConnections (default 1000 accepted connections at once) and fails when already started.
void NetSetMaxConnections(int limit);  // tests; 0 means no limit
int NetGetMaxConnections();
void NetSetListenAddress(const char* address);  // tests; "" means every address
const char* NetGetListenAddress();
bool NetStarted();

// ---- Sockets -------------------------------------------------------------------------------
// A non-blocking TCP socket bound to `address` ("127.0.0.1", "::1"; null means the
// ListenAddress setting, "" or "*" every address: IPv6 and IPv4 together where possible) and
// `port`, with SO_REUSEADDR, ready for NetAddNode(phase 2) and NetListen. Returns the socket or
// -1 with *error set.
int NetBindTcp(const char* address, uint16_t port, int* error);
// A non-blocking UDP socket connected to address:port (numeric). -1 with *error on failure.
int NetUdpConnected(const char* address, uint16_t port, int* error);
// One call for a listener: bind, NetAddNode (phase 2, no idle time-out, 8192/8192) and listen.
// Returns the node, or null with *error set (and nothing left open).
NetNode* NetOpenListener(const char* address, uint16_t port, int backlog, int kind, void* ctx,
                         int* error);
// Starts an outgoing TCP connection to a numeric address and port, as a node in phase 3 with the
// given idle time-out, owner state, context and kind (rings of 8192). The connect notice follows
// on the loop. Returns the node, or null with *error set (nothing left open).
NetNode* NetConnect(const char* address, uint16_t port, int idleTimeout, int ownerState,
                    void* ctx, int kind, int* error);

// ---- Nodes ---------------------------------------------------------------------------------
// Makes `sock` a node. Phases accepted: 1 to 4. Returns the node or null (nothing allocated; the
// socket stays open for the caller to close with NetCloseSocket).
NetNode* NetAddNode(int sock, int phase, int idleTimeout, int ownerState, void* ctx,
                    int recvSize, int sendSize, int kind);
// Socket options and loop registration for a socket; `listening` marks a listener.
int NetSetEvents(int sock, bool listening);
// Listen on a socket that is already a node; *error gets the code. A backlog below the
// kernel's largest is raised to it.
int NetListen(int sock, int backlog, int* error);
NetNode* NetFindNode(int sock);
bool NetIsNode(const NetNode* node);

// ---- Input ---------------------------------------------------------------------------------
// One whole line, its ending removed, copied into buf (not terminated); returns its length,
// NET_LINE_NONE when no whole line is buffered, or NET_LINE_TOO_LONG once a line longer than
// `maximum` has been discarded up to its end (answer it with an error). CR LF, a bare LF and a
// bare CR each end a line. After the peer closed, a last line without an ending is returned.
int NetReadLine(NetNode* node, char* buf, int maximum);
// Like NetReadLine but never discards: returns the length of the next piece (0 allowed) and sets
// *ending to a NET_EOL_* value saying how it ended; NET_EOL_PARTIAL pieces of an over-long line
// are at most `maximum` bytes and more of the same line follows. NET_LINE_NONE when nothing can
// be returned yet.
int NetReadLineEx(NetNode* node, char* buf, int maximum, int* ending);
// Copies up to count bytes, consuming them; returns the number copied. On a datagram node it
// reads the next datagram as NetReadDatagram does (what does not fit is dropped).
int NetRead(NetNode* node, void* buf, int count);
// Bytes received and not yet read (on a datagram node: the datagrams' own bytes, without the
// layer's bookkeeping).
int NetPending(const NetNode* node);
// Datagram nodes (UDP): the receive ring keeps every datagram whole and apart from the others,
// so one malformed datagram can never hide or shift the next. Copies the next datagram (at most
// `size` bytes of it) into buf and consumes all of it. Returns the datagram's whole length (more
// than `size` when it was cut), or -1 when no datagram is waiting or the node is not a datagram
// node. A datagram that does not fit into the free part of the ring on arrival is dropped (and
// counted in recvDropped); NetReadLine and NetReadLineEx give nothing on a datagram node.
int NetReadDatagram(NetNode* node, void* buf, int size);
// Datagrams waiting on a datagram node (0 for other nodes).
int NetPendingDatagrams(const NetNode* node);

// ---- Output --------------------------------------------------------------------------------
// All or nothing: returns 1 when all `length` bytes were queued (and sending started), 0 when the
// send ring lacks room (nothing was copied; a NET_EVENT_WRITABLE follows once room frees), or -1
// when the node can send nothing any more (gone, failed, or closing by force): the data is dropped
// and the closed notice follows or has come.
int NetWrite(NetNode* node, const void* data, int length);
// Takes as much as fits: returns the number of bytes queued (0..length; when short, a
// NET_EVENT_WRITABLE follows), or -1 as NetWrite.
int NetWritePart(NetNode* node, const void* data, int length);
// For large output (a message body): when the send ring is empty (after trying to empty it), the
// bytes go to the socket straight from the caller's buffer, as many as it takes now, without a
// copy into the ring; what the socket leaves is queued in the ring as far as it has room. Returns
// the number of bytes taken (0..length; when short, a NET_EVENT_WRITABLE follows), or -1 as
// NetWrite. Output queued before is always sent first.
int NetWriteDirect(NetNode* node, const void* data, int length);
int NetSendSpace(const NetNode* node);
int NetSendQueued(const NetNode* node);
// Ask for one NET_EVENT_WRITABLE as soon as the send ring has at least `room` free bytes (0: half
// the ring); it comes at the next poll at the latest when the room is there already. A refused or
// short write asks for it by itself, with the room that write needed.
void NetWantWritable(NetNode* node, int room = 0);
// Waits up to timeoutMs for the socket to be writable (blocking); returns the writable flag.
int NetWaitWritable(int sock, int timeoutMs);

// ---- Closing -------------------------------------------------------------------------------
// Graceful (force false): the socket is closed once the send ring has drained, or by force when
// `timeoutSeconds` has passed. Forced: at once; queued output is discarded. The closed notice
// follows with NET_REASON_USER.
void NetClose(NetNode* node, bool force, int timeoutSeconds);
// While held, a node whose peer has closed its side and whose input is used up is kept (idle
// time-outs still apply), so that a reply produced later (work finished on the worker thread)
// is still sent. Releasing the hold sends what is queued and then closes as the layer would
// have done.
void NetHoldOpen(NetNode* node, bool hold);
// Forced close of a socket's node; a socket that is no node is simply closed.
void NetCloseSocket(int sock);
// Removes the node with a reason: the closed notice, then the socket is closed and the node freed.
void NetRemoveNode(NetNode* node, int reason);
const char* NetCloseReasonText(int reason);

// ---- Node fields by socket -------------------------------------------------------------------
int NetGetPhase(int sock);                  // 0 when no node
void NetSetPhase(int sock, int phase);
int NetGetOwnerState(int sock);
int NetSetOwnerState(int sock, int state);  // returns the old value
void* NetGetContext(int sock);
void NetSetIdleTimeout(int sock, int seconds);
void NetSetNodeIdleTimeout(NetNode* node, int seconds);
int NetGetIdleTimeout(int sock);
int NetGetPeer(const NetNode* node, NetPeer* out);   // copy of the peer's address
int NetGetLocal(const NetNode* node, NetPeer* out);  // the local address of the socket

// ---- Delivery and housekeeping -----------------------------------------------------------------
void NetDeliver(int sock);   // run the owner's event handler (event 0) for buffered input now
void NetCheckIdle();         // same as NetCloseIdle
int NetNodeCount();
// The connections that listeners of service kind `kind` accepted and that are neither closing
// nor being removed, oldest first (a service's farewell at shutdown walks them).
std::vector<NetNode*> NetAcceptedNodes(int kind);
// How many nodes of service kind `kind` that listeners accepted are still there, closing or not.
int NetAcceptedCount(int kind);

// ---- TLS ------------------------------------------------------------------------------------
// TLS 1.2 and later over a connected node, driven by the node's socket events like plain text:
// the rings carry clear text, the layer encrypts on the way out and decrypts on the way in, so
// services read and write as before. Handshake and record errors close the connection (logged
// with their reason); nothing a service does ever blocks on the handshake.
//
// The certificate and key the accepting side presents (PEM files). Replaces the ones in use for
// new sessions; sessions under way keep theirs. Non-zero on success, else a text in err.
int NetTlsLoadServer(const char* certPath, const char* keyPath, char* err, size_t errSize);
bool NetTlsServerReady();
// Makes a self-signed certificate for `name` (a P-256 key, ten years, the name as common name
// and DNS subject name) and writes it to certPath and the key to keyPath (mode 0600), each
// created new. Non-zero on success, else a text in err.
int NetTlsMakeSelfSigned(const char* name, const char* certPath, const char* keyPath, char* err,
                         size_t errSize);
// The server's TLS set-up from the settings TlsCertificate and TlsKey (paths); without them a
// self-signed certificate for `localNode` is made beside the ConfigFile at the first start
// ("torvane-cert.pem", "torvane-key.pem") and the log says how to put one's own in its place.
// NetTlsReload (SIGHUP) reads the same settings and files again. Non-zero on success.
int NetTlsStartup(const char* localNode, char* err, size_t errSize);
int NetTlsReload();
// Starts TLS on a connected node. Output already queued is sent first in clear text (the reply
// that said TLS may begin); input received and not yet read is dropped, since it came before the
// handshake and cannot be trusted. Output queued from now on waits for the handshake. `server`:
// the accepting side. A client names `host` for SNI; with `verify` the peer's certificate must
// chain to the system's CA store (SSL_CERT_FILE / SSL_CERT_DIR override it) and carry that name.
// Returns non-zero when TLS was started.
int NetStartTls(NetNode* node, bool server, const char* host, bool verify);
bool NetTlsActive(const NetNode* node);       // TLS started on the node (handshake or not)
bool NetTlsEstablished(const NetNode* node);  // the handshake has completed
// "TLSv1.3 TLS_AES_256_GCM_SHA384" for an established node; empty otherwise.
void NetTlsDescribe(const NetNode* node, char* buf, size_t size);

// ---- Asynchronous host look-ups ----------------------------------------------------------------
enum : int { NET_MAX_HOST_ADDRESSES = 8 };
struct NetHostResult {
  char name[256];                                 // the canonical name, or the name asked for
  int count;                                      // addresses found (IPv4 first)
  char addresses[NET_MAX_HOST_ADDRESSES][64];     // numeric texts
};
// Called on the loop's thread; error 0 or NET_HOST_NOT_FOUND, NET_TRY_AGAIN, NET_NO_RECOVERY,
// NET_NO_DATA. The result is only valid during the call.
using NetLookupProc = void (*)(uint32_t handle, int error, const NetHostResult* result,
                               void* userData);
// Starts a look-up of `name` (a name or a numeric address); *handle gets its non-zero handle.
// The completion never runs before this returns. Returns 0 with *error on a refusal.
int NetAsyncGetHostByName(const char* name, NetLookupProc done, void* userData, uint32_t* handle,
                          int* error);
// Reverse look-up of a numeric address: result->name is the host's name.
int NetAsyncGetHostByAddr(const char* address, NetLookupProc done, void* userData,
                          uint32_t* handle, int* error);
// Cancels one look-up: its completion will not run, and it gives its place to the next one at
// once. Returns non-zero when it was pending.
int NetCancelLookup(uint32_t handle);
int NetPendingLookups();
// Look-ups running now (at most eight; the others wait their turn in order).
int NetRunningLookups();
// A look-up that has not completed this long after it was asked for completes with
// NET_TRY_AGAIN (checked by NetPollAll).
enum : uint32_t { NET_LOOKUP_DEADLINE_MS = 60000 };
void NetExpireLookups();
// Tests: a resolver used instead of the system's for forward look-ups. It runs on a look-up
// thread and returns an error code (0 with *result filled), or -1 to ask the system after all.
using NetResolveHook = int (*)(const char* name, NetHostResult* result);
void NetSetResolveHook(NetResolveHook hook);

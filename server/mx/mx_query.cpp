// The resolver's queries on the wire: the DomainServer list (entries may carry a port, as
// "127.0.0.1:5353" or "[::1]:5353"), one new UDP socket per query (connected to the server, so
// the kernel gives it a random local port and takes datagrams only from that server), a random
// query id, and the event handler of service kind 3 that waits for a reply, takes the datagrams
// received one by one (a broken or forged one is dropped on its own and never hides the reply
// behind it), checks that one answers the request's own outstanding query (QR set, same id,
// same question) and hands it on.
// This is the only file of the resolver that touches socket headers.
#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <vector>

#include "platform/tick.h"
#include "server/core/alloc.h"
#include "server/core/log.h"
#include "server/mx/mx_internal.h"
#include "server/net/net.h"

namespace {

uint16_t DefaultPort() {
  static uint16_t port = 0;
  if (port == 0) {
    servent* se = getservbyname("domain", "udp");
    port = se ? ntohs(static_cast<uint16_t>(se->s_port)) : 53;
    if (port == 0) port = 53;
  }
  return port;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Reads "host", "host:port", "[v6]" or "[v6]:port" (a bare IPv6 address has no port).
MxServer ParseEntry(const std::string& text) {
  MxServer out;
  out.text = text;
  std::string host = text;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return out;
    host = text.substr(1, close - 1);
    std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return out;
      port = rest.substr(1);
      if (port.empty()) return out;
    }
  } else {
    size_t colon = text.find(':');
    if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      if (port.empty()) return out;
    }
  }
  if (host.empty()) return out;
  uint16_t number = DefaultPort();
  if (!port.empty()) {
    long v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return out;
      v = v * 10 + (c - '0');
      if (v > 65535) return out;
    }
    if (v == 0) return out;
    number = static_cast<uint16_t>(v);
  }
  out.host = host;
  out.port = number;
  return out;
}

bool Numeric(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

MxRequest* RequestOnSocket(int sock) {
  for (MxRequest* r = MxS().requestHead; r; r = r->next)
    if (r->sock == sock && !r->finished) return r;
  return nullptr;
}

bool AnswersQuery(const MxRequest* req, const DnsMessage& msg) {
  return msg.id == req->queryId && (msg.flags & DNS_FLAG_QR) && (msg.flags & DNS_OPCODE_MASK) == 0 &&
         msg.qdcount == 1 && msg.qclean && msg.qtype == req->queryType &&
         msg.qclass == DNS_CLASS_IN && MxSameName(msg.qname, req->currentName);
}

// Goes through the datagrams the node received, one at a time: a datagram that cannot be read
// or does not answer the outstanding query is dropped on its own, so a forged or broken one
// never hides the real reply behind it. Returns true when the node has served its purpose.
bool ParseDatagrams(NetNode* node) {
  uint8_t data[8192];
  for (;;) {
    int len = NetReadDatagram(node, data, sizeof data);
    if (len < 0) return false;  // nothing more: wait for the next datagram
    MxRequest* req = RequestOnSocket(node->sock);
    if (req == nullptr) return true;  // nothing waits on this socket any more
    if (static_cast<size_t>(len) > sizeof data) {
      MxLog("MX->Over-long reply dropped.");
      continue;
    }
    DnsMessage msg;
    int status = DnsParseMessage(data, static_cast<size_t>(len), &msg);
    if (status == DNS_PARSE_BAD_HEADER) {
      MxLog("MX->Unreadable reply dropped.");
      continue;
    }
    if (!AnswersQuery(req, msg)) {
      MxLog("MX->Reply does not answer the query, dropped.");
      continue;
    }
    MxHandleReply(req, msg, status);
    return true;
  }
}

void HandleEvent(NetNode* node, int* ownerState, void* vctx) {
  MxState& s = MxS();
  MxNodeContext* ctx = static_cast<MxNodeContext*>(vctx);
  if (*ownerState == 1) {
    MxLog("MX->Closing connection");
    NetClose(node, true, 0);
    *ownerState = 2;
    return;
  }
  if (*ownerState != 0 || ctx == nullptr) return;
  int pending = NetPending(node);
  if (pending <= 0) return;
  uint32_t now = GetTickCount();
  if (!ctx->seen) {
    ctx->seen = true;
    ctx->firstBytes = now;
  }
  uint32_t elapsed = now - ctx->firstBytes;
  if (elapsed < s.replyWait) {
    MxLog("MX->Have data: %d bytes, %ld ms", pending, static_cast<long>(elapsed));
    return;
  }
  MxLog("MX->Parsing response...");
  ctx->seen = false;
  if (ParseDatagrams(node) && NetIsNode(node) && !node->doomed) {
    *ownerState = 1;
    MxLog("MX->Closing connection");
    NetClose(node, true, 0);
    *ownerState = 2;
  }
  return;
}

int Event(NetNode* node, int, int* ownerState, void* ctx, int) {
  MxState& s = MxS();
  if (s.handlerRunning) return 0;
  s.handlerRunning = true;
  HandleEvent(node, ownerState, ctx);
  s.handlerRunning = false;
  MxRunNotifications();
  return 0;
}

void Connected(NetNode*, int, int* ownerState, void*, int) { *ownerState = 1; }

void Closed(void* vctx, int, int, int, int) {
  MxNodeContext* ctx = static_cast<MxNodeContext*>(vctx);
  if (ctx == nullptr) return;
  for (MxRequest* r = MxS().requestHead; r; r = r->next) {
    if (r->nodeCtx == ctx) {
      r->nodeCtx = nullptr;
      r->sock = -1;
    }
  }
  MemDelete(ctx);
}

}  // namespace

void MxRegisterService() {
  static const NetService service = {Event, nullptr, Connected, Closed, nullptr};
  NetRegisterService(NET_KIND_MX, &service);
}

int MxParseServers(const char* list) {
  MxState& s = MxS();
  s.servers.clear();
  std::string all = list ? list : "";
  size_t start = 0;
  for (;;) {
    size_t semi = all.find(';', start);
    std::string part = Trim(all.substr(start, semi == std::string::npos ? std::string::npos
                                                                          : semi - start));
    if (part.size() > 199) part.resize(199);
    s.servers.push_back(ParseEntry(part));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return static_cast<int>(s.servers.size());
}

const std::string& MxServerEntry(int number) {
  MxState& s = MxS();
  static const std::string none;
  if (s.servers.empty()) return none;
  size_t i = number <= 1 ? 0 : static_cast<size_t>(number - 1);
  if (i >= s.servers.size()) i = s.servers.size() - 1;
  return s.servers[i].text;
}

int MxSendQuery(const std::string& server, const std::string& name, uint16_t qtype, int* sock,
                MxNodeContext** ctxOut, uint16_t* queryId) {
  MxServer entry = ParseEntry(server);
  MxLog("MX: Asking %s for address.", server.c_str());
  if (entry.port == 0) {
    MxLog("MX->Unusable name server entry '%s'", server.c_str());
    return 0;
  }
  std::string address = entry.host;
  if (!Numeric(address)) {
    char buf[64] = "";
    if (!NetGetHostAddress(entry.host.c_str(), buf, sizeof buf)) {
      LogWrite(LOG_MX, 5181u, NET_HOST_NOT_FOUND, entry.host.c_str());
      return 0;
    }
    address = buf;
  }
  uint8_t query[512];
  uint16_t id = MxRandom16();
  size_t length = DnsBuildQuery(id, name.c_str(), qtype, query, sizeof query);
  if (length == 0) {
    MxLog("MX->Cannot ask for '%s'", name.c_str());
    return 0;
  }
  MxNodeContext* ctx = MemNew<MxNodeContext>();
  if (ctx == nullptr) {
    MxLog("Unable to allocate node.");
    return 0;
  }
  int error = 0;
  int fd = NetUdpConnected(address.c_str(), entry.port, &error);
  if (fd < 0) {
    char text[160] = "";
    NetErrorText(error, text, sizeof text);
    MxLog("MX->Unable to open a socket to %s: %s", server.c_str(), text);
    MemDelete(ctx);
    return 0;
  }
  NetNode* node = NetAddNode(fd, NET_PHASE_CONNECTED, MX_NODE_IDLE, 0, ctx, 8192, 8192, NET_KIND_MX);
  if (node == nullptr) {
    NetCloseSocket(fd);
    MemDelete(ctx);
    MxLog("Unable to allocate node.");
    return 0;
  }
  ctx->sock = fd;
  NetSetEvents(fd, false);
  if (NetWrite(node, query, static_cast<int>(length)) != 1) {
    NetClose(node, true, 0);  // the closed notice frees the context
    MxLog("MX->Unable to send the query to %s", server.c_str());
    return 0;
  }
  MxS().queriesSent++;
  *sock = fd;
  *ctxOut = ctx;
  *queryId = id;
  return 1;
}

void MxCloseRequestSocket(MxRequest* req) {
  if (req->sock >= 0) {
    NetNode* node = NetFindNode(req->sock);
    if (node && node->kind == NET_KIND_MX && node->ownerContext == req->nodeCtx && !node->doomed)
      NetClose(node, true, 0);
  }
  req->sock = -1;
  req->nodeCtx = nullptr;
}

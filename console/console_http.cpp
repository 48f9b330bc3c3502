// The console's HTTP glue: a libmicrohttpd daemon without threads of its own, in its epoll mode,
// whose epoll descriptor sits in the program's event loop; MHD_run runs when it is ready and at
// every loop turn at least 250 ms after the last run (for time-outs). Requests are read whole
// (at most 1 MiB) and handed to the routes. ConsoleStart reads ConsoleAddress (default
// 127.0.0.1) and ConsolePort (default 8250; 0 turns the console off).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <microhttpd.h>

#include <cstring>
#include <string>

#include "console/console.h"
#include "console/console_internal.h"
#include "platform/format.h"
#include "platform/loop.h"
#include "platform/tick.h"
#include "platform/ui/ui.h"
#include "server/core/config.h"
#include "server/core/log.h"

namespace {

constexpr size_t kMaxBody = 1 << 20;

struct HttpState {
  MHD_Daemon* daemon = nullptr;
  int epollFd = -1;
  uint16_t port = 0;
  bool turnInstalled = false;
  uint32_t lastRun = 0;
};

HttpState& H() {
  static HttpState state;
  return state;
}

struct Upload {
  std::string body;
  bool tooBig = false;
};

std::string Header(MHD_Connection* c, MHD_ValueKind kind, const char* name) {
  const char* v = MHD_lookup_connection_value(c, kind, name);
  return v ? std::string(v) : std::string();
}

MHD_Result Send(MHD_Connection* c, const ConsoleReply& r) {
  MHD_Response* resp =
      MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
  if (resp == nullptr) return MHD_NO;
  MHD_add_response_header(resp, "Content-Type", r.type.c_str());
  for (const auto& [name, value] : r.headers) MHD_add_response_header(resp, name.c_str(), value.c_str());
  MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(r.status), resp);
  MHD_destroy_response(resp);
  return ok;
}

MHD_Result Handle(void*, MHD_Connection* c, const char* url, const char* method, const char*,
                  const char* data, size_t* size, void** ctx) {
  if (*ctx == nullptr) {
    *ctx = new Upload();
    return MHD_YES;
  }
  Upload* up = static_cast<Upload*>(*ctx);
  if (*size != 0) {
    if (up->body.size() + *size > kMaxBody) up->tooBig = true;
    else up->body.append(data, *size);
    *size = 0;
    return MHD_YES;
  }
  ConsoleReply reply;
  if (up->tooBig) {
    reply.status = 413;
    reply.body = "{\"error\":\"Request too large.\"}";
    return Send(c, reply);
  }
  ConsoleRequest req;
  req.method = method ? method : "";
  req.path = url ? url : "/";
  std::string since = Header(c, MHD_GET_ARGUMENT_KIND, "since");
  std::string print = Header(c, MHD_GET_ARGUMENT_KIND, "print");
  if (!since.empty()) req.query += "since=" + since;
  if (!print.empty()) req.query += "&print=" + print;
  req.body = std::move(up->body);
  req.host = Header(c, MHD_HEADER_KIND, "Host");
  req.origin = Header(c, MHD_HEADER_KIND, "Origin");
  req.referer = Header(c, MHD_HEADER_KIND, "Referer");
  req.token = Header(c, MHD_HEADER_KIND, "X-Torvane-Token");
  req.cookie = Header(c, MHD_COOKIE_KIND, ConsoleCookieName().c_str());
  ConsoleRoute(req, reply);
  return Send(c, reply);
}

void Completed(void*, MHD_Connection*, void** ctx, MHD_RequestTerminationCode) {
  delete static_cast<Upload*>(*ctx);
  *ctx = nullptr;
}

void Run() {
  HttpState& h = H();
  if (h.daemon == nullptr) return;
  h.lastRun = GetTickCount();
  MHD_run(h.daemon);
}

void OnReady(int, uint32_t, void*) { Run(); }

void OnTurn(void*) {
  HttpState& h = H();
  if (h.daemon == nullptr) return;
  UiSetPersonPresent(AuthPersonPresent());
  if (ConsoleGetServices().refreshWindow) ConsoleGetServices().refreshWindow();
  if (GetTickCount() - h.lastRun >= 250) Run();
}

}  // namespace

namespace {
ConsoleServices& Services() {
  static ConsoleServices services;
  return services;
}
}  // namespace

void ConsoleSetServices(const ConsoleServices& services) { Services() = services; }
const ConsoleServices& ConsoleGetServices() { return Services(); }

std::string ConsoleCookieName() {
  char name[32];
  Format(name, sizeof name, "tvsession%u", static_cast<unsigned>(H().port));
  return name;
}

int ConsoleStart(char* err, size_t errSize) {
  HttpState& h = H();
  if (h.daemon) return 1;
  std::string address = CfgText("ConsoleAddress", "127.0.0.1", 100);
  if (address.empty()) address = "127.0.0.1";
  int port = CfgIntRange("ConsolePort", 8250, 0, 65535);
  if (port == 0) return 1;  // the console is switched off
  sockaddr_storage ss{};
  socklen_t len = 0;
  unsigned flags = MHD_USE_EPOLL;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
    flags |= MHD_USE_IPv6;
  } else {
    Format(err, errSize, "Console: ConsoleAddress '%s' is not a numeric address.", address.c_str());
    return 0;
  }
  (void)len;
  h.port = static_cast<uint16_t>(port);
  h.daemon = MHD_start_daemon(flags, static_cast<uint16_t>(port), nullptr, nullptr, Handle, nullptr,
                              MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&ss),
                              MHD_OPTION_NOTIFY_COMPLETED, Completed, nullptr,
                              MHD_OPTION_CONNECTION_LIMIT, 64u,
                              MHD_OPTION_CONNECTION_TIMEOUT, 60u,
                              MHD_OPTION_END);
  if (h.daemon == nullptr) {
    Format(err, errSize, "Console: unable to listen on %s port %d.", address.c_str(), port);
    return 0;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(h.daemon, MHD_DAEMON_INFO_EPOLL_FD);
  h.epollFd = info ? info->epoll_fd : -1;
  if (h.epollFd < 0 || !LoopAddFd(h.epollFd, LOOP_READ, OnReady, nullptr)) {
    MHD_stop_daemon(h.daemon);
    h.daemon = nullptr;
    Format(err, errSize, "Console: unable to add the listener to the event loop.");
    return 0;
  }
  if (!h.turnInstalled) {
    LoopAddTurnProc(OnTurn, nullptr);
    h.turnInstalled = true;
  }
  ConsoleInstallHelp();
  LogWrite(LOG_ALL, "Console listening on %s port %d.", address.c_str(), port);
  AuthPrepareSetup(address, h.port);
  return 1;
}

void ConsoleStop() {
  HttpState& h = H();
  if (h.daemon == nullptr) return;
  if (h.epollFd >= 0) LoopDelFd(h.epollFd);
  MHD_stop_daemon(h.daemon);
  h.daemon = nullptr;
  h.epollFd = -1;
}

bool ConsoleRunning() { return H().daemon != nullptr; }
uint16_t ConsolePort() { return H().port; }

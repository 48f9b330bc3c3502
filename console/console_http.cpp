// The console's HTTP glue: a libmicrohttpd daemon without threads of its own, in its epoll mode,
// whose epoll descriptor sits in the program's event loop; MHD_run runs when it is ready and at
// every loop turn at least 250 ms after the last run (for time-outs). Requests are read whole
// (at most 1 MiB) and handed to the routes. An answer the routes hold (a failed log-in's delay,
// a long poll waiting for the model to change) suspends its connection; the loop turns resume
// it when due, so nothing waits on the loop. A file view is streamed in pieces of 32 KiB, each
// read by a file thread of the console's own while its connection waits, so the loop never reads
// the file and other sessions (an SMTP greeting) never wait behind it. ConsoleStart reads ConsoleAddress (default 127.0.0.1) and
// ConsolePort (default 8250; 0 turns the console off).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <microhttpd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/console_internal.h"
#include "platform/format.h"
#include "platform/jobthread.h"
#include "platform/loop.h"
#include "platform/tick.h"
#include "platform/ui/ui.h"
#include "server/core/config.h"
#include "server/core/log.h"

namespace {

constexpr size_t kMaxBody = 1 << 20;
constexpr uint32_t kLongPollMs = 25000;
constexpr size_t kPiece = 32 * 1024;

struct Upload {
  std::string body;
  bool tooBig = false;
  bool resumed = false;       // run again after a hold
  bool haveReply = false;     // the held answer itself (a delayed refusal)
  ConsoleRequest req;
  ConsoleReply reply;
};

// A suspended connection and when it goes on.
struct Held {
  MHD_Connection* c;
  Upload* up;
  uint32_t since;
  uint32_t wait;              // ms
  bool onChange;              // also as soon as the model or the log view moves
  uint64_t version, logSerial;
};

struct HttpState {
  MHD_Daemon* daemon = nullptr;
  int epollFd = -1;
  uint16_t port = 8250;
  std::string address = "127.0.0.1";
  bool turnInstalled = false;
  bool stopping = false;      // no piece is read any more: views end where they are
  uint32_t lastRun = 0;
  std::vector<Held> held;
};

HttpState& H() {
  static HttpState state;
  return state;
}

// A file view in pieces: the head, the file (escaped for a page) as long as it was when the view
// began, the tail. Each piece of the file is read by the console's file thread while the
// connection waits suspended; the loop only copies what was read.
struct Stream {
  int fd = -1;
  bool escaped = false;
  uint64_t left = 0;          // bytes of the file still to send
  std::string head, tail, pending;
  int stage = 0;              // 0 head, 1 file, 2 tail, 3 done
  MHD_Connection* c = nullptr;
  bool orphan = false;        // the response is gone: a read that comes back is dropped
  std::shared_ptr<JobTicket> reading;
  ~Stream() {
    if (fd >= 0) close(fd);
  }
};

using StreamRef = std::shared_ptr<Stream>;

std::vector<StreamRef>& Reading() {
  static std::vector<StreamRef> reading;
  return reading;
}

JobThread*& FileThread() {
  static JobThread* thread = nullptr;
  return thread;
}

void Escape(const std::string& raw, bool escaped, std::string& out) {
  if (!escaped) {
    out += raw;
    return;
  }
  for (char ch : raw) {
    if (ch == '<') out += "&lt;";
    else if (ch == '>') out += "&gt;";
    else if (ch == '&') out += "&amp;";
    else out += ch;
  }
}

// Hands the next piece to the file thread and suspends the connection until it is read.
void ReadAhead(const StreamRef& st) {
  if (FileThread() == nullptr) FileThread() = JobThreadCreate();
  auto piece = std::make_shared<std::string>();
  size_t want = static_cast<size_t>(std::min<uint64_t>(st->left, kPiece));
  int fd = st->fd;
  Reading().push_back(st);
  MHD_suspend_connection(st->c);
  st->reading = JobThreadPost(
      FileThread(),
      [fd, want, piece] {
        piece->resize(want);
        ssize_t n = read(fd, piece->data(), want);
        piece->resize(n > 0 ? static_cast<size_t>(n) : 0);
      },
      [st, piece] {
        auto& r = Reading();
        r.erase(std::remove(r.begin(), r.end(), st), r.end());
        st->reading.reset();
        if (st->orphan) return;
        if (piece->empty()) st->left = 0;  // shorter than it was: end the view here
        st->left -= std::min<uint64_t>(st->left, piece->size());
        Escape(*piece, st->escaped, st->pending);
        MHD_resume_connection(st->c);
      });
}

ssize_t ReadPiece(void* cls, uint64_t, char* buf, size_t max) {
  const StreamRef& st = *static_cast<StreamRef*>(cls);
  while (st->pending.empty()) {
    if (st->stage == 0) {
      st->pending = st->head;
      st->stage = 1;
    } else if (st->stage == 1) {
      if (H().stopping) return MHD_CONTENT_READER_END_WITH_ERROR;
      if (st->left == 0) {
        st->stage = 2;
        continue;
      }
      if (!st->reading) ReadAhead(st);
      return 0;  // called again once the piece is read and the connection resumed
    } else if (st->stage == 2) {
      st->pending = st->tail;
      st->stage = 3;
    } else {
      return MHD_CONTENT_READER_END_OF_STREAM;
    }
  }
  size_t n = std::min(max, st->pending.size());
  memcpy(buf, st->pending.data(), n);
  st->pending.erase(0, n);
  return static_cast<ssize_t>(n);
}

void FreeStream(void* cls) {
  StreamRef* ref = static_cast<StreamRef*>(cls);
  (*ref)->orphan = true;
  delete ref;
}

// Shutdown: every read still out comes back (its connection resumes) before the daemon stops.
void FinishReads() {
  while (!Reading().empty()) {
    std::shared_ptr<JobTicket> ticket = Reading().front()->reading;
    if (ticket) JobThreadAwait(ticket);
    else Reading().erase(Reading().begin());
  }
}

std::string Header(MHD_Connection* c, MHD_ValueKind kind, const char* name) {
  const char* v = MHD_lookup_connection_value(c, kind, name);
  return v ? std::string(v) : std::string();
}

MHD_Response* FileResponse(MHD_Connection* c, const ConsoleReply& r) {
  // Only a regular file, never through a symbolic link.
  int fd = open(r.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  struct stat st{};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  auto stream = std::make_shared<Stream>();
  stream->fd = fd;
  stream->escaped = r.fileEscaped;
  stream->left = static_cast<uint64_t>(st.st_size);
  stream->head = r.body;
  stream->tail = r.tail;
  stream->c = c;
  uint64_t size = r.fileEscaped ? MHD_SIZE_UNKNOWN : stream->left + r.body.size() + r.tail.size();
  auto* ref = new StreamRef(stream);
  MHD_Response* resp = MHD_create_response_from_callback(size, kPiece, ReadPiece, ref, FreeStream);
  if (resp == nullptr) FreeStream(ref);
  return resp;
}

MHD_Result Send(MHD_Connection* c, const ConsoleReply& r) {
  MHD_Response* resp = nullptr;
  int status = r.status;
  if (!r.file.empty()) {
    resp = FileResponse(c, r);
    if (resp == nullptr) {
      static const char kMissing[] = "Error 2 while loading file";
      resp = MHD_create_response_from_buffer(sizeof kMissing - 1, const_cast<char*>(kMissing), MHD_RESPMEM_PERSISTENT);
      status = 404;
      if (resp == nullptr) return MHD_NO;
      MHD_add_response_header(resp, "Content-Type", "text/plain");
      for (const auto& [name, value] : r.headers) MHD_add_response_header(resp, name.c_str(), value.c_str());
      MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(status), resp);
      MHD_destroy_response(resp);
      return ok;
    }
  } else {
    resp = MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
  }
  if (resp == nullptr) return MHD_NO;
  MHD_add_response_header(resp, "Content-Type", r.type.c_str());
  for (const auto& [name, value] : r.headers) MHD_add_response_header(resp, name.c_str(), value.c_str());
  MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(status), resp);
  MHD_destroy_response(resp);
  return ok;
}

std::string PeerOf(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return std::string();
  char text[INET6_ADDRSTRLEN] = "";
  const sockaddr* sa = info->client_addr;
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  return text;
}

// Keeps the connection until its answer is due (see OnTurn).
MHD_Result Hold(MHD_Connection* c, Upload* up, const ConsoleReply& reply) {
  Held h{c, up, GetTickCount(), 0, false, 0, 0};
  if (reply.delayMs > 0) {
    up->reply = reply;
    up->reply.delayMs = 0;
    up->haveReply = true;
    h.wait = reply.delayMs;
  } else {
    h.wait = kLongPollMs;
    h.onChange = true;
    h.version = reply.waitVersion;
    h.logSerial = reply.waitLogSerial;
  }
  MHD_suspend_connection(c);
  H().held.push_back(h);
  return MHD_YES;
}

void ResumeDue(bool all) {
  HttpState& hs = H();
  uint32_t now = GetTickCount();
  for (size_t i = 0; i < hs.held.size();) {
    Held& h = hs.held[i];
    bool due = all || now - h.since >= h.wait ||
               (h.onChange && (UiVersion() != h.version || LogViewSerial() != h.logSerial));
    if (!due) {
      i++;
      continue;
    }
    h.up->resumed = true;
    MHD_resume_connection(h.c);
    hs.held.erase(hs.held.begin() + static_cast<long>(i));
  }
}

MHD_Result Handle(void*, MHD_Connection* c, const char* url, const char* method, const char*,
                  const char* data, size_t* size, void** ctx) {
  if (*ctx == nullptr) {
    *ctx = new Upload();
    return MHD_YES;
  }
  Upload* up = static_cast<Upload*>(*ctx);
  if (up->resumed) {
    up->resumed = false;
    if (up->haveReply) return Send(c, up->reply);
    ConsoleReply again;
    up->req.resumed = true;
    ConsoleRoute(up->req, again);
    return Send(c, again);
  }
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
  for (const char* arg : {"since", "print", "wait", "v", "l"}) {
    std::string value = Header(c, MHD_GET_ARGUMENT_KIND, arg);
    if (value.empty()) continue;
    if (!req.query.empty()) req.query += '&';
    req.query += std::string(arg) + "=" + value;
  }
  req.body = std::move(up->body);
  req.host = Header(c, MHD_HEADER_KIND, "Host");
  req.origin = Header(c, MHD_HEADER_KIND, "Origin");
  req.referer = Header(c, MHD_HEADER_KIND, "Referer");
  req.token = Header(c, MHD_HEADER_KIND, "X-Torvane-Token");
  req.cookie = Header(c, MHD_COOKIE_KIND, ConsoleCookieName().c_str());
  req.peer = PeerOf(c);
  ConsoleRoute(req, reply);
  if (reply.delayMs > 0 || reply.waitForChange) {
    up->req = std::move(req);
    return Hold(c, up, reply);
  }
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
  // A page waiting in a long poll is a person watching, though its last request may be older
  // than the presence window.
  bool watching = false;
  for (const Held& held : h.held) watching = watching || held.onChange;
  UiSetPersonPresent(AuthPersonPresent() || watching);
  if (ConsoleGetServices().refreshWindow) ConsoleGetServices().refreshWindow();
  if (!h.held.empty()) ResumeDue(false);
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

void ConsoleSetOwnAddress(const std::string& address, uint16_t port) {
  H().address = address;
  H().port = port;
}

bool ConsoleHostAllowed(const std::string& host) {
  const HttpState& h = H();
  std::string name = host, port;
  if (!name.empty() && name[0] == '[') {
    size_t close = name.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < name.size()) {
      if (name[close + 1] != ':') return false;
      port = name.substr(close + 2);
    }
    name = name.substr(1, close - 1);
  } else if (size_t colon = name.find(':'); colon != std::string::npos) {
    port = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  char own[8];
  Format(own, sizeof own, "%u", static_cast<unsigned>(h.port));
  if (port.empty() ? h.port != 80 : port != own) return false;
  for (char& ch : name)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  if (name == "localhost" || name == h.address) return true;
  // On a wildcard address any numeric host is ours: only a name can be pointed elsewhere.
  unsigned char bytes[16];
  bool numeric = inet_pton(AF_INET, name.c_str(), bytes) == 1 || inet_pton(AF_INET6, name.c_str(), bytes) == 1;
  return numeric && (h.address == "0.0.0.0" || h.address == "::");
}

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
  unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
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
  h.address = address;
  for (char& ch : h.address)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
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
  h.stopping = true;
  ResumeDue(true);  // a suspended connection must be resumed before the daemon stops
  FinishReads();
  MHD_run(h.daemon);
  if (h.epollFd >= 0) LoopDelFd(h.epollFd);
  MHD_stop_daemon(h.daemon);
  h.daemon = nullptr;
  h.epollFd = -1;
  if (FileThread()) {
    JobThreadDestroy(FileThread());
    FileThread() = nullptr;
  }
  h.stopping = false;
}

bool ConsoleRunning() { return H().daemon != nullptr; }
uint16_t ConsolePort() { return H().port; }

// The resolver's test fixture: starting and stopping nsd and the responders, and running the
// resolver on the real loop.
#include "tests/mx/mx_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/loop.h"
#include "platform/tick.h"
#include "server/core/config.h"
#include "server/core/log.h"
#include "server/mx/mx.h"
#include "server/net/net.h"

#ifndef MX_TEST_DIR
#error MX_TEST_DIR must name tests/mx
#endif

namespace mxtest {

// The one instance is built on the first call, so the environment below and the tests share it
// without depending on the order in which static objects are set up.
Servers& TheServers() {
  static Servers s;
  return s;
}

std::string Loop4(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

namespace {

// Process ids of the programs Spawn started. Each one also leads a process group of the same
// number, which is why TearDown can signal -pid and reach helpers the program forked itself.
std::vector<pid_t> g_children;

// A port free for UDP and TCP on 127.0.0.1 (and ::1 when `v6`), found by binding port 0.
uint16_t FreePort(bool v6) {
  // The UDP socket gets a number from the kernel, and the other sockets must then bind that same
  // number. If one of them is taken, all are closed and a new number is tried, up to 50 times. 0
  // means none was found.
  for (int attempt = 0; attempt < 50; attempt++) {
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(u);
      continue;
    }
    // Writes the chosen port back into `a`, so the TCP bind below asks for that port rather than
    // for port 0 again.
    socklen_t len = sizeof a;
    getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
    uint16_t port = ntohs(a.sin_port);
    int t = socket(AF_INET, SOCK_STREAM, 0);
    bool ok = bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int u6 = -1, t6 = -1;
    if (ok && v6) {
      sockaddr_in6 b{};
      b.sin6_family = AF_INET6;
      b.sin6_addr = in6addr_loopback;
      b.sin6_port = htons(port);
      u6 = socket(AF_INET6, SOCK_DGRAM, 0);
      t6 = socket(AF_INET6, SOCK_STREAM, 0);
      ok = bind(u6, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0 &&
           bind(t6, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
    }
    // u6 and t6 are still -1 when IPv6 was not asked for or the TCP bind failed, hence the check.
    for (int fd : {u, t, u6, t6})
      if (fd >= 0) close(fd);
    if (ok) return port;
  }
  return 0;
}

// Binding ::1 fails on a host without an IPv6 loopback. The result decides whether nsd is told to
// listen there and whether FreePort has to test the port for it.
bool Ipv6Loopback() {
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 b{};
  b.sin6_family = AF_INET6;
  b.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
  close(fd);
  return ok;
}

// Starts argv in its own process group; its standard output goes to a pipe (*out) or a file.
pid_t Spawn(const std::vector<std::string>& argv, int* out, const std::string& logFile) {
  // With `out` set, the caller receives the pipe's read end and has to close it. A returned pid
  // only says that the fork worked: a program that cannot be executed shows up later as exit
  // status 127.
  int fds[2] = {-1, -1};
  if (out && pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setpgid(0, 0);
    // The kernel sends the child SIGTERM if its parent dies, so a crashed test run leaves no
    // servers behind. The setting survives the execv.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
    } else if (log >= 0) {
      dup2(log, 1);
    }
    if (log >= 0) dup2(log, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // Set here as well as in the child: whichever runs first, the group exists by the time the pid
  // is recorded for TearDown.
  setpgid(pid, pid);
  g_children.push_back(pid);
  if (out) {
    // While the parent held the write end, a child that exits without printing would never give
    // ReadPort an end of file.
    close(fds[1]);
    *out = fds[0];
  }
  return pid;
}

// Reads the first line the responder prints: its port.
uint16_t ReadPort(int fd) {
  // Takes over `fd` and closes it. End of file or a read error also ends the line, and an empty
  // line gives port 0, the same value StartResponder returns when the spawn fails.
  std::string line;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char c;
  while (std::chrono::steady_clock::now() < end) {
    ssize_t r = read(fd, &c, 1);
    if (r <= 0) break;
    if (c == '\n') break;
    line.push_back(c);
  }
  close(fd);
  return static_cast<uint16_t>(atoi(line.c_str()));
}

uint16_t StartResponder(const std::string& mode, const std::string& dir) {
  int fd = -1;
  pid_t pid = Spawn({"/usr/bin/python3", std::string(MX_TEST_DIR) + "/responder.py", mode}, &fd,
                    dir + "/responder-" + mode + ".log");
  if (pid < 0) return 0;
  return ReadPort(fd);
}

// True when a server on 127.0.0.1:port answers a query for the zone's SOA.
bool Answers(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // Waits at most 200 ms for a reply, so a server that is not up yet counts as "no" and StartNsd
  // can ask again.
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const uint8_t q[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'm', 'x', 4, 't', 'e', 's', 't',
                       0, 0, 6, 0, 1};
  sendto(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  uint8_t buf[512];
  ssize_t r = recv(fd, buf, sizeof buf, 0);
  close(fd);
  // A full 12-byte DNS header that repeats the query's two id bytes is enough. The response code
  // is not looked at.
  return r >= 12 && buf[0] == 0x12 && buf[1] == 0x34;
}

bool CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  return in.good() || in.eof();
}

class ServersEnvironment : public ::testing::Environment {
 public:
  // The directory comes first because the logs and nsd's files go into it. If it cannot be made,
  // `dir` is not set and nothing is started.
  void SetUp() override {
    Servers& s = TheServers();
    char tmpl[] = "/tmp/torvane-mx-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    s.dir = tmpl;
    s.namesPort = StartResponder("names", s.dir);
    s.servfailPort = StartResponder("servfail", s.dir);
    s.silentPort = StartResponder("silent", s.dir);
    StartNsd(s);
  }

  void TearDown() override {
    // Everyone is signalled before anyone is waited for, so the programs shut down side by side.
    // Each then gets about 2 seconds (100 checks, 20 ms apart) before its group is killed.
    for (pid_t pid : g_children) kill(-pid, SIGTERM);
    for (pid_t pid : g_children) {
      bool gone = false;
      for (int i = 0; i < 100 && !gone; i++) {
        gone = waitpid(pid, nullptr, WNOHANG) == pid;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!gone) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    g_children.clear();
    // An empty `dir` must not reach the rm command. Setting MX_TEST_KEEP leaves the logs and the
    // nsd configuration in place for a look after the run.
    if (!TheServers().dir.empty() && getenv("MX_TEST_KEEP") == nullptr) {
      std::string cmd = "rm -rf '" + TheServers().dir + "'";
      if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", TheServers().dir.c_str());
    }
  }

 private:
  // Each way of giving up puts its reason in `s.why`. `nsdUp` turns true only once nsd has really
  // answered a query.
  void StartNsd(Servers& s) {
    if (access("/usr/sbin/nsd", X_OK) != 0) {
      s.why = "nsd is not installed (Debian package nsd)";
      return;
    }
    s.nsd6 = Ipv6Loopback();
    s.nsdPort = FreePort(s.nsd6);
    if (s.nsdPort == 0) {
      s.why = "no free port";
      return;
    }
    for (const char* z : {"mx.test.zone", "other.test.zone"})
      CopyFile(std::string(MX_TEST_DIR) + "/zones/" + z, s.dir + "/" + z);
    std::ofstream conf(s.dir + "/nsd.conf");
    conf << "server:\n"
         << "  ip-address: 127.0.0.1\n"
         << (s.nsd6 ? "  ip-address: ::1\n" : "")
         << "  port: " << s.nsdPort << "\n"
         << "  do-ip4: yes\n  do-ip6: " << (s.nsd6 ? "yes" : "no") << "\n"
         << "  username: \"\"\n  chroot: \"\"\n"
         << "  zonesdir: \"" << s.dir << "\"\n"
         << "  database: \"\"\n"
         << "  zonelistfile: \"" << s.dir << "/zone.list\"\n"
         << "  xfrdfile: \"" << s.dir << "/xfrd.state\"\n"
         << "  xfrdir: \"" << s.dir << "\"\n"
         << "  pidfile: \"" << s.dir << "/nsd.pid\"\n"
         << "  logfile: \"" << s.dir << "/nsd.log\"\n"
         << "  verbosity: 1\n  server-count: 1\n"
         << "remote-control:\n  control-enable: no\n"
         << "zone:\n  name: mx.test\n  zonefile: mx.test.zone\n"
         << "zone:\n  name: other.test\n  zonefile: other.test.zone\n";
    // Flushes the configuration to disk before nsd is started to read it.
    conf.close();
    // -d keeps nsd in the foreground, so the recorded pid remains the server's own.
    if (Spawn({"/usr/sbin/nsd", "-d", "-c", s.dir + "/nsd.conf"}, nullptr, s.dir + "/nsd.out") < 0) {
      s.why = "nsd did not start";
      return;
    }
    // Each round costs at most about 250 ms (200 waiting for a reply, 50 asleep), so the 100
    // rounds give up after some 25 seconds.
    for (int i = 0; i < 100 && !s.nsdUp; i++) {
      s.nsdUp = Answers(s.nsdPort);
      if (!s.nsdUp) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!s.nsdUp) s.why = "nsd does not answer (see " + s.dir + "/nsd.log)";
  }
};

// Registered during static initialisation, before the tests run. GoogleTest owns the object and
// deletes it.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new ServersEnvironment);

}  // namespace

void MxTest::SetUp() {
  ASSERT_TRUE(LoopInit());
  char err[200] = "";
  ASSERT_TRUE(NetStartup(err, sizeof err)) << err;
  LogSetOptions(LOG_MX | LOG_ALL, 0);
  LogSetShown(getenv("MX_TEST_VERBOSE") != nullptr);
  // The wall clock stands still at this value, so time does not pass for code that reads it unless
  // the override is changed.
  clock = 1'800'000'000;
  WallClockSetOverride(clock);
  iniPath = TheServers().dir + "/torvane-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".ini";
}

// Goes through the layers in the reverse of their start: resolver, network, loop.
void MxTest::TearDown() {
  MxShutdown();
  NetShutdown();
  LoopShutdown();
  WallClockClearOverride();
  unlink(iniPath.c_str());
}

// `settings` lands under the [Torvane] heading as it is, so its lines need their own line ends. A
// failed assertion leaves only Init, and the calling test carries on.
void MxTest::Init(const std::string& servers, const std::string& settings) {
  std::ofstream ini(iniPath, std::ios::trunc);
  ini << "[Torvane]\r\n" << settings;
  ini.close();
  SetConfigPath(iniPath);
  char err[200] = "";
  ASSERT_TRUE(MxInit(servers.c_str(), err, sizeof err)) << err;
  MxSetReplyWait(20);
}

// The condition is tested before the deadline, so one that already holds succeeds without a turn
// of the loop, even with `ms` at 0.
bool MxTest::Pump(bool (*cond)(void*), void* ctx, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond(ctx)) {
    if (std::chrono::steady_clock::now() > end) return false;
    LoopRunOnce(5);
    NetPollAll();
  }
  return true;
}

namespace {
struct Waiting {
  int id;
};
bool Done(void* p) {
  int id = static_cast<Waiting*>(p)->id;
  // MxIsFinished would log on every turn; look the request up quietly first.
  return MxRequestCount() == 0 || MxIsFinished(id);
}
}  // namespace

bool MxTest::WaitFinished(int id, int ms) {
  Waiting w{id};
  return Pump(Done, &w, ms);
}

// `before` is read ahead of the start so that queries sent by the start itself count: 7 before and
// 9 after gives 2. Queries of other requests running meanwhile are counted too. `finishedAtStart`
// is taken before the loop turns, so it shows a request that needed no waiting.
Result MxTest::Resolve(const std::string& name, int level, int server) {
  Result r;
  uint32_t before = MxQueriesSent();
  int id = MxStartRequest(name.c_str(), level, server);
  EXPECT_GT(id, 0);
  r.finishedAtStart = MxIsFinished(id);
  EXPECT_TRUE(WaitFinished(id)) << name << " did not finish";
  char host[256] = "", address[32] = "";
  r.code = MxFetchResult(id, &r.level, host, sizeof host, address, sizeof address);
  r.host = host;
  r.address = address;
  r.queries = MxQueriesSent() - before;
  return r;
}

MxAnswer MxTest::ResolveList(const std::string& name, int server) {
  MxAnswer a{};
  int id = MxStartListRequest(name.c_str(), server, nullptr, nullptr);
  EXPECT_GT(id, 0);
  EXPECT_TRUE(WaitFinished(id)) << name << " did not finish";
  // EXPECT_EQ takes `a.code` by reference, so it is compared after the fetch has filled `a`.
  EXPECT_EQ(MxFetchList(id, &a), a.code);
  return a;
}

// Looks for a case-sensitive substring in the lines the log view holds at the moment of the call.
bool MxTest::Logged(const std::string& text) {
  for (int i = 0; i < LogViewCount(); i++)
    if (strstr(LogViewLine(i), text.c_str())) return true;
  return false;
}

}  // namespace mxtest

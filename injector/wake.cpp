// Telling a running server that torpost queued something, so that it routes the file at once
// instead of at its next scan. The server holds "torvane.lck" in each data directory for as long
// as it runs, with its process number inside; a lock that nobody holds is stale and a process
// that is not a torvane is left alone (a stray number must never stop another program). The
// server takes SIGUSR1 as a request for both scans. Returns 1 when a server was told.
#include "injector/torpost.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/files.h"

int WakeServer(const std::string& dir) {
  std::string path = dir + "torvane.lck";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  // A shared lock that can be taken means that no server holds the directory.
  bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  char buf[32] = {0};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (!held || n <= 0) return 0;
  char* end = nullptr;
  long pid = std::strtol(buf, &end, 10);
  if (pid <= 1 || end == buf) return 0;
  std::string comm;
  if (!FileReadAll(("/proc/" + std::to_string(pid) + "/comm").c_str(), comm)) return 0;
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) comm.pop_back();
  if (comm != "torvane") return 0;
  return kill(static_cast<pid_t>(pid), SIGUSR1) == 0;
}

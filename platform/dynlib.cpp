// Dynamic libraries and the isolated runner of platform/dynlib.h. The runner forks; the child
// reopens the one file it is given read-only through /proc/self/fd, closes every other
// descriptor, restores default signal handling (a crash ends the child quietly, without the
// server's or a sanitizer's handlers), runs the body and writes its answer into a pipe. The
// parent reads the answer with a deadline, then reaps the child (killing it when it is late).
#include "platform/dynlib.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool OwnerOk(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

void Set(std::string* why, const std::string& text) {
  if (why) *why = text;
}

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The child's side: never returns.
[[noreturn]] void Child(int fd, int pipeW, void* answer, size_t size,
                        const std::function<void(int, void*)>& body) {
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  const int reset[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTERM, SIGINT, SIGHUP, SIGPIPE,
                       SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM};
  for (int s : reset) signal(s, SIG_DFL);
  int q = -1;
  if (fd >= 0) {
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    q = open(self, O_RDONLY);
    if (q < 0) _exit(3);
  }
  // Move the two descriptors the child keeps to 3 and 4 and close the rest.
  int top = (q > pipeW ? q : pipeW) + 1;
  int w2 = fcntl(pipeW, F_DUPFD, top);
  int q2 = q >= 0 ? fcntl(q, F_DUPFD, top + 1) : -1;
  if (w2 < 0 || (q >= 0 && q2 < 0)) _exit(3);
  if (dup2(w2, 3) < 0) _exit(3);
  if (q2 >= 0 && dup2(q2, 4) < 0) _exit(3);
  close_range(q2 >= 0 ? 5 : 4, ~0U, 0);
  body(q2 >= 0 ? 4 : -1, answer);
  const char* p = static_cast<const char*>(answer);
  size_t left = size;
  while (left > 0) {
    ssize_t n = write(3, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(4);
    p += n;
    left -= (size_t)n;
  }
  _exit(0);
}

}  // namespace

bool DynPathIsSafe(const char* path, std::string* why) {
  if (!path || path[0] != '/') {
    Set(why, "the library's path is not absolute");
    return false;
  }
  char real[PATH_MAX];
  if (!realpath(path, real)) {
    Set(why, std::string("the library cannot be found: ") + std::strerror(errno));
    return false;
  }
  struct stat st;
  if (stat(real, &st) != 0 || !S_ISREG(st.st_mode)) {
    Set(why, std::string(real) + " is not a regular file");
    return false;
  }
  if (!OwnerOk(st) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    Set(why, std::string(real) + " may be changed by others than the administrator");
    return false;
  }
  std::string dir = real;
  bool own = true;  // the file's own directory
  for (;;) {
    size_t slash = dir.rfind('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      Set(why, dir + " cannot be examined");
      return false;
    }
    bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    bool stickyShared = !own && (st.st_mode & S_ISVTX);
    if (!OwnerOk(st) || (othersWrite && !stickyShared)) {
      Set(why, dir + " may be changed by others than the administrator");
      return false;
    }
    if (dir == "/") return true;
    own = false;
  }
}

void* DynOpen(const char* path, std::string* why) {
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = dlerror();
    Set(why, e ? e : "the library cannot be loaded");
  }
  return lib;
}

void* DynSymbol(void* lib, const char* name) { return lib ? dlsym(lib, name) : nullptr; }

void DynClose(void* lib) {
  if (lib) dlclose(lib);
}

int DynRunIsolated(int fd, void* answer, size_t size, int timeoutMs,
                   const std::function<void(int fd, void* answer)>& body, std::string* why) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    Set(why, std::string("no pipe: ") + std::strerror(errno));
    return DYN_RUN_FAILED;
  }
  pid_t pid = fork();
  if (pid < 0) {
    Set(why, std::string("no process: ") + std::strerror(errno));
    close(p[0]);
    close(p[1]);
    return DYN_RUN_FAILED;
  }
  if (pid == 0) Child(fd, p[1], answer, size, body);
  close(p[1]);
  // The answer is read into a copy: a child that dies half-way leaves `answer` as it was.
  std::string got;
  got.reserve(size);
  int64_t deadline = NowMs() + timeoutMs;
  bool timedOut = false;
  char buf[4096];
  while (got.size() < size) {
    int64_t left = deadline - NowMs();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    struct pollfd pfd = {p[0], POLLIN, 0};
    int r = poll(&pfd, 1, (int)(left > 1000 ? 1000 : left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, (size_t)n);
  }
  close(p[0]);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    Set(why, "the call did not end in time and was stopped");
    return DYN_RUN_TIMEOUT;
  }
  if (got.size() < size || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (WIFSIGNALED(status))
      Set(why, std::string("the call ended with signal ") + std::to_string(WTERMSIG(status)) +
                   " (" + strsignal(WTERMSIG(status)) + ")");
    else
      Set(why, "the call ended without an answer");
    return DYN_RUN_CRASHED;
  }
  std::memcpy(answer, got.data(), size);
  return DYN_RUN_OK;
}

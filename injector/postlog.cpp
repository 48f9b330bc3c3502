// torpost's own log file: each line is the local time ("%y/%m/%d %H:%M:%S "), the text and
// CR LF, formatted in a buffer of 4096 bytes and appended in one write, so that several
// torposts (and other programs) can write the same file at once. Writing is best effort: a log
// that cannot be opened costs only its lines.
#include "injector/torpost.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <ctime>

namespace {
int g_logFd = -1;
}

int PostLogOpen(const char* path) {
  PostLogClose();
  g_logFd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  return g_logFd >= 0;
}

void PostLog(const char* fmt, ...) {
  if (g_logFd < 0) return;
  char buf[4096];
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  // The log's own pattern has a two-digit year.
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tmv);
  if (n > 2) {
    std::memmove(buf, buf + 2, n - 2);
    n -= 2;
  }
  va_list ap;
  va_start(ap, fmt);
  int m = vsnprintf(buf + n, sizeof buf - n - 2, fmt, ap);
  va_end(ap);
  if (m < 0) m = 0;
  n += static_cast<size_t>(m) < sizeof buf - n - 2 ? static_cast<size_t>(m) : sizeof buf - n - 3;
  // Text from outside (addresses, file names) may hold control characters: one entry stays one
  // line, shown with "?" for each.
  for (size_t i = 0; i < n; i++) {
    unsigned char u = static_cast<unsigned char>(buf[i]);
    if (u < 32 || u == 127) buf[i] = '?';
  }
  buf[n++] = '\r';
  buf[n++] = '\n';
  ssize_t w = write(g_logFd, buf, n);
  (void)w;
}

void PostLogClose() {
  if (g_logFd >= 0) close(g_logFd);
  g_logFd = -1;
}

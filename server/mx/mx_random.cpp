// Unpredictable 16-bit numbers for query ids, from the kernel's random source (getrandom, or
// /dev/urandom when that call is missing). Returns a value even if both fail, then from the clock.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "server/mx/mx_internal.h"

uint16_t MxRandom16() {
  uint16_t v = 0;
  for (int tries = 0; tries < 4; tries++) {
    ssize_t r = getrandom(&v, sizeof v, GRND_NONBLOCK);
    if (r == static_cast<ssize_t>(sizeof v)) return v;
    if (r < 0 && errno != EINTR && errno != EAGAIN) break;
  }
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t r = read(fd, &v, sizeof v);
    close(fd);
    if (r == static_cast<ssize_t>(sizeof v)) return v;
  }
  auto t = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<uint16_t>(t ^ (t >> 16) ^ (t >> 32));
}

/* An LD_PRELOAD shim for the durability tests: fsync and fdatasync fail with EIO, on demand, for
 * the descriptors whose path matches what the control file names. The file that
 * TV_FSYNC_FAIL_FILE names holds one rule or none: "file:TEXT" fails the syncs of plain files
 * whose path holds TEXT, "dir:TEXT" those of directories. It is read at every call, so a test
 * turns a failure on and off while the server runs. Every call it fails is counted in
 * "<control file>.count". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int should_fail(int fd) {
  const char* control = getenv("TV_FSYNC_FAIL_FILE");
  if (control == NULL) return 0;
  char rule[512];
  int cfd = open(control, O_RDONLY | O_CLOEXEC);
  if (cfd < 0) return 0;
  ssize_t n = read(cfd, rule, sizeof rule - 1);
  close(cfd);
  if (n <= 0) return 0;
  rule[n] = 0;
  char* nl = strpbrk(rule, "\r\n");
  if (nl) *nl = 0;
  int wantDir;
  const char* text;
  if (strncmp(rule, "file:", 5) == 0) wantDir = 0, text = rule + 5;
  else if (strncmp(rule, "dir:", 4) == 0) wantDir = 1, text = rule + 4;
  else return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || (S_ISDIR(st.st_mode) != 0) != wantDir) return 0;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t len = readlink(link, path, sizeof path - 1);
  if (len <= 0) return 0;
  path[len] = 0;
  if (strstr(path, text) == NULL) return 0;
  char counter[600];
  snprintf(counter, sizeof counter, "%s.count", control);
  int kfd = open(counter, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (kfd >= 0) {
    dprintf(kfd, "%s\n", path);
    close(kfd);
  }
  return 1;
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  if (should_fail(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  if (should_fail(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

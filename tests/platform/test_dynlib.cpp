// The isolated runner: the answer comes back only from a child that finishes; a child that dies
// or overruns its time leaves the caller's answer untouched; the child reads the file it is given
// but cannot write it, holds none of the caller's other descriptors, and cannot take the caller
// down with a fault even when the caller blocks the signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/dynlib.h"

namespace {

struct Reply {
  int value;
  char text[64];
};

}  // namespace

TEST(DynRun, OutcomesOfTheChild) {
  struct Case {
    const char* what;
    int expect;
    void (*body)(int, void*);
  } cases[] = {
      {"answers", DYN_RUN_OK,
       [](int, void* p) {
         auto* r = static_cast<Reply*>(p);
         r->value = 7;
         std::strcpy(r->text, "seven");
       }},
      {"faults", DYN_RUN_CRASHED,
       [](int, void* p) {
         static_cast<Reply*>(p)->value = 99;
         raise(SIGSEGV);
       }},
      {"exits", DYN_RUN_CRASHED, [](int, void*) { _exit(0); }},
      {"hangs", DYN_RUN_TIMEOUT,
       [](int, void*) {
         for (;;) pause();
       }},
  };
  // The caller's own handling of the fault signals must not reach into the child.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGSEGV);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r{1, "before"};
    std::string why;
    EXPECT_EQ(DynRunIsolated(-1, &r, sizeof r, 500, c.body, &why), c.expect) << why;
    if (c.expect == DYN_RUN_OK) {
      EXPECT_EQ(r.value, 7);
      EXPECT_STREQ(r.text, "seven");
    } else {
      EXPECT_EQ(r.value, 1);
      EXPECT_STREQ(r.text, "before");
      EXPECT_FALSE(why.empty());
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(DynRun, ChildGetsTheFileReadOnlyAndNothingElse) {
  char tmpl[] = "/tmp/tv-dynrun-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "queued message", 14), 14);
  int other = open("/dev/null", O_RDONLY);
  ASSERT_GE(other, 0);
  struct Seen {
    char head[16];
    int writeFailed;
    int othersOpen;  // descriptors from 3 up
  } seen{};
  std::string why;
  ASSERT_EQ(DynRunIsolated(fd, &seen, sizeof seen, 5000,
                           [](int f, void* p) {
                             auto* s = static_cast<Seen*>(p);
                             ssize_t n = pread(f, s->head, sizeof s->head - 1, 0);
                             if (n > 0) s->head[n] = '\0';
                             s->writeFailed = pwrite(f, "X", 1, 0) < 0;
                             for (int d = 3; d < 256; d++)
                               if (fcntl(d, F_GETFD) >= 0) s->othersOpen++;
                           },
                           &why),
            DYN_RUN_OK)
      << why;
  EXPECT_STREQ(seen.head, "queued message");
  EXPECT_TRUE(seen.writeFailed);
  EXPECT_EQ(seen.othersOpen, 2) << "beyond standard input, output and error: the file and the answer's pipe";
  char back[15] = "";
  ASSERT_EQ(pread(fd, back, 14, 0), 14);
  EXPECT_STREQ(back, "queued message");
  close(other);
  close(fd);
  unlink(tmpl);
}

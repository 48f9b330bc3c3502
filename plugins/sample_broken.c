/* Sample mailbox plug-ins that misbehave, for the server's tests: built once with BROKEN_CRASH
 * ("Sample Crasher": its handler dies of a segmentation fault after scribbling over the buffers
 * it was given), once with BROKEN_HANG ("Sample Sleeper": its handler never returns) and once
 * with BROKEN_NOTITLE (a library whose information call gives no title). */
#include <signal.h>
#include <unistd.h>

#include "sample_common.h"
#include "torvane_mailext.h"

int fMailExt_Info(char* title, int size, void* reserved) {
  (void)reserved;
#if defined(BROKEN_CRASH)
  SampleCopy(title, size, "Sample Crasher");
#elif defined(BROKEN_HANG)
  SampleCopy(title, size, "Sample Sleeper");
#else
  SampleCopy(title, size, "");
#endif
  return 1;
}

int fMailExt_Configure(uintptr_t owner, const char* configPath) {
  (void)owner; (void)configPath;
  return 1;
}

int fMailExt_Handle(int fd, uint32_t offset, char* id, int idSize, const char* domain, int* handled,
                    int* forward, char* err, int errSize, const char* incomingDir,
                    const char* outgoingDir, const char* configPath, const char* recipient,
                    const char* from, const char* fromNormalised, int16_t* reserved) {
  (void)fd; (void)offset; (void)domain; (void)handled; (void)incomingDir; (void)outgoingDir;
  (void)configPath; (void)recipient; (void)from; (void)fromNormalised; (void)reserved;
  SampleCopy(id, idSize, "scribbled@elsewhere.example");
  *forward = 1;
  SampleCopy(err, errSize, "scribbled");
#if defined(BROKEN_HANG)
  for (;;) pause();
#else
  raise(SIGSEGV);
#endif
  return 1;
}

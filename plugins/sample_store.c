/* Sample mailbox plug-in "Sample Message Store": appends every message it is given to the file
 * "<ID>.store" beside the configuration file, each preceded by a line naming the sender taken
 * from the "From:" header, and writes "store.configured" there when asked to configure itself.
 * Returns failure with a reason when the store cannot be written. */
#include <fcntl.h>
#include <unistd.h>

#include "sample_common.h"
#include "torvane_mailext.h"

int fMailExt_Info(char* title, int size, void* reserved) {
  (void)reserved;
  SampleCopy(title, size, "Sample Message Store");
  return 1;
}

int fMailExt_Configure(uintptr_t owner, const char* configPath) {
  char dir[512], path[700];
  SampleDirOf(configPath, dir, sizeof dir);
  snprintf(path, sizeof path, "%sstore.configured", dir);
  FILE* f = fopen(path, "w");
  if (!f) return 0;
  fprintf(f, "owner %lu\n", (unsigned long)owner);
  fclose(f);
  return 1;
}

int fMailExt_Handle(int fd, uint32_t offset, char* id, int idSize, const char* domain, int* handled,
                    int* forward, char* err, int errSize, const char* incomingDir,
                    const char* outgoingDir, const char* configPath, const char* recipient,
                    const char* from, const char* fromNormalised, int16_t* reserved) {
  (void)idSize; (void)domain; (void)incomingDir; (void)outgoingDir; (void)recipient; (void)from;
  (void)reserved;
  char dir[512], path[700];
  SampleDirOf(configPath, dir, sizeof dir);
  snprintf(path, sizeof path, "%s%s.store", dir, id);
  int out = open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (out < 0) {
    SampleCopy(err, errSize, "The message store cannot be opened.");
    return 0;
  }
  char line[400];
  int n = snprintf(line, sizeof line, "X-Store-From: %s\n", fromNormalised);
  int ok = write(out, line, (size_t)n) == n;
  char block[8192];
  off_t at = (off_t)offset;
  for (;;) {
    ssize_t got = pread(fd, block, sizeof block, at);
    if (got < 0) ok = 0;
    if (got <= 0) break;
    if (write(out, block, (size_t)got) != got) ok = 0;
    at += got;
  }
  if (close(out) != 0) ok = 0;
  if (!ok) {
    SampleCopy(err, errSize, "The message store cannot be written.");
    return 0;
  }
  *handled = 1;
  *forward = 0;
  return 1;
}

/* Sample mailbox plug-in "Sample Forwarder": sends every message on to the address written in
 * the file "<ID>.forward" beside the configuration file (its first line, as it stands), by setting the forward
 * flag. Without that file the call fails with "No forward address for <ID>.". */
#include "sample_common.h"
#include "torvane_mailext.h"

int fMailExt_Info(char* title, int size, void* reserved) {
  (void)reserved;
  SampleCopy(title, size, "Sample Forwarder");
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
  (void)recipient; (void)from; (void)fromNormalised; (void)reserved;
  char dir[512], path[700], address[300] = "";
  SampleDirOf(configPath, dir, sizeof dir);
  snprintf(path, sizeof path, "%s%s.forward", dir, id);
  FILE* f = fopen(path, "r");
  if (f) {
    if (!fgets(address, sizeof address, f)) address[0] = '\0';
    fclose(f);
  }
  /* The line as it stands, only its line end removed. */
  address[strcspn(address, "\n")] = '\0';
  size_t n = strlen(address);
  if (n > 0 && address[n - 1] == '\r') address[n - 1] = '\0';
  if (!address[0]) {
    char text[MAILEXT_ERROR_SIZE];
    snprintf(text, sizeof text, "No forward address for %s.", id);
    SampleCopy(err, errSize, text);
    return 0;
  }
  SampleCopy(id, idSize, address);
  *forward = 1;
  return 1;
}

/* Sample mailbox plug-in "Sample Refuser": refuses every message with the reason
 * "Mailbox <ID> is closed to new mail.", which the server puts into the bounce. */
#include "sample_common.h"
#include "torvane_mailext.h"

int fMailExt_Info(char* title, int size, void* reserved) {
  (void)reserved;
  SampleCopy(title, size, "Sample Refuser");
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
  (void)fd; (void)offset; (void)idSize; (void)domain; (void)handled; (void)forward;
  (void)incomingDir; (void)outgoingDir; (void)configPath; (void)recipient; (void)from;
  (void)fromNormalised; (void)reserved;
  char text[MAILEXT_ERROR_SIZE];
  snprintf(text, sizeof text, "Mailbox %s is closed to new mail.", id);
  SampleCopy(err, errSize, text);
  return 0;
}

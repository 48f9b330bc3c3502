// The router's hand-off to the lists (its weak default says "not handled"): the posting's data
// as the router has it, passed on to PostToList. Returns 1 when the list took the message, 0
// when it refused it with the reason in (err, errSize).
#include "server/lists/lists.h"

int RouterPostToList(const char* list, const char* sender, int fd, uint32_t messageOffset,
                     bool newMessage, const char* userConfig, const char* domain,
                     const char* incomingDir, const char* outgoingDir, const char* localIP,
                     const char* aliasList, const char* outgoingAlias, bool useFromField,
                     bool fourDigitYear, int receivedMax, char* err, size_t errSize) {
  ListPosting p;
  p.list = list;
  p.envelopeSender = sender ? sender : "";
  p.fd = fd;
  p.messageOffset = messageOffset;
  p.userConfig = userConfig;
  p.incomingDir = incomingDir;
  p.outgoingDir = outgoingDir;
  p.domain = domain;
  p.localIP = localIP;
  p.aliasList = aliasList ? aliasList : "";
  p.outgoingAlias = outgoingAlias ? outgoingAlias : "";
  p.newMessage = newMessage;
  p.useFromField = useFromField;
  p.fourDigitYear = fourDigitYear;
  p.receivedMax = receivedMax;
  p.reply = err;
  p.replySize = errSize;
  return PostToList(p) ? 1 : 0;
}

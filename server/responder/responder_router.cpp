// The router's hand-off to the responders (its weak default says "not handled"): the message's
// data as the router has it, passed on to AnswerRequest. Returns 1 when the responder took the
// message, 0 when it failed, -1 when it is to stay queued.
#include "server/responder/responder.h"

int RouterAnswerRequest(const char* responder, const char* sender, int fd, uint32_t messageOffset,
                        const char* userConfig, const char* domain, const char* incomingDir,
                        const char* outgoingDir, const char* localNode, const char* localIP,
                        const char* aliasList, const char* outgoingAlias, const char* userDir,
                        bool useFromField, const char* mainConfig, char* idBuf, size_t idSize,
                        bool* handled) {
  ResponderCall c;
  c.responder = responder;
  c.sender = sender ? sender : "";
  c.fd = fd;
  c.messageOffset = messageOffset;
  c.userConfig = userConfig;
  c.incomingDir = incomingDir;
  c.outgoingDir = outgoingDir;
  c.domain = domain;
  c.localNode = localNode;
  c.localIP = localIP;
  c.aliasList = aliasList ? aliasList : "";
  c.outgoingAlias = outgoingAlias ? outgoingAlias : "";
  c.userDir = userDir;
  c.useFromField = useFromField;
  c.mainConfig = mainConfig;
  if (idBuf && idSize) idBuf[0] = '\0';
  int rc = AnswerRequest(c, idBuf, idSize, handled);
  if (rc < 0 && handled) *handled = false;
  return rc < 0 ? -1 : rc > 0 ? 1 : 0;
}

// The router's hand-offs to services that are not part of it: mailing lists, auto-responders,
// plug-in mailboxes, the finger notice and the secondary virtual domains. Each is a single
// function that its service fills in; until then lists, responders and plug-ins answer
// SPECIAL_NOT_HANDLED (the recipient stays pending), finger does nothing and no secondary
// domain is loaded.
#include "server/router/router_special.h"

int RouterDeliverToList(const SpecialCall& call) {
  (void)call;
  return SPECIAL_NOT_HANDLED;
}

int RouterDeliverToResponder(const SpecialCall& call, char* idBuf, size_t idSize, bool* handled) {
  (void)call;
  (void)idBuf;
  (void)idSize;
  if (handled) *handled = false;
  return SPECIAL_NOT_HANDLED;
}

int RouterDeliverToPlugin(const SpecialCall& call, int number, char* idBuf, size_t idSize,
                          bool* forward) {
  (void)call;
  (void)number;
  (void)idBuf;
  (void)idSize;
  if (forward) *forward = false;
  return SPECIAL_NOT_HANDLED;
}

// The finger service replaces this default with its own.
__attribute__((weak)) void RouterNotifyNewMail(const char* id) { (void)id; }

bool RouterTryVirtualDomains(const std::string& address, int* number, std::string* name,
                             std::string* configFile, std::string* normalised) {
  (void)address;
  (void)number;
  (void)name;
  (void)configFile;
  (void)normalised;
  return false;
}

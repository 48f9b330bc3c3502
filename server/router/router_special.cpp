// The router's hand-offs to services that are not part of it: mailing lists, the list server,
// auto-responders and the finger notice. Each is a single function that its service fills in
// (through the weak RouterPostToList, RouterAnswerListServer and RouterAnswerRequest below);
// until then each answers SPECIAL_NOT_HANDLED (the recipient stays pending) and finger does
// nothing. Plug-in mailboxes are in router_plugins.cpp, the secondary virtual domains in
// router_vdomains.cpp.
#include "server/router/router_special.h"

#include "server/router/router.h"

// The directory is the primary one when call.configPath spells the same path as the router's own
// configPath. The comparison is by text, so a different spelling of the same file counts as
// secondary. call.configPath must not be null, because it is compared with a std::string.
int RouterDeliverToList(const SpecialCall& call) {
  const RouterSettings& s = RouterCurrentSettings();
  bool secondary = s.configPath != call.configPath;
  // For the primary directory the outgoing alias wins over the node name: with localNode
  // "mx.example.org" and outgoingAlias "example.org" the list gets "example.org", and without an
  // alias "mx.example.org".
  std::string domain = secondary ? call.domainName
                                 : (s.outgoingAlias.empty() ? s.localNode : s.outgoingAlias);
  // The alias lists belong to the primary domain, so a secondary list gets empty ones and its
  // addresses are not mapped through them. The domain pointer refers to the local string above and
  // is valid only until this call returns.
  return RouterPostToList(call.id, call.sender, call.fd, call.messageOffset, call.fromInFile,
                          call.configPath, domain.c_str(), call.incomingDir, call.outgoingDir,
                          call.localIP, secondary ? "" : s.aliasList.c_str(),
                          secondary ? "" : s.outgoingAlias.c_str(), call.useFromField,
                          call.fourDigitYear, ROUTER_MAX_RECEIVED, call.err, call.errSize);
}

// Weak, so that a strong definition elsewhere in the program replaces it at link time without a
// change here. The parameter list must stay identical to the declaration in the header, or the
// strong function becomes a separate overload and this default keeps answering.
__attribute__((weak)) int RouterPostToList(const char*, const char*, int, uint32_t, bool,
                                           const char*, const char*, const char*, const char*,
                                           const char*, const char*, const char*, bool, bool, int,
                                           char*, size_t) {
  return SPECIAL_NOT_HANDLED;
}

// Chooses the domain and alias lists as for a posting, but passes no entry ID, since the service
// answers for the list server as a whole and not for one list.
int RouterDeliverToListServer(const SpecialCall& call) {
  const RouterSettings& s = RouterCurrentSettings();
  bool secondary = s.configPath != call.configPath;
  std::string domain = secondary ? call.domainName
                                 : (s.outgoingAlias.empty() ? s.localNode : s.outgoingAlias);
  return RouterAnswerListServer(call.sender, call.fd, call.messageOffset, call.configPath,
                                domain.c_str(), call.incomingDir, call.outgoingDir, call.localIP,
                                secondary ? "" : s.aliasList.c_str(),
                                secondary ? "" : s.outgoingAlias.c_str(), call.useFromField,
                                call.err, call.errSize);
}

// Leaves err untouched: the result means "stays pending", and a bounce reason is read only with
// SPECIAL_FAILED.
__attribute__((weak)) int RouterAnswerListServer(const char*, int, uint32_t, const char*,
                                                 const char*, const char*, const char*,
                                                 const char*, const char*, const char*, bool,
                                                 char*, size_t) {
  return SPECIAL_NOT_HANDLED;
}

// Passes idBuf and handled straight through, so the service itself decides whether a user also
// gets the message.
int RouterDeliverToResponder(const SpecialCall& call, char* idBuf, size_t idSize, bool* handled) {
  const RouterSettings& s = RouterCurrentSettings();
  bool secondary = s.configPath != call.configPath;
  std::string domain = secondary ? call.domainName
                                 : (s.outgoingAlias.empty() ? s.localNode : s.outgoingAlias);
  // Two names go along, and they can differ. With localNode "mx.example.org" and outgoingAlias
  // "example.org" the responder's own address uses "example.org", while addresses are still
  // normalised against "mx.example.org". For a secondary domain both are its domainName. The last
  // configuration path is the router's main one in either case.
  return RouterAnswerRequest(call.id, call.sender, call.fd, call.messageOffset, call.configPath,
                             domain.c_str(), call.incomingDir, call.outgoingDir,
                             secondary ? call.domainName : s.localNode.c_str(), call.localIP,
                             secondary ? "" : s.aliasList.c_str(),
                             secondary ? "" : s.outgoingAlias.c_str(), s.userDir.c_str(),
                             call.useFromField, s.configPath.c_str(), idBuf, idSize, handled);
}

__attribute__((weak)) int RouterAnswerRequest(const char*, const char*, int, uint32_t, const char*,
                                              const char*, const char*, const char*, const char*,
                                              const char*, const char*, const char*, const char*,
                                              bool, const char*, char*, size_t, bool* handled) {
  // Gives the flag a definite value even without a service; idBuf stays as the caller passed it.
  if (handled) *handled = false;
  return SPECIAL_NOT_HANDLED;
}

// The finger service replaces this default with its own.
__attribute__((weak)) void RouterNotifyNewMail(const char* id) { (void)id; }

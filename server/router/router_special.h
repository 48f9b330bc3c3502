// Where the router hands a recipient to another service: mailing lists, auto-responders,
// plug-in mailboxes (router_plugins.cpp), the finger service's new-mail notice, and the secondary
// virtual domains tried when an address is not local to the primary domain (router_vdomains.cpp).
// A service that does not exist yet answers "not handled", and the router leaves such a
// recipient pending in its queue file, so that nothing is lost or bounced meanwhile.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

enum SpecialResult : int {
  SPECIAL_NOT_HANDLED = -1,  // no such service (yet): the recipient stays pending
  SPECIAL_FAILED = 0,        // the service refused: the text in (err, errSize) is the bounce reason
  SPECIAL_HANDLED = 1,       // the service took the message
  SPECIAL_LATER = 2,         // the service could not answer now: the recipient stays pending
};

// What every hand-off receives about the message.
struct SpecialCall {
  const char* id = "";             // the entry's ID
  const char* recipient = "";      // the recipient as written in the envelope
  const char* sender = "";         // the normalised envelope sender
  int fd = -1;                     // the queue file (open) and where its message starts
  uint32_t messageOffset = 0;
  const char* queueName = "";      // the queue file's name
  bool fromInFile = true;          // an ".in" file (false: ".mla" from list maintenance)
  const char* configPath = "";     // the directory's configuration file
  const char* domainName = "";     // the directory's domain (local node or secondary domain)
  const char* incomingDir = "";
  const char* outgoingDir = "";
  const char* localIP = "";
  bool useFromField = true;
  bool fourDigitYear = true;
  char* err = nullptr;
  size_t errSize = 0;
};

// Mailing list posting: passes the call on to RouterPostToList with the list's domain (the
// outgoing alias or the local node, or the secondary domain's name with empty alias lists).
int RouterDeliverToList(const SpecialCall& call);
// The lists' side of that hand-off, in plain arguments (the lists give the strong definition;
// the weak default here answers SPECIAL_NOT_HANDLED). receivedMax is ROUTER_MAX_RECEIVED.
int RouterPostToList(const char* list, const char* sender, int fd, uint32_t messageOffset,
                     bool newMessage, const char* userConfig, const char* domain,
                     const char* incomingDir, const char* outgoingDir, const char* localIP,
                     const char* aliasList, const char* outgoingAlias, bool useFromField,
                     bool fourDigitYear, int receivedMax, char* err, size_t errSize);
// The list server (the responder entry "listserver"): passes the call on to RouterAnswerListServer
// with the domain and alias lists as for a list.
int RouterDeliverToListServer(const SpecialCall& call);
// The lists' side of that hand-off (strong definition in the lists; the weak default here answers
// SPECIAL_NOT_HANDLED).
int RouterAnswerListServer(const char* sender, int fd, uint32_t messageOffset,
                           const char* userConfig, const char* domain, const char* incomingDir,
                           const char* outgoingDir, const char* localIP, const char* aliasList,
                           const char* outgoingAlias, bool useFromField, char* err, size_t errSize);
// Auto-responder. When the responder copies requests to a user it writes that user's ID into
// (idBuf, idSize) and clears *handled: the router then delivers to that user as well.
int RouterDeliverToResponder(const SpecialCall& call, char* idBuf, size_t idSize, bool* handled);
// The responders' side of that hand-off, in plain arguments (the responders give the strong
// definition; the weak default here answers SPECIAL_NOT_HANDLED). `localNode` is the name local
// addresses are normalised against, `domain` that of the responder's own address, `mainConfig`
// the ConfigFile.
int RouterAnswerRequest(const char* responder, const char* sender, int fd, uint32_t messageOffset,
                        const char* userConfig, const char* domain, const char* incomingDir,
                        const char* outgoingDir, const char* localNode, const char* localIP,
                        const char* aliasList, const char* outgoingAlias, const char* userDir,
                        bool useFromField, const char* mainConfig, char* idBuf, size_t idSize,
                        bool* handled);
// Plug-in mailbox `number`. When the plug-in sets *forward, (idBuf, idSize) holds an address the
// message is to be sent on to.
int RouterDeliverToPlugin(const SpecialCall& call, int number, char* idBuf, size_t idSize,
                          bool* forward);
// The finger service: `id` has new mail.
void RouterNotifyNewMail(const char* id);

// Secondary virtual domains: the first domain under which `address` (normalised with that
// domain's name in place of the local node, the local address and empty alias lists) is local.
// Fills the domain's number, name and configuration file ("Win%04x.Vsd") and the address as
// normalised there. False when no domain takes it.
bool RouterTryVirtualDomains(const std::string& address, int* number, std::string* name,
                             std::string* configFile, std::string* normalised);

// Bounces and notices: messages the server writes itself as queue files. A bounce returns an
// undeliverable message to an addressee with the reason and the first BOUNCE_ENCLOSED_MAX bytes
// of the message; a notice from root is a short text (receipts, the partial-message notice).
// Both carry the null reverse-path in their envelope ("From: <>"), so that they are never bounced
// in turn, and a bounce or notice to the null address is never written (BOUNCE_SUPPRESSED).
//
// Functions return 0 on failure (no file is left behind), BOUNCE_SENT when a queue file was
// committed (its path in outName) and BOUNCE_SUPPRESSED when the addressee is the null address.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/msgfiles/headers.h"

enum : int { BOUNCE_SENT = 1, BOUNCE_SUPPRESSED = 2 };
enum : size_t {
  BOUNCE_ENCLOSED_MAX = 8192,  // bytes of the message enclosed in a bounce
  BOUNCE_NAME_MAX = 100,       // characters of the display name in a bounce's "To:"
  NOTICE_ADDRESS_MAX = 200,    // the normalised addressee of a notice
  PARTIAL_HEAD_MAX = 219,      // bytes of a partial file read for its sender
};

// The local identity, directories and settings that bounces and notices are written with.
struct MsgIdentity {
  std::string localNode;
  std::string localIP;
  std::string incomingDir;
  std::string outgoingDir;
  std::string configPath;      // the user directory's file (empty: the ConfigFile)
  std::string aliasList;       // IncomingAlias (with the outgoing alias)
  std::string outgoingAlias;
  bool fourDigitYear = true;   // UseFourDigitYear, for the "Received:" lines
};
// From Srv() and the ConfigFile.
MsgIdentity MsgIdentityFromServer();

// Writes a bounce of the message in the queue file `queuePath` (or the open `handle`, which is
// left open and whose position moves) to `addressee`, committed as ".in" when toIncoming is set,
// else ".out". messageOffset is the first byte after the envelope, or -1 to find it (the message
// then starts after the first empty line of the file's first 16384 bytes, or at 0 without one).
int BounceMessage(const MsgIdentity& id, const char* addressee, const char* reason,
                  const char* queuePath, int64_t messageOffset, bool toIncoming, char* outName,
                  size_t outSize, int handle = -1, const char* via = "mail daemon",
                  const char* version = TORVANE_VERSION_TITLE);

// Writes a notice "From: root@<domain>" (domain null or empty: the local node) to `addressee`,
// normalised with `domain` as the local node (qualify, normalise and map-aliases on); it goes to
// the incoming directory when the addressee is local, else to the outgoing one.
int SendNoticeFromRoot(const MsgIdentity& id, const char* addressee, const char* domain,
                       const char* subject, const char* text, char* outName, size_t outSize);

// Tells the sender of a partly received queue file (the address on its "From:" line) that only
// part arrived, and logs the notice's name. Returns as above; a null sender gets no notice.
int NotifyPartialMessage(const MsgIdentity& id, const char* path, char* outName = nullptr,
                         size_t outSize = 0);
int NotifyPartialMessage(const char* path);  // with MsgIdentityFromServer()

// Pieces shared by the router's source files: the batch of queue files and mailboxes waiting for
// their fsync, the mailbox appender, recipient resolution, bounces and the per-scan flags.
// Not for other subsystems; they use router.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/msgfiles/headers.h"
#include "server/msgfiles/queuefile.h"
#include "server/router/router.h"

// A mailbox appended to in the current batch. It stays open and locked until the flush.
struct RouterMailbox {
  std::string path;
  int fd = -1;
  int64_t cleanSize = 0;  // its size before this batch appended anything
  bool created = false;   // created by this batch: its directory entry needs a sync too
  bool broken = false;    // a failed append could not be truncated away: refuse further ones
  bool openLine = false;  // it ends inside a line (an append cut off by a crash): end that line
  bool tailRecorded = false;  // its length before this batch is on record (mailbox_tail.h)
  int64_t lastAppendAt = -1;  // where the last copy appended to it starts
  struct Mark {
    std::shared_ptr<RouterFile> file;
    uint32_t offset;
    int64_t copyAt = -1;  // for a mailbox: where the copy this recipient gets starts
  };
  std::vector<Mark> marks;  // recipients whose copy waits for the fsync
};

struct RouterBatch {
  std::vector<std::shared_ptr<RouterFile>> files;
  std::vector<std::unique_ptr<RouterMailbox>> mailboxes;
  std::vector<std::string> busy;  // mailboxes found locked during this scan: not waited for again
  bool committedIncoming = false; // a file went into the incoming directory during this scan
  // ".out" files written in this batch, each with the recipients it replaces: the flush fsyncs
  // and publishes them, syncs the outgoing directory once, and only then marks those recipients.
  struct OutgoingCopy {
    QueueFile qf;
    std::string source;  // the queue file's name, for the log
    std::vector<RouterMailbox::Mark> marks;
    bool ok = false;     // published and durable
    std::string error;
    // The copy's body past the header block is written by the flush (off the loop thread):
    // from byte `restAt` of `from`'s file, or nothing when restAt is -1.
    std::shared_ptr<RouterFile> from;
    int64_t restAt = -1;
    bool copied = false;  // the flush: the body is all there
  };
  std::vector<std::unique_ptr<OutgoingCopy>> outgoing;
};
RouterBatch& RouterBatchState();

// The file being routed, as a shared pointer (deferred marks keep it alive until the flush).
std::shared_ptr<RouterFile> RouterFileShared(RouterFile& file);

// Marks recipient line `offset` of `file` handled now (what replaces it is on disk).
void RouterMarkNow(RouterFile& file, uint32_t offset);

// The first 16384 bytes of the message at `offset` (fewer when it is shorter or a read fails).
std::string RouterReadHead(int fd, uint32_t offset);

// How the message of `file` is copied for `recipient` (router_recipient.cpp): a queue file
// copy with its headers processed and the file's name as the Message-Id tag. Callers change
// what differs (mailbox mode, no header processing).
CopyParams RouterCopyParams(const RouterFile& file, const char* recipient);

// ---- Mailboxes (router_mailbox.cpp) -------------------------------------------------------
// MAILBOX_ERROR is a passing failure (no space, an I/O error, no descriptor free): tried again
// at the next scan. MAILBOX_REFUSED is one that waiting does not mend: the mailbox's directory
// is missing, the path names a directory or something else that is not a file, or permission
// is denied.
enum MailboxStatus : int { MAILBOX_OK = 1, MAILBOX_BUSY = 2, MAILBOX_ERROR = 0, MAILBOX_REFUSED = 3 };
// Opens the mailbox for appending under an exclusive lock (checking that the path still names
// the locked file), or returns the one already open in this batch. A locked mailbox is waited
// for up to ROUTER_BUSY_WAIT_MS. On MAILBOX_ERROR or MAILBOX_REFUSED a text goes to
// (err, errSize).
RouterMailbox* RouterMailboxAcquire(const std::string& path, MailboxStatus* status, char* err,
                                    size_t errSize);
// Appends one message: the separator line, the copy in mailbox mode and the closing empty line.
// A failed append is truncated back to where it started. Returns non-zero on success.
int RouterMailboxAppend(RouterMailbox& mb, RouterFile& file, const char* recipient, char* err,
                        size_t errSize);
// The recipient at `offset` is marked handled once the mailbox has been fsynced: with the copy
// just appended, or (sharesCopy) with the copy an earlier recipient of the file got there.
void RouterMailboxDefer(RouterMailbox& mb, RouterFile& file, uint32_t offset, bool sharesCopy);

// ---- Resolution (router_resolve.cpp) ------------------------------------------------------
struct RouterAddress {
  bool parsed = false;
  bool local = false;
  std::string address;   // normalised (qualify off, map-aliases on)
  int domain = -1;       // secondary virtual domain that made it local, or -1
  std::string domainName;
  std::string domainConfig;
};
// Step 1 of RouteRecipient: normalise, try the secondary domains, re-normalise a changed remote
// address until it is stable or local.
RouterAddress RouterResolve(const std::string& recipient);
// Normalised for an outgoing envelope (qualify on, map-aliases off); as written when that fails.
std::string RouterOutgoingAddress(const std::string& recipient);

// ---- Bounces and notices (router_bounce.cpp) ----------------------------------------------
// Whether `recipient` names root of the main directory.
bool RouterIsRoot(const std::string& recipient);
// Bounces the message of `file` to its sender (to root when the sender is null) with `reason`.
// Returns non-zero when the bounce is on disk (its path in *bounceName); logs only a failure.
// Mail from the null sender whose failed `recipient` is root itself is not bounced at all (it
// would go back to root, and fail again, at every scan): 0 is returned and it stays queued.
int RouterBounceToSender(RouterFile& file, const char* reason, std::string* bounceName,
                         const std::string* recipient = nullptr);
// Bounces the file at `path` (fd -1: opened by path; offset -1: found) to "root@<node>".
int RouterBounceToRoot(const std::string& path, int fd, int64_t messageOffset, const char* reason,
                       std::string* bounceName);
// A notice from root (receipts). Returns non-zero on success, the file's name in *name.
int RouterSendNotice(const char* to, const char* domain, const char* subject, const char* text,
                     std::string* name);
// Carbon copy of the message to `copyTo` as a new ".in" file whose envelope lists, as handled
// lines, the users whose mailboxes already have the message. Its outcome changes nothing.
void RouterSendCarbonCopy(RouterFile& file, const char* copyTo);
// The envelope of a carbon copy or a forward of `file`: its sender, a handled line ("to: ") for
// each user whose mailbox has the message already (so that the new file's routing gives them no
// second copy), and the recipients. Returns non-zero when written.
int RouterWriteEnvelope(QueueFile& qf, const RouterFile& file, const std::vector<std::string>& to);
// The carbon copies gathered while the file was routed (RouterFile::copyTo): each address once,
// none to a mailbox that has the message already or will get it from this file.
void RouterSendCopies(RouterFile& file);
// The mailbox of a local recipient address (resolved as the router does, aliases followed) and
// the user ID it belongs to; false when it is no local user with a mailbox file.
bool RouterMailboxOf(const std::string& address, std::string* path, std::string* id);
// A file was committed into the incoming directory: with ImmediateRouting, ask for a scan.
void RouterNoteIncomingCommit();

// The incoming router: empties the incoming directory. For every queue file there it decides,
// recipient by recipient, what the recipient is (mailbox user, alias, forward, list, responder,
// plug-in mailbox or remote address), appends local mail to mailbox files, writes forwards and
// carbon copies back into the incoming directory, gathers the remote recipients of a file into
// one ".out" file in the outgoing directory and bounces what cannot be delivered.
//
// Durability: nothing is marked handled ("To:" -> "to:") before what replaces it is on disk.
// Mailbox appends are gathered per mailbox and fsynced once for a batch of queue files; only then
// are their recipients marked and the fully handled queue files deleted. A temporary failure
// (busy mailbox, full disk, I/O error) leaves the recipient's "To:" line for the next scan, for
// at most ROUTER_PENDING_EXPIRY_SECONDS after the file was queued, and a failed append is
// truncated back so that no half message stays in a mailbox.
//
// RouterStart, RouterStop and ScanIncoming are the spine's entry points, with the secondary
// virtual domains' VdLoad (start-up step 18, vdomains.h).
// Functions returning int return non-zero for success.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <string>
#include <vector>

// ---- The spine's entry points ----------------------------------------------------------------
int RouterStart(char* err, size_t errSize);
void RouterStop();
// One incoming scan; returns non-zero to ask for another run at the next tick.
int ScanIncoming();
// The running server (its loop turning): the router settles its batches on a thread of its own
// (off again: tests).
void RouterFlushInBackground(bool on);
// Loads the secondary virtual domains.
int VdLoad(char* err, size_t errSize);

enum : int {
  ROUTER_FILES_PER_SCAN = 1000,  // queue files routed by one ScanIncoming call at most
  ROUTER_SCAN_BUDGET_MS = 100,   // ... and for about this long (the loop must stay responsive)
  ROUTER_BATCH_FILES = 256,      // queue files held open before their mailboxes are fsynced
  ROUTER_MAX_RECEIVED = 40,      // a message with more "Received:" lines is a mail loop
  ROUTER_BUSY_WAIT_MS = 500,     // how long a locked mailbox is waited for
  ROUTER_RESOLVE_ROUNDS = 8,     // re-normalisations of a changed remote address
  // A recipient left pending (a busy mailbox, a full disk, a service that does not exist yet)
  // for as long as the outgoing side keeps a message goes back to its sender.
  ROUTER_PENDING_EXPIRY_SECONDS = 604800,
};

// What the router captured at start (RouterStart reads Srv() and the ConfigFile).
struct RouterSettings {
  std::string configPath;     // ConfigFile: the main user directory
  std::string localNode;      // LocalNode
  std::string localIP;        // LocalIP
  std::string incomingDir;    // SystemIncoming, ending in "/"
  std::string outgoingDir;    // SystemOutgoing, ending in "/"
  std::string aliasList;      // IncomingAlias (with the outgoing alias joined)
  std::string outgoingAlias;  // OutgoingAlias
  std::string userDir;        // UserDirectory
  bool useFromField = true;         // UseFromField: handed to lists and responders
  bool allowUnknown = false;        // AllowUnknown: unknown local IDs go to "unknown"
  bool fourDigitYear = true;        // UseFourDigitYear: "Received:" lines
  bool forwardToSmarthost = false;  // ForwardToSmarthost: read and kept; nothing depends on it
  bool immediateRouting = true;     // ImmediateRouting: a file committed into incoming asks for a scan
};

// Starts with explicit settings (tests); RouterStart fills them from Srv() and the ConfigFile.
int RouterStartWith(const RouterSettings& settings, char* err, size_t errSize);
const RouterSettings& RouterCurrentSettings();
bool RouterIsStarted();

// One queue file while it is routed.
struct RouterFile {
  int fd = -1;                      // open exclusively for reading and writing
  std::string path;                 // full path
  std::string name;                 // the name after the last "/"
  std::string sender;               // normalised envelope sender ("" for the null sender)
  bool senderLocal = false;
  bool nullSender = false;
  std::vector<std::string> recipients;  // pending recipients of this pass, as written
  std::vector<uint32_t> offsets;        // file offset of each one's "To:" line
  std::vector<bool> handled;            // handled in this pass
  uint32_t messageOffset = 0;           // first byte after the envelope
  bool moreLeft = false;                // more pending recipients than this pass took
  int handledCount = 0;                 // handled in this pass
  int doneCount = 0;                    // marked (or to be marked) handled in the file
  bool fromListMaint = false;           // an ".mla" file
  int64_t queuedAt = -1;                // its modification time when opened (kept across marks)
  // Mailboxes (path -> user ID) that have this message: appended to in this routing, or named
  // by the envelope's handled lines (a carbon copy lists where the message has been). A second
  // recipient for one of them is handled without a second copy.
  std::vector<std::pair<std::string, std::string>> reached;
  std::vector<std::string> pendingBoxes;  // mailboxes of recipients left pending in this routing
  std::vector<std::string> copyTo;        // carbon copies to send once the file is routed
  // Looked up once per file.
  bool receiptKnown = false;
  std::string receiptTo;                // "Return-receipt-to:" address, or empty
  int receivedLines = -1;               // "Received:" header lines of the message
  bool loopBounced = false;             // the whole message went back as a mail loop
  // Totals over the passes, settled when the batch is flushed.
  int readTotal = 0;                    // recipients read
  int markedTotal = 0;                  // recipients marked handled in the file
  bool keep = false;                    // some recipient stays pending: never delete
  bool deleteWhenDone = false;          // delete the file once every recipient is marked
  bool failed = false;                  // RouteRecipient failed: the whole file goes to root
};

// Outcome of routing one recipient (or the remote group).
enum RouteOutcome : int {
  ROUTE_DONE = 1,      // handled and what replaces it is on disk: mark it now
  ROUTE_DEFERRED = 2,  // in a mailbox or a new ".out": marked once the flush has made it durable
  ROUTE_PENDING = 3,   // temporary failure or busy: the "To:" line stays for the next scan
  ROUTE_FAILED = 0,    // the recipient cannot be routed at all: the whole file goes to root
};

// Routes one pass (at most 250 pending recipients) of the queue file at `path` and settles it:
// appends are fsynced and the handled recipients marked before it returns. *moreLeft tells that
// pending recipients remain beyond the pass, *allDone that every recipient read was marked
// handled. The file is not deleted (ScanIncoming does that). Fails when a recipient could not be
// routed at all; the caller then bounces the file to root.
int RouteQueueFile(const char* path, bool* moreLeft, bool* allDone, bool fromListMaint);

// Routes recipient `index` of the file's current pass alone, or with index -1 every unhandled
// recipient of the pass together into one new ".out" file. *notBusy is cleared when the
// recipient was left pending (busy mailbox or a temporary failure).
RouteOutcome RouteRecipient(RouterFile& file, int index, bool* notBusy);

// Settles everything routed so far: fsyncs the mailboxes appended to, marks their recipients,
// deletes the queue files whose recipients are all marked (when they asked for it) and closes
// them. Returns the number of queue files deleted.
int RouterFlush();
// The same without waiting, in the running server: the batch is settled on the router's own
// thread and `after` runs on the loop thread once it is (at once, after a RouterFlush, before
// RouterFlushInBackground). Only one batch is under way at a time: a batch already under way is
// waited for first. RouterFlushBusy tells whether one is; RouterFlushWait waits for it (anything
// that opens the batch's files or mailboxes itself: a POP3 login that found the mailbox locked).
void RouterFlushStart(std::function<void(int deleted)> after);
bool RouterFlushBusy();
void RouterFlushWait();

// "Return-receipt-to:" of the message at `messageOffset` (first 16384 bytes, header block only,
// rest of the first line after blanks, at most 200 characters); empty when there is none.
std::string FindReturnReceipt(int fd, uint32_t messageOffset);
// The number of "Received:" header lines (the header block within the first 16384 bytes).
int CountReceivedLines(int fd, uint32_t messageOffset);

// The same two over a text already read (the header block of a message).
std::string FindReturnReceiptIn(const char* text, size_t len);
int CountReceivedLinesIn(const char* text, size_t len);

// Inside the outgoing delivery: the recipient record, the envelope and body readers of a queue
// file, and the slot that carries one queue file through resolution, sessions and settling.
// Several slots run side by side; each has at most one SMTP session at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/outgoing/outgoing.h"
#include "server/outgoing/smtp_client.h"

enum : size_t {
  OUT_BATCH = 50,              // recipients read per pass
  OUT_ADDRESS_MAX = 512,       // a recipient as SMTP takes it (256) and what normalising adds
  OUT_HOST_MAX = 100,
  OUT_SENDER_MAX = 300,
  OUT_BODY_BUFFER = 65536,     // bytes of the message read at a time
};

enum : uint32_t { OUT_SMART_ADDRESS = 0xFFFFFFFFu };

// One recipient of the batch being sent.
struct OutRecipient {
  std::string address;       // the normalised recipient
  std::string destHost;      // the exchanger's name, a dotted address or the smart host
  std::string node;          // the domain resolved for this recipient
  std::string gatewayNode;   // the recipient's own domain when a gateway is used
  int mxLevel = 0;
  int criticalErrors = 0;
  uint32_t groupAddress = 0;
  uint32_t address4 = 0;     // IPv4 to connect to (host order); OUT_SMART_ADDRESS: smart host
  std::string addressText;   // the same as text
  uint32_t linePos = 0;      // offset of its "To:" line
  int serverNumber = 0;      // 0-based position in the name-server list
  int routingMode = 0;
  bool viaSmartHost = false;
  bool delivered = false;
  bool decided = false;
  bool inSession = false;
  bool retry = false;
  bool rejected = false;
  bool nextLevel = false;
  bool final = false;
  bool bounce = false;
  // This implementation's own bookkeeping.
  bool skip = false;         // a retry run for another host: not part of this run
  bool settled = false;      // its outcome for this file is known (line marked, or retry noted)
  bool bounced = false;      // a bounce went out for it (at most one)
  int rcptResult = 0;        // the peer's answer to its RCPT in the current session (SMTP_RCPT_*)
};

// The envelope of one batch.
struct OutBatch {
  std::string sender;            // normalised; empty for the null sender
  bool nullSender = false;
  std::vector<OutRecipient> rcpts;
  uint32_t messageOffset = 0;    // first byte after the envelope
  bool last = true;              // no pending recipient line after this batch
  uint32_t nextResume = 0;       // where the next batch's recipients start
};

// Reads the envelope from the start of `fd`: the sender and at most `max` pending "To:" lines at
// offsets >= resume. Fails (logging why) when the envelope is unreadable.
int OutReadEnvelope(int fd, uint32_t resume, size_t max, const char* bangGateway, OutBatch& b);

// The message after the envelope, in pieces of whole lines (long lines in several pieces).
struct OutBodyReader {
  int fd = -1;
  std::vector<char> buf;
  size_t pos = 0;
  size_t len = 0;
  bool eof = false;
  bool atLineStart = true;
};
bool OutBodyStart(OutBodyReader& r, int fd, uint32_t offset);
bool OutBodyNext(OutBodyReader& r, const char** data, size_t* len, bool* lineStart, bool* lineEnd);
// The next run of whole lines that go on the wire as they stand (each ends in CR LF, none starts
// with "."), about `max` bytes at most (one line always), taken from the reader; *lines counts
// them. False when the next line needs OutBodyNext (a change, a line longer than the buffer, the
// end of the file).
bool OutBodySpan(OutBodyReader& r, size_t max, const char** data, size_t* len, long* lines);

// Host texts.
bool OutParseDotted(const char* text, uint32_t* address);  // host order
std::string OutDotted(uint32_t address);
bool OutIsLocalName(const char* host);  // LocalNode, OutgoingAlias or an IncomingAlias entry
std::vector<std::string> OutSmartHosts();

// A bounce or notice of the outgoing side was committed at `path`: one in the incoming directory
// is routed at once (as mail received over SMTP is), not at the next period of the router.
void OutNoteQueued(const char* path);

// The scan's notice that a retry request (XTRN, forced) wants another run.
void OutScanWanted();
// True when a slot has this file open.
bool OutFileInUse(const std::string& path);

// Sent files are deleted on a thread of the outgoing delivery's own (out_reaper.cpp). Until
// the delete is done the scan passes the name over (OutBeingDeleted, which also notes that it
// did); a file that took the same name meanwhile is handed to `requeue` afterwards.
void OutDeleteLater(const std::string& path, void (*requeue)(const std::string&));
bool OutBeingDeleted(const std::string& path);
// Waits until the deletes under way are done and their finishes have run (tests, shutdown).
void OutDeletesWait();
// Shutdown: waits for the deletes under way and stops the thread.
void OutDeletesFinish();

// The auto-responder. A responder is a user-directory entry of kind r whose file (".cfr", an INI
// file) holds [Configuration] (its switches) and [Files] (file identifier = path). Mail to it is
// answered by AnswerRequest: the body is read as commands (send/get [mode=...] id, list, help,
// end) and each file asked for goes back as a message of its own, with a transcript of the
// commands; or, when SendOnRequest is off, every message gets all files in one message.
//
// No answer goes to automatic mail: a null envelope sender, Auto-Submitted other than "no",
// Precedence bulk/list/junk, a List-Id header, the built-in daemon addresses (mailer-daemon,
// postmaster, owner-*, *-request) and the patterns of [NoResponding] in the program's INI file
// (NumItems, NoRespond1..N; with none, the built-in "mailer-daemon@*"). Every answer carries
// "Auto-Submitted: auto-replied" and goes to the envelope sender; a request gets at most
// ResponderMaxFiles files and an address at most ResponderMaxRepliesPerDay answers a day (both
// in [Torvane] of the user directory's file).
//
// Also here: the three body writers that frame a file in a response message (plain, uuencode,
// base64), and the dialogs "Edit Responder No Response List...", 1900 and 1200.
//
// Functions returning int return non-zero for success.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/ui.h"
#include "server/msgfiles/queuefile.h"

enum : int {
  NORESPOND_PATTERN_MAX = 99,  // characters of one pattern
  NORESPOND_ITEMS_MAX = 10000, // patterns read at most
};

// Pattern language, after lower-casing both: a character other than "*" must equal the one at
// the same place; a "*" that ends the pattern matches whatever follows; a "*" followed by more
// pattern text lines that text (its length as written) up with the end of the address (no match
// when fewer characters are left); once the pattern ends the address matches, whatever follows.
bool MatchNoResponsePattern(const char* address, const char* pattern);
// True when no pattern matches (an answer may be sent). Lower-cases `address` in place.
bool MayAutoRespond(char* address, const char* iniPath);
// The patterns in force: the non-empty items in key order, or the built-in one.
std::vector<std::string> ReadNoResponsePatterns(const char* iniPath);

// The dialog, opened by the main menu's "No Autoresponding List..." (its weak default beside
// the spine says the feature is not available). Returns its handle.
enum : int {
  NR_LIST = 2601, NR_PATTERN = 2602, NR_ADD = 2603, NR_DELETE = 2604, NR_TEST = 2605,
};
extern const UiDialogDef kNoResponseDialog;
uint32_t OpenNoResponseDialog(uint32_t owner = 0, const char* iniPath = nullptr);

// The built-in daemon addresses that are never answered, whatever [NoResponding] holds: the
// local part (of user@host or a bare local ID) is mailer-daemon or postmaster, begins with
// "owner-" or ends with "-request" (any case).
bool IsDaemonAddress(const char* address);

// ---- Transcript -------------------------------------------------------------------------------
enum : size_t {
  RESPONDER_BUFFER = 16384,      // bytes of a request read, and of the transcript
  RESPONDER_CLOSING_ROOM = 512,  // transcript space kept for its closing lines
  RESPONDER_ID_MAX = 100,        // characters of a file identifier
  RESPONDER_PATH_MAX = 200,      // characters of a path in a ".cfr" file
  RESPONSE_READ_BLOCK = 16384,   // the writers read the file in blocks of this size
  RESPONSE_WRITE_BUFFER = 8192,  // and write out their output when it holds more than half
};
// The transcript of a request. It never grows past `limit`: a text that does not fit is cut at
// the limit and later texts are dropped (the closing lines have their own room).
struct Transcript {
  std::string text;
  size_t limit = RESPONDER_BUFFER - RESPONDER_CLOSING_ROOM;
  std::string last;  // the text appended last ("" when none since ClearLast)
  // False when the text did not fit whole.
  bool Append(const std::string& s);
  bool AppendId(unsigned id, const char* arg = "");  // a string-table text with one "%s"
  size_t Room() const { return text.size() < limit ? limit - text.size() : 0; }
  void ClearLast() { last.clear(); }
};

// ---- Body writers -----------------------------------------------------------------------------
// Each ends the header block of `out` itself, adds MIME headers when `mime` is set, copies or
// encodes the whole of `in` (positioned at its start) and reports a failure in the transcript.
//   plain     "\r\n" then the bytes; a final block shorter than 16384 bytes loses a final Ctrl-Z
//   uuencode  "begin 644 <name>", lines of 45 bytes ("`" for a zero value), "`", "end"
//   base64    lines of 76 characters; without MIME the line "====" ends it, with MIME the
//             closing boundary of the one-part multipart body
// <name> is the path after its last "/"; a path without one is refused (5261).
int WritePlainBody(QueueFile& out, int in, const char* path, Transcript& t, bool mime);
int WriteUuencodedBody(QueueFile& out, int in, const char* path, Transcript& t, bool mime);
int WriteBase64Body(QueueFile& out, int in, const char* path, Transcript& t, bool mime);

// ---- Responder files ---------------------------------------------------------------------------
struct ResponderConfig {
  bool sendOnRequest = true;
  bool sendAsAttachment = true;  // true: no MIME headers on the file messages
  bool copyToUser = false;
  std::string copiedUser;
  bool doAutoResponseLog = false;
  std::string autoResponseLog;
  bool allowArListing = true;
};
ResponderConfig ReadResponderConfig(const char* cfr);
// Writes every key of [Configuration].
int WriteResponderConfig(const char* cfr, const ResponderConfig& c);
// The [Files] keys in section order.
std::vector<std::string> ResponderFileIds(const char* cfr);
// The ".cfr" path of a responder entry (a relative one lies beside the user directory's file);
// empty when the entry has none.
std::string ResponderConfigPath(const char* responder, const char* userConfig);
// The path of a [Files] value: a relative one lies beside the ".cfr" file.
std::string ResponderFilePath(const char* value, const char* cfr);
// True when the first 512 bytes hold a byte with its top bit set or a control character other
// than NUL, CR, LF, tab and Ctrl-Z.
bool IsBinaryData(const unsigned char* data, size_t n);

// ---- Requests -----------------------------------------------------------------------------------
enum ResponseMode : int { MODE_AUTOMATIC = 0, MODE_PLAIN, MODE_UUENCODE, MODE_BASE64 };

// What the router knows of a message to a responder.
struct ResponderCall {
  const char* responder = "";     // the entry's ID
  const char* sender = "";        // the normalised envelope sender ("" for the null sender)
  int fd = -1;                    // the queue file and the offset of its message
  uint32_t messageOffset = 0;
  const char* userConfig = "";    // the user directory's file through which the entry was found
  const char* incomingDir = "";
  const char* outgoingDir = "";
  const char* domain = "";        // the domain of the responder's own address
  const char* localNode = "";
  const char* localIP = "";
  const char* aliasList = "";
  const char* outgoingAlias = "";
  const char* userDir = "";       // UserDirectory (response logs without a directory)
  bool useFromField = true;
  const char* mainConfig = "";    // the ConfigFile ([NoResponding])
};

// One request while it is answered.
struct ResponderRequest {
  const ResponderCall* call = nullptr;
  std::string responder;
  std::string envelopeSender;  // simplified; answers go here
  std::string fromHeader;      // the request's "From:" value
  std::string requester;       // where the files go: the envelope sender
  std::string domain;
  std::string cfr;             // the responder's file ("" when it has none)
  std::string body;            // up to 16384 bytes of the message
  size_t pos = 0;              // the start of the line being processed
  Transcript transcript;
  int filesSent = 0;
  int maxFiles = 10;
  int repliesPerDay = 50;
  bool noResponse = false;
  bool replyRequired = false;
};

// Answers the message at call.messageOffset of call.fd. Returns 1 when it was taken (answered or
// refused as automatic mail), -1 when it is to stay queued (it cannot be read now). The list
// server's entry never comes here: the router hands its mail to the lists (RouterAnswerListServer).
// *consumed is set on entry; when the request is also to be delivered to the responder's
// CopiedUser, that ID goes to (idBuf, idSize) and *consumed is cleared.
int AnswerRequest(const ResponderCall& call, char* idBuf, size_t idSize, bool* consumed);
// One body line (at r.pos) of an ordinary responder; false ends the processing of the request.
bool ProcessResponderLine(ResponderRequest& r);
// One file as a message of its own to `requester`. `idOrPath` is a [Files] identifier, or a path
// when pathGiven (for callers inside the server only, never a path taken from mail).
int SendFileResponse(const char* requester, const char* responder, const char* idOrPath,
                     ResponseMode mode, Transcript& t, const char* cfr, const char* incomingDir,
                     const char* outgoingDir, bool pathGiven, const char* subject, bool mime,
                     const char* title, const char* domain, const char* userConfig = nullptr);
// All text files of [Files] in one message: "first", the others in order, "last".
int SendAllFilesResponse(const char* requester, const char* responder, Transcript& t,
                         const char* cfr, const char* incomingDir, const char* outgoingDir,
                         const char* domain, const char* userConfig);
// One line "responder,from,date,time,result" appended to the responder's AutoResponseLog.
void LogResponse(const char* fromHeader, const char* responder, const char* result,
                 const char* cfr, const char* userDir);
// Answers to `address` counted today; TakeReplySlot counts one more unless `perDay` are used up.
bool TakeReplySlot(const std::string& address, int perDay);
void GiveBackReplySlot(const std::string& address);  // a slot taken for an answer that did not go
void ResetReplyCounts();  // tests

// ---- Dialogs 1900 and 1200 ------------------------------------------------------------------------
enum : int {
  AR_ONREQUEST = 1901, AR_ATTACH = 1902, AR_COPY = 1903, AR_COPIED = 1904, AR_LOG = 1905,
  AR_LOGFILE = 1906, AR_LISTING = 1907, AR_VERIFY = 1908, AR_BROWSE = 1909, AR_COPYFROM = 1910,
  AR_ITEMS = 1911,
  AS_NAME = 1201, AS_FILES = 1202, AS_ID = 1203, AS_PATH = 1204, AS_BROWSE = 1205, AS_ADD = 1206,
  AS_MODIFY = 1207, AS_DELETE = 1208,
};
extern const UiDialogDef kResponderDialog;
extern const UiDialogDef kResponderFilesDialog;
// "Configure Autoresponder..." for `responder` and its file; "Edit Responder Items..." opens
// "Configure Auto Responder...". `userConfig` is the user directory checked for the copied user.
// (The users dialog declares the first with a weak default of its own.)
uint32_t OpenResponderDialog(uint32_t owner, const char* responder, const char* cfr,
                             const char* userConfig);
uint32_t OpenResponderFilesDialog(uint32_t owner, const char* responder, const char* cfr);

// The router's hand-off (declared with a weak default beside the router): AnswerRequest with the
// router's data in plain arguments; 1 taken, 0 failed, -1 stays queued.
int RouterAnswerRequest(const char* responder, const char* sender, int fd, uint32_t messageOffset,
                        const char* userConfig, const char* domain, const char* incomingDir,
                        const char* outgoingDir, const char* localNode, const char* localIP,
                        const char* aliasList, const char* outgoingAlias, const char* userDir,
                        bool useFromField, const char* mainConfig, char* idBuf, size_t idSize,
                        bool* handled);

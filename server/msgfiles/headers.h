// Message headers: the lines the server writes itself ("Received:", "Date:", "Message-Id:", the
// headers added when missing, the mailbox separator), the rewrite of a message's header block,
// "From " quoting for mailboxes, and CopyMessage, the one place where a stored message is
// transformed while it is copied into a mailbox, a new queue file or a bounce.
//
// Dates are local time in the C locale with a numeric zone: "Tue, 22 Dec 2026 03:18:21 +0000"
// (the two-digit-year form "Tue, 22 Dec 26 03:18:21 +0000" only in "Received:" lines when
// UseFourDigitYear is off). Times come from WallClockNow (platform/tick.h).
//
// Functions returning int return non-zero on success; the fd forms write to a descriptor and
// report a failed write as failure, the std::string forms append to `out`.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#define TORVANE_VERSION_TITLE "Torvane -Win16- V1.07beta1.6.s"

// The headers-seen set.
enum : unsigned {
  HDR_SEEN_TO = 1,
  HDR_SEEN_FROM = 2,
  HDR_SEEN_DATE = 4,
  HDR_SEEN_SUBJECT = 8,
  HDR_SEEN_MESSAGE_ID = 32,
};

enum : size_t {
  COPY_BUFFER = 16384,   // the first block of a message, whose header block is rewritten
  DATE_TEXT_MAX = 64,    // enough for any formatted date
  RECEIVED_HOST_MAX = 255,  // longest host text put into a "Received:" line
  FOLD_COLUMN = 70,      // address headers are folded when their count reaches this
};

// Dates. FormatDateAt formats `when` (seconds since the epoch); FormatDate the current time with
// a four-digit year; FormatMessageIdTime "%Y%m%d%H%M%S" of the current time. Return the length.
int FormatDateAt(int64_t when, bool fourDigitYear, char* buf, size_t size);
int FormatDate(char* buf, size_t size);
int FormatMessageIdTime(char* buf, size_t size);

// One "Received:" line without its final CR LF (control characters in the host texts become
// "?", and each host text is cut to RECEIVED_HOST_MAX characters):
//   from host and peer:  "Received: from %s by %s\r\n    (%s::%s,%s); %s"
//   from host, no peer:  "Received: from %s by %s\r\n    (%s,%s); %s"
//   no from host:        "Received: by localhost from %s\r\n    (%s,%s); %s"
// fromHost and peer may be null or empty. Returns the length (0 when it did not fit).
int FormatReceivedLine(char* buf, size_t size, const char* byHost, const char* fromHost,
                       const char* peer, const char* via, const char* version, bool fourDigitYear);
std::string FormatReceivedLine(const char* byHost, const char* fromHost, const char* peer,
                               const char* via, const char* version, bool fourDigitYear);
// Writes the line and CR LF; *length (when given) is the line's length plus 2.
int WriteReceivedLine(int fd, const char* byHost, const char* fromHost, const char* peer,
                      const char* via, const char* version, bool fourDigitYear,
                      size_t* length = nullptr);
// "Date: <now>\r\n".
int WriteDateHeader(int fd);
// "\r\nFrom %s %s\r\n" with the sender ("MAILER-DAEMON" for the null sender) and the date; with
// a tag, " %s" and the tag follow the date. The router tags each message it appends with the
// queue file it came from and where in the mailbox it begins, so that no two messages of a
// mailbox have the same separator line, which mailbox readers take into their message ids.
int WriteMailboxSeparator(int fd, const char* sender, const char* tag = nullptr);
std::string FormatMailboxSeparator(const char* sender, const char* tag = nullptr);

// True for "To", "From", "Return-Path", "Sender", "Reply-To", "Cc" and "X-Sender", with or
// without the colon, in any case.
bool IsAddressHeader(std::string_view name);

// What the header rewrite needs to know.
struct HeaderContext {
  const char* localNode = "";
  const char* localIP = "";
  const char* configPath = nullptr;  // the user directory's file; null: the ConfigFile
  bool mapAliases = false;
  const char* aliasList = "";
  const char* outgoingAlias = "";
};

// One logical header line (continuations joined with their CR LF, trailing blanks removed):
//  - a line beginning with a blank or tab, or one that is not "name:" (name = printable
//    characters up to the first ":", so "Subject:x" is a header), ends the header block:
//    *endOfHeaders is set and nothing is written;
//  - a mailbox "From " line and "Status:" are dropped;
//  - "To", "From", "Date", "Subject" and "Message-Id" are recorded in *seen;
//  - address headers are rebuilt: elements (split at commas outside quotes and parentheses)
//    pass through NormaliseAddress (qualify, normalise, only-local); a local account that is not
//    a forward becomes "Full Name <address>" ("???" without a name; a name with special
//    characters is quoted), a "To:" element starting "Multiple recipients" stays as written;
//    the line is folded after a comma once the count reaches FOLD_COLUMN;
//  - everything else is written unchanged, followed by CR LF.
int RewriteHeaderLine(std::string& out, std::string_view line, const HeaderContext& ctx,
                      unsigned* seen, bool* endOfHeaders);
int RewriteHeaderLine(int fd, const char* line, const HeaderContext& ctx, unsigned* seen,
                      bool* endOfHeaders);

// Writes, in this order, each of From, To, Date, Subject ("None" without a default) and, when a
// tag is given, Message-Id ("<time.tag@node>") that `seen` lacks. A null or empty default sender
// is written as "MAILER-DAEMON@" + local node.
int AddMissingHeaders(std::string& out, unsigned seen, const char* defaultSender,
                      const char* defaultRecipient, const char* defaultSubject,
                      const char* localNode, const char* messageIdTag);
int AddMissingHeaders(int fd, unsigned seen, const char* defaultSender,
                      const char* defaultRecipient, const char* defaultSubject,
                      const char* localNode, const char* messageIdTag);

// "From " quoting of a body for a mailbox: a line that follows an empty line (or is the first
// body line) and that, after any number of ">", begins "From " gets one more ">". Lines end at
// CR LF, at a bare LF or at a bare CR, exactly as the mailbox reader splits them, so no line can
// start a message there that the quoting did not see. The state carries across calls, so a line
// cut by a block border (even between its CR and LF) is handled like any other. Call QuoteFromFinish at the
// end to release bytes held while a line start was undecided.
struct FromQuoter {
  bool prevEmpty = true;     // the previous line was empty (or there was none yet)
  bool atLineStart = true;
  bool deciding = false;     // holding the start of a line that may still become "From "
  std::string held;
  size_t lineLen = 0;        // bytes of the current line so far (without its LF)
  char firstChar = 0;
  bool afterCR = false;      // the last line ended with a CR: an LF next still belongs to it
};
void QuoteFromLines(FromQuoter& q, const char* data, size_t len, std::string& out);
void QuoteFromFinish(FromQuoter& q, std::string& out);

// CopyMessage: writes a "Received:" line (no from host: "by localhost from <node>"), then the
// source from sourceOffset. With processHeaders and no byte limit, the header block in the first
// COPY_BUFFER bytes is rewritten (RewriteHeaderLine) and completed (AddMissingHeaders), followed
// by exactly one empty line; a header block that does not end within that block is copied
// unchanged and gets no added headers. In mailbox mode the body is "From "-quoted. With a byte
// limit (>= 0) at most that many bytes of the source are copied, unchanged.
struct CopyParams {
  bool mailbox = false;
  int64_t sourceOffset = 0;
  const char* localNode = "";
  const char* localIP = "";
  const char* via = "router";
  const char* version = TORVANE_VERSION_TITLE;
  bool processHeaders = true;
  const char* configPath = nullptr;
  const char* sender = "";          // default "From:" (the envelope sender)
  const char* recipient = "";       // default "To:"
  const char* defaultSubject = nullptr;
  bool mapAliases = false;
  const char* aliasList = "";
  const char* outgoingAlias = "";
  bool fourDigitYear = true;
  int64_t byteLimit = -1;
  const char* messageIdTag = nullptr;  // e.g. the queue file's name; null: no Message-Id added
};
//
// With `restAt` (outside mailbox mode, without a byte limit), the copy stops after the first
// block: *restAt is where the rest of the source begins, to go over unchanged with CopyRest
// (any thread), or -1 when nothing is left.
int CopyMessage(const CopyParams& p, int source, int dest, char* err = nullptr, size_t errSize = 0,
                int64_t* restAt = nullptr);
// Appends the source from byte `at` to its end at the destination's position, unchanged; reads
// with pread, so the source's position does not matter. Non-zero on success.
int CopyRest(int source, int64_t at, int dest);

// A display name as an RFC 5322 phrase: kept as it is when it holds only atoms and blanks,
// otherwise quoted (with " and \\ escaped, line ends dropped).
std::string FormatDisplayName(const std::string& name);

// UseFourDigitYear of the ConfigFile (default true).
bool UseFourDigitYearSetting();

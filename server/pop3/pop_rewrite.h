// The mailbox update at QUIT: the kept messages are written to a new file beside the mailbox
// (its name with the last character replaced by "z"; when a file of that name exists, which may
// be the mailbox itself or someone else's file, it is left alone and ".1", ".2", ... is added to
// the name instead), each with exactly one "Status:" line (R
// when it was read, U otherwise, followed by O), the file is fsynced and renamed over the
// mailbox, and the directory is fsynced; a mailbox with nothing left is deleted. Bytes that were
// appended to the mailbox after it was parsed are copied to the new file unchanged, so no mail
// that arrived during the session is lost. On any failure the mailbox stays as it was. A copy
// that an update cut short (the program ended while it ran) left beside the mailbox is removed,
// under the mailbox's lock, before the next update writes one and at start.
//
// PopRewriteMailbox touches only the files named in its job, so it may run on the worker thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct PopRewriteKeep {
  uint64_t offset;      // separator line
  uint64_t contentEnd;  // end of the stored message (framing left out)
  bool retrieved;
};

enum : int {
  POP_REWRITE_FAILED = 0,
  POP_REWRITE_WRITTEN = 1,
  POP_REWRITE_DELETED = 2,
  POP_REWRITE_UNCHANGED = 3,
};

struct PopRewriteJob {
  int fd = -1;                 // the mailbox, open and locked (the job does not close it)
  std::string path;
  uint64_t parsedSize = 0;     // bytes of the file the session parsed
  uint64_t preambleEnd = 0;    // bytes before the first separator
  bool preambleBlank = true;
  bool changed = false;        // a message was deleted or read: the file must be written
  std::vector<PopRewriteKeep> keep;  // the undeleted messages in file order
  std::vector<std::string> leftovers;  // copies an earlier update left behind: removed first
  // Results.
  int result = POP_REWRITE_FAILED;
  std::string error;           // what failed, for the log
};

struct PopMailbox;
// Fills in what the job takes from the parsed, open mailbox: its descriptor, path, parsed size
// and preamble. The caller adds `changed` and the kept messages.
void PopRewriteJobFor(PopRewriteJob* job, const PopMailbox& box);

// Runs the job; returns job->result.
int PopRewriteMailbox(PopRewriteJob* job);

// The status rewrite of a message's first bytes (starting at its separator line): the first
// "Status:" header line is replaced by "Status: %cO", or one is added before the empty line that
// ends the headers, or, when neither lies within these bytes, after the separator line. The
// letter is R when `retrieved` or the old value held an R, else U. Appends to out.
void PopStatusRewrite(const char* chunk, size_t length, bool retrieved, std::string& out);

// The name of the temporary file of a mailbox: its last character replaced by "z".
std::string PopRewriteTempName(const std::string& path);

// ---- Left-over copies (pop_leftover.cpp) ----
// The copies an update of `path` cut short may have left: its temporary name and that name with
// ".1", ".2", ... added, as far as they exist, leaving out the mailbox itself and every name in
// `mailboxes` (the mailboxes of the user directory, which a temporary name may coincide with).
// The caller holds the mailbox's lock.
std::vector<std::string> PopLeftoverCopies(const std::string& path, const std::vector<std::string>& mailboxes);
// The mailboxes of the user directory of configuration file `cfg` (absolute paths).
std::vector<std::string> PopUserMailboxes(const char* cfg);
// The left-over copies of `path` when there may be any; the user directory is only read when a
// file of a temporary name exists.
std::vector<std::string> PopLeftoversOf(const std::string& path, const char* cfg);
// At start: for every mailbox of the user directory that can be locked now, removes its
// left-over copies (each logged). Returns how many were removed.
int PopRemoveAllLeftovers(const char* cfg);

// A mailbox's record of appends under way: while the router appends a batch of messages to a
// mailbox, "<mailbox>.tail" holds the length the mailbox had before them. Once the appends are on
// disk and before their recipients are marked handled, the list of the batch's copies goes on
// record too (where each starts, and the queue file and recipient lines it stands for), ended by
// a "." line and synced; the record is removed once the recipients are marked. A record that is
// still there when the mailbox is next locked means that the program was stopped in the middle.
// Whoever locks the mailbox next (the router before it appends, the POP3 server before it reads)
// repairs it: without a whole list of copies nothing was marked yet, and the mailbox goes back to
// the recorded length; with one, it goes back to the first copy whose recipients are not all
// marked (marking goes in the order of the copies), and the copies before it stay. So no cut-off
// copy is ever shown, and a recipient still pending gets one whole copy, never a second.
//
// The record:  "<length>" CR LF
//              { "<start> <inode> <size> <mark>[,<mark>...] <queue file path>" CR LF } "." CR LF
// A copy counts as delivered when its queue file is gone (it is deleted only once every
// recipient is marked) or no longer the same file (inode and size), or every mark reads "to:".
// Functions returning int return non-zero for success.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// One copy appended in a batch: where it starts in the mailbox, and the recipient lines of its
// queue file that it stands for.
struct MailboxTailCopy {
  int64_t start = 0;
  std::string queuePath;
  uint64_t inode = 0;
  int64_t size = 0;
  std::vector<uint32_t> marks;
};

std::string MailboxTailPath(const std::string& mailbox);
// Writes the record (not synced: it is there for a killed process, whose writes the kernel keeps).
int MailboxTailBegin(const std::string& mailbox, int64_t length);
// Adds the batch's copies (in the order their recipients will be marked: by start) and the "."
// line to the record, and syncs it; the caller marks only after it succeeded.
int MailboxTailCommit(const std::string& mailbox, const std::vector<MailboxTailCopy>& copies);
// Removes the record (once the recipients are marked, or when there is nothing to repair).
int MailboxTailEnd(const std::string& mailbox);
// Under the mailbox's lock (fd: the locked descriptor, read-only is enough): when a record is
// left, truncates the mailbox back as the record says, syncs it and removes the record.
// Returns the number of bytes dropped (0 when there was no record or nothing beyond it), or -1
// when the mailbox could not be truncated (the record is then kept for the next try).
int64_t MailboxTailRepair(const std::string& mailbox, int fd);

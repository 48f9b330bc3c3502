// A mailbox's record of appends under way: while the router appends a batch of messages to a
// mailbox, "<mailbox>.tail" holds the length the mailbox had before them. The record is removed
// once the appends are on disk and before their recipients are marked handled, so a record that
// is still there when the mailbox is next locked means that the program was killed in the middle:
// the appends after that length are either cut off or not yet counted as delivered, and their
// recipients are still pending in their queue files. Whoever locks the mailbox next (the router
// before it appends, the POP3 server before it reads) truncates it back, so no cut-off copy is
// ever shown and the pending recipients get one whole copy when they are routed again.
// Functions returning int return non-zero for success.
#pragma once
#include <cstdint>
#include <string>

std::string MailboxTailPath(const std::string& mailbox);
// Writes the record (not synced: it is there for a killed process, whose writes the kernel keeps).
int MailboxTailBegin(const std::string& mailbox, int64_t length);
// Removes the record; the caller syncs the mailbox's directory before it marks anything.
int MailboxTailEnd(const std::string& mailbox);
// Under the mailbox's lock (fd: the locked descriptor, read-only is enough): when a record is
// left, truncates the mailbox back to the recorded length, syncs it and removes the record.
// Returns the number of bytes dropped (0 when there was no record or nothing beyond it), or -1
// when the mailbox could not be truncated (the record is then kept for the next try).
int64_t MailboxTailRepair(const std::string& mailbox, int fd);

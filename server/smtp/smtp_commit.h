// Group commit of received messages. At the end of DATA a session hands its finished work file over
// instead of committing it itself (the bytes still on their way to it through the queue writer's
// thread included: the commit waits for them, off the loop's thread). The files handed over in a
// loop turn form a batch: each is fsynced, renamed to a fresh ".in" name (never replacing a file),
// each directory is fsynced once, and only then is each owner told the outcome, so that messages
// that finish together share the cost of the directory sync. With the turn procedure installed the
// fsyncs and renames run on a committer thread of this module while the loop goes on (the next
// batch gathers meanwhile); the owners' calls stay on the loop thread. An owner that goes away
// before the end is forgotten: its file is still committed (the client may have sent "." and closed
// at once).
#pragma once
#include <cstddef>
#include <string>

#include "server/msgfiles/queuefile.h"

// ok: the file is durable under finalPath; otherwise finalPath is the work file's old name and
// the file is gone, and writeFailed tells that what failed was a write of the message's own
// bytes (the writer thread's, a full disk) rather than the sync or the publication.
typedef void (*SmtpCommitDoneProc)(void* owner, bool ok, const char* finalPath, bool writeFailed);

// Takes over `qf` (moved from). `owner` is told once through `done` after the flush.
void SmtpCommitSubmit(QueueFile&& qf, SmtpCommitDoneProc done, void* owner);
// The owner is gone: nobody is told.
void SmtpCommitForget(void* owner);
// Synchronously finishes the batches under way and commits everything handed over; returns the
// number of files published meanwhile.
int SmtpCommitFlush();
size_t SmtpCommitQueued();
// Registers the turn procedure that starts a batch at the end of each loop turn.
void SmtpCommitInstall();

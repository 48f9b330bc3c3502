// Group commit of received messages. At the end of DATA a session hands its finished work file
// over instead of committing it itself; once per loop turn SmtpCommitFlush fsyncs every file
// handed over in that turn, renames each to a fresh ".in" name (never replacing a file), fsyncs
// each directory once and only then tells each owner the outcome, so that messages that finish
// together share the cost of the directory sync. An owner that goes away before the flush is
// forgotten: its file is still committed (the client may have sent "." and closed at once).
#pragma once
#include <cstddef>
#include <string>

#include "server/msgfiles/queuefile.h"

// ok: the file is durable under finalPath; otherwise finalPath is the work file's old name and
// the file is gone.
typedef void (*SmtpCommitDoneProc)(void* owner, bool ok, const char* finalPath);

// Takes over `qf` (moved from). `owner` is told once through `done` after the flush.
void SmtpCommitSubmit(QueueFile&& qf, SmtpCommitDoneProc done, void* owner);
// The owner is gone: nobody is told.
void SmtpCommitForget(void* owner);
// Commits everything handed over; returns the number of files published.
int SmtpCommitFlush();
size_t SmtpCommitQueued();
// Registers SmtpCommitFlush as a turn procedure of the loop (once).
void SmtpCommitInstall();

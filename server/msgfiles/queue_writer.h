// The queue files' writer thread (inside the message-file layer): the bytes a queue file gathers
// are written to it on this thread, in order, while the thread that fills the file (the loop,
// receiving a message) goes on. A file's queued writes are waited for before anything else
// touches its descriptor (QueueWriterDrain), and a failed write marks the file failed there.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

struct QueueWriterState;  // one per queue file with writes under way

// True while the writer runs (QueueWriterStart in queuefile.h); otherwise files write at once.
bool QueueWriterRunning();
// Queues `bytes` (taken over) for descriptor `fd`; `state` is created on first use. Waits while
// the file has much queued already (the disk is behind). False when the writer does not run.
bool QueueWriterPut(std::shared_ptr<QueueWriterState>& state, int fd, std::string&& bytes);
// Waits until every write queued for the file is done; false (with errno set) when one failed.
bool QueueWriterDrain(const std::shared_ptr<QueueWriterState>& state);

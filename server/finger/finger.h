// The finger service: the daemon that answers finger queries on SysOptFngr (default 79) when
// bit 16 of the service set is on, and the client that sends reverse fingers (new-mail notices
// to a user's finger address, bit 32) and forced connections, one every 10 seconds from a queue.
// The spine calls the support layer's step (FingerLayerInit), the daemon's start (FingerStart,
// step 23; a failure is logged and start-up goes on) and the 10-second job (FingerPeriodic).
#pragma once
#include <cstddef>
#include <cstdint>

int FingerLayerInit(char* err, size_t errSize);
int FingerStart(uint32_t rights, char* err, size_t errSize);
void FingerPeriodic();

// Keeps the node name and the configuration file, clears the session counter and the queue.
int FingerInit(const char* localNode, const char* configPath, char* err, size_t errSize);
// Queues an outgoing connection. Reverse (the router, after new mail reached `user`'s mailbox):
// only with bit 32 in the service set and in the user's rights, to the user's finger address,
// once per waiting user; `host` and `port` are not used. Forced: to `host` on `port`.
// Returns non-zero when a request was queued.
int FingerQueue(const char* user, const char* host, int port, bool reverse);
// The 10-second job: starts the oldest request that may go now.
void FingerPoll();
// The daemon's port (0 when it is not running), and its stop (tests).
unsigned FingerListeningPort();
void FingerStop();
// Daemon sessions open at once; the next connection is refused.
enum : int { FINGER_SESSION_LIMIT = 10 };

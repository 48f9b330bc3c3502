// The one event loop: epoll over every descriptor, timer 1 (a 250 ms timerfd), posted messages
// (an eventfd, the only thing another thread may touch), signals through a signalfd, and one
// worker thread for work that can only block. Handlers run on the loop's thread and never nest.
#pragma once
#include <cstdint>
#include <functional>

enum : uint32_t {
  LOOP_READ = 0x1,   // readable (or a listening socket has a connection to accept)
  LOOP_WRITE = 0x2,  // writable (or a connect finished: read SO_ERROR)
  LOOP_ERROR = 0x4,  // error condition on the descriptor
  LOOP_HUP = 0x8,    // peer hung up
};

using LoopFdProc = void (*)(int fd, uint32_t events, void* ctx);
using LoopTimerProc = void (*)(void* ctx);
using LoopMsgProc = void (*)(uint32_t msg, uintptr_t wparam, intptr_t lparam);
using LoopTurnProc = void (*)(void* ctx);

// Posted message numbers understood by the program (others are free for subsystems, >= 0x400).
enum : uint32_t {
  LOOP_MSG_CLOSE = 0x10,      // wparam non-zero: posted by the program itself, no questions
  LOOP_MSG_REOPEN_LOG = 0x11, // SIGHUP
  LOOP_MSG_QUEUE_WAKE = 0x12, // SIGUSR1: another program put files into the queues
  LOOP_MSG_USER = 0x400,
};

// Returns non-zero on success. Safe to call again after LoopShutdown (tests).
int LoopInit();
void LoopShutdown();

// Descriptor registration; mask is LOOP_READ and/or LOOP_WRITE. Returns non-zero on success.
int LoopAddFd(int fd, uint32_t mask, LoopFdProc proc, void* ctx);
int LoopModFd(int fd, uint32_t mask);
void LoopDelFd(int fd);

// Timer 1: one periodic timer. Returns non-zero on success.
int LoopSetTimer(uint32_t periodMs, LoopTimerProc proc, void* ctx);
void LoopKillTimer();

// Posted messages: delivered in order on the loop's thread to the message procedure.
void LoopSetMessageProc(LoopMsgProc proc);
void LoopPost(uint32_t msg, uintptr_t wparam, intptr_t lparam);  // any thread
void LoopPostQuit(int code);                                     // ends LoopRun with code

// Called once after each batch of events has been handled (group commits flush here). Adding
// the same (proc, ctx) pair again changes nothing.
void LoopAddTurnProc(LoopTurnProc proc, void* ctx);
// Loop thread: the next wait for events returns at once, so that the turn procedures run again
// without waiting for an event or the timer (work that a turn procedure has been asked to do).
void LoopWakeSoon();

// The number of turns the loop has finished (0 before the first one, and whenever the loop is not
// set up): work that wants to look at something at most once per turn (a file's stamp) compares
// it with the last value it saw, and looks every time at 0. Any thread may read it.
uint64_t LoopTurnCount();

// Runs the loop until the quit message; returns its code.
int LoopRun();
// Handles what is ready now, waiting at most timeoutMs; returns the number of events handled.
int LoopRunOnce(int timeoutMs);

// Work that can only block: `work` runs on the worker thread, then `done` runs on the loop's
// thread. `work` must not touch server state.
void LoopRunOnWorker(std::function<void()> work, std::function<void()> done);
// Any thread: `done` runs on the loop's thread, in order with posted messages (a thread of a
// subsystem's own hands its results back this way).
void LoopPostDone(std::function<void()> done);

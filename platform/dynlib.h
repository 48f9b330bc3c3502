// Dynamic libraries (dlopen, dlsym, dlclose), the check that a library lies where only the
// administrator can change it, and a runner that calls into such a library in a child process,
// so that whatever the library does (crash, hang, scribble over memory) stays out of the server.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

// True when `path` is absolute and, with its symbolic links resolved, names a regular file that
// is owned by root or by this process's user and not writable by group or others, in a directory
// chain of which no member is writable by anyone else: every directory from the file's own up to
// "/" is owned by root or this user and not writable by group or others; an ancestor (not the
// file's own directory) may be world-writable only with its sticky bit set, as /tmp is. Otherwise
// false with the reason in *why.
bool DynPathIsSafe(const char* path, std::string* why);

// dlopen(path, RTLD_NOW | RTLD_LOCAL); null with the loader's text in *why on failure.
void* DynOpen(const char* path, std::string* why);
void* DynSymbol(void* lib, const char* name);
void DynClose(void* lib);

enum DynRunResult : int {
  DYN_RUN_OK = 1,        // the body ran to its end; `answer` holds what it wrote
  DYN_RUN_CRASHED = 2,   // the child died (a signal, an exit of its own) before answering
  DYN_RUN_TIMEOUT = 3,   // no answer within the time allowed: the child was killed
  DYN_RUN_FAILED = 0,    // no child could be started (no pipe, no process)
};

// Runs body(fd, answer) in a forked child and copies the `size` bytes it leaves at `answer` back
// into `answer`. The child gets `fd` (or -1) as a new read-only descriptor of the same file, at
// offset 0, keeps standard input, output and error, and has every other descriptor closed; the
// server's signal handlers and mask are undone in it. The call waits at most timeoutMs for the
// answer. *why (may be null) describes a result other than DYN_RUN_OK.
int DynRunIsolated(int fd, void* answer, size_t size, int timeoutMs,
                   const std::function<void(int fd, void* answer)>& body, std::string* why);

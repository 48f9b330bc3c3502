/* The interface of a custom mailbox library for torvane.
 *
 * A user-defined entry of the user directory ("d;name;slot") hands every message for it to the
 * shared library listed in that slot of the [LoadCustomDlls] section. The library exports the
 * three functions below by name, with C linkage. Every call runs in a short-lived child process
 * of the server: the library is loaded, called once and unloaded with that process, so it keeps
 * nothing in memory between calls, and a crash or a hang in it cannot harm the server or the
 * message (the message then stays queued and is offered again later).
 *
 * The library's file and every directory above it must be writable by no one but root (or the
 * account that runs the server); the server refuses to load it otherwise.
 *
 * All functions return non-zero for success. Text buffers are NUL-terminated on input; a library
 * that writes into one keeps within the size it is given, including the NUL.
 */
#ifndef TORVANE_MAILEXT_H
#define TORVANE_MAILEXT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the error text buffer that fMailExt_Handle receives. */
#define MAILEXT_ERROR_SIZE 200

/* Puts the library's title (shown in the server's dialogs) into (title, size). The library is
 * accepted only when this returns non-zero with a non-empty title. `reserved` points to four
 * bytes that the server does not read. */
typedef int (*fMailExt_Info_t)(char* title, int size, void* reserved);

/* Lets the library show or change its own settings. `owner` is an opaque handle of the dialog
 * that asked (0 when none); `configPath` is the configuration file of the user directory being
 * edited. The result is ignored. */
typedef int (*fMailExt_Configure_t)(uintptr_t owner, const char* configPath);

/* Takes one message. `fd` is the queue file, open for reading only; the message starts at byte
 * `offset` (after the envelope) and runs to the end of the file; use pread or lseek.
 *   id, idSize      in: the recipient's ID (aliases resolved); out, with *forward set: the address
 *                   the message is to be sent on to
 *   domain          the domain the recipient belongs to
 *   handled         set to 1 before the call
 *   forward         set to 0 before the call; 1 asks the server to send the message on to the
 *                   address now in `id`
 *   err, errSize    out: the reason the server puts into the bounce when the call fails
 *   incomingDir, outgoingDir, configPath   the server's queue directories and the configuration
 *                   file of the recipient's user directory
 *   recipient       the recipient as written in the envelope
 *   from            the message's "From:" header value (unfolded, at most 300 characters)
 *   fromNormalised  the same reduced to user@domain
 *   reserved        set to 0 before the call, not read afterwards
 * Returns non-zero when the message was taken; zero makes the server bounce the message to its
 * sender with the text in `err`. */
typedef int (*fMailExt_Handle_t)(int fd, uint32_t offset, char* id, int idSize, const char* domain,
                                 int* handled, int* forward, char* err, int errSize,
                                 const char* incomingDir, const char* outgoingDir,
                                 const char* configPath, const char* recipient, const char* from,
                                 const char* fromNormalised, int16_t* reserved);

int fMailExt_Info(char* title, int size, void* reserved);
int fMailExt_Configure(uintptr_t owner, const char* configPath);
int fMailExt_Handle(int fd, uint32_t offset, char* id, int idSize, const char* domain, int* handled,
                    int* forward, char* err, int errSize, const char* incomingDir,
                    const char* outgoingDir, const char* configPath, const char* recipient,
                    const char* from, const char* fromNormalised, int16_t* reserved);

#ifdef __cplusplus
}
#endif

#endif /* TORVANE_MAILEXT_H */

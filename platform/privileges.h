// Who the process runs as. A program started as root hands its identity to an unprivileged
// account in two steps: PrivBegin makes that account the owner of everything the process creates
// from then on (effective ids, supplementary groups, a umask of 077) while keeping only the right
// to bind privileged ports; PrivFinish, once the listening sockets are open, gives up root for
// good (real, effective and saved ids) with every capability. Each returns non-zero on success,
// or zero with the reason in (err, errSize).
#pragma once
#include <cstddef>

// True when the process's effective user is root.
bool PrivIsRoot();
// The account's user and group ids; zero (with a reason) when there is no such account.
int PrivLookUpUser(const char* name, unsigned* uid, unsigned* gid, char* err, size_t errSize);
int PrivBegin(unsigned uid, unsigned gid, char* err, size_t errSize);
int PrivFinish(char* err, size_t errSize);

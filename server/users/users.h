// The user directory: the [Users] section of a configuration file (the main ConfigFile or a
// secondary domain's file). One key per local name, stored in lower case; the value is a record
// whose first letter gives its kind:
//   "u;name;mailbox;password;cc"  user         "a;id"               alias
//   "f;address"                   forward      "l;name;file;owner"  mailing list
//   "r;name;file"                 responder    "d;name;number"      plug-in mailbox
// Look-ups use the part of a name before its first "@", compare in lower case and keep a parsed
// copy of each file's [Users] section that is reloaded when the file changes. Alias chains are
// followed at most USER_ALIAS_DEPTH steps; a chain that loops or goes on longer is "not found".
// IDs that become INI keys or file names must pass UserIdIsSafe. Passwords are stored scrambled
// (reversible, for APOP) and never logged.
//
// Every function taking `cfg` reads that configuration file; a null `cfg` means the ConfigFile.
// Functions returning int return non-zero for success (found) and zero for failure unless they
// say otherwise; texts are copied into (buf, size) and always NUL-terminated.
#pragma once
#include <cstddef>
#include <cstdint>

#include "server/core/log.h"

// Kinds, as the look-ups return them.
enum : int {
  USER_KIND_NONE = -1,
  USER_KIND_USER = 0,
  USER_KIND_ALIAS = 1,
  USER_KIND_FORWARD = 2,
  USER_KIND_LIST = 3,
  USER_KIND_RESPONDER = 4,
  USER_KIND_PLUGIN = 5,
};

enum : int {
  USER_ID_MAX = 99,          // longest user ID accepted for writing
  USER_RECORD_MAX = 300,     // records are read into buffers of this size (299 characters)
  USER_ALIAS_DEPTH = 16,     // alias steps followed before a chain counts as broken
  USER_PASSWORD_MIN = 3,
  USER_PASSWORD_MAX = 16,
  USER_SCRAMBLED_LEN = 24,   // length of a stored (scrambled) password
  USER_KEYLIST_MAX = 16384,  // key names (with their NULs) beyond which a section cannot be listed
};

// One parsed record. Which members are filled depends on the kind:
//   user:      name (full name), file (mailbox or "null"), password (scrambled), carbonCopy
//   alias:     target (the ID it names)
//   forward:   target (the address: everything after "f;", it may hold ";")
//   list:      name (list name), file (".cfl" configuration), owner (owner's ID)
//   responder: name (responder name), file (".cfr" configuration)
//   plug-in:   name (mailbox name), file (the number as written), plugin (its value, -1 if bad)
struct UserRecord {
  char id[USER_ID_MAX + 1];
  int kind;
  char name[101];
  char file[201];
  char password[101];
  char carbonCopy[201];
  char owner[101];
  char target[USER_RECORD_MAX];
  int plugin;
};

// ---- Record texts -------------------------------------------------------------------------
// Parses a record text (as stored after "key=") into *rec (id left empty); returns its kind.
int UserParseRecord(const char* text, UserRecord* rec);
// The kind of a record text without parsing the fields: -1 when the second character is not ";".
int UserRecordKind(const char* text);
// True when `id` may be used as a key or file name: 1 to USER_ID_MAX characters, printable ASCII
// only, none of / \ = ; [ ] @ ! % " , < > : * ? | or blanks, no "..", not ".".
bool UserIdIsSafe(const char* id);
// True when a field text may be stored in a record: no control characters and, unless it is the
// last field of its record, no ";".
bool UserFieldIsSafe(const char* text, bool lastField);
// Lower-cases `name` up to its first "@" into buf. Returns the length.
int UserKeyOf(const char* name, char* buf, size_t size);

// ---- Look-ups -----------------------------------------------------------------------------
// The record of `name` (its part before "@"); with followAliases, aliases to local IDs are
// followed and rec->id holds the final ID. An alias to an address with "@" or "!", a missing
// target, a loop or a chain longer than USER_ALIAS_DEPTH: not found.
int UserFind(const char* name, UserRecord* rec, bool followAliases = false, const char* cfg = nullptr);
// As UserFind with aliases followed: the final record.
int UserResolve(const char* name, UserRecord* rec, const char* cfg = nullptr);

// The classic look-ups by name, over the same cache.
int LookupRecord(const char* name, char* buf, size_t size, bool followAliases, const char* cfg = nullptr);
int GetUserKind(const char* name, const char* cfg = nullptr);  // no alias following; -1 when missing
int GetDisplayName(const char* name, char* buf, size_t size, const char* cfg = nullptr);
int GetAliasTarget(const char* name, char* buf, size_t size, const char* cfg = nullptr);
int GetMailboxPath(const char* name, char* buf, size_t size, bool followAliases, const char* cfg = nullptr);
int GetStoredPassword(const char* name, char* buf, size_t size, const char* cfg = nullptr);
int GetCarbonCopy(const char* name, char* buf, size_t size, const char* cfg = nullptr);
int GetForwardAddress(const char* name, char* buf, size_t size, const char* cfg = nullptr);
int GetConfigFile(const char* name, char* buf, size_t size, const char* cfg = nullptr);
int GetListOwner(const char* name, char* buf, size_t size, const char* cfg = nullptr);
int GetPluginNumber(const char* name, const char* cfg = nullptr);  // -1 when none
int ResolveUserId(const char* name, char* buf, size_t size, const char* cfg = nullptr);

// True when `name` has an entry (aliases followed to a local record).
bool UserExists(const char* name, const char* cfg = nullptr);
// The local-recipient check of RCPT and the router: the ID (before "@") must be an entry other
// than "unknown"; "owner-" + a list's ID counts and gives the list's owner. With allowUnknown any
// safe name counts and a missing one becomes "unknown". The ID to deliver to goes to (buf, size).
bool UserIsLocal(const char* name, bool allowUnknown, char* buf, size_t size, const char* cfg = nullptr);
// The user directory of a configuration file: its [Torvane] UserDirectory (for the main
// ConfigFile the server's setting), ending in "/".
int UserDirectoryOf(const char* cfg, char* buf, size_t size);
// The mailbox of a user (aliases followed), made absolute against the user directory (a relative
// path lies in it; an absolute one the administrator wrote may lie anywhere). "null" is returned
// as it stands. A path with control characters, or a record that is not a user: not found.
int UserMailboxPath(const char* name, char* buf, size_t size, const char* cfg = nullptr);
// True when `path` (absolute, or relative to userDir) resolves lexically inside userDir; the
// absolute, normalised form goes to (buf, size) when buf is given.
bool UserPathInside(const char* userDir, const char* path, char* buf = nullptr, size_t size = 0);
// `path` made absolute against userDir (when relative) and normalised lexically, wherever it
// leads: for paths the administrator wrote. False for control characters or the root itself.
bool UserPathAbsolute(const char* userDir, const char* path, char* buf = nullptr, size_t size = 0);

// ---- Iteration ----------------------------------------------------------------------------
// The keys of [Users] in file order. NextUserKey skips keys whose record has no kind and aliases
// to outside addresses; it returns 0 at the end. A section whose key names need
// USER_KEYLIST_MAX characters or more cannot be listed (the list is empty).
struct UserKeyList;
UserKeyList* ReadUserKeys(const char* cfg = nullptr);
int NextUserKey(UserKeyList* list, char* id, size_t idSize, int* kind, char* name = nullptr,
                size_t nameSize = 0);
void FreeUserKeys(UserKeyList* list);

// ---- Writing records ----------------------------------------------------------------------
// Each refuses an unsafe ID or field and writes the record text; the ID is lower-cased.
int WriteUserRecord(const char* id, const char* fullName, const char* mailbox, const char* scrambled,
                    const char* carbonCopy, const char* cfg = nullptr);
int WriteAliasRecord(const char* id, const char* target, const char* cfg = nullptr);
int WriteForwardRecord(const char* id, const char* address, const char* cfg = nullptr);
int WriteResponderRecord(const char* id, const char* name, const char* file, const char* cfg = nullptr);
int WriteListRecord(const char* id, const char* name, const char* file, const char* owner,
                    const char* cfg = nullptr);
int WritePluginRecord(const char* id, const char* name, int number, const char* cfg = nullptr);
// Writes an empty value and then removes the key.
int DeleteRecord(const char* id, const char* cfg = nullptr);
// Forget the parsed copies (tests; after writing the file by other means).
void UserCacheFlush();

// ---- Passwords ----------------------------------------------------------------------------
// 3 to 16 characters, none below code 32 and not 127.
bool IsValidPassword(const char* password);
// Overwrites `n` bytes at `p` with zeros in a way the compiler keeps (clear and stored passwords
// are wiped after use).
void UserWipe(void* p, size_t n);
// Scrambles `clear` with `id` (lower-cased, used as given: callers pass the resolved ID).
// An empty password gives an empty text. Returns 0 for an invalid password or a small buffer.
int EncodePassword(const char* id, const char* clear, char* buf, size_t size);
// Reverses EncodePassword; 0 when the text does not decode (wrong length, alphabet or check).
// An empty stored text decodes to an empty password.
int DecodePassword(const char* id, const char* stored, char* buf, size_t size);
// Resolves `id` through its aliases, encodes `offered` with it and compares with `stored`.
// An empty stored text never matches.
int CheckPassword(const char* id, const char* offered, const char* stored, const char* cfg = nullptr);

// Outcome of a password check against the directory (UserCheckPassword, UserPopLogin).
enum : int {
  USER_PASS_OK = 0,
  USER_PASS_NO_RECORD = 1,   // no user record behind the name: "Unable to access password"
  USER_PASS_EMPTY = 2,       // a user without a stored password: no PASS is accepted
  USER_PASS_WRONG = 3,       // the password does not match
  USER_PASS_NO_ACCESS = 4,   // the user lacks the service's bit
  USER_PASS_NO_MAILBOX = 5,  // the mailbox path is missing or not usable
};
// Checks a clear password for `name` (aliases followed). Returns a USER_PASS_* value.
int UserCheckPassword(const char* name, const char* offered, const char* cfg = nullptr);
// POP3 login: the password check, then the POP3 right (bit 1), then the mailbox path (absolute
// as UserMailboxPath gives it, or "null") into (mailbox, size). The mailbox lock is the caller's.
int UserPopLogin(const char* name, const char* offered, char* mailbox, size_t size,
                 const char* cfg = nullptr);
// The clear password of `name` (aliases followed) for APOP; 0 for no user, an empty password or
// one that does not decode. The caller erases the buffer after use.
int UserGetPasswordClear(const char* name, char* buf, size_t size, const char* cfg = nullptr);
// Stores a new clear password for `name` (aliases followed to a user record), keeping the other
// fields. Refuses an invalid password. Copies a failure text into (err, errSize).
int UserSetPassword(const char* name, const char* clear, char* err, size_t errSize,
                    const char* cfg = nullptr);

// ---- Built-in entries and repair ----------------------------------------------------------
struct UserKindCounts {
  int count[6];  // by USER_KIND_*
};
// The full form: creates missing built-in entries in `cfg` with mailboxes in `userDir`.
// supportLayer selects the support-layer form (root "root", listserver responder "ListServer");
// rootAsForward writes root as "f;root@localNode" (secondary domains). Runs the repair.
int EnsureBuiltInUsersIn(const char* userDir, const char* cfg, const char* localNode,
                         bool rootAsForward, bool supportLayer);
// The consistency repair over every key except listserver. Message boxes are owned by `owner`
// (0: none). Fills *counts when given.
int RepairUserDirectory(uintptr_t owner, UserKindCounts* counts, const char* cfg = nullptr);
// The spine's form, on the ConfigFile and the user directory of Srv(): at start (step 11), in the
// support layer's start and every 30 minutes.
int EnsureBuiltInUsers(const char* localNode, bool supportLayer);

// ---- For the spine and the log ---------------------------------------------------------------
// Command line: `torvane --config FILE --set-password ID` reads the new password from standard
// input, checks it and stores it scrambled. Returns the process exit code (0 on success).
int UsersSetPasswordCli(const char* id);
// Calls fn for every mailing-list (kind 3) and auto-responder (kind 4) entry with its ID and its
// configuration file; returns the number of entries visited. The daily log maintenance backs up
// their account logs with it.
int UsersForEachListAndResponder(AccountLogProc fn, void* ctx);

// ---- Addresses ----------------------------------------------------------------------------
// Removes source routes and turns a bang path host!user into user@host (list server, responders).
void SimplifyReplyAddress(const char* source, char* dest, size_t size);

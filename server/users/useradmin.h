// The operations behind the "System Users" dialog: add, modify and delete an entry with the
// dialog's checks, and the loading of an entry for display. Each returns non-zero for success;
// a refusal copies the dialog's message text (5143-5157, 5276-5279) into (msg, msgSize) and
// leaves the directory unchanged. Questions go to `ask` (null: a message box with no person
// there, which answers No).
#pragma once
#include <cstddef>
#include <cstdint>

// A question to the person at the dialog; returns IDYES or IDNO (server/core/log.h).
typedef int (*UserAskFn)(void* ctx, const char* question);

// The fields of the dialog for one entry.
struct UserEntryFields {
  int kind;              // USER_KIND_* (not NONE)
  char id[100];          // lower-cased before use
  char text1[201];       // name / alias target / forward address / list / responder / mailbox name
  char password[17];     // user: clear password (empty or valid)
  char file[201];        // user: mailbox; list, responder: configuration file
  char text3[201];       // user: carbon copy; list: owner
  int plugin;            // user defined: the library number
  int keepPassword;      // user, Modify with an empty password: keep the stored one (off: remove
                         // it; refused for root, whose password is never removed)
};

struct UserAdminContext {
  const char* cfg;       // directory being edited (null: ConfigFile)
  const char* userDir;   // its user directory (null: taken from cfg)
  UserAskFn ask;
  void* askCtx;
  uintptr_t owner;       // owner of message boxes
};

// Whether Add/Modify would be enabled for these fields (the completeness rules of the dialog).
bool UserFieldsComplete(const UserEntryFields* f, const UserAdminContext* ctx);
// The default file for a kind: the user directory, the first eight characters of the ID and
// ".mbx", ".cfl" or ".cfr".
int UserDefaultFile(int kind, const char* id, const UserAdminContext* ctx, char* buf, size_t size);

int UserAdd(const UserEntryFields* f, const UserAdminContext* ctx, char* msg, size_t msgSize);
int UserModify(const UserEntryFields* f, const UserAdminContext* ctx, char* msg, size_t msgSize);
// Refuses the built-in IDs and IDs that an alias names; asks whether a list's or responder's
// configuration file goes too.
int UserDelete(const char* id, const UserAdminContext* ctx, char* msg, size_t msgSize);
// True for root, postmaster, listserver, unknown and mail-daemon.
bool UserIsBuiltIn(const char* id);
// Fills the fields of an entry for display. The clear password is not handed out: the password
// field stays empty and keepPassword is set when a stored password decodes; one that does not
// decode is cleared (keepPassword off) and 5143 is copied into (msg, msgSize) (still success).
int UserLoadFields(const char* id, UserEntryFields* f, const UserAdminContext* ctx, char* msg,
                   size_t msgSize);
// The list number for a new list: the smallest "%04x" from 1 that no list's file holds as ListId.
int UserAssignListId(const char* newFile, const UserAdminContext* ctx, char* buf, size_t size);

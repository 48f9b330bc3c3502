// What the list modules share among themselves: a member entry split into its fields, the slot
// keys, bounded profile reads and the path of a list's configuration file.
#pragma once
#include <cstddef>
#include <string>

#include "server/lists/lists.h"

enum : int {
  LIST_SLOTS_MAX = 1000000,  // slots examined at most (a larger NumUsers is malformed)
};

struct ListMember {
  std::string letters;   // before the first ";"
  std::string address;   // between the first and the second ";"
  std::string name;      // after the second ";"
  MemberOptions options = 0;
};

// Splits "letters;address;name"; false for an entry without ";".
bool ListSplitEntry(const std::string& entry, ListMember* m);
// "User%d".
std::string ListSlotKey(int slot);
// A profile value cut to `max` characters ("" when missing).
std::string ListProfileText(const char* section, const char* key, const char* cfl, size_t max);
// The configuration file named by a list entry: absolute as it stands, else relative to the
// directory of the user directory's file.
std::string ListConfigPathOf(const char* configFile, const char* userConfig);
// True when `text` may go into a member record: no control characters, no ";" and no "=".
bool ListFieldIsClean(const std::string& text);

// ---- The list server's confirmations (list_confirm.cpp) ----------------------------------------
// A request waiting in the list's [Confirm] section: the key is its token, the value
// "expires;address;command;argument" (expires in seconds since the epoch).
struct ListConfirmation {
  std::string list;      // the list's entry name
  std::string cfl;       // its configuration file
  std::string address;   // the address that must confirm
  std::string command;   // "subscribe", "unsubscribe" or "set"
  std::string argument;  // the name, or the option word
};
// Seconds since the epoch (the clock tests may set).
int64_t ListNow();
// Stores the request (replacing an earlier one of the same address and command, dropping
// expired ones) and returns its new token; "" when it cannot be stored or too many wait.
std::string ListConfirmCreate(const ListConfirmation& c, const ListDomain& d);
enum : int { CONFIRM_UNKNOWN = 0, CONFIRM_FOUND = 1, CONFIRM_EXPIRED = 2 };
// Looks the token up over every list of `userConfig` and removes it. CONFIRM_FOUND fills *c.
int ListConfirmTake(const char* userConfig, const std::string& token, ListConfirmation* c);

// ---- The list server's messages (list_request.cpp) -----------------------------------------------
// Sends a text file to the requester as a message of its own, "Subject: File - <title>" (or the
// full subject when one is given). On failure the reason is appended to the transcript.
int ListSendTextFile(ListServerRequest& r, const std::string& path, const char* identifier,
                     const char* title, const char* fullSubject = nullptr);
// Appends a text to the transcript (what does not fit is cut and marked).
void ListAppend(ListServerRequest& r, const std::string& text);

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

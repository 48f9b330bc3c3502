// Adding and removing members of a list's [Users] and [AddUsers] sections, and the recounts of
// ActualUsers and of the held postings. Slots are "User%d" keys from 1 to NumUsers; a freed slot
// keeps its key with an empty value; ActualUsers counts the slots that are not empty. Nothing
// from outside reaches a record with a control character, a ";" or a "=" in it.
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/profile.h"
#include "server/lists/list_internal.h"
#include "server/lists/lists.h"

#include "server/core/globals.h"
#include "server/core/log.h"

namespace {

// 24 bytes hold the longest 64-bit value, 20 characters with its sign, plus the terminator. The
// write's result is passed on, so callers can chain it with other writes.
int WriteNumber(const char* section, const char* key, long v, const char* cfl) {
  char text[24];
  Format(text, sizeof text, "%ld", v);
  return WritePrivateProfileString(section, key, text, cfl);
}

// Forbidden characters become blanks one for one, so a name never causes a refusal: "Ann;B" is
// stored as "Ann B". A null name gives "".
std::string CleanName(const char* name) {
  std::string out = name ? name : "";
  for (char& c : out)
    if ((unsigned char)c < 32 || c == 127 || c == ';' || c == '=') c = ' ';
  return out;
}

// Strips only blanks and tabs. A line end stays in the text, and AddMember then refuses the
// address for it.
std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  size_t a = s.find_first_not_of(" \t");
  size_t b = s.find_last_not_of(" \t");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

}  // namespace

// The cast keeps bytes from 128 up out of the control range where char is signed. Empty text
// passes, so AddMember tests for that separately.
bool ListFieldIsClean(const std::string& text) {
  for (char c : text)
    if ((unsigned char)c < 32 || c == 127 || c == ';' || c == '=') return false;
  return true;
}

int AddMember(const char* cfl, const char* list, const char* address, const char* name,
              bool byOperator, const ListDomain& d, char* reply, size_t replySize,
              std::string* welcome) {
  if (welcome) welcome->clear();
  CopyText(reply, replySize, "");
  std::string given = Trimmed(address);
  std::string normalised = ListMatchAddress(given.c_str(), d);
  // The normalised form only proves that the address can be matched; the record keeps the address
  // as given, trimmed.
  if (given.empty() || normalised.empty() || !ListFieldIsClean(given)) {
    // What cannot be matched, or would break the record, is never stored.
    Format(reply, replySize, "Address %s cannot be added to list %s.\r\n",
           ListFieldIsClean(given) ? given.c_str() : "(invalid)", list);
    return 0;
  }
  ListSettings s = ReadListSettings(cfl);
  bool pending = s.moderatedAdd && !byOperator;
  // Users is searched even for a pending add, so a member cannot also be put on the waiting list.
  // AddUsers is searched only for a pending add.
  if (FindMember(cfl, given.c_str(), false, d) > 0) {
    FormatText(reply, replySize, 5251u, given.c_str(), list);
    return 0;
  }
  if (pending && FindMember(cfl, given.c_str(), true, d) > 0) {
    Format(reply, replySize, "Address %s is already on pending list for list %s", given.c_str(), list);
    return 0;
  }
  const char* section = pending ? "AddUsers" : "Users";

  // The slot: a new one at the end when every slot is taken, else the lowest empty one.
  long num = GetPrivateProfileLong(section, "NumUsers", 0, cfl);
  long actual = GetPrivateProfileLong(section, "ActualUsers", 0, cfl);
  if (num < 0) num = 0;
  if (num > LIST_SLOTS_MAX) num = LIST_SLOTS_MAX;
  long slot = 0;
  // Equal counts mean no gaps, which saves the scan. With NumUsers 5, ActualUsers 4 and User3
  // empty, slot 3 is reused and NumUsers stays 5. Four characters are enough to tell an empty
  // slot.
  if (num != actual) {
    for (long i = 1; i <= num; i++)
      if (ListProfileText(section, ListSlotKey((int)i).c_str(), cfl, 4).empty()) {
        slot = i;
        break;
      }
  }
  if (slot == 0) slot = ++num;
  std::string entry = FormatOptionLetters(ReadMemberOptions(cfl, nullptr, d)) + ";" + given + ";" +
                      CleanName(name);
  // The entry goes in before the counters, and the first failed write stops the rest. A new last
  // slot is therefore not counted in NumUsers before its record exists.
  if (!WritePrivateProfileString(section, ListSlotKey((int)slot).c_str(), entry.c_str(), cfl) ||
      !WriteNumber(section, "NumUsers", num, cfl) ||
      !WriteNumber(section, "ActualUsers", actual + 1, cfl)) {
    Format(reply, replySize, "Unable to add %s to list %s.\r\n", given.c_str(), list);
    return 0;
  }
  if (pending) {
    Format(reply, replySize, "User %s added to waiting list for list %s\r\n", given.c_str(), list);
    if (ReadListConfig(cfl).listSendMods) {
      const char* dom = d.domain.c_str();
      char text[1200];
      // The text carries its own envelope, an empty line and then the message headers, because
      // QueueNotice writes neither when its recipient is null.
      Format(text, sizeof text,
             "From: listserver@%s\r\nTo: owner-%s\r\n\r\n"
             "From: listserver@%s\r\nTo: owner-%s\r\nSubject: Member submitted to list %s\r\n\r\n"
             "Member submitted: '%s'.\r\n",
             dom, list, dom, list, list, given.c_str());
      QueueNotice(text, Srv().incomingDir.c_str(), Srv().outgoingDir.c_str(), nullptr, nullptr,
                  nullptr, dom);
    }
  } else {
    Format(reply, replySize, "User %s added to list %s\r\n", given.c_str(), list);
  }
  // Only the path of the welcome file is handed back; sending it is left to the caller. A pending
  // member gets none.
  if (!pending && s.sendWelcome && welcome)
    *welcome = ListProfileText("Configuration", "WelcomeFile", cfl, LIST_PATH_MAX);
  return 1;
}

// With an address, the slot argument is ignored and looked up; with a null address, the slot is
// used directly.
int RemoveMember(const char* cfl, const char* list, const char* address, int slot, bool pending,
                 const ListDomain& d, char* reply, size_t replySize) {
  CopyText(reply, replySize, "");
  const char* section = pending ? "AddUsers" : "Users";
  if (address) {
    slot = FindMember(cfl, address, pending, d);
    if (slot < 0) {
      FormatText(reply, replySize, 5252u, address, list);
      return 0;
    }
  }
  long num = GetPrivateProfileLong(section, "NumUsers", 0, cfl);
  if (slot < 1 || slot > num) {
    Format(reply, replySize, "Slot %d is not on list %s.\r\n", slot, list);
    return 0;
  }
  long actual = GetPrivateProfileLong(section, "ActualUsers", 0, cfl);
  ListMember gone;
  // Read before the slot is emptied, because the final reply names the address. An entry that does
  // not split falls back to the caller's address.
  if (!ListSplitEntry(ListProfileText(section, ListSlotKey(slot).c_str(), cfl, 1000), &gone))
    gone.address = address ? address : "";
  if (!WritePrivateProfileString(section, ListSlotKey(slot).c_str(), "", cfl) ||
      !WriteNumber(section, "ActualUsers", actual > 0 ? actual - 1 : 0, cfl)) {
    Format(reply, replySize, "Unable to remove slot %d from list %s.\r\n", slot, list);
    return 0;
  }
  // NumUsers shrinks only when nothing above the freed slot is in use. Of 5 slots with 4 and 5
  // empty, removing 3 leaves NumUsers at 2; with 5 in use it stays 5 and slot 3 becomes a gap for
  // AddMember to fill.
  bool lastInUse = true;
  for (long i = slot + 1; i <= num && i <= LIST_SLOTS_MAX; i++)
    if (!ListProfileText(section, ListSlotKey((int)i).c_str(), cfl, 4).empty()) {
      lastInUse = false;
      break;
    }
  if (lastInUse) {
    WriteNumber(section, "NumUsers", slot - 1, cfl);
    for (long i = slot; i <= num && i <= LIST_SLOTS_MAX; i++)
      WritePrivateProfileString(section, ListSlotKey((int)i).c_str(), "", cfl);
  }
  Format(reply, replySize, "User %s removed from list %s\r\n", gone.address.c_str(), list);
  return 1;
}

// Rebuilds ActualUsers from the slots themselves and leaves NumUsers alone. AddMember depends on
// the difference between the two to notice gaps.
int RecountMembers(const char* cfl, const char* section) {
  long num = GetPrivateProfileLong(section, "NumUsers", 0, cfl);
  long count = 0;
  for (long i = 1; i <= num && i <= LIST_SLOTS_MAX; i++) {
    char value[20];
    GetPrivateProfileString(section, ListSlotKey((int)i).c_str(), "", value, sizeof value, cfl);
    if (value[0]) count++;
  }
  return WriteNumber(section, "ActualUsers", count, cfl);
}

int CountPendingMessages(const char* cfl, const char* incomingDir) {
  std::string id = TextLower(ListProfileText("Configuration", "ListId", cfl, 4));
  std::vector<std::string> names;
  long count = 0;
  // An empty id would match every name as a prefix, so a list without one counts 0. The count is
  // written even then, replacing the figure PostToList raises by one for each held posting.
  if (!id.empty() && ListFilesByExt(incomingDir, "ml", names))
    for (const auto& n : names)
      if (TextLower(n).compare(0, id.size(), id) == 0) count++;
  return WriteNumber("FilesPending", "NumFiles", count, cfl);
}

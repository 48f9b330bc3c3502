// What the finger daemon answers to one query line: the user's id, name, whether new mail waits
// and the user's finger file, or one of the refusals (user lists, forwarding, unknown users and
// users who do not allow finger, answered alike) with the configured file appended. The reply
// never holds more than FINGER_REPLY_MAX bytes and only printable ASCII, TAB and CR LF.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

enum : int {
  FINGER_REPLY_MAX = 16384,  // the reply buffer
  FINGER_LINE_MAX = 2047,    // longest query line taken
};

// How a query was answered.
enum : int {
  FINGER_FOUND = 0,           // "User Id: ..." with the user's details
  FINGER_LIST_DENIED = 1,     // "Finger online user list request denied."
  FINGER_FORWARD_DENIED = 2,  // "Finger forward request denied."
  FINGER_NO_USER = 3,         // "Unable to find specified user." (also for a user without finger)
};

// Builds the reply to `line` (length bytes, no line end) for session `number`, looking users up
// in `cfg` (null: the ConfigFile), whose [Torvane] SysOptFgrNoUser and SysOptFgrErr name the
// files appended to refusals. *outcome (when given) gets a FINGER_* value. Logs the query and
// its outcome.
std::string FingerBuildReply(uint16_t number, const char* line, size_t length, const char* cfg,
                             int* outcome);

// Keeps printable ASCII (32..126) and TAB; every line end (LF, CR LF or a lone CR) becomes
// CR LF; every other byte is dropped.
std::string FingerFilterText(const std::string& text);

// The responder's own files and small pieces of a request: the transcript's bounded appends,
// the keys of a ".cfr" file ([Configuration] and [Files]), where its paths lead, the binary
// test of a file's first bytes, and the count of answers per address and day.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/profile.h"
#include "platform/tick.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/responder/responder.h"
#include "server/users/users.h"
#include "tallow/tallow.h"

// Keeps no configuration between calls: settings and file paths are looked up in the ".cfr" file
// each time, through the profile functions. ResponderConfigPath leads from a responder to that
// file, whose path the other readers and ResponderFilePath then take. The one state shared between
// requests is the table of reply counts, held in memory and so empty after a restart.
// TakeReplySlot both tests and counts, so an answer that then fails needs GiveBackReplySlot. A
// transcript text that is cut still goes whole into `last`.
bool Transcript::Append(const std::string& s) {
  size_t room = Room();
  last = s;
  if (s.size() <= room) {
    text += s;
    return true;
  }
  // With the default limit of 15872 and 15870 bytes held, a text of 5 bytes adds its first 2; a
  // full transcript adds none.
  text.append(s, 0, room);
  return false;
}

bool Transcript::AppendId(unsigned id, const char* arg) {
  char buf[1024];
  FormatText(buf, sizeof buf, id, arg ? arg : "");
  return Append(buf);
}

namespace {

bool Flag(const char* key, bool def, const char* cfr) {
  return GETPRIVATEPROFILEBOOLEAN("Configuration", key, def ? 1 : 0, cfr) != 0;
}

std::string Text(const char* key, size_t max, const char* cfr) {
  std::vector<char> buf(max + 1);
  GetPrivateProfileString("Configuration", key, "", buf.data(), static_cast<int>(buf.size()), cfr);
  return buf.data();
}

}  // namespace

ResponderConfig ReadResponderConfig(const char* cfr) {
  ResponderConfig c;
  c.sendOnRequest = Flag("SendOnRequest", true, cfr);
  c.sendAsAttachment = Flag("SendAsAttachment", true, cfr);
  c.copyToUser = Flag("CopyToUser", false, cfr);
  c.copiedUser = Text("CopiedUser", RESPONDER_ID_MAX, cfr);
  c.doAutoResponseLog = Flag("DoAutoResponseLog", false, cfr);
  c.autoResponseLog = Text("AutoResponseLog", RESPONDER_PATH_MAX, cfr);
  c.allowArListing = Flag("AllowArListing", true, cfr);
  return c;
}

int WriteResponderConfig(const char* cfr, const ResponderConfig& c) {
  auto flag = [cfr](const char* key, bool v) {
    return WritePrivateProfileString("Configuration", key, v ? "True" : "False", cfr) != 0;
  };
  bool ok = flag("SendOnRequest", c.sendOnRequest);
  // The &= does not short-circuit, so a key that fails to write does not keep the later ones from
  // being written.
  ok &= flag("SendAsAttachment", c.sendAsAttachment);
  ok &= flag("CopyToUser", c.copyToUser);
  ok &= WritePrivateProfileString("Configuration", "CopiedUser", c.copiedUser.c_str(), cfr) != 0;
  ok &= flag("DoAutoResponseLog", c.doAutoResponseLog);
  ok &= WritePrivateProfileString("Configuration", "AutoResponseLog", c.autoResponseLog.c_str(), cfr) != 0;
  ok &= flag("AllowArListing", c.allowArListing);
  return ok ? 1 : 0;
}

std::vector<std::string> ResponderFileIds(const char* cfr) {
  std::vector<char> buf(8192);
  // A null key asks for the names of the whole section, each ended by a NUL. With "first" and "a"
  // the loop goes from 0 to 6 to 8 and stops.
  int n = GetPrivateProfileString("Files", nullptr, "", buf.data(), static_cast<int>(buf.size()), cfr);
  std::vector<std::string> ids;
  for (int i = 0; i < n;) {
    std::string key = buf.data() + i;
    if (key.empty()) break;
    ids.push_back(key);
    i += static_cast<int>(key.size()) + 1;
  }
  return ids;
}

std::string ResponderConfigPath(const char* responder, const char* userConfig) {
  char file[512] = "";
  const char* cfg = userConfig && userConfig[0] ? userConfig : nullptr;
  if (!GetConfigFile(responder, file, sizeof file, cfg) || !file[0]) return "";
  if (file[0] == '/') return file;
  return DirOf(cfg ? cfg : Srv().configPath) + file;
}

std::string ResponderFilePath(const char* value, const char* cfr) {
  if (!value || !value[0]) return "";
  if (value[0] == '/') return value;
  return DirOf(cfr ? cfr : "") + value;
}

bool IsBinaryData(const unsigned char* data, size_t n) {
  if (n > 512) n = 512;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = data[i];
    // Any byte from 0x80 up counts as binary, so a UTF-8 text with one accented letter in its
    // first 512 bytes does too.
    if (c & 0x80) return true;
    if (c < 32 && c != 0 && c != '\r' && c != '\n' && c != '\t' && c != 26) return true;
    if (c == 127) return true;
  }
  return false;
}

namespace {

struct ReplyCounts {
  // No real day is -1, so the first TakeReplySlot sets the day.
  int64_t day = -1;
  std::map<std::string, int> byAddress;
};
ReplyCounts& Counts() {
  static ReplyCounts c;
  return c;
}

}  // namespace

bool TakeReplySlot(const std::string& address, int perDay) {
  ReplyCounts& c = Counts();
  int64_t day = WallClockNow() / 86400;
  if (day != c.day) {
    c.day = day;
    c.byAddress.clear();
  }
  int& n = c.byAddress[TextLower(address)];
  // With perDay 50 the 50th call finds 49 and passes, the 51st finds 50 and is refused; a perDay
  // of 0 refuses the first.
  if (n >= perDay) return false;
  n++;
  return true;
}

void GiveBackReplySlot(const std::string& address) {
  auto it = Counts().byAddress.find(TextLower(address));
  if (it != Counts().byAddress.end() && it->second > 0) it->second--;
}

void ResetReplyCounts() { Counts() = ReplyCounts(); }

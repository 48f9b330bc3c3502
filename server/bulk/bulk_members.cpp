// Bulk additions of list members and the members report. A member line is "address;name"; the
// member is added as the operator's addition (never pending) with the directory's domain, and a
// welcome file the list sends is mailed to the new member from root. Returns as documented in
// bulk.h.
#include <cstdio>

#include "platform/files.h"
#include "platform/profile.h"
#include "server/bulk/bulk.h"
#include "server/core/globals.h"
#include "server/lists/lists.h"
#include "server/users/users.h"

namespace {

// Each line of the bulk text goes through AddMember as soon as it is read, so an error stops the
// run with the earlier members kept. BulkAddMembersFromText fills this context once, and
// BulkReadText passes it to MemberLine for each line. The report reads the list's numbered slots
// back from its configuration file.
struct MemberLines {
  const BulkDirectory* dir;
  std::string cfl;
  std::string list;
  ListDomain domain;
};

// CR LF line ends for a text mailed as it is.
std::string CrLf(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    // Only a bare LF gains a CR, so existing CR LF pairs stay single: "a\nb" becomes "a\r\nb\r\n".
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  return out;
}

int MemberLine(void* ctx, int number, const std::string& raw, std::string& err) {
  MemberLines& m = *static_cast<MemberLines*>(ctx);
  std::string line = BulkStripComment(raw);
  if (line.empty()) return 2;
  size_t semi = line.find(';');
  if (semi == std::string::npos) {
    err = BulkLineText("Line %d: Cannot find first separator.", number, "");
    return 0;
  }
  std::string address = line.substr(0, semi);
  std::string name = line.substr(semi + 1);
  char reply[600] = "";
  std::string welcome;
  if (!AddMember(m.cfl.c_str(), m.list.c_str(), address.c_str(), name.c_str(), true, m.domain, reply,
                 sizeof reply, &welcome)) {
    err = BulkLineText("Line %d: Error adding user '%s' already exists.", number, BulkShown(address));
    return 0;
  }
  // The member is already added here; a failed welcome still stops the reading and leaves this
  // line uncounted.
  if (!welcome.empty()) {
    std::string body;
    if (!FileReadAll(welcome.c_str(), body) ||
        !QueueNotice(CrLf(body).c_str(), Srv().incomingDir.c_str(), Srv().outgoingDir.c_str(), address.c_str(),
                     "root", "Welcome File", m.dir->domain.c_str())) {
      err = BulkLineText("Line %d: Unable to send the welcome file to '%s'.", number, BulkShown(address));
      return 0;
    }
  }
  return 1;
}

}  // namespace

std::string BulkAddMembersFromText(const std::string& text, const BulkDirectory& dir, const std::string& listId) {
  char cfl[256] = "";
  if (!GetConfigFile(listId.c_str(), cfl, sizeof cfl, dir.cfg.c_str()) || !cfl[0]) return "";
  MemberLines ctx{&dir, cfl, listId, ListDomainFromServer()};
  // ListDomainFromServer describes the primary domain, so a secondary one replaces the name and
  // user file and drops the primary's aliases.
  if (dir.slot >= 0) {
    ctx.domain.domain = dir.domain;
    ctx.domain.aliasList.clear();
    ctx.domain.outgoingAlias.clear();
    ctx.domain.userConfig = dir.cfg;
  }
  int count = 0;
  std::string err;
  if (!BulkReadText(text, MemberLine, &ctx, &count, err)) return err;
  char buf[80];
  std::snprintf(buf, sizeof buf, "Number of items added: %d", count);
  return buf;
}

std::string BulkMembersReport(const std::string& cfl) {
  std::string out;
  long num = GetPrivateProfileLong("Users", "NumUsers", 0, cfl.c_str());
  // The upper bound keeps a huge NumUsers from running the loop on; gaps in the numbering are
  // skipped.
  for (long slot = 1; slot <= num && slot <= 100000; slot++) {
    char key[24];
    std::snprintf(key, sizeof key, "User%ld", slot);
    char value[101] = "";
    GetPrivateProfileString("Users", key, "", value, sizeof value, cfl.c_str());
    std::string v = value;
    size_t a = v.find(';');
    if (a == std::string::npos) continue;
    size_t b = v.find(';', a + 1);
    if (b == std::string::npos) continue;
    std::string address = v.substr(a + 1, b - a - 1);
    for (char& c : address)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    out += address + "," + v.substr(b + 1) + "\r\n";
  }
  return out;
}

// SimplifyReplyAddress: the reply address that the list server and the responders answer to,
// with source routes removed and a bang path host!user written as user@host. The result is
// always NUL-terminated within the destination.
#include <cstring>
#include <string>

#include "server/users/users.h"

void SimplifyReplyAddress(const char* source, char* dest, size_t size) {
  if (!dest || size == 0) return;
  std::string s(source ? source : "");
  if (s.size() > size - 1) s.resize(size - 1);
  for (;;) {
    if (!s.empty() && s[0] == '@' && s.find(':') != std::string::npos) {
      s.erase(0, s.find(':') + 1);
      continue;
    }
    size_t marks = 0;
    for (char c : s) marks += (c == '!' || c == '@');
    if (marks < 2) break;
    size_t first = s.find_first_of("!@"), last = s.find_last_of("!@");
    if (s[last] == '@') s.resize(last);
    else if (s[first] == '!') s.erase(0, first + 1);
    else break;
  }
  size_t bang = s.find('!');
  if (bang != std::string::npos && bang > 0 && bang + 1 < s.size() && s.find('@') == std::string::npos &&
      s.find('!', bang + 1) == std::string::npos) {
    std::string out = s.substr(bang + 1) + "@" + s.substr(0, bang);
    s = out.size() > size - 1 ? out.substr(0, size - 1) : out;
  }
  memcpy(dest, s.data(), s.size());
  dest[s.size()] = 0;
}

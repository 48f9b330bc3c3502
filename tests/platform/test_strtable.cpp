// Tests of the string table: every text of strings.tbl as it stands in the source is what the
// built program returns (so a stale embedding or a parsing fault shows), and LoadString cuts.
#include <cstring>
#include <map>

#include "platform/strtable.h"
#include "test_util.h"

TEST(StringTable, MatchesTheSourceFile) {
  std::string data = Slurp(TV_STRINGS_TBL_SOURCE);
  std::map<unsigned, std::string> first;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t eol = data.find('\n', pos);
    if (eol == std::string::npos) eol = data.size();
    std::string line = data.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t tab = line.find('\t');
    if (line.empty() || line[0] == '#' || tab == std::string::npos || tab == 0) continue;
    if (line.find_first_not_of("0123456789") != tab) continue;
    std::string text;
    for (size_t i = tab + 1; i < line.size(); i++) {
      if (line[i] == '\\' && i + 1 < line.size() && strchr("nrt\\", line[i + 1])) {
        char e = line[++i];
        text += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : '\\';
      } else {
        text += line[i];
      }
    }
    first.emplace(static_cast<unsigned>(std::stoul(line.substr(0, tab))), text);
  }
  for (const auto& [id, text] : first) {
    const char* got = StringTableText(id);
    ASSERT_NE(got, nullptr) << id;
    EXPECT_EQ(std::string(got), text) << id;
  }
  // Cutting: LoadString never writes more than size - 1 characters and a NUL.
  for (const auto& [id, text] : first) {
    if (text.size() < 3) continue;
    char buf[8];
    memset(buf, 'Z', sizeof buf);
    int n = LoadString(id, buf, 3);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(std::string(buf, 3), text.substr(0, 2) + '\0');
    EXPECT_EQ(buf[3], 'Z');
    break;
  }
}

TEST(StringTable, UnknownNumbers) {
  char buf[16] = "junk";
  EXPECT_EQ(StringTableText(4000000000u), nullptr);
  EXPECT_EQ(LoadString(4000000000u, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
}

// A few texts as the system's own documents give them, written out: the table above compares
// the program with its own source, this with what the source must say.
TEST(StringTable, SpotChecksOfTheSystemsTexts) {
  const std::pair<unsigned, const char*> texts[] = {
      {2100, "No error"},
      {1061, "Connection refused"},
      {5060, "%04x: To: <%s>; recipient okay"},
      {5062, "%04x: To: <%s>; unknown local user."},
      {5203, "There are %d connections still open.  Are you sure you wish to close?"},
      {5233, "In:%d Out:%d"},
  };
  for (const auto& [id, text] : texts) {
    const char* got = StringTableText(id);
    ASSERT_NE(got, nullptr) << id;
    EXPECT_STREQ(got, text) << id;
  }
}

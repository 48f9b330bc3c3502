// The group-file reader: groups written by a small builder in the layout of Program Manager's
// files (header, item records, strings, the tag section) are read back through the exports:
// a valid group, empty slots, an item without a working-directory tag, a wrong signature, every
// truncation of a valid file, and crafted offsets and tag sizes that point outside the file or
// would make a tag walk stand still. The ctest build runs under AddressSanitizer, which turns any
// read outside the loaded block into a failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tallow/tallow.h"

namespace {

struct ItemSpec {
  std::string name, command;
  std::optional<std::string> directory;  // tag 8101h (an empty text gives a tag of size 7)
  std::optional<uint16_t> hotKey;         // tag 8102h
  bool minimised = false;                 // tag 8103h
};

void Put16(std::string& f, size_t at, uint16_t v) {
  if (f.size() < at + 2) f.resize(at + 2, '\0');
  f[at] = static_cast<char>(v & 0xFF);
  f[at + 1] = static_cast<char>(v >> 8);
}
void Add16(std::string& f, uint16_t v) { Put16(f, f.size(), v); }
void AddTag(std::string& f, uint16_t id, uint16_t item, const std::string& data) {
  Add16(f, id);
  Add16(f, item);
  Add16(f, static_cast<uint16_t>(6 + data.size()));
  f += data;
}

// A group with the given title and slots (nullopt: an empty slot). The header and 24-byte item
// records come first, then the strings, then the tag section, as Program Manager writes them.
std::string BuildGroup(const std::string& title, const std::vector<std::optional<ItemSpec>>& slots) {
  std::string f(34 + 2 * slots.size(), '\0');
  std::memcpy(f.data(), "PMCC", 4);
  Put16(f, 32, static_cast<uint16_t>(slots.size()));
  std::vector<size_t> records(slots.size(), 0);
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) continue;
    records[i] = f.size();
    Put16(f, 34 + 2 * i, static_cast<uint16_t>(f.size()));
    f.resize(f.size() + 24, '\0');
  }
  Put16(f, 22, static_cast<uint16_t>(f.size()));
  f += title + '\0';
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) continue;
    Put16(f, records[i] + 18, static_cast<uint16_t>(f.size()));
    f += slots[i]->name + '\0';
    Put16(f, records[i] + 20, static_cast<uint16_t>(f.size()));
    f += slots[i]->command + '\0';
  }
  Put16(f, 6, static_cast<uint16_t>(f.size()));
  AddTag(f, 0x8000, 0xFFFF, "PMCC");
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) continue;
    const uint16_t item = static_cast<uint16_t>(i);
    if (slots[i]->directory) AddTag(f, 0x8101, item, *slots[i]->directory + '\0');
    if (slots[i]->hotKey) {
      std::string key(2, '\0');
      Put16(key, 0, *slots[i]->hotKey);
      AddTag(f, 0x8102, item, key);
    }
    if (slots[i]->minimised) AddTag(f, 0x8103, item, "");
  }
  Add16(f, 0xFFFF);
  Add16(f, 0xFFFF);
  Add16(f, 0);
  return f;
}

class GroupFile : public ::testing::Test {
 protected:
  void TearDown() override {
    if (group_) FREEBUFFER(group_);
    if (!path_.empty()) unlink(path_.c_str());
  }
  void* Load(const std::string& bytes, uint32_t* size = nullptr) {
    if (group_) FREEBUFFER(group_);
    if (path_.empty()) {
      char name[] = "/tmp/tv-grp-XXXXXX";
      int fd = mkstemp(name);
      EXPECT_GE(fd, 0);
      close(fd);
      path_ = name;
    }
    FILE* f = std::fopen(path_.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    uint32_t ignored = 0;
    group_ = TWLOADPROGMANGROUPFILE(path_.c_str(), size ? size : &ignored);
    return group_;
  }
  void* group_ = nullptr;
  std::string path_;
};

// What a reader sees of a group, item by item; calls every accessor on every slot and one slot
// past the count, so that a crafted file exercises each of them.
std::string Describe(void* g) {
  std::string out;
  const char* title = TWGETPROGMANTITLE(g);
  out += std::string("title=") + (title ? title : "(null)");
  const uint16_t slots = TWGETNUMGROUPITEMS(g);
  const uint16_t tags = TWGETTAGITEMSOFFSET(g);
  for (uint16_t i = 0; i <= slots; ++i) {
    if (!TWGETGROUPOFFSET(g, i)) {
      EXPECT_EQ(TWGETITEMNAME(g, i), nullptr);
      EXPECT_EQ(TWGETITEMCOMMAND(g, i), nullptr);
      if (i < slots) out += " [empty]";
      continue;
    }
    const char* name = TWGETITEMNAME(g, i);
    const char* command = TWGETITEMCOMMAND(g, i);
    out += std::string(" [") + (name ? name : "(null)") + "|" + (command ? command : "(null)");
    const uint16_t first = TWGETNTHITEMINDEX(g, tags, i);
    if (first) {
      const char* dir = TWGETNTHITEMSTRING(g, tags, first);
      char keys[16];
      std::snprintf(keys, sizeof keys, "%04x", TWGETNTHITEMKEYS(g, tags, first));
      out += std::string("|dir=") + (dir ? dir : "(null)") + "|keys=" + keys +
             (TWGETNTHITEMMINIMIZED(g, tags, first) ? "|min" : "");
    }
    out += "]";
  }
  return out;
}

const std::vector<std::optional<ItemSpec>> kThree = {
    ItemSpec{"Torvane", "C:\\TORVANE\\TORVANE.EXE", "C:\\TORVANE", 0x0354, true},
    ItemSpec{"Read Me", "NOTEPAD.EXE README.TXT", std::string(), std::nullopt, false},
    ItemSpec{"Post", "TORPOST.EXE -v", std::nullopt, std::nullopt, false},
};

TEST_F(GroupFile, ValidGroupReadsTitleItemsAndTags) {
  const std::string bytes = BuildGroup("Torvane Mail", kThree);
  uint32_t size = 0;
  void* g = Load(bytes, &size);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(size, bytes.size());
  EXPECT_EQ(TWGETNUMGROUPITEMS(g), 3);
  EXPECT_EQ(TWGETGROUPOFFSET(g, 0), 40);  // right behind the three slot entries
  EXPECT_EQ(TWGETGROUPOFFSET(g, 3), 0);   // beyond the count
  EXPECT_EQ(TWGETITEMNAME(g, 3), nullptr);
  // The first item tag comes right after the magic tag of 10 bytes; the item without tags has
  // none, and the directory tag of size 7 holds an empty directory, which reads as null.
  const uint16_t tags = TWGETTAGITEMSOFFSET(g);
  EXPECT_EQ(TWGETNTHITEMINDEX(g, tags, 0), 10);
  EXPECT_EQ(TWGETNTHITEMINDEX(g, tags, 2), 0);
  EXPECT_EQ(Describe(g),
            "title=Torvane Mail [Torvane|C:\\TORVANE\\TORVANE.EXE|dir=C:\\TORVANE|keys=0354|min]"
            " [Read Me|NOTEPAD.EXE README.TXT|dir=(null)|keys=0000]"
            " [Post|TORPOST.EXE -v]");
}

TEST_F(GroupFile, CasesTable) {
  struct {
    const char* what;
    std::string title;
    std::vector<std::optional<ItemSpec>> slots;
    const char* expect;
  } cases[] = {
      {"empty slots", "Mixed",
       {std::nullopt, ItemSpec{"A", "a.exe", "C:\\A", std::nullopt, false}, std::nullopt,
        ItemSpec{"B", "b.exe", std::nullopt, 0x0142, false}},
       "title=Mixed [empty] [A|a.exe|dir=C:\\A|keys=0000] [empty] [B|b.exe|dir=(null)|keys=0142]"},
      {"no working-directory tag", "Keys",
       {ItemSpec{"K", "k.exe", std::nullopt, 0x0331, true}},
       "title=Keys [K|k.exe|dir=(null)|keys=0331|min]"},
      {"no items at all", "Empty", {}, "title=Empty"},
      {"every slot empty", "Hollow", {std::nullopt, std::nullopt}, "title=Hollow [empty] [empty]"},
  };
  for (const auto& c : cases) {
    void* g = Load(BuildGroup(c.title, c.slots));
    ASSERT_NE(g, nullptr) << c.what;
    EXPECT_EQ(Describe(g), c.expect) << c.what;
  }
}

TEST_F(GroupFile, RefusedFilesGiveNull) {
  std::string bytes = BuildGroup("Torvane Mail", kThree);
  struct {
    const char* what;
    std::string contents;
  } cases[] = {
      {"bad signature", "PMCD" + bytes.substr(4)},
      {"lower-case signature", "pmcc" + bytes.substr(4)},
      {"empty file", ""},
      {"three bytes of the signature", "PMC"},
  };
  for (const auto& c : cases) {
    uint32_t size = 99;
    EXPECT_EQ(Load(c.contents, &size), nullptr) << c.what;  // and its buffer freed (LeakSanitizer)
    EXPECT_EQ(size, 0u) << c.what;
  }
  uint32_t size = 99;
  EXPECT_EQ(TWLOADPROGMANGROUPFILE("/nonexistent/dir/main.grp", &size), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(TWLOADPROGMANGROUPFILE(nullptr, nullptr), nullptr);
  EXPECT_EQ(TWLOADPROGMANGROUPFILE("D:\\MAIN.GRP", nullptr), nullptr);  // no such drive
}

TEST(GroupNull, AccessorsOfNullBuffer) {
  EXPECT_EQ(TWGETPROGMANTITLE(nullptr), nullptr);
  EXPECT_EQ(TWGETNUMGROUPITEMS(nullptr), 0);
  EXPECT_EQ(TWGETGROUPOFFSET(nullptr, 0), 0);
  EXPECT_EQ(TWGETTAGITEMSOFFSET(nullptr), 0);
  EXPECT_EQ(TWGETITEMNAME(nullptr, 0), nullptr);
  EXPECT_EQ(TWGETITEMCOMMAND(nullptr, 0), nullptr);
  EXPECT_EQ(TWGETNTHITEMINDEX(nullptr, 0, 0), 0);
  EXPECT_EQ(TWGETNTHITEMSTRING(nullptr, 0, 10), nullptr);
  EXPECT_EQ(TWGETNTHITEMKEYS(nullptr, 0, 10), 0);
  EXPECT_EQ(TWGETNTHITEMMINIMIZED(nullptr, 0, 10), 0);
}

// Every prefix of a valid file that keeps the signature loads, and whatever of it lies past the
// cut reads as absent: a reader never looks beyond the end.
TEST_F(GroupFile, EveryTruncationStaysInsideTheFile) {
  const std::string bytes = BuildGroup("Torvane Mail", kThree);
  const std::string full = Describe(Load(bytes));
  const size_t tags = static_cast<unsigned char>(bytes[6]) | static_cast<unsigned char>(bytes[7]) << 8;
  for (size_t n = 4; n < bytes.size(); ++n) {
    void* g = Load(bytes.substr(0, n));
    ASSERT_NE(g, nullptr) << n;
    const std::string seen = Describe(g);
    if (n < tags) {
      EXPECT_NE(seen, full) << "cut at " << n;  // some string lost its terminator, or more
    } else {
      // Cut inside the tags: the items' strings are whole; of the tags, those cut off are absent.
      for (uint16_t i = 0; i < 3; ++i) EXPECT_NE(TWGETITEMCOMMAND(g, i), nullptr) << n;
      if (n < tags + 10) {
        EXPECT_EQ(TWGETNTHITEMINDEX(g, TWGETTAGITEMSOFFSET(g), 0), 0) << n;
      }
    }
  }
  // Cut inside the title: the header and slots are there, the title is not.
  const size_t title = static_cast<unsigned char>(bytes[22]) | static_cast<unsigned char>(bytes[23]) << 8;
  void* g = Load(bytes.substr(0, title + 3));
  EXPECT_EQ(TWGETPROGMANTITLE(g), nullptr);
  EXPECT_EQ(TWGETNUMGROUPITEMS(g), 3);
  EXPECT_EQ(TWGETITEMNAME(g, 0), nullptr);
}

// Offsets and sizes written to point outside the file or to stall a walk.
TEST_F(GroupFile, CraftedOffsetsAndSizes) {
  const std::string good = BuildGroup("Torvane Mail", kThree);
  const uint16_t tags = static_cast<uint16_t>(static_cast<unsigned char>(good[6]) |
                                              static_cast<unsigned char>(good[7]) << 8);
  const size_t firstItemTag = tags + 10u;  // behind the magic tag
  struct {
    const char* what;
    size_t at;
    uint16_t value;
    const char* expect;  // what Describe gives
  } cases[] = {
      {"title offset past the end", 22, 0xFFFF, nullptr},
      {"slot count far larger than the file", 32, 0xFFFF, nullptr},
      {"item offset past the end", 34, 0xFFF0, nullptr},
      {"item offset at the last bytes", 34, static_cast<uint16_t>(good.size() - 4), nullptr},
      {"tag section past the end", 6, 0xFFFF, nullptr},
      {"first item tag of size 0", firstItemTag + 4, 0, nullptr},
      {"first item tag of size 5", firstItemTag + 4, 5, nullptr},
      {"first item tag running past the end", firstItemTag + 4, 0xFFFF, nullptr},
      {"magic tag of size 0", tags + 4u, 0, nullptr},
      {"magic tag missing", tags, 0x8101, nullptr},
  };
  for (const auto& c : cases) {
    std::string bytes = good;
    Put16(bytes, c.at, c.value);
    void* g = Load(bytes);
    ASSERT_NE(g, nullptr) << c.what;
    (void)Describe(g);  // must stay inside the block (AddressSanitizer)
    // Direct calls with offsets the caller made up stay inside too.
    for (uint16_t rel : {0, 1, 10, 0x7FFF, 0xFFFF}) {
      (void)TWGETNTHITEMSTRING(g, TWGETTAGITEMSOFFSET(g), rel);
      (void)TWGETNTHITEMKEYS(g, 0xFFFF, rel);
      (void)TWGETNTHITEMMINIMIZED(g, static_cast<uint16_t>(bytes.size() - 1), rel);
    }
  }
  // A few of them in detail.
  std::string bytes = good;
  Put16(bytes, 32, 0xFFFF);
  void* g = Load(bytes);
  EXPECT_EQ(TWGETNUMGROUPITEMS(g), (bytes.size() - 34) / 2);  // only the entries inside the file
  bytes = good;
  Put16(bytes, firstItemTag + 4, 0);
  g = Load(bytes);
  EXPECT_EQ(TWGETNTHITEMINDEX(g, TWGETTAGITEMSOFFSET(g), 1), 0);  // the walk stops at the bad tag
  EXPECT_EQ(TWGETNTHITEMSTRING(g, TWGETTAGITEMSOFFSET(g), 10), nullptr);
  bytes = good;
  Put16(bytes, tags, 0x8101);
  g = Load(bytes);
  EXPECT_EQ(TWGETNTHITEMINDEX(g, TWGETTAGITEMSOFFSET(g), 0), 0);  // not opened by tag 8000h
  // A title whose terminator would lie past the end of the file.
  bytes = good.substr(0, good.size() - 2);
  Put16(bytes, 22, static_cast<uint16_t>(bytes.size() - 3));
  bytes[bytes.size() - 3] = 'x';
  bytes[bytes.size() - 2] = 'y';
  bytes[bytes.size() - 1] = 'z';
  g = Load(bytes);
  EXPECT_EQ(TWGETPROGMANTITLE(g), nullptr);
  // A working directory whose tag ends before its terminator.
  bytes = good;
  Put16(bytes, firstItemTag + 4, 8);  // "C:" of "C:\TORVANE" and no NUL inside the tag
  g = Load(bytes);
  const uint16_t t = TWGETTAGITEMSOFFSET(g);
  EXPECT_EQ(TWGETNTHITEMSTRING(g, t, TWGETNTHITEMINDEX(g, t, 0)), nullptr);
}

// A group larger than 64 KB loads whole (in 16384-byte blocks) and reads as before.
TEST_F(GroupFile, LargerThanOneSegment) {
  std::string bytes = BuildGroup("Big", kThree);
  bytes.resize(70000, '\x5A');
  uint32_t size = 0;
  void* g = Load(bytes, &size);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(size, 70000u);
  EXPECT_EQ(TWGETNUMGROUPITEMS(g), 3);
  EXPECT_STREQ(TWGETITEMNAME(g, 2), "Post");
  EXPECT_EQ(static_cast<const unsigned char*>(g)[69999], 0x5A);
}

}  // namespace

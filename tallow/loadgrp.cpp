// Read-only access to Program Manager group files (signature "PMCC"): the loader, which holds
// the whole file in one block of the allocator, and the accessors for the title, the item slots,
// each item's name and command line, and the per-item tags (working directory, hot key,
// minimised flag). Every offset, string and tag size is checked against the length of the block,
// so a crafted file can neither make a reader look outside it nor walk its tags forever: what
// does not fit reads as absent (0 or null).
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tallow/internal.h"
#include "tallow/tallow.h"

namespace {

constexpr uint32_t kTitleField = 22;    // header: offset of the title
constexpr uint32_t kTagsField = 6;      // header: offset of the tag section
constexpr uint32_t kSlotsField = 32;    // header: number of item slots
constexpr uint32_t kSlotTable = 34;     // header: the slots' item offsets
constexpr uint32_t kItemName = 18;      // item record: offset of the name
constexpr uint32_t kItemCommand = 20;   // item record: offset of the command line
constexpr uint32_t kItemRecordEnd = 22; // the item record's fields end here
constexpr uint32_t kTagHeader = 6;      // identifier, item index, total size
constexpr uint16_t kTagMagic = 0x8000;
constexpr uint16_t kTagEnd = 0xFFFF;    // item index of the closing tag
constexpr uint16_t kTagDirectory = 0x8101;
constexpr uint16_t kTagHotKey = 0x8102;
constexpr uint16_t kTagMinimised = 0x8103;
constexpr size_t kReadBlock = 16384;

// The group's bytes and their number; empty for null or a pointer that leads no block.
struct Group {
  const unsigned char* data = nullptr;
  uint32_t size = 0;
};

Group View(const void* buffer) {
  Group g;
  uint32_t length = 0;
  if (tallow::BufferLength(buffer, &length)) {
    g.data = static_cast<const unsigned char*>(buffer);
    g.size = length;
  }
  return g;
}

// The 16-bit little-endian word at `at`, when both bytes lie inside the group.
bool Word(const Group& g, uint32_t at, uint16_t* value) {
  if (!g.data || g.size < 2 || at > g.size - 2) return false;
  *value = static_cast<uint16_t>(g.data[at] | g.data[at + 1] << 8);
  return true;
}

// The NUL-terminated string at `at` when its terminator lies before `end` (<= the group's size).
const char* String(const Group& g, uint32_t at, uint32_t end) {
  if (!g.data || end > g.size || at >= end) return nullptr;
  if (!std::memchr(g.data + at, 0, end - at)) return nullptr;
  return reinterpret_cast<const char*>(g.data + at);
}

// The number of slots whose entries of the slot table lie inside the group.
uint16_t SlotCount(const Group& g) {
  uint16_t slots = 0;
  if (!Word(g, kSlotsField, &slots)) return 0;
  const uint32_t fit = g.size > kSlotTable ? (g.size - kSlotTable) / 2 : 0;
  return static_cast<uint16_t>(slots < fit ? slots : fit);
}

// The item offset of a slot, 0 for an empty slot, a slot beyond the count, or a record that does
// not lie inside the group.
uint16_t ItemOffset(const Group& g, uint16_t slot) {
  uint16_t offset = 0;
  if (slot >= SlotCount(g) || !Word(g, kSlotTable + 2u * slot, &offset)) return 0;
  if (offset == 0 || static_cast<uint32_t>(offset) + kItemRecordEnd > g.size) return 0;
  return offset;
}

const char* ItemString(const void* buffer, uint16_t slot, uint32_t field) {
  Group g = View(buffer);
  uint16_t item = ItemOffset(g, slot), at = 0;
  if (!item || !Word(g, item + field, &at)) return nullptr;
  return String(g, at, g.size);
}

// One tag: its identifier, item index and total size, read at `at` when its header lies inside
// the group and its size covers the header and stays inside the group too. The closing tag (item
// index FFFFh) counts whatever its size says.
struct Tag {
  uint16_t id = 0, item = 0, size = 0;
};

bool ReadTag(const Group& g, uint32_t at, Tag* tag) {
  if (!Word(g, at, &tag->id) || !Word(g, at + 2, &tag->item) || !Word(g, at + 4, &tag->size))
    return false;
  if (tag->item == kTagEnd) return true;
  return tag->size >= kTagHeader && tag->size <= g.size - at;
}

// The item's tag with identifier `id`, walking from its first tag at tagOffset + relative while
// the item index stays the same; every step moves forward by at least a tag header, so the walk
// ends. True when found, with the tag and its absolute offset.
bool FindItemTag(const Group& g, uint16_t tagOffset, uint16_t relative, uint16_t id, Tag* out,
                 uint32_t* offset) {
  uint32_t at = static_cast<uint32_t>(tagOffset) + relative;
  Tag tag;
  if (!ReadTag(g, at, &tag) || tag.item == kTagEnd) return false;
  const uint16_t item = tag.item;
  while (tag.item == item) {
    if (tag.id == id) {
      *out = tag;
      *offset = at;
      return true;
    }
    at += tag.size;
    if (!ReadTag(g, at, &tag)) return false;
  }
  return false;
}

}  // namespace

extern "C" {

void* TWLOADPROGMANGROUPFILE(const char* lpszFileName, uint32_t* lpdwSize) {
  if (lpdwSize) *lpdwSize = 0;
  std::string path;
  if (!lpszFileName || tallow::DosToPosix(lpszFileName, path) != 0) return nullptr;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0 || static_cast<uint64_t>(end) > TW_BUFFER_MAX || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return nullptr;
  }
  const uint32_t size = static_cast<uint32_t>(end);
  auto* data = static_cast<unsigned char*>(ALLOCATEBUFFER(size, TW_GMEM_MOVEABLE | TW_GMEM_ZEROINIT));
  if (!data) {
    close(fd);
    return nullptr;
  }
  uint32_t got = 0;
  while (got < size) {
    const size_t want = size - got < kReadBlock ? size - got : kReadBlock;
    const ssize_t n = read(fd, data + got, want);
    if (n <= 0) break;  // an error, or a file that ended before its size
    got += static_cast<uint32_t>(n);
    if (static_cast<size_t>(n) < want && got < size) break;  // a short block that does not finish it
  }
  close(fd);
  if (got != size || size < 4 || std::memcmp(data, "PMCC", 4) != 0) {
    FREEBUFFER(data);
    return nullptr;
  }
  if (lpdwSize) *lpdwSize = size;
  return data;
}

const char* TWGETPROGMANTITLE(const void* lpGroup) {
  Group g = View(lpGroup);
  uint16_t at = 0;
  if (!Word(g, kTitleField, &at)) return nullptr;
  return String(g, at, g.size);
}

uint16_t TWGETNUMGROUPITEMS(const void* lpGroup) { return SlotCount(View(lpGroup)); }

uint16_t TWGETGROUPOFFSET(const void* lpGroup, uint16_t nSlot) {
  return ItemOffset(View(lpGroup), nSlot);
}

uint16_t TWGETTAGITEMSOFFSET(const void* lpGroup) {
  Group g = View(lpGroup);
  uint16_t at = 0;
  if (!Word(g, kTagsField, &at) || static_cast<uint32_t>(at) + kTagHeader > g.size) return 0;
  return at;
}

const char* TWGETITEMNAME(const void* lpGroup, uint16_t nSlot) {
  return ItemString(lpGroup, nSlot, kItemName);
}

const char* TWGETITEMCOMMAND(const void* lpGroup, uint16_t nSlot) {
  return ItemString(lpGroup, nSlot, kItemCommand);
}

uint16_t TWGETNTHITEMINDEX(const void* lpGroup, uint16_t wTagOffset, uint16_t nSlot) {
  Group g = View(lpGroup);
  Tag tag;
  // The section opens with the magic tag, whatever its item index; the items' tags follow it.
  if (!ReadTag(g, wTagOffset, &tag) || tag.id != kTagMagic || tag.size < kTagHeader ||
      tag.size > g.size - wTagOffset)
    return 0;
  uint32_t relative = tag.size;
  for (;;) {
    const uint32_t at = static_cast<uint32_t>(wTagOffset) + relative;
    if (relative > 0xFFFF || !ReadTag(g, at, &tag) || tag.item == kTagEnd) return 0;
    if (tag.item == nSlot) return static_cast<uint16_t>(relative);
    relative += tag.size;
  }
}

const char* TWGETNTHITEMSTRING(const void* lpGroup, uint16_t wTagOffset, uint16_t wRelOffset) {
  Group g = View(lpGroup);
  Tag tag;
  uint32_t at = 0;
  if (!FindItemTag(g, wTagOffset, wRelOffset, kTagDirectory, &tag, &at) || tag.size <= kTagHeader + 1)
    return nullptr;  // absent, or only its terminator
  return String(g, at + kTagHeader, at + tag.size);
}

uint16_t TWGETNTHITEMKEYS(const void* lpGroup, uint16_t wTagOffset, uint16_t wRelOffset) {
  Group g = View(lpGroup);
  Tag tag;
  uint16_t keys = 0;
  uint32_t at = 0;
  if (!FindItemTag(g, wTagOffset, wRelOffset, kTagHotKey, &tag, &at) || tag.size < kTagHeader + 2 ||
      !Word(g, at + kTagHeader, &keys))
    return 0;
  return keys;
}

int16_t TWGETNTHITEMMINIMIZED(const void* lpGroup, uint16_t wTagOffset, uint16_t wRelOffset) {
  Group g = View(lpGroup);
  Tag tag;
  uint32_t at = 0;
  return FindItemTag(g, wTagOffset, wRelOffset, kTagMinimised, &tag, &at) ? 1 : 0;
}

}  // extern "C"

// Fuzzes the group-file reader: the input is written to a scratch file and loaded; when it loads,
// every accessor is asked about every slot (and a few past the count), each item's tags are
// walked, and the tag accessors get offsets taken from the input as well. Every string returned
// must lie inside the loaded block with its terminator; AddressSanitizer catches any read past
// it, and libFuzzer's time-out a walk that does not end.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tallow/tallow.h"

namespace {

const unsigned char* g_base = nullptr;
uint32_t g_size = 0;

void Inside(const char* s, const char* what) {
  if (!s) return;
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  if (p < g_base || p >= g_base + g_size || !memchr(p, 0, g_size - (p - g_base))) {
    fprintf(stderr, "fuzz_loadgrp: %s is not a string inside the file\n", what);
    abort();
  }
}

std::string ScratchFile() {
  const char* scratch = getenv("FUZZ_SCRATCH");
  std::string dir = scratch && *scratch ? scratch : "/tmp";
  return dir + "/loadgrp-" + std::to_string(getpid()) + ".grp";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = ScratchFile();
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  if (write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  close(fd);
  uint32_t loaded = 0;
  void* g = TWLOADPROGMANGROUPFILE(path.c_str(), &loaded);
  const bool signature = size >= 4 && memcmp(data, "PMCC", 4) == 0;
  if (!g) {
    if (signature) abort();  // a readable file with the signature always loads
    return 0;
  }
  if (!signature || loaded != size || memcmp(g, data, size) != 0) abort();
  g_base = static_cast<const unsigned char*>(g);
  g_size = loaded;

  Inside(TWGETPROGMANTITLE(g), "the title");
  const uint16_t slots = TWGETNUMGROUPITEMS(g);
  if (slots && 34u + 2u * slots > size) abort();  // the count never runs past the file
  const uint16_t tags = TWGETTAGITEMSOFFSET(g);
  // The offsets the input's last bytes name, for direct calls with made-up arguments.
  const uint16_t madeUp = size >= 2 ? static_cast<uint16_t>(data[size - 1] | data[size - 2] << 8) : 0;
  for (uint32_t i = 0; i < slots + 3u && i <= 0xFFFF; ++i) {
    const uint16_t slot = static_cast<uint16_t>(i);
    const uint16_t item = TWGETGROUPOFFSET(g, slot);
    if (i >= slots && item) abort();  // a slot beyond the count has no item
    Inside(TWGETITEMNAME(g, slot), "an item name");
    Inside(TWGETITEMCOMMAND(g, slot), "an item command");
    const uint16_t first = TWGETNTHITEMINDEX(g, tags, slot);
    if (first) {
      Inside(TWGETNTHITEMSTRING(g, tags, first), "a working directory");
      (void)TWGETNTHITEMKEYS(g, tags, first);
      (void)TWGETNTHITEMMINIMIZED(g, tags, first);
    }
  }
  Inside(TWGETNTHITEMSTRING(g, madeUp, static_cast<uint16_t>(~madeUp)), "a made-up directory");
  (void)TWGETNTHITEMKEYS(g, tags, madeUp);
  (void)TWGETNTHITEMMINIMIZED(g, madeUp, tags);
  (void)TWGETNTHITEMINDEX(g, madeUp, static_cast<uint16_t>(madeUp >> 3));
  FREEBUFFER(g);
  return 0;
}

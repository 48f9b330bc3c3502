// The block allocator: a malloc'd block with a header in front of the caller's data that holds
// the block's handle (its start address), its length and a mark that tells a live block from
// anything else. Allocation returns the data address or null; the header makes it possible to
// free or resize a block from its data address alone, and tells the library's other modules
// how long a block is.
#include "tallow/tallow.h"

#include "tallow/internal.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kLiveMark = 0x54574246;  // "TWBF"

struct Header {
  uint32_t mark;
  uint32_t length;
  void* handle;
};
static_assert(sizeof(Header) <= TW_BUFFER_HEADER, "header must fit in front of the data");
static_assert(TW_BUFFER_HEADER % alignof(std::max_align_t) == 0, "data stays aligned");

Header* HeaderOf(void* data) {
  return reinterpret_cast<Header*>(static_cast<unsigned char*>(data) - TW_BUFFER_HEADER);
}

void* Seal(void* block, uint32_t length) {
  Header* h = static_cast<Header*>(block);
  h->mark = kLiveMark;
  h->length = length;
  h->handle = block;
  return static_cast<unsigned char*>(block) + TW_BUFFER_HEADER;
}

}  // namespace

bool tallow::BufferLength(const void* data, uint32_t* length) {
  if (!data) return false;
  const Header* h = HeaderOf(const_cast<void*>(data));
  if (h->mark != kLiveMark || h->handle != h) return false;
  *length = h->length;
  return true;
}

extern "C" {

void* ALLOCATEBUFFER(uint32_t dwLength, uint16_t wFlags) {
  if (dwLength > TW_BUFFER_MAX) return nullptr;
  const size_t total = static_cast<size_t>(dwLength) + TW_BUFFER_HEADER;
  void* block = (wFlags & TW_GMEM_ZEROINIT) ? std::calloc(1, total) : std::malloc(total);
  if (!block) return nullptr;
  return Seal(block, dwLength);
}

TwHandle FREEBUFFER(void* lpvData) {
  if (!lpvData) return nullptr;
  Header* h = HeaderOf(lpvData);
  if (h->mark != kLiveMark || h->handle != h) return lpvData;  // not a block: nothing freed
  h->mark = 0;
  std::free(h);
  return nullptr;
}

void* REALLOCATEBUFFER(void* lpvData, uint32_t dwLength, uint16_t wFlags) {
  if (!lpvData) return ALLOCATEBUFFER(dwLength, wFlags);
  Header* h = HeaderOf(lpvData);
  if (h->mark != kLiveMark || h->handle != h) return nullptr;
  if (dwLength > TW_BUFFER_MAX) return nullptr;
  const uint32_t oldLength = h->length;
  void* block = std::realloc(h, static_cast<size_t>(dwLength) + TW_BUFFER_HEADER);
  if (!block) return nullptr;  // the old block is untouched and still valid
  void* data = Seal(block, dwLength);
  if ((wFlags & TW_GMEM_ZEROINIT) && dwLength > oldLength)
    std::memset(static_cast<unsigned char*>(data) + oldLength, 0, dwLength - oldLength);
  return data;
}

TwHandle GETALLOCATEBUFFERHANDLE(void* lpvData) {
  if (!lpvData) return nullptr;
  Header* h = HeaderOf(lpvData);
  return h->mark == kLiveMark ? h->handle : nullptr;
}

void* GETALLOCATEBUFFERPOINTER(void* lpvData) {
  if (!lpvData) return nullptr;
  return static_cast<unsigned char*>(lpvData) + TW_BUFFER_HEADER;
}

}  // extern "C"

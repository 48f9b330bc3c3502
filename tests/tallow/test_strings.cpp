// String, memory and buffer helpers: comparison signs, bounds, truncation, case folding, and the
// block allocator's handle, growth and failure behaviour.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tallow/tallow.h"

namespace {

// Checks the comparison, search, copy, fill and move helpers and the block allocator against
// literal inputs and exact expected results. The comparison, search, bounded copy and append tests
// loop over local tables and stream the inputs into the failure message, so a broken row can be
// told from its neighbours. Where stray writes matter, the destination is filled with a known
// pattern first and the bytes beyond the expected end are compared too. The allocator tests pass a
// block through allocation, handle look-up, growth, refused growth and release. The tests share no
// state.
struct CompareCase {
  const char* s1;
  const char* s2;
  int16_t n;
  int expectExact;   // LSTRNCMP: string 2 minus string 1
  int expectFolded;  // LSTRNCMPI
};

TEST(TallowStrings, BoundedCompareTable) {
  const CompareCase cases[] = {
      {"abc", "abd", 3, 'd' - 'c', 'd' - 'c'},
      {"abc", "abd", 2, 0, 0},
      {"abd", "abc", 3, 'c' - 'd', 'c' - 'd'},
      {"ab", "abc", 5, 'c', 'c'},      // string 1 ends first
      {"abc", "ab", 5, -'c', -'c'},    // string 2 ends first
      {"same", "same", 100, 0, 0},     // both end together before the length
      {"abc", "xyz", 0, 0, 0},         // a length of 0 compares equal
      {"abc", "xyz", -4, 0, 0},
      {"ABC", "abc", 3, 'a' - 'A', 0},
      {"Hello", "hELLo", 5, 'h' - 'H', 0},
      {"\x80", "a", 1, 'a' - 0x80, 'a' - 0x80},   // bytes compare unsigned
      {"\xC9", "\xE9", 1, 0xE9 - 0xC9, 0xE9 - 0xC9},  // no folding above ASCII (UTF-8 bytes)
  };
  for (const CompareCase& c : cases) {
    // The difference itself is compared, not just its sign: "abc" against "abd" must give exactly
    // 1, and the swapped row exactly -1.
    EXPECT_EQ(LSTRNCMP(c.s1, c.s2, c.n), c.expectExact) << c.s1 << " / " << c.s2 << " n=" << c.n;
    EXPECT_EQ(LSTRNCMPI(c.s1, c.s2, c.n), c.expectFolded) << c.s1 << " / " << c.s2 << " n=" << c.n;
  }
}

TEST(TallowStrings, HugeCompareHasTheUsualSign) {
  // These two return string 1 minus string 2, the reverse of LSTRNCMP: "abc" against "abd" gives
  // -1 here and 1 there. A caller that changes from one family to the other must turn round its
  // test of the sign.
  struct {
    const char *s1, *s2;
    int exact, folded;
  } cases[] = {
      {"abc", "abd", 'c' - 'd', 'c' - 'd'},
      {"abc", "ab", 'c', 'c'},
      {"", "", 0, 0},
      {"HELLO", "hello", 'H' - 'h', 0},
      {"Zeta", "alpha", 'Z' - 'a', 'z' - 'a'},  // folding changes the order
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HSTRCMP(c.s1, c.s2), c.exact) << c.s1 << " / " << c.s2;
    // Folding can flip the order: "Zeta" against "alpha" gives 90 - 97 = -7 exact but 122 - 97 =
    // 25 folded.
    EXPECT_EQ(HSTRCMPI(c.s1, c.s2), c.folded) << c.s1 << " / " << c.s2;
  }
}

TEST(TallowStrings, CharacterAndSetSearchTable) {
  const char* s = "hello, world";
  struct {
    const char* what;
    char* got;
    // For the set searches the position in s decides, not the order within the set: "wo" gives 4,
    // the first 'o', although 'w' is named first and stands at 7.
    int expect;  // offset into s, -1 for null
  } cases[] = {
      {"chr l", LSTRCHR(s, 'l'), 2},
      {"rchr l", LSTRRCHR(s, 'l'), 10},
      {"chr absent", LSTRCHR(s, 'z'), -1},
      {"rchr absent", LSTRRCHR(s, 'z'), -1},
      {"chr NUL", LSTRCHR(s, '\0'), -1},
      {"chr first", LSTRCHR(s, 'h'), 0},
      {"rchr last", LSTRRCHR(s, 'd'), 11},
      {"scan set", LSTRSCAN(s, "wo"), 4},
      {"rscan set", LSTRRSCAN(s, "oh"), 8},
      {"rscan reaches the first character", LSTRRSCAN(s, "h"), 0},
      {"scan none", LSTRSCAN(s, "xyz"), -1},
      {"scan empty set", LSTRSCAN(s, ""), -1},
      {"rscan empty string", LSTRRSCAN("", "abc"), -1},
  };
  for (const auto& c : cases) {
    // The subtraction is made only for a non-null result, since pointer arithmetic is meaningful
    // only within s.
    const int got = c.got ? static_cast<int>(c.got - s) : -1;
    if (c.expect == -1)
      EXPECT_EQ(c.got, nullptr) << c.what;
    else
      EXPECT_EQ(got, c.expect) << c.what;
  }
  const char high[] = "a\xE9z";
  // Where char is signed, the stored byte reads back as -23 while the argument is 233, so a search
  // that compares the two unconverted would miss it.
  EXPECT_EQ(LSTRCHR(high, 0xE9), high + 1);  // a character above 127 passed as an int
}

TEST(TallowStrings, BoundedCopiesDoNotTerminateWhenCut) {
  struct {
    const char* src;
    int16_t n;
    const char* expect;  // the 8 bytes of the destination afterwards ('#' untouched)
  } cases[] = {
      {"hello", 3, "hel#####"},
      {"hello", 5, "hello###"},           // cut exactly before the NUL: unterminated
      {"hello", 6, "hello\0##"},
      {"hi", 8, "hi\0#####"},             // no padding after the NUL
      {"hello", 0, "########"},
      {"hello", -1, "########"},
  };
  for (const auto& c : cases) {
    // Both copy functions get the same input and must leave the same bytes; they differ in the
    // return value, 0 for LSTRNCPY and the destination for HSTRNCPY.
    char a[8], b[8];
    std::memset(a, '#', sizeof a);
    std::memset(b, '#', sizeof b);
    EXPECT_EQ(LSTRNCPY(a, c.src, c.n), 0);
    EXPECT_EQ(HSTRNCPY(b, c.src, c.n), b);
    // All 8 bytes are compared with memcmp because some rows leave no NUL, and a string comparison
    // would stop at a NUL and miss a write behind it.
    EXPECT_EQ(std::memcmp(a, c.expect, 8), 0) << c.src << " n=" << c.n;
    EXPECT_EQ(std::memcmp(b, c.expect, 8), 0) << c.src << " n=" << c.n;
  }
  char d[4];
  EXPECT_EQ(HSTRNCPY(nullptr, "x", 2), nullptr);
  EXPECT_EQ(HSTRNCPY(d, nullptr, 2), nullptr);
}

TEST(TallowStrings, AppendStaysInsideTheDestination) {
  struct {
    const char* dest;
    // This is the size of the whole destination, not the number of characters to add as in
    // strncat: with "abc" and 5, only 'd' and the NUL still fit.
    int16_t size;
    const char* src;
    const char* expect;
  } cases[] = {
      {"abc", 10, "def", "abcdef"},
      {"abc", 5, "def", "abcd"},     // 4 characters and the NUL
      {"abcd", 5, "xyz", "abcd"},    // already full
      {"abc", 0, "def", "abc"},      // a length of 0 appends nothing
      {"", 3, "long text", "lo"},
  };
  for (const auto& c : cases) {
    char buf[16];
    // The fill must come before the strcpy, so that the bytes behind the initial string still hold
    // '#' for the check below.
    std::memset(buf, '#', sizeof buf);
    std::strcpy(buf, c.dest);
    EXPECT_EQ(LSTRNCAT(buf, c.src, c.size), 0);
    EXPECT_STREQ(buf, c.expect) << c.dest << " + " << c.src << " in " << c.size;
    // First byte that must still be '#'. For "abc" with size 5 it is max(5, 4) = 5; with size 0 it
    // is 4, because the strcpy above already wrote four bytes.
    const size_t bound = std::max<size_t>(static_cast<size_t>(c.size), std::strlen(c.dest) + 1);
    for (size_t i = bound; i < sizeof buf; ++i) EXPECT_EQ(buf[i], '#') << "byte " << i;
  }
  char small[4] = {'a', 'b', 'c', 'd'};  // not terminated within its size: left alone
  EXPECT_EQ(LSTRNCAT(small, "x", 4), 0);
  EXPECT_EQ(std::memcmp(small, "abcd", 4), 0);
}

TEST(TallowStrings, ChainedCopiesAndEnds) {
  char buf[32];
  // The return value points at the NUL just written, so the next call continues there without
  // searching for the end; after three pieces it stands at buf + 12.
  char* end = LSTRECPY(buf, "mail");
  end = LSTRECPY(end, ".");
  end = LSTRECPY(end, "example");
  EXPECT_STREQ(buf, "mail.example");
  EXPECT_EQ(end, buf + std::strlen("mail.example"));
  EXPECT_EQ(*end, '\0');
  EXPECT_EQ(LSTREND(buf), end);
  EXPECT_EQ(LSTRECPY(nullptr, "x"), nullptr);
  EXPECT_EQ(LSTRECPY(buf, nullptr), nullptr);
  EXPECT_EQ(LSTREND(nullptr), nullptr);
  EXPECT_EQ(HSTRCPY(buf, "abc"), buf);
  EXPECT_EQ(HSTRCPY(nullptr, "abc"), nullptr);
  EXPECT_EQ(HSTRLEN(buf), 3);
  EXPECT_EQ(HSTRLEN(nullptr), 0);
}

TEST(TallowMemory, CompareSignsAreOpposite) {
  struct {
    const char *a, *b;
    int16_t n;
    int far, huge;  // LMEMCMP: b - a; HMEMCMP: a - b
  } cases[] = {
      {"\x01\x02\x03", "\x01\x02\x05", 3, 2, -2},
      {"\xFF", "\x01", 1, 1 - 255, 255 - 1},
      {"abc", "abd", 2, 0, 0},   // differ only beyond the count
      {"abc", "xyz", 0, 0, 0},
      {"abc", "xyz", -3, 0, 0},
  };
  for (const auto& c : cases) {
    // Both calls get the same operands in the same order, so only the sign may differ: the last
    // bytes 3 and 5 give 2 here and -2 from HMEMCMP.
    EXPECT_EQ(LMEMCMP(c.a, c.b, c.n), c.far) << "n=" << c.n;
    EXPECT_EQ(HMEMCMP(c.a, c.b, c.n), c.huge) << "n=" << c.n;
  }
}

TEST(TallowMemory, FillsRejectNegativeSizes) {
  char buf[8] = "abcdefg";
  EXPECT_EQ(LMEMSET(buf, 'x', -1), nullptr);
  EXPECT_EQ(HMEMSET(buf, 'x', -1), nullptr);
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(LMEMSET(buf, 'x', 3), buf);
  EXPECT_EQ(HMEMSET(buf + 5, 'y', 2), buf + 5);
  EXPECT_STREQ(buf, "xxxdeyy");
  // Unlike the fills, which answer a negative size with null, the move returns its destination.
  EXPECT_EQ(HMEMMOVE(buf, "zz", -5), buf);  // a negative size moves nothing
  EXPECT_STREQ(buf, "xxxdeyy");
}

// An overlapping move across a 64 KB boundary, in both directions, moves every byte once.
TEST(TallowMemory, HugeMoveOverlapsAcrossSegments) {
  const size_t total = 3 * 65536;
  // The source has 700 bytes before the first 64 KB boundary and 800 after it. Even a shift of
  // 1000 leaves 500 bytes of overlap.
  const size_t start = 65536 - 700, len = 1500;
  for (long shift : {-3L, 3L, -1000L, 1000L}) {
    std::vector<unsigned char> mem(total), expect(total);
    // The i / 251 term keeps the pattern from repeating every 256 bytes; with i * 7 alone, a byte
    // fetched from 64 KB away would look right.
    for (size_t i = 0; i < total; ++i) mem[i] = expect[i] = static_cast<unsigned char>(i * 7 + i / 251);
    // Built from mem before the move, while the source is still intact.
    for (size_t i = 0; i < len; ++i) expect[start + shift + i] = mem[start + i];
    EXPECT_EQ(HMEMMOVE(&mem[start + shift], &mem[start], static_cast<int32_t>(len)),
              &mem[start + shift]);
    EXPECT_EQ(mem, expect) << "shift " << shift;
  }
  std::vector<unsigned char> small(100);
  for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(LMEMMOVE(&small[10], &small[0], 50), &small[10]);
  // A plain forward copy would fail here: small[20] would receive the 0 already written to
  // small[10] instead of 10.
  for (size_t i = 0; i < 50; ++i) EXPECT_EQ(small[10 + i], i);
  EXPECT_EQ(LMEMCPY(&small[0], "\x09\x08", 2), &small[0]);
  EXPECT_EQ(small[0], 9);
  EXPECT_EQ(small[1], 8);
}

TEST(TallowBuffer, HandleSitsInFrontOfTheData) {
  unsigned char* p = static_cast<unsigned char*>(ALLOCATEBUFFER(100, TW_GMEM_ZEROINIT));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  TwHandle h = GETALLOCATEBUFFERHANDLE(p);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GETALLOCATEBUFFERPOINTER(h), p);  // from the block's start to its data
  // Null means the block was released, so the handle look-ups have to come before this line.
  EXPECT_EQ(FREEBUFFER(p), nullptr);
  EXPECT_EQ(FREEBUFFER(nullptr), nullptr);
  EXPECT_EQ(GETALLOCATEBUFFERHANDLE(nullptr), nullptr);
}

TEST(TallowBuffer, ReallocateGrowsKeepsAndFails) {
  char* p = static_cast<char*>(REALLOCATEBUFFER(nullptr, 8, 0));  // null allocates
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "abcdefgh", 8);
  char* q = static_cast<char*>(REALLOCATEBUFFER(p, 4096, TW_GMEM_ZEROINIT));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(std::memcmp(q, "abcdefgh", 8), 0);
  // The zero-fill flag applies to the added part; the first 8 bytes were just seen to survive.
  for (int i = 8; i < 4096; ++i) ASSERT_EQ(q[i], 0) << "grown byte " << i;
  EXPECT_EQ(GETALLOCATEBUFFERPOINTER(GETALLOCATEBUFFERHANDLE(q)), q);

  // A growth that cannot be had leaves the old block as it was, still usable and freeable.
  EXPECT_EQ(REALLOCATEBUFFER(q, 0xFFFFFFFFu, 0), nullptr);
  EXPECT_EQ(std::memcmp(q, "abcdefgh", 8), 0);
  // Writing the last byte shows that the block still has its full 4096 bytes after the refused
  // growth.
  q[4095] = 'z';
  EXPECT_EQ(FREEBUFFER(q), nullptr);
  EXPECT_EQ(ALLOCATEBUFFER(0xFFFFFFFFu, 0), nullptr);
}

TEST(TallowBuffer, ForeignPointerIsNotFreed) {
  std::vector<unsigned char> mem(64, 0);
  // Pointing into the middle leaves 32 zero bytes of the vector in front, so a look at what
  // precedes the pointer stays in owned memory.
  void* inside = &mem[32];
  EXPECT_EQ(FREEBUFFER(inside), inside);  // reported back, nothing freed
  EXPECT_EQ(GETALLOCATEBUFFERHANDLE(inside), nullptr);
  EXPECT_EQ(REALLOCATEBUFFER(inside, 10, 0), nullptr);
}

}  // namespace

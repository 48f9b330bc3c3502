// The SZDD decoder: files compressed by Debian's mscompress (when it is installed) and by the
// build's compressor expand byte for byte to what went in, over a table of contents chosen for
// the format's corners (empty, runs of the spaces the window starts with, matches that overlap
// what they write, data longer than the window, every byte value); damaged data is refused
// without reading past its end; and the expanded names follow the header's character.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "installer/szdd.h"
#include "platform/files.h"
#include "tests/common/skip.h"

namespace {

struct Content {
  const char* what;
  std::string bytes;
  bool compressible = false;  // the own compressor makes it at least four times smaller
};

std::vector<Content> Contents() {
  std::mt19937 rng(24);
  auto random = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
  };
  std::string text;
  while (text.size() < 100000) text += "Received: from host" + std::to_string(text.size() % 97) + " by torvane\r\n";
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string mixed = random(3000) + std::string(5000, 'a') + random(7000) + text.substr(0, 9000);
  return {
      {"empty", ""},
      {"one byte", "x"},
      {"spaces, as the window starts", std::string(10000, ' '), true},
      {"one byte repeated (overlapping matches)", std::string(70000, 'z'), true},
      {"text", text, true},
      {"random, longer than the window", random(20000)},
      {"every byte value, repeated", all + all + all + all},
      {"mixed", mixed},
      {"short period", [] { std::string s; for (int i = 0; i < 5000; ++i) s += "ab"; return s; }()},
  };
}

std::string TempDir() {
  char dir[] = "/tmp/tv-szdd-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  return std::string(dir) + "/";
}

void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

// mscompress 0.4 loses the contents of inputs shorter than 16 bytes (its own msexpand gives back
// other bytes too), so below that size the reference is only what msexpand makes of the file.
TEST(Szdd, ExpandsWhatMscompressWrote) {
  TV_NEED(std::system("command -v mscompress >/dev/null 2>&1 && command -v msexpand >/dev/null 2>&1") == 0,
          "mscompress is not installed (tests/scripts/packages.txt)");
  const std::string dir = TempDir();
  for (const Content& c : Contents()) {
    const std::string plain = dir + "sample.bin";
    WriteFile(plain, c.bytes);
    ASSERT_EQ(std::system(("cd " + dir + " && mscompress sample.bin >/dev/null 2>&1").c_str()), 0);
    std::string packed, out, err, reference;
    ASSERT_TRUE(FileReadAll((plain + "_").c_str(), packed)) << c.what;
    EXPECT_EQ(SzddExpandedName("sample.bin_", packed), "sample.bin") << c.what;
    ASSERT_TRUE(SzddExpand(packed, out, err)) << c.what << ": " << err;
    if (c.bytes.size() >= 16) {
      EXPECT_TRUE(out == c.bytes) << c.what << ": expanded " << out.size() << " of " << c.bytes.size();
    }
    unlink(plain.c_str());
    ASSERT_EQ(std::system(("cd " + dir + " && msexpand sample.bin_ >/dev/null 2>&1").c_str()), 0);
    ASSERT_TRUE(FileReadAll(plain.c_str(), reference)) << c.what;
    // msexpand reads on past the header's length (one byte of padding for the empty file).
    EXPECT_TRUE(out == reference.substr(0, c.bytes.size())) << c.what << ": differs from msexpand";
    unlink((plain + "_").c_str());
    unlink(plain.c_str());
  }
  rmdir(dir.c_str());
}

TEST(Szdd, OwnCompressorRoundTrips) {
  for (const Content& c : Contents()) {
    const std::string packed = SzddCompress(c.bytes, 'e');
    std::string out, err;
    ASSERT_TRUE(SzddExpand(packed, out, err)) << c.what << ": " << err;
    EXPECT_TRUE(out == c.bytes) << c.what;
    if (c.compressible) {
      EXPECT_LT(packed.size(), c.bytes.size() / 4) << c.what;  // it does find the matches
    }
  }
}

// Damaged input: every truncation of a compressed file, a wrong magic or mode, and lengths the
// data cannot give are refused (and AddressSanitizer sees no read past the input).
TEST(Szdd, DamagedInputIsRefused) {
  const std::string text = Contents()[4].bytes.substr(0, 5000);  // the text
  const std::string packed = SzddCompress(text, '\0');
  std::string out, err;
  for (size_t n = 0; n < packed.size(); ++n) {
    std::string cut = packed.substr(0, n);
    cut.shrink_to_fit();
    EXPECT_FALSE(SzddExpand(cut, out, err)) << "cut at " << n;
  }
  struct {
    const char* what;
    size_t at;
    char value;
  } damage[] = {
      {"magic", 0, 'X'},
      {"magic's high bytes", 5, 0x00},
      {"mode", 8, 'B'},
      {"length one larger", 10, static_cast<char>(packed[10] + 1)},
      {"length far beyond what the data can hold", 13, 0x7F},
  };
  for (const auto& d : damage) {
    std::string bad = packed;
    bad[d.at] = d.value;
    EXPECT_FALSE(SzddExpand(bad, out, err)) << d.what;
    EXPECT_FALSE(err.empty()) << d.what;
  }
  // A shorter length than the data holds gives that many bytes: the rest is padding.
  std::string shorter = packed;
  shorter[10] = static_cast<char>(packed[10] - 1);
  ASSERT_TRUE(SzddExpand(shorter, out, err));
  EXPECT_EQ(out, text.substr(0, text.size() - 1));
}

TEST(Szdd, ExpandedNamesTable) {
  const std::string withE = SzddCompress("x", 'e');
  const std::string withI = SzddCompress("x", 'i');
  const std::string withZero = SzddCompress("x", '\0');
  const std::string withSlash = SzddCompress("x", '/');
  struct {
    const char* name;
    const std::string* data;
    const char* expect;
  } cases[] = {
      {"torvane.in_", &withI, "torvane.ini"},
      {"Torvane.ex_", &withE, "Torvane.exe"},
      {"readme.txt_", &withZero, "readme.txt"},
      {"torvane_", &withZero, "torvane"},
      {"plain.txt", &withZero, "plain.txt"},  // no trailing "_": unchanged
      {"a_", &withSlash, ""},                 // would name a directory
      {"_", &withZero, ""},                   // nothing left
      {"._", &withE, ".e"},
      {".._", &withZero, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SzddExpandedName(c.name, *c.data), c.expect) << c.name;
}

}  // namespace

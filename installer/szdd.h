// The compressed format of the distribution files: the "SZDD" header (magic, mode 'A', the
// character that the trailing "_" of the file's name stands for, the expanded length) followed by
// LZ77 data over a 4096-byte window. A decoder, an encoder for the build, and the name of the
// expanded file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kSzddHeaderSize = 14;

// True when the bytes begin with the SZDD header (magic and mode 'A').
bool SzddIsCompressed(const std::string& data);

// Expands `in` into `out` (replaced). False, with a reason in `err`, for a bad header, data that
// ends before the expanded length the header gives, or a length the data cannot produce.
bool SzddExpand(const std::string& in, std::string& out, std::string& err);

// Compresses `in` (greedy matches of 3 to 18 bytes at distances up to 4096), with `missing` as
// the character the name's trailing "_" stands for (0: the "_" was appended to the name).
std::string SzddCompress(const std::string& in, char missing);

// The name of the expanded file for a compressed file named `bareName` (no directory) whose data
// is `data`: a trailing "_" becomes the header's character, or is dropped when that is 0; a name
// without the trailing "_" stays as it is. Empty when the result is no plain file name (empty,
// "." or "..", or holding "/" or a control character).
std::string SzddExpandedName(const std::string& bareName, const std::string& data);

// szddpack: the build's compressor for the distribution files. `szddpack IN OUT` writes IN in the
// SZDD format to OUT (the name's trailing "_" appended to the original name, so the header's
// character is 0). Exits 0 on success, 1 when a file cannot be read or written.
#include <cstdio>
#include <string>

#include "installer/szdd.h"
#include "platform/files.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: szddpack IN OUT\n");
    return 2;
  }
  std::string in;
  if (!FileReadAll(argv[1], in)) {
    std::fprintf(stderr, "szddpack: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string out = SzddCompress(in, '\0');
  FILE* f = std::fopen(argv[2], "wb");
  if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "szddpack: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}

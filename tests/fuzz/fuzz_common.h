// Shared set-up of the fuzz targets: one scratch server directory per process (under
// $FUZZ_SCRATCH, else on /dev/shm when there is one, so that the fsyncs of queue commits cost
// little) with a configuration that holds
// a few users, aliases and forwards, and the process-wide settings pointing at it. Also a small
// reader that takes typed pieces off the front of a fuzz input.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct FuzzServer {
  std::string root;     // ends in "/"
  std::string inDir, outDir, userDir, cfg;
};

// Creates the directory and the configuration (users root, alice, bob, aliases, a forward and
// a list) once; later calls return the same one.
const FuzzServer& FuzzServerSetUp();
// Removes every file in a directory (not the directory itself).
void FuzzEmptyDir(const std::string& dir);

// Takes pieces off the front of the input.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : p_(data), left_(size) {}
  uint8_t Byte() {
    if (!left_) return 0;
    left_--;
    return *p_++;
  }
  // Bytes up to (not including) the next `stop` byte, or all that is left.
  std::string Until(uint8_t stop);
  std::string Rest() {
    std::string s(reinterpret_cast<const char*>(p_), left_);
    p_ += left_;
    left_ = 0;
    return s;
  }
  size_t Left() const { return left_; }

 private:
  const uint8_t* p_;
  size_t left_;
};

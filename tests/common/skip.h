// A test that cannot set itself up (a missing peer, no root) fails, unless skipping was asked for
// with TORVANE_ALLOW_SKIPS=1; a skip is then written to the file TORVANE_SKIP_LOG names, which the
// test command lists at its end. Use in a test body or SetUp: TV_NEED(condition, reason).
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

inline bool TvSkipsAllowed() {
  const char* v = std::getenv("TORVANE_ALLOW_SKIPS");
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

inline void TvNoteSkip(const std::string& why) {
  const char* log = std::getenv("TORVANE_SKIP_LOG");
  if (log == nullptr || log[0] == '\0') return;
  if (FILE* f = std::fopen(log, "a")) {
    const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(f, "%s.%s: %s\n", t ? t->test_suite_name() : "?", t ? t->name() : "?", why.c_str());
    std::fclose(f);
  }
}

#define TV_NEED(condition, why)                                                  \
  do {                                                                           \
    if (!(condition)) {                                                          \
      std::string tv_why_ = (why);                                               \
      if (!TvSkipsAllowed()) FAIL() << "cannot set up: " << tv_why_             \
                                    << " (TORVANE_ALLOW_SKIPS=1 skips instead)"; \
      TvNoteSkip(tv_why_);                                                       \
      GTEST_SKIP() << tv_why_;                                                   \
    }                                                                            \
  } while (0)

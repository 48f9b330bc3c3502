// A scratch ConfigFile in a fresh temporary directory (with user, incoming and outgoing
// directories) and a fresh ui model, plus helpers that act on dialogs as a person would.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "platform/ui/ui.h"

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Replaces the [Torvane] section (the directories are added) and optional other lines.
  void WriteConfig(const std::string& torvaneKeys, const std::string& rest = "");
  std::string Key(const char* key, const char* section = "Torvane");
  // The only pending question's text ("" when none), and answering it.
  std::string Question();
  void Answer(int button);
  UiDialog* Top() { return UiTopDialog(); }
  std::string dir, cfg;
};

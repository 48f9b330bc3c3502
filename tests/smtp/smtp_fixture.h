// A fixture for the SMTP session tests: a temporary server directory with its configuration,
// user directory entries and incoming queue, the SMTP settings the tests start from, and a
// driver that feeds bytes to a session, runs it, commits what it hands over and collects the
// replies. Also a matcher for expected dialogue texts ("*" at a line's end matches any rest).
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/smtp/smtp_session.h"
#include "server/smtp/smtp_settings.h"

class SmtpTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The settings the tests start from: LocalNode mail.example.test, VerifyIncoming off.
  SmtpSettings Base() const;
  std::vector<std::string> Files(const char* ext) const;  // names in the incoming directory
  std::string Read(const std::string& name) const;

  std::string root, inDir, outDir, userDir, cfg;
};

// Feeds bytes to a session and collects its replies.
class Driver {
 public:
  explicit Driver(const char* peer = "127.0.0.1", const SmtpSessionIo* io = nullptr);
  ~Driver();
  // Feeds all bytes (in pieces of `piece` bytes; 0: at once), running the session after each
  // piece and committing handed-over messages unless `commit` is false. Returns the new replies.
  std::string Send(const std::string& bytes, size_t piece = 0, bool commit = true);
  std::string Run(bool commit = true);
  // The connection goes away (closed notice) and the session is freed.
  void Close(int phase, const char* reason = "Remote closing of connection.");
  SmtpSession* s;
};

// Compares a dialogue: lines of `expected` are separated by "\n", those of `actual` by CR LF.
::testing::AssertionResult DialogueMatches(const std::string& expected, const std::string& actual);

extern const char kGreeting[];  // the two greeting lines, "\n"-separated

// The console: torvane's ui model served over HTTP to a page in a browser. The listener is on
// `ConsoleAddress` (default 127.0.0.1) and `ConsolePort` (default 8250) and is driven from the
// program's one event loop (no thread of its own). Reaching the model needs a session, opened
// with root's password; while root has none, a one-time set-up address with a random token is
// printed to standard output (standard error when the window is hidden with "/h"),
// never to the log. Every state-changing request must come from the
// console's own page: its Origin (or Referer) must name the host it was sent to, and, within a
// session, it must carry the session's token in the X-Torvane-Token header.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// What the console asks of the rest of the program, which it does not know: root's password (it
// opens sessions) and a refresh of the window's model before it is served. The program's spine
// installs them before ConsoleStart; a missing one reads as "no", or does nothing.
struct ConsoleServices {
  bool (*rootMaySetUp)() = nullptr;     // root is a user without a password (the set-up address)
  bool (*rootHasPassword)() = nullptr;
  bool (*rootPasswordMatches)(const char* offered) = nullptr;
  // Stores root's new password; false with a text in (err, errSize) when it was refused.
  bool (*setRootPassword)(const char* clear, char* err, size_t errSize) = nullptr;
  void (*refreshWindow)() = nullptr;    // each loop turn and before each state is served
};
void ConsoleSetServices(const ConsoleServices& services);
const ConsoleServices& ConsoleGetServices();

// Starts the listener and installs the loop hooks. Returns non-zero on success; otherwise a
// failure text goes to (err, errSize). ConsoleStop closes it (safe to call when not started).
int ConsoleStart(char* err, size_t errSize);
void ConsoleStop();
bool ConsoleRunning();
uint16_t ConsolePort();

// ---- Pieces, for the tests ----------------------------------------------------------------------
// A random text of `bytes` random bytes in hex (from the kernel's random source).
std::string ConsoleRandomHex(size_t bytes);
// The cross-site check of a state-changing request: true when `origin` (or, when empty,
// `referer`) names `host` ("127.0.0.1:8250") with http.
bool ConsoleSameOrigin(const char* host, const char* origin, const char* referer);
// The embedded page assets: the text of "index.html", "app.js", "app.css", "help/50.html", ...
// and its content type; false when there is no such asset.
bool ConsoleAsset(const std::string& name, std::string* body, const char** type);

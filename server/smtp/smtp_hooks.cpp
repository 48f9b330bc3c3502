// Weak defaults of the hooks in smtp_hooks.h; the owning subsystem's strong definitions replace
// them at link time. RetryRequestNode returns 0 (no mail waits for the host); SmtpSecondaryDomain
// returns 0 (no secondary domain).
#include "server/smtp/smtp_hooks.h"

__attribute__((weak)) int RetryRequestNode(const char* host) {
  (void)host;
  return 0;
}

__attribute__((weak)) int SmtpSecondaryDomain(const char* address, std::string* configFile,
                                              std::string* normalised) {
  (void)address;
  (void)configFile;
  (void)normalised;
  return 0;
}

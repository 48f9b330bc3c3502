// What the SMTP server asks of subsystems that come later. RetryRequestNode belongs to the retry
// queue of the outgoing delivery; until that exists a weak default in smtp_hooks.cpp says that
// nothing waits for any host. SmtpSecondaryDomain asks the secondary virtual domains (wired by the
// spine); its default knows none.
#pragma once
#include <string>

// XTRN: when the outgoing queue holds mail waiting for `host`, schedule an immediate retry for it
// and return non-zero; return 0 when nothing waits for that host.
int RetryRequestNode(const char* host);

// A recipient that is not local to the primary domain and that normalisation left as written:
// when a secondary virtual domain takes it (as the router decides), that domain's configuration
// file and the address as normalised there, and non-zero; 0 when no domain takes it.
int SmtpSecondaryDomain(const char* address, std::string* configFile, std::string* normalised);

// What the SMTP server asks of subsystems that come later. RetryRequestNode belongs to the retry
// queue of the outgoing delivery; until that exists a weak default in smtp_hooks.cpp says that
// nothing waits for any host.
#pragma once

// XTRN: when the outgoing queue holds mail waiting for `host`, schedule an immediate retry for it
// and return non-zero; return 0 when nothing waits for that host.
int RetryRequestNode(const char* host);

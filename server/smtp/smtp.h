// The SMTP server's face to the spine: SmtpReadSettings reads the SMTP settings in the support
// layer's start, SmtpServerStart opens the listener (start-up step 20). Both return non-zero on
// success and copy a failure text into (err, errSize).
#pragma once
#include <cstddef>

int SmtpReadSettings(char* err, size_t errSize);
int SmtpServerStart(char* err, size_t errSize);

// The router's new-mail notice for a user (declared with the router's hand-offs, which keep an
// empty weak default): a reverse finger is queued when the service set and the user's rights
// allow it, as FingerQueue says.
#include "server/finger/finger.h"

void RouterNotifyNewMail(const char* id);

void RouterNotifyNewMail(const char* id) { FingerQueue(id, "", -1, true); }

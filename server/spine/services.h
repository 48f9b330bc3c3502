// What the floors below the spine ask of the subsystems above them, installed by the spine at
// start (and by the tests that need it): the console's services (root's password from the user
// directory, the main window's refresh), the log's walk over the lists and responders with
// account logs, and the users dialog's address reader (the message files' normaliser).
#pragma once

void InstallServices();

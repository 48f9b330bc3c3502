// Hands the console what it asks of the subsystems (console/console.h's ConsoleServices): root's
// password from the user directory and the main window's node-list refresh.
#pragma once

void InstallConsoleServices();

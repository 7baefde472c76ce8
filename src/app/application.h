#pragma once
namespace wenlow {
// Runs the menu-bar application until it quits; returns the exit status.
int runApplication(int argc, char **argv);
// The application run mode from the process's arguments: the window-system platform is chosen (or
// the missing display said, exit status 1) before the application object exists, then it runs.
int runDesktop(int argc, char **argv);
} // namespace wenlow

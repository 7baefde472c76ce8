#pragma once
namespace wenlow {
// Runs the menu-bar application until it quits; returns the exit status.
int runApplication(int argc, char **argv);
} // namespace wenlow

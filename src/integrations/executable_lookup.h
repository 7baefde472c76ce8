#pragma once
// Finding the opencode and codex executables for the first-run wizard's agent detection: the usual
// install places first, then the PATH the application was started with (a user whose PATH is set in
// ~/.bashrc and who starts it from that terminal), then the user's login shell ("command -v"),
// which sees the PATH a login terminal has. A found path is cached for the process; a miss is not, so a later call looks again.

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace wenlow {

// How long the login shell may take before it is killed (a slow shell profile must not hang the
// wizard).
inline constexpr std::chrono::milliseconds kLoginShellLookupTimeLimit{3000};

std::optional<QString> findOpenCodeExecutable();
std::optional<QString> findCodexExecutable();

// The same lookups on a worker thread; `done` runs on `context`'s thread (usually the main thread)
// unless `context` is gone by then.
void findOpenCodeExecutableAsync(QObject *context, std::function<void(std::optional<QString>)> done);
void findCodexExecutableAsync(QObject *context, std::function<void(std::optional<QString>)> done);

// NAME in the absolute folders of `path` (the application's PATH when none is given), in order;
// relative and empty entries, which would name the current folder, are skipped.
std::optional<QString> lookUpOnPath(const QString &name, const std::optional<QString> &path = std::nullopt);

// `command -v NAME` in the user's login shell (getpwuid's shell, else /bin/sh); the answer only
// when it is an executable file.
std::optional<QString> lookUpInLoginShell(const QString &name,
                                          std::chrono::milliseconds timeLimit = kLoginShellLookupTimeLimit);

// Tests start from empty caches.
void resetExecutableCachesForTesting();

} // namespace wenlow

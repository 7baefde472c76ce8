#pragma once
// Why an integration switch (approval hooks, status line) is not the way the user turned it, in the
// two languages the app speaks. One table for every window that shows these switches; each window
// picks the language by its own rule.

#include "integrations/status_line.h"

#include <QString>

namespace wenlow {

struct SwitchReasons {
    QString approvalsNoAgent;             // no coding agent to install the hook into
    QString approvalsRemoveFailedTemplate; // "%1": the file that kept the hook in place
    QString statusLineClaudeNotFound;     // Claude Code is not installed
    QString statusLineNoClaude;           // Claude Code has no ~/.claude yet
    // "%1": the settings file that could not be changed, or that is not JSON and so never written over.
    QString statusLineOffFailedTemplate, statusLineOffNotJsonTemplate, statusLineOnFailedTemplate,
        statusLineOnNotJsonTemplate;

    QString approvalsRemoveFailed(const QString &file) const;
    // Why a turn of the status line to `on` did not hold, naming the file from the user's home;
    // "" for no failure.
    QString statusLine(const StatusLineFailure &failure, bool on) const;

    static const SwitchReasons &english();
    static const SwitchReasons &portuguese();
};

} // namespace wenlow

#pragma once
// The OpenCode plugin wenlow.js: loaded by OpenCode into its own process, it forwards every
// permission request to the approvals socket and answers OpenCode with the user's decision, and it
// serves the control socket ~/.wenlow/oc-<pid>.sock through which prompts and compact requests
// reach the session.

#include <string>

namespace wenlow {

// The exact module text (UTF-8), as installed into OpenCode's plugin folder.
const std::string &openCodePluginText();

// wenlow-view.js, loaded by OpenCode's terminal interface (listed in its tui.json): it writes which
// conversation the terminal shows to ~/.wenlow/oc-<pid>.view, for wenlow.js in the same process.
const std::string &openCodeViewPluginText();

} // namespace wenlow

#pragma once
// The iTerm2, Terminal and Ghostty backends, which drive those applications through AppleScript.
// They reach the applications through an AppleScriptRunner; the desktop one knows of none of
// those applications running (none of them runs on Linux), so these backends decline and delivery
// goes through tmux.

#include "integrations/terminal_backends.h"

#include <memory>
#include <optional>
#include <string>

namespace wenlow {

inline constexpr const char *kITermBundleID = "com.googlecode.iterm2";
inline constexpr const char *kTerminalBundleID = "com.apple.Terminal";
inline constexpr const char *kGhosttyBundleID = "com.mitchellh.ghostty";

struct AppleScriptOutcome {
    enum class Kind { notCompiled, ran, failed };
    Kind kind = Kind::notCompiled;
    std::string result; // the script's result when it ran ("ok" or "notfound")
    std::string error;  // the error's description when it failed
};

class AppleScriptRunner {
public:
    virtual ~AppleScriptRunner() = default;
    virtual bool isApplicationRunning(const std::string &bundleID) = 0;
    virtual AppleScriptOutcome run(const std::string &script) = 0;
};

// Runs scripts with osascript; knows no running application, as no macOS terminal runs here.
class OsascriptRunner : public AppleScriptRunner {
public:
    bool isApplicationRunning(const std::string &bundleID) override;
    AppleScriptOutcome run(const std::string &script) override;
};

std::shared_ptr<AppleScriptRunner> defaultAppleScriptRunner();

// The script texts, one statement per line, four spaces per level; `text` and `folder` are
// inserted escaped, `tty` unchanged.
std::string iTermScript(const std::string &tty, const std::string &text);
std::string terminalAppScript(const std::string &tty, const std::string &text);
std::string ghosttyScript(const std::string &folder, const std::string &text);

class AppleScriptBackend : public TerminalBackend {
public:
    explicit AppleScriptBackend(std::shared_ptr<AppleScriptRunner> runner);

protected:
    // Runs the script; a script that does not compile is dropped silently, an error is logged
    // after `logPrefix`.
    bool runScript(const std::string &script, const char *logPrefix); // true when the script ran
    std::shared_ptr<AppleScriptRunner> m_runner;
};

class ITermBackend : public AppleScriptBackend {
public:
    using AppleScriptBackend::AppleScriptBackend;
    std::string name() const override { return "iTerm2"; }
    bool canHandle(int32_t pid) override;
    bool send(const std::string &text, int32_t pid) override;
};

class TerminalAppBackend : public AppleScriptBackend {
public:
    using AppleScriptBackend::AppleScriptBackend;
    std::string name() const override { return "Terminal"; }
    bool canHandle(int32_t pid) override;
    bool send(const std::string &text, int32_t pid) override;
};

class GhosttyBackend : public AppleScriptBackend {
public:
    using AppleScriptBackend::AppleScriptBackend;
    std::string name() const override { return "Ghostty"; }
    bool canHandle(int32_t pid) override;
    bool send(const std::string &text, int32_t pid) override;
};

} // namespace wenlow

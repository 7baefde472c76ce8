#pragma once
// The application's end of the OpenCode control socket ~/.wenlow/oc-<pid>.sock, which the plugin
// serves inside each OpenCode process: one JSON request per connection, answered {"ok":true} or
// {"ok":false}.

#include <QJsonObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace wenlow {

// Connecting and sending: OpenCode reads the request on its own event loop, busy with its first
// turn's set-up; on a loaded machine that took over 6 s.
inline constexpr std::chrono::milliseconds kControlSocketTimeLimit{7500};
// The plugin says a prompt was taken only once OpenCode's call has run this long without failing
// (its ACCEPTED_AFTER), so the wait for the answer gets this on top of the time limit.
inline constexpr std::chrono::milliseconds kControlAcceptanceWait{1500};
// How long a prompt's sender waits for the plugin's answer once the request is sent. With two test
// suites on two cores OpenCode answered a prompt it took after more than 9 s, and a prompt it took
// must not be reported as lost; the wait stays well under the minute the assistant's bridge gives
// a relayed prompt.
inline constexpr std::chrono::milliseconds kControlPromptAnswerLimit{30'000};

// ~/.wenlow/oc-<pid>.sock
QString openCodeControlSocketPath(int32_t pid);

// The OpenCode session id: the session's id without its first nine characters ("opencode:"); empty
// for the session of a process without a conversation yet ("opencode:process-<pid>"), which the plugin
// takes as that process's own conversation to be.
std::string openCodeSessionID(const std::string &sessionID);

QJsonObject controlPromptMessage(const std::string &sessionID, const std::string &text);
QJsonObject controlCompactMessage(const std::string &sessionID);

enum class ControlDelivery {
    delivered,   // the plugin answered {"ok":true}
    refused,     // the plugin answered {"ok":false}
    elsewhere,   // refused because OpenCode's terminal shows another conversation now
    unreachable, // no socket, a stale socket file, a path too long, or a peer of another user
    noAnswer,    // the connection ended or the time ran out before a readable answer
};

// Sends one message and waits for the answer. Connecting and sending are each bounded by
// `timeLimit`, the answer by `answerLimit` (none: `timeLimit` plus kControlAcceptanceWait); every
// outcome other than `delivered` is logged. Safe on any thread.
ControlDelivery sendControlMessage(const QJsonObject &message, const QString &socketPath,
                                   std::chrono::milliseconds timeLimit = kControlSocketTimeLimit,
                                   std::optional<std::chrono::milliseconds> answerLimit = std::nullopt);

} // namespace wenlow

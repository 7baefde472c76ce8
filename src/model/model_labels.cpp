// Labels go through Qt's translation lookup keyed by the English wording.
#include "model/model.h"

#include <QCoreApplication>
#include <QDateTime>

namespace wenlow {
namespace {
// Looks the English wording up under the "Wenlow" context; Qt hands the wording back unchanged
// when no translation for it is loaded, so every label still reads in English. The result is
// converted to UTF-8.
std::string tr(const char *english) { return QCoreApplication::translate("Wenlow", english).toStdString(); }
} // namespace

std::string title(DetailTab tab) {
    switch (tab) {
    case DetailTab::metrics: return tr("Metrics");
    case DetailTab::progress: return tr("Progress");
    case DetailTab::chat: return tr("Chat");
    case DetailTab::pill: return "Pill"; // the assistant's name is never translated
    }
    // Reached only for a value outside the enum, such as one cast from an integer; the caller then
    // gets an empty label.
    return {};
}

std::string label(SessionStatus status) {
    switch (status) {
    // The status label carries an ellipsis (U+2026), while the live-state label "Thinking" below
    // has none; they are separate translation keys.
    case SessionStatus::running: return tr("Thinking\u2026");
    case SessionStatus::waiting: return tr("Awaiting response");
    case SessionStatus::done: return tr("Completed");
    case SessionStatus::idle: return tr("Idle");
    }
    return {};
}

std::string label(LiveState state) {
    switch (state) {
    case LiveState::idle: return tr("Inactive");
    case LiveState::thinking: return tr("Thinking");
    case LiveState::awaiting: return tr("Needs you");
    case LiveState::limit: return tr("Limit reached");
    case LiveState::error: return tr("Error");
    }
    return {};
}

std::string label(ActionKind kind) {
    switch (kind) {
    case ActionKind::read: return tr("Approve read");
    case ActionKind::plan: return tr("Approve plan");
    case ActionKind::edit: return tr("Approve edit");
    case ActionKind::command: return tr("Run command");
    }
    return {};
}

std::string asOfLabel(const Session &session) {
    if (!session.asOf) return {};
    // The time point is brought to milliseconds because that is the unit QDateTime takes, then
    // shown in the local zone on a 24-hour clock, e.g. "14:03:07".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(session.asOf->time_since_epoch()).count();
    const QString at = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("HH:mm:ss"));
    switch (session.asOfCause) {
    case StaleCause::unreadable:
        return QCoreApplication::translate("Wenlow", "As read at %1: the agent's database could not be read since")
            .arg(at)
            .toStdString();
    case StaleCause::readingLate:
        return QCoreApplication::translate("Wenlow", "As read at %1: reading it again is taking long")
            .arg(at)
            .toStdString();
    // writtenSince breaks out to the shared sentence after the switch, and so does any value
    // outside the enum.
    case StaleCause::writtenSince: break;
    }
    return QCoreApplication::translate("Wenlow", "As read at %1: the agent has written since, not yet read")
        .arg(at)
        .toStdString();
}

} // namespace wenlow

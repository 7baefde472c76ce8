/*
 * Converts model values into QVariantMaps for QML, and converts enums to and from fixed words.
 * Each Name function maps an enum to one word and falls back to a default word when a value
 * matches no case. Each FromName function matches words exactly and returns nullopt for anything
 * else. The Session conversion nests the account, row and progress maps. Optional fields become a
 * null QVariant, and time points become UTC QDateTime values at millisecond precision.
 */
#include "store/app_store_variant.h"

#include <QDateTime>
#include <QVariantList>

namespace wenlow {
namespace {

QString q(const std::string &s) { return QString::fromStdString(s); }

// An empty optional becomes an invalid QVariant, which QML sees as null rather than as an empty
// string or zero.
QVariant optText(const std::optional<std::string> &s) { return s ? QVariant(q(*s)) : QVariant(); }
QVariant optInt(const std::optional<int64_t> &v) { return v ? QVariant(qint64(*v)) : QVariant(); }
QVariant optTime(const std::optional<TimePoint> &t) {
    if (!t) return {};
    // duration_cast truncates toward zero, so precision below a millisecond is lost; for example,
    // 1500 microseconds past the epoch becomes 1 ms.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

} // namespace

QString surfaceModeName(SurfaceMode mode) {
    // Every mode other than notch is named "pill".
    return mode == SurfaceMode::notch ? QStringLiteral("notch") : QStringLiteral("pill");
}
std::optional<SurfaceMode> surfaceModeFromName(const QString &name) {
    // Matching is exact and case-sensitive, so "Pill" or " pill" gives nullopt.
    if (name == u"pill") return SurfaceMode::pill;
    if (name == u"notch") return SurfaceMode::notch;
    return std::nullopt;
}
QString detailRouteName(DetailRoute route) {
    // Every route other than detail is named "list".
    return route == DetailRoute::detail ? QStringLiteral("detail") : QStringLiteral("list");
}
std::optional<DetailRoute> detailRouteFromName(const QString &name) {
    if (name == u"list") return DetailRoute::list;
    if (name == u"detail") return DetailRoute::detail;
    return std::nullopt;
}
QString detailTabName(DetailTab tab) {
    switch (tab) {
    case DetailTab::metrics: return QStringLiteral("metrics");
    case DetailTab::progress: return QStringLiteral("progress");
    case DetailTab::chat: return QStringLiteral("chat");
    case DetailTab::pill: return QStringLiteral("pill");
    }
    // Reached only when the tab matches none of the cases, such as an integer cast to DetailTab;
    // that value is reported as "metrics".
    return QStringLiteral("metrics");
}
std::optional<DetailTab> detailTabFromName(const QString &name) {
    // The lookup goes back through detailTabName, so the words here always agree with the forward
    // mapping; a tab left out of kAllDetailTabs can never be parsed back.
    for (DetailTab t : kAllDetailTabs)
        if (detailTabName(t) == name) return t;
    return std::nullopt;
}
QString sessionStatusName(SessionStatus status) {
    switch (status) {
    case SessionStatus::running: return QStringLiteral("running");
    case SessionStatus::waiting: return QStringLiteral("waiting");
    case SessionStatus::done: return QStringLiteral("done");
    case SessionStatus::idle: return QStringLiteral("idle");
    }
    return QStringLiteral("idle");
}
QString liveStateName(LiveState state) {
    switch (state) {
    case LiveState::idle: return QStringLiteral("idle");
    case LiveState::thinking: return QStringLiteral("thinking");
    case LiveState::awaiting: return QStringLiteral("awaiting");
    case LiveState::limit: return QStringLiteral("limit");
    case LiveState::error: return QStringLiteral("error");
    }
    return QStringLiteral("idle");
}
// File-local because only the progress map below uses it, and no parser reads these words back.
static QString subLiveName(SubLiveState state) {
    switch (state) {
    case SubLiveState::thinking: return QStringLiteral("thinking");
    case SubLiveState::reading: return QStringLiteral("reading");
    case SubLiveState::editing: return QStringLiteral("editing");
    }
    return QStringLiteral("thinking");
}
QString actionKindName(ActionKind kind) {
    switch (kind) {
    case ActionKind::read: return QStringLiteral("read");
    case ActionKind::plan: return QStringLiteral("plan");
    case ActionKind::edit: return QStringLiteral("edit");
    case ActionKind::command: return QStringLiteral("command");
    }
    return QStringLiteral("command");
}
QString actionStatusName(ActionStatus status) {
    switch (status) {
    case ActionStatus::pending: return QStringLiteral("pending");
    case ActionStatus::approved: return QStringLiteral("approved");
    case ActionStatus::rejected: return QStringLiteral("rejected");
    }
    return QStringLiteral("pending");
}
// Any word other than these three, including a different case, yields nullopt.
std::optional<ActionStatus> actionStatusFromName(const QString &name) {
    if (name == u"pending") return ActionStatus::pending;
    if (name == u"approved") return ActionStatus::approved;
    if (name == u"rejected") return ActionStatus::rejected;
    return std::nullopt;
}

QVariantMap toVariant(const SessionProgress &progress) {
    QVariantList todos, subs;
    for (const auto &t : progress.todos)
        todos << QVariantMap{{"id", q(t.id)}, {"done", t.done}, {"text", q(t.text)}};
    for (const auto &s : progress.subs)
        subs << QVariantMap{{"id", q(s.id)}, {"desc", q(s.desc)}, {"verb", q(s.verb)}, {"live", subLiveName(s.live)}};
    return {{"todos", todos}, {"subs", subs}};
}

QVariantMap toVariant(const Session &s) {
    QVariantList rows;
    // Account rows are copied in order as label/value pairs and nested under "account" next to
    // planBadge.
    for (const auto &r : s.account.rows) rows << QVariantMap{{"label", q(r.label)}, {"value", q(r.value)}};
    // Status and live each appear twice: once as the fixed word from this file and once as
    // label()'s text. Counts are widened to qint64; pid, needsApproval and costUsdValue pass
    // through unconverted. The four diff and cache fields become null when they have no value.
    return {
        {"id", q(s.id)},
        {"agent", QString::fromLatin1(agentWord(s.agent))},
        {"name", q(s.name)},
        {"project", q(s.project)},
        {"tokens", q(s.tokens)},
        {"status", sessionStatusName(s.status)},
        {"statusLabel", q(label(s.status))},
        {"model", q(s.model)},
        {"ctxWindow", qint64(s.ctxWindow)},
        {"ctxUsed", qint64(s.ctxUsed)},
        {"live", liveStateName(s.live)},
        {"liveLabel", q(label(s.live))},
        {"sub", q(s.sub)},
        {"turnSec", qint64(s.turnSec)},
        {"outTok", qint64(s.outTok)},
        {"inTok", qint64(s.inTok)},
        {"cacheTok", qint64(s.cacheTok)},
        {"costUsd", q(s.costUsd)},
        {"costBrl", q(s.costBrl)},
        {"reset", optText(s.reset)},
        {"account", QVariantMap{{"planBadge", optText(s.account.planBadge)}, {"rows", rows}}},
        {"progress", toVariant(s.progress)},
        {"pid", s.pid},
        {"cwd", q(s.cwd)},
        {"needsApproval", s.needsApproval},
        {"startedAt", optTime(s.startedAt)},
        {"costUsdValue", s.costUsdValue},
        {"cacheReadTok", qint64(s.cacheReadTok)},
        {"linesAdded", optInt(s.linesAdded)},
        {"linesRemoved", optInt(s.linesRemoved)},
        {"filesChanged", optInt(s.filesChanged)},
        {"cacheHitPercent", optInt(s.cacheHitPercent())},
        {"asOf", optTime(s.asOf)},
        {"asOfLabel", q(asOfLabel(s))},
    };
}

// Only id, text and requestId are set unconditionally. A message that matches none of the three
// branches below gets no "kind" key at all.
QVariantMap toVariant(const ChatMessage &m) {
    QVariantMap v{{"id", q(m.id)}, {"text", q(m.text())}, {"requestId", optText(m.requestId)}};
    if (m.isUser()) {
        v.insert("kind", QStringLiteral("user"));
    } else if (m.isAssistant()) {
        v.insert("kind", QStringLiteral("assistant"));
    } else if (const auto *a = m.action()) {
        v.insert("kind", QStringLiteral("action"));
        v.insert("actionKind", actionKindName(a->kind));
        v.insert("actionLabel", q(label(a->kind)));
        v.insert("detail", q(a->detail));
        v.insert("status", actionStatusName(a->status));
    }
    return v;
}

QVariantMap toVariant(const ClaudeUsage &usage) {
    // A missing window becomes null. A present window nests usedPct together with resetsAt, and
    // resetsAt can itself be null.
    auto window = [](const std::optional<ClaudeUsage::Window> &w) -> QVariant {
        if (!w) return {};
        return QVariantMap{{"usedPct", qint64(w->usedPct)}, {"resetsAt", optTime(w->resetsAt)}};
    };
    // The map always has all three keys, and any of them may be null.
    return {{"fiveHour", window(usage.fiveHour)},
            {"sevenDay", window(usage.sevenDay)},
            {"capturedAt", optTime(usage.capturedAt)}};
}

} // namespace wenlow

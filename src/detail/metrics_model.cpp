/*
 * Feeds the Metrics tab. A store and a session id arrive through QML properties, and a change to
 * either, or any of four store signals, runs refresh. refresh snapshots every field, resets them
 * all through clear, finds the session and fills the fields through compute. It emits the single
 * changed signal only when the snapshot differs, or on the very first run. compact hands the live
 * session to a closure the store may hold.
 */
#include "detail/metrics_model.h"

#include "detail/detail_clock.h"
#include "detail/detail_format.h"
#include "monitoring/formatters.h"
#include "store/app_store.h"

#include <QCoreApplication>
#include <QVariantMap>

namespace wenlow {
namespace {
QString trw(const char *english) { return QCoreApplication::translate("Wenlow", english); }
QString q(const std::string &s) { return QString::fromStdString(s); }
// Ids starting with "mock:" count as demo sessions; rfind from position 0 checks only the prefix.
bool isDemo(const Session &s) { return s.id.rfind("mock:", 0) == 0; }
} // namespace

MetricsModel::MetricsModel(QObject *parent) : QObject(parent) {}

QObject *MetricsModel::storeObject() const { return m_store.data(); }

// An object that is not an AppStore casts to null, which detaches the model as a null store would.
void MetricsModel::setStoreObject(QObject *store) { setStore(qobject_cast<AppStore *>(store)); }

void MetricsModel::setStore(AppStore *store) {
    if (m_store == store) return;
    // Dropping every connection from the old store stops its signals from refreshing this model
    // after a switch.
    if (m_store) disconnect(m_store, nullptr, this, nullptr);
    m_store = store;
    if (m_store) {
        connect(m_store, &AppStore::sessionsChanged, this, &MetricsModel::refresh);
        connect(m_store, &AppStore::selectedSessionChanged, this, &MetricsModel::refresh);
        connect(m_store, &AppStore::canSendChanged, this, &MetricsModel::refresh);
        connect(m_store, &AppStore::claudeUsageChanged, this, &MetricsModel::refresh);
    }
    // The refresh that follows recomputes against the new store, or leaves everything cleared when
    // it is null.
    Q_EMIT storeChanged();
    refresh();
}

void MetricsModel::setSessionId(const QString &id) {
    if (m_sessionId == id) return;
    m_sessionId = id;
    Q_EMIT sessionIdChanged();
    refresh();
}

void MetricsModel::refresh() {
    // The old values are captured before clear, so a refresh that lands on the same figures emits
    // nothing.
    const QVariantList before = snapshot();
    clear();
    if (m_store) {
        const std::string id = m_sessionId.toStdString();
        // The page of a session that ended keeps its last figures, as the Chat tab keeps its words.
        const auto page = m_store->pageSession();
        // For an ended session, the store's page copy is used as long as it carries this id.
        // Otherwise the live list is searched and the first match wins. With no match or no store,
        // the fields stay cleared and valid reads false.
        if (page && page->id == id && m_store->hasEnded(id)) {
            compute(*page);
        } else {
            for (const Session &s : m_store->sessions())
                if (s.id == id) {
                    compute(s);
                    break;
                }
        }
    }
    // Unchanged figures leave the bindings (and any open popover's rows) alone.
    if (snapshot() != before || !m_computedOnce) Q_EMIT changed();
    m_computedOnce = true;
}

QVariantList MetricsModel::snapshot() const {
    // Every displayed field is listed here. A field left out could change without changed being
    // emitted.
    return {m_valid, m_ioText, m_cacheText, m_costText, m_contextPercent, m_contextTone, m_contextFooter,
            m_showCompact, m_hasActive, m_hasCacheHit, m_hasCodeChanges, m_activeText, m_burnRate,
            m_cacheHitText, m_linesAdded, m_linesRemoved, m_filesText, m_showAccount, m_hasPlanBadge,
            m_planBadge, m_accountRows, m_showUsage, m_usageCells, m_usageRows};
}

void MetricsModel::compact() {
    // Nothing happens without a store, without a compact closure, or when the id is missing from
    // sessions(). A session known only as the page copy therefore cannot be compacted.
    if (!m_store || !m_store->onCompactContext) return;
    const std::string id = m_sessionId.toStdString();
    for (const Session &s : m_store->sessions())
        if (s.id == id) return m_store->onCompactContext(s);
}

void MetricsModel::clear() {
    m_valid = false;
    m_ioText.clear();
    m_cacheText.clear();
    m_costText.clear();
    m_contextPercent = 0;
    // limitTone(0) is "lime", the same as the field's initial value.
    m_contextTone = limitTone(0);
    m_contextFooter.clear();
    m_showCompact = m_hasActive = m_hasCacheHit = m_hasCodeChanges = false;
    m_activeText.clear();
    m_burnRate.clear();
    m_cacheHitText.clear();
    m_linesAdded.clear();
    m_linesRemoved.clear();
    m_filesText.clear();
    m_showAccount = m_hasPlanBadge = false;
    m_planBadge.clear();
    m_accountRows.clear();
    m_showUsage = false;
    m_usageCells.clear();
    m_usageRows.clear();
}

void MetricsModel::compute(const Session &s) {
    // A single clock reading serves the activity texts and the reset texts, so they agree within
    // one refresh.
    const TimePoint now = detailClock().now();
    m_valid = true;
    m_ioText = trw("%1 / %2").arg(q(formatTokens(s.inTok)), q(formatTokens(s.outTok)));
    m_cacheText = q(formatTokens(s.cacheTok));
    m_costText = q(s.costUsd);

    const int64_t pct = wenlow::contextPercent(s.ctxUsed, s.ctxWindow);
    // This is clamped only into int range, so a session past its window still reads above 100. The
    // tone reads the 64-bit value.
    m_contextPercent = int(std::clamp<int64_t>(pct, INT32_MIN, INT32_MAX));
    m_contextTone = limitTone(pct);
    m_contextFooter = trw("%1 / %2 tokens").arg(formatThousands(s.ctxUsed), formatThousands(s.ctxWindow));
    // Asked of the store, which puts the question (it may run tmux) off the main thread.
    m_showCompact = !(m_store && m_store->hasEnded(s.id)) &&
                    (isDemo(s) || (m_store && m_store->canSendPromptCached(s)));

    if (const auto active = wenlow::activeText(s, now)) {
        m_hasActive = true;
        m_activeText = *active;
        // An empty burn rate means no rate. It is only worked out when an active time exists.
        m_burnRate = burnRateText(s, now).value_or(QString());
    }
    if (const auto hit = s.cacheHitPercent()) {
        m_hasCacheHit = true;
        m_cacheHitText = QString::number(*hit) + QLatin1Char('%');
    }
    // The card appears once a file count exists. Missing line counts read as "+0" and "−0".
    if (s.filesChanged) {
        m_hasCodeChanges = true;
        m_linesAdded = trw("+%1").arg(s.linesAdded.value_or(0));
        m_linesRemoved = trw("\u2212%1").arg(s.linesRemoved.value_or(0));
        m_filesText = trw("\u00B7 %1 files").arg(*s.filesChanged);
    }

    m_hasPlanBadge = s.account.planBadge.has_value();
    m_planBadge = q(s.account.planBadge.value_or(std::string()));
    // Each account row becomes a {label, value} map for the QML.
    for (const auto &row : s.account.rows)
        m_accountRows << QVariantMap{{QStringLiteral("label"), q(row.label)}, {QStringLiteral("value"), q(row.value)}};
    m_showAccount = m_hasPlanBadge || !s.account.rows.empty();

    // Plan usage belongs to Claude Code alone; other agents never read it.
    if (s.agent != AgentKind::claude || !m_store || !m_store->claudeUsage() || m_store->claudeUsage()->isEmpty())
        return;
    // From here on showUsage is true. Each window that is present adds one cell and one popover
    // row, the five-hour window first.
    const ClaudeUsage &usage = *m_store->claudeUsage();
    m_showUsage = true;
    // A window at 72% gives the cell {label "5H", pct 72, text "72%", tone "amber"}. Its reset
    // text uses the same `now` as the rest of compute.
    auto addWindow = [&](const char *cell, const char *rowLabel, const std::optional<ClaudeUsage::Window> &w) {
        if (!w) return;
        m_usageCells << QVariantMap{{QStringLiteral("label"), QString::fromLatin1(cell)},
                                    {QStringLiteral("pct"), qlonglong(w->usedPct)},
                                    {QStringLiteral("text"), QString::number(w->usedPct) + QLatin1Char('%')},
                                    {QStringLiteral("tone"), limitTone(w->usedPct)}};
        // Row labels go through the translator; cell labels stay as given.
        m_usageRows << QVariantMap{{QStringLiteral("label"), trw(rowLabel)},
                                   {QStringLiteral("reset"), formatResetText(w->resetsAt, now)}};
    };
    addWindow("5H", "5-hour window", usage.fiveHour);
    addWindow("7D", "Weekly window", usage.sevenDay);
}

} // namespace wenlow

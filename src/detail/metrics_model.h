#pragma once
// What the Metrics tab shows of one session: token and cost cards, the context window and its
// compact button, the activity rows, the account card and the Claude plan usage row. Every text
// and visibility rule is worked out here; the QML only lays it out. Main thread only.

#include "model/model.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

namespace wenlow {

class AppStore;

class MetricsModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *store READ storeObject WRITE setStoreObject NOTIFY storeChanged)
    Q_PROPERTY(QString sessionId READ sessionId WRITE setSessionId NOTIFY sessionIdChanged)

    Q_PROPERTY(bool valid READ valid NOTIFY changed)
    Q_PROPERTY(QString ioText READ ioText NOTIFY changed)
    Q_PROPERTY(QString cacheText READ cacheText NOTIFY changed)
    Q_PROPERTY(QString costText READ costText NOTIFY changed)

    Q_PROPERTY(int contextPercent READ contextPercent NOTIFY changed)
    Q_PROPERTY(QString contextTone READ contextTone NOTIFY changed)
    Q_PROPERTY(QString contextFooter READ contextFooter NOTIFY changed)
    Q_PROPERTY(bool showCompact READ showCompact NOTIFY changed)

    Q_PROPERTY(bool showActivity READ showActivity NOTIFY changed)
    Q_PROPERTY(bool hasActive READ hasActive NOTIFY changed)
    Q_PROPERTY(QString activeText READ activeText NOTIFY changed)
    Q_PROPERTY(QString burnRate READ burnRate NOTIFY changed)
    Q_PROPERTY(bool hasCacheHit READ hasCacheHit NOTIFY changed)
    Q_PROPERTY(QString cacheHitText READ cacheHitText NOTIFY changed)
    Q_PROPERTY(bool hasCodeChanges READ hasCodeChanges NOTIFY changed)
    Q_PROPERTY(QString linesAddedText READ linesAddedText NOTIFY changed)
    Q_PROPERTY(QString linesRemovedText READ linesRemovedText NOTIFY changed)
    Q_PROPERTY(QString filesText READ filesText NOTIFY changed)

    Q_PROPERTY(bool showAccount READ showAccount NOTIFY changed)
    Q_PROPERTY(bool hasPlanBadge READ hasPlanBadge NOTIFY changed)
    Q_PROPERTY(QString planBadge READ planBadge NOTIFY changed)
    Q_PROPERTY(QVariantList accountRows READ accountRows NOTIFY changed)

    Q_PROPERTY(bool showUsage READ showUsage NOTIFY changed)
    Q_PROPERTY(QVariantList usageCells READ usageCells NOTIFY changed)
    Q_PROPERTY(QVariantList usageRows READ usageRows NOTIFY changed)

public:
    explicit MetricsModel(QObject *parent = nullptr);

    QObject *storeObject() const;
    void setStoreObject(QObject *store);
    void setStore(AppStore *store);
    QString sessionId() const { return m_sessionId; }
    void setSessionId(const QString &id);

    // Works everything out again from the store and the clock (the tab calls it on every session
    // refresh, so times move on).
    Q_INVOKABLE void refresh();
    // The compact button: hands the session to the store's compact closure (unset: nothing).
    Q_INVOKABLE void compact();

    bool valid() const { return m_valid; }
    QString ioText() const { return m_ioText; }
    QString cacheText() const { return m_cacheText; }
    QString costText() const { return m_costText; }
    int contextPercent() const { return m_contextPercent; }
    QString contextTone() const { return m_contextTone; }
    QString contextFooter() const { return m_contextFooter; }
    bool showCompact() const { return m_showCompact; }
    bool showActivity() const { return m_hasActive || m_hasCacheHit || m_hasCodeChanges; }
    bool hasActive() const { return m_hasActive; }
    QString activeText() const { return m_activeText; }
    QString burnRate() const { return m_burnRate; }
    bool hasCacheHit() const { return m_hasCacheHit; }
    QString cacheHitText() const { return m_cacheHitText; }
    bool hasCodeChanges() const { return m_hasCodeChanges; }
    QString linesAddedText() const { return m_linesAdded; }
    QString linesRemovedText() const { return m_linesRemoved; }
    QString filesText() const { return m_filesText; }
    bool showAccount() const { return m_showAccount; }
    bool hasPlanBadge() const { return m_hasPlanBadge; }
    QString planBadge() const { return m_planBadge; }
    QVariantList accountRows() const { return m_accountRows; }
    bool showUsage() const { return m_showUsage; }
    // [{label: "5H", pct: 42, text: "42%", tone: "lime"}, ...], one per known window.
    QVariantList usageCells() const { return m_usageCells; }
    // [{label: "5-hour window", reset: "resets in 2h 39m"}, ...] for the usage popover.
    QVariantList usageRows() const { return m_usageRows; }

Q_SIGNALS:
    void storeChanged();
    void sessionIdChanged();
    void changed();

private:
    void compute(const Session &session);
    void clear();
    QVariantList snapshot() const;

    QPointer<AppStore> m_store;
    bool m_computedOnce = false;
    QString m_sessionId;
    bool m_valid = false;
    QString m_ioText, m_cacheText, m_costText;
    int m_contextPercent = 0;
    QString m_contextTone = QStringLiteral("lime");
    QString m_contextFooter;
    bool m_showCompact = false;
    bool m_hasActive = false, m_hasCacheHit = false, m_hasCodeChanges = false;
    QString m_activeText, m_burnRate, m_cacheHitText, m_linesAdded, m_linesRemoved, m_filesText;
    bool m_showAccount = false, m_hasPlanBadge = false;
    QString m_planBadge;
    QVariantList m_accountRows;
    bool m_showUsage = false;
    QVariantList m_usageCells, m_usageRows;
};

} // namespace wenlow

#pragma once
// The user's calendars as a vdir collection (the layout khal and vdirsyncer use): a root folder,
// one subfolder per calendar, one iCalendar file per event. Every call reads the folder afresh, since
// a sync program may change it at any time; nothing is cached and no lock is held between calls.
// Files are rewritten through a temporary file, keeping every property and component not touched.
// Every call is bounded on any folder: files are read only when regular and small, recurrence rules
// are walked from near the asked range under a time budget, and answers are capped.

#include "platform/clock.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace wenlow::calendar {

struct CalendarEvent {
    // Stable across calls: the UID, followed by "|" and the original start for one occurrence of a
    // recurring event.
    QString id;
    std::optional<QString> title;
    QDateTime start, end; // instants; all-day events run from local midnight to local midnight
    std::optional<QString> location;
    std::optional<QString> notes;
    bool allDay = false;
    QString calendar; // the calendar's folder name
};

struct EventDraft {
    QString title;
    QDateTime start, end;
    std::optional<QString> location, notes;
};

// Changes to one event, or to one occurrence only of a recurring one.
struct EventChange {
    std::optional<QString> title, location;
    std::optional<QDateTime> start, end;
};

struct StoreResult {
    bool ok = false;
    QString error;        // why not, when not ok
    CalendarEvent event;  // the event after the change (create, update)
};

enum class CalendarAccess { Full, Restricted };

// What one call may spend (processor time). A series that would take longer than its share is left
// out and named.
struct ExpansionLimits {
    std::chrono::milliseconds callBudget{800};
    std::chrono::milliseconds seriesBudget{100}; // one series' share of the call
    std::size_t maxOccurrences = 1000;         // events per answer (the earliest are kept)
    qint64 maxTextBytes = 512 * 1024;           // titles, places and notes per answer
    const Clock *clock = nullptr;                // null: the calling thread's processor time
};

struct EventList {
    std::vector<CalendarEvent> events;
    QStringList skipped;    // series left out to keep the call bounded: "title (calendar)"
    bool truncated = false; // more events than one answer holds; the earliest are listed
};

class CalendarStore {
public:
    // `defaultCalendar`: the folder name new events go to; empty or missing: the first by name.
    explicit CalendarStore(QString root, QString defaultCalendar = QString(), ExpansionLimits limits = {});

    // The `calendarFolder` setting, else ~/.calendars; the `calendarDefault` setting.
    static QString configuredRoot();
    static QString configuredDefaultCalendar();

    const QString &root() const { return m_root; }

    // Full when the root holds at least one calendar folder we can read and write. Never blocks.
    CalendarAccess access() const;
    // The calendar folder names, sorted.
    QStringList calendars() const;

    // Events overlapping [from, to) over all calendars, recurring ones expanded, earliest first.
    EventList listEvents(const QDateTime &from, const QDateTime &to) const;
    std::vector<CalendarEvent> events(const QDateTime &from, const QDateTime &to) const {
        return listEvents(from, to).events;
    }
    std::optional<CalendarEvent> event(const QString &id) const;

    StoreResult create(const EventDraft &draft) const;
    StoreResult update(const QString &id, const EventChange &change) const;
    StoreResult remove(const QString &id) const;

    // Tests: runs after a file was read for an edit and before it is replaced, as another program might.
    void setBeforeReplaceHook(std::function<void(const QString &path)> hook) { m_beforeReplace = std::move(hook); }
    // Tests: runs right after a file was replaced, before it is read back.
    void setAfterReplaceHook(std::function<void(const QString &path)> hook) { m_afterReplace = std::move(hook); }

private:
    QString m_root;
    QString m_default;
    ExpansionLimits m_limits;
    std::function<void(const QString &)> m_beforeReplace;
    std::function<void(const QString &)> m_afterReplace;
};

} // namespace wenlow::calendar

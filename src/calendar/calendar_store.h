#pragma once
// The user's calendars as a vdir collection (the layout khal and vdirsyncer use): a root folder,
// one subfolder per calendar, one iCalendar file per event. A sync program may change the folder at any
// time: every call looks at it afresh, and a listing reuses only what it parsed of a file whose identity,
// size and change times are as they were. No lock is held between calls.
// Files are rewritten through a temporary file, keeping every property and component not touched.
// Every call is bounded on any folder: files are read only when regular and small and up to a limit
// per call, recurrence rules are walked from near the asked range within a budget of work, and answers
// are capped; whatever a limit leaves out is counted in the answer.

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wenlow::calendar {

struct CalendarEvent {
    // Stable across calls: the UID, followed by "|" and the original start for one occurrence of a
    // recurring event; when another calendar holds the same UID, led by the calendar's name and "/".
    QString id;
    std::optional<QString> title;
    QDateTime start, end; // instants; all-day events run from local midnight to local midnight
    std::optional<QString> location;
    std::optional<QString> notes;
    bool allDay = false;
    QString calendar; // the calendar's folder name
    // A repeat rule or date of it could not be read, is one iCalendar does not allow, or excludes dates
    // (EXRULE, not applied): it may occur on other dates than listed.
    bool ruleUnread = false;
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

// A listing shows titles and places up to this many characters: one event's text cannot crowd the
// others out of an answer, nor out of the index.
inline constexpr qsizetype kMaxShownChars = 200;
// The text a listing shows of a title or place: one that is longer ends in "…".
QString shownText(const QString &text);

// An event file larger than this is not read.
inline constexpr qint64 kMaxEventFileBytes = 4 * 1024 * 1024;

// What one call may read and spend. Files parsed by an earlier call (of this process or, through
// the index file, of another) and unchanged since cost nothing; reading new ones is bounded by files
// and by the text parsed, the files whose dates may touch the range first. Expanding recurring
// series is bounded by steps of work (each occurrence a rule yields, each run of dates read), never
// by time, so the same question over the same files gets the same answer however busy the machine:
// every series first gets a small share, and only what is left goes to those that need more. A series that needs more
// than its share is left out and named; a series with more occurrences than its share of the answer is listed in part.
struct ExpansionLimits {
    std::uint64_t callSteps = 1'000'000;         // steps of work expanding series, per call
    std::uint64_t firstShare = 2'500;            // every series' first try
    std::uint64_t seriesSteps = 125'000;         // the most one series may spend
    std::size_t maxOccurrences = 500;            // events per answer
    std::size_t maxPerSeries = 50;               // occurrences of one series per answer (the earliest)
    qint64 maxTextBytes = 512 * 1024;            // ids, titles and places per answer
    std::size_t maxListedFiles = 200000;         // event files looked at per call, shared equally by the calendars
    std::size_t maxFiles = 30000;                // event files parsed per call
    qint64 maxReadBytes = 8 * 1024 * 1024;       // text parsed per call (what a listing reads of a file)
    qint64 maxScanBytes = 256 * 1024 * 1024;     // bytes of new files looked through for their dates per call
};

// A series listed in part.
struct SeriesCount {
    QString title, calendar;
    qint64 count = 0;     // occurrences in range left out of the answer
    bool atLeast = false; // counting stopped with the series' share of work: there may be more
};

struct EventList {
    std::vector<CalendarEvent> events;
    std::vector<SeriesCount> listedInPart; // series beyond their share of the answer
    QStringList costly;    // series that spent the most one series may spend
    QStringList outOfTime; // series the call had no work left for (others spent it first)
    QStringList refused;   // series whose rules are not expanded here
    std::size_t filesOverListed = 0; // event files not read: beyond the files looked at per call
    std::size_t filesOverCount = 0;  // beyond the files parsed per call
    std::size_t filesOverBytes = 0;  // beyond the text parsed per call
    std::size_t filesTooLarge = 0;   // larger than one event file may be
    std::size_t filesMayMatter = 0;  // of those beyond the limits: the files whose dates may touch the range
    std::vector<std::pair<QString, std::size_t>> unreadByCalendar; // the files not read, by calendar
    std::size_t filesParsed = 0;     // files parsed in this call; the others were kept from an earlier one
    std::size_t seriesWalked = 0;    // series walked in this call; the others' walks were kept from an earlier one
    bool truncated = false; // more events than one answer holds: from `cutFrom` on, not all are listed
    QDateTime cutFrom;
};

class CalendarStore {
public:
    // `defaultCalendar`: the folder name new events go to; empty or missing: the first by name.
    explicit CalendarStore(QString root, QString defaultCalendar = QString(), ExpansionLimits limits = {});

    // The `calendarFolder` setting, else ~/.calendars; the `calendarDefault` setting.
    static QString configuredRoot();
    static QString configuredDefaultCalendar();

    const QString &root() const { return m_root; }
    const ExpansionLimits &limits() const { return m_limits; }

    // Full when the root holds at least one calendar folder we can read and write. Never blocks.
    CalendarAccess access() const;
    // The calendar folder names, sorted.
    QStringList calendars() const;

    // Keeps what listings parse in `path` too, so a later store (another process) starts from it, and
    // complete answers in `path` + ".answers", so it answers the same question over the same files
    // without reading the index. Without one, only this store remembers.
    void setIndexFile(const QString &path);

    // Events overlapping [from, to) over all calendars, recurring ones expanded, earliest first, as a
    // listing shows them: without notes, long titles and places cut.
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
    struct Cache;
    // Files an earlier listing saw the id's UID in.
    QStringList likelyFiles(const QString &id) const;
    // The id without the calendar that leads it, and that calendar (empty when none does).
    std::pair<QString, QString> splitCalendar(const QString &id) const;
    // A bare id whose event more than one calendar holds: the refusal naming them.
    std::optional<QString> ambiguous(const QString &id, const QString &calendar) const;
    QString m_root;
    QString m_default;
    ExpansionLimits m_limits;
    std::function<void(const QString &)> m_beforeReplace;
    std::function<void(const QString &)> m_afterReplace;
    std::shared_ptr<Cache> m_cache; // what listings parsed, by file
};

} // namespace wenlow::calendar

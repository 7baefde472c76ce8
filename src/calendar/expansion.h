#pragma once
// Expanding the events of one file over a range, each series within its share of the budget.

#include "calendar/event_files.h"
#include "calendar/expansion_budget.h"

#include <functional>
#include <map>
#include <set>
#include <vector>

namespace wenlow::calendar::detail {

// One occurrence in a file, with where it lives.
struct Found {
    CalendarEvent event;
    icalcomponent *master = nullptr;   // the series or the single event
    icalcomponent *override_ = nullptr; // the overriding instance, if any
    QDateTime recurrence;               // the original start of an occurrence of a series
    icalcomponent *inherited = nullptr; // the "this and later" instance whose changes the occurrence carries
};

bool overlaps(const QDateTime &s, const QDateTime &e, const QDateTime &from, const QDateTime &to);

// A recurring event in its file: the master and the instances overriding some of its occurrences.
struct SeriesRef {
    QString uid;
    icalcomponent *master = nullptr;
    std::vector<icalcomponent *> overrides;
};

// The events of one file: single events placed in time, series still to expand. The first VEVENT of
// a UID without a RECURRENCE-ID is its master; `onlyUid` narrows it.
struct FileEvents {
    std::vector<Found> singles;
    std::vector<SeriesRef> series;
};
FileEvents eventsOf(const EventFile &file, const QString &onlyUid = QString());

// "title (calendar)", as an answer names a series.
QString seriesName(const EventFile &file, const SeriesRef &series);

// About how many steps a walk of the series over the range takes: cheap series are expanded first.
double walkEstimate(const EventFile &file, const SeriesRef &series, const QDateTime &from, const QDateTime &to);

enum class SeriesOutcome { Done, OverBudget, Refused };

struct SeriesExpansion {
    SeriesOutcome outcome = SeriesOutcome::Done;
    std::vector<Found> found; // the earliest `cap` occurrences overlapping the range, earliest first
    qint64 more = 0;          // further occurrences overlapping the range
    bool moreAtLeast = false; // counting them stopped at the deadline
};

// The occurrences of a series overlapping [from, to), or the one whose original start is
// `onlyRecurrence` wherever it moved. Everything it does, reading its excluded dates included, stops
// at `deadline`; counting what the cap leaves out stops there too without failing the series.
SeriesExpansion expandSeries(const EventFile &file, const SeriesRef &series, const QDateTime &from, const QDateTime &to,
                             const Budget &budget, Budget::Mark deadline, std::size_t cap,
                             const QDateTime &onlyRecurrence = QDateTime());

struct ParsedFile;

// A series to expand for a listing, with where it was met.
struct SeriesInRange {
    std::shared_ptr<const ParsedFile> entry;
    std::size_t index = 0; // of the series in its entry
    std::size_t fileIndex = 0;
    QByteArray key; // the entry and the series, for what an earlier call remembered of it
};

// One try at expanding a series with `allowed` steps of work, and what it gave. Expanding depends only
// on the file, the question and the work allowed, so it gives the same again with the same work
// allowed, or, when it never reached the end of its work (`stopped` false), with any more than `steps`.
struct SeriesTry {
    std::uint64_t allowed = 0, steps = 0;
    bool stopped = false;
    SeriesOutcome outcome = SeriesOutcome::Done;
    std::vector<CalendarEvent> events; // trimmed for listing
    qint64 more = 0;
    bool moreAtLeast = false;
};

// What expanding one series for one question gave, so that a later call over the same file's entry
// neither parses nor walks it again.
struct SeriesMemo {
    double estimate = 0;
    QString name;       // as the answer names it
    QString shownTitle; // as a listing shows it
    std::vector<SeriesTry> tries;
};

// Remembered expansions: those of an earlier call for the same question (`before`), and those of this
// call (`after`), which are all a later one needs.
struct SeriesMemos {
    std::map<QByteArray, SeriesMemo> before, after;
    std::set<QByteArray> changed; // of `after`: those made or walked further in this call
};

// What one expanded series gives a listing: its earliest occurrences (trimmed for listing), and
// what its share of the answer left out.
struct SeriesShare {
    std::size_t order = 0, fileIndex = 0; // the order series were met in
    std::vector<CalendarEvent> events;
    SeriesCount left;
};

enum class SeriesEnd : quint8 { Listed, Refused, Costly, OutOfTime };

// How one series fared in a call: the work its tries took, and where it ended.
struct SeriesSpent {
    std::uint64_t steps = 0;
    SeriesEnd end = SeriesEnd::Listed;
    QString name; // as the answer names it, when not listed
};

struct ExpandedSeries {
    std::vector<SeriesShare> shares; // in the order the series were met
    QStringList costly, outOfTime, refused;
    std::size_t walked = 0; // tries walked, not taken from what an earlier call remembered
    std::vector<SeriesSpent> spent; // by series, in the order they were met
    std::uint64_t steps = 0;        // the work of the whole call
};

// Expands every series over [from, to) within the call's processor time: every series first gets a
// small share, the cheapest first; what is left goes to those that need more, each up to the most
// one series may spend. Series are named in the order they were met.
// With `memos`, a series an earlier call expanded for the same question is taken from there when it
// gives what walking it again would, and every series' expansion is left in `memos->after`.
ExpandedSeries expandWithinBudget(const std::vector<SeriesInRange> &series, const QDateTime &from, const QDateTime &to,
                                  const ExpansionLimits &limits, SeriesMemos *memos = nullptr);

struct Located {
    EventFile file;
    Found found;
};

// The file holding the id's UID, and the occurrence the id names; the `likely` files are tried first.
// With `onlyCalendar`, only that calendar's files are looked in.
std::optional<Located> locate(const QString &root, const QString &id, const ExpansionLimits &limits,
                              const QStringList &likely = {}, const QString &onlyCalendar = {});

// Tests: runs before a lookup reads a file, as another program's rename might.
void setLookupReadHookForTests(std::function<void(const QString &path)> hook);

} // namespace wenlow::calendar::detail

#pragma once
// Expanding the events of one file over a range, series within their share of the budget.

#include "calendar/event_files.h"
#include "calendar/expansion_budget.h"

#include <vector>

namespace wenlow::calendar::detail {

// One occurrence in a file, with where it lives.
struct Found {
    CalendarEvent event;
    icalcomponent *master = nullptr;   // the series or the single event
    icalcomponent *override_ = nullptr; // the overriding instance, if any
    QDateTime recurrence;               // the original start of an occurrence of a series
};

bool overlaps(const QDateTime &s, const QDateTime &e, const QDateTime &from, const QDateTime &to);

// What one expansion may produce and what it left out.
struct Expansion {
    const Budget &budget;
    std::size_t maxPerSeries;
    QStringList skipped;
    bool capped = false; // a series had more occurrences in range than one answer holds
};

// Every occurrence of the events in one file that overlaps [from, to); `onlyUid` narrows it, and
// `onlyRecurrence` asks for the occurrence whose original start is that instant, wherever it moved.
void expandFile(const EventFile &file, const QDateTime &from, const QDateTime &to, std::vector<Found> &out,
                Expansion &x, const QString &onlyUid = QString(), const QDateTime &onlyRecurrence = QDateTime());

struct Located {
    EventFile file;
    Found found;
};

// The file holding `uid`, and the occurrence the id names.
std::optional<Located> locate(const QString &root, const QString &id, const ExpansionLimits &limits);

} // namespace wenlow::calendar::detail

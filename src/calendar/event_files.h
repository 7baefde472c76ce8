#pragma once
// Event files: reading a calendar folder and the events one file holds.

#include "calendar/calendar_store.h"
#include "calendar/zones.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

extern "C" {
#include <libical/ical.h>
}

#include <memory>
#include <optional>

namespace wenlow::calendar::detail {

inline constexpr std::size_t kMaxFileBytes = std::size_t(kMaxEventFileBytes);

struct ComponentDeleter {
    void operator()(icalcomponent *c) const { icalcomponent_free(c); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentDeleter>;

inline QString qstr(const char *s) { return s ? QString::fromUtf8(s) : QString(); }

extern const QByteArray kByteOrderMark;

// One event file, parsed.
struct EventFile {
    QString path, calendar;
    ComponentPtr vcal;
    QByteArray raw; // the file as read: rewritten by editing its lines, so untouched text stays as it was
};

ComponentPtr parseCalendar(QByteArray bytes);
std::optional<EventFile> loadFile(const QString &path, const QString &calendar);
QStringList calendarFolders(const QString &root);
QStringList eventFiles(const QString &folder);

std::optional<QString> textOf(icalcomponent *comp, icalproperty_kind kind);
QString uidOf(icalcomponent *ev);
bool hasRecurrenceId(icalcomponent *ev);
bool isRecurring(icalcomponent *master);
bool isCancelled(icalcomponent *ev);
// Whether the event's dates may not be those listed: libical dropped a repeat rule or an extra date as
// unreadable, a rule is one RFC 5545 does not allow, or an exclusion rule (EXRULE) is not applied.
bool hasUnreadRule(icalcomponent *ev);
QDateTime propInstant(icalcomponent *ev, icalproperty_kind kind, Zones &zones);
// The event's length: DTEND - DTSTART (for two dates, their days × 86400, whatever clock change lies
// between), else DURATION, else a day for a date and nothing for a time.
qint64 lengthSeconds(icalcomponent *ev, Zones &zones);
QString recurrenceKey(const QDateTime &instant, bool isDate);

// The texts of one VEVENT, read once and shared by all its occurrences.
struct Texts {
    std::optional<QString> title, location, notes;
    explicit Texts(icalcomponent *ev)
        : title(textOf(ev, ICAL_SUMMARY_PROPERTY)), location(textOf(ev, ICAL_LOCATION_PROPERTY)),
          notes(textOf(ev, ICAL_DESCRIPTION_PROPERTY)) {}
    qint64 bytes() const {
        return 2 * ((title ? title->size() : 0) + (location ? location->size() : 0) + (notes ? notes->size() : 0));
    }
};

CalendarEvent eventFrom(const Texts &texts, const QString &id, const QDateTime &start, qint64 length, bool allDay,
                        const QString &calendar);

} // namespace wenlow::calendar::detail

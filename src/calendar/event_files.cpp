#include "calendar/event_files.h"

#include "calendar/vdir_folder.h"

#include "platform/regular_file.h"
#include "platform/time_util.h"

#include <QDir>
#include <QFile>

#include <dirent.h>

#include <algorithm>
#include <cstring>

namespace wenlow::calendar::detail {

const QByteArray kByteOrderMark("\xEF\xBB\xBF");

ComponentPtr parseCalendar(QByteArray bytes) {
    if (bytes.startsWith(kByteOrderMark)) bytes.remove(0, kByteOrderMark.size());
    icalcomponent *c = icalparser_parse_string(bytes.constData());
    if (!c) return nullptr;
    if (icalcomponent_isa(c) != ICAL_VCALENDAR_COMPONENT) {
        icalcomponent_free(c);
        return nullptr;
    }
    return ComponentPtr(c);
}

std::optional<EventFile> loadFile(const QString &path, const QString &calendar) {
    // Never blocks on a FIFO, never reads a device or a huge file.
    RegularFileRead read = readRegularFile(path, kMaxFileBytes);
    if (!read.bytes) return std::nullopt;
    ComponentPtr c = parseCalendar(*read.bytes);
    if (!c) return std::nullopt;
    return EventFile{path, calendar, std::move(c), std::move(*read.bytes)};
}

QString uidOf(icalcomponent *ev) { return qstr(icalcomponent_get_uid(ev)); }

bool hasRecurrenceId(icalcomponent *ev) {
    return icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY) != nullptr;
}

bool isRecurring(icalcomponent *master) {
    return icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY) ||
           icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY);
}

bool isCancelled(icalcomponent *ev) {
    icalproperty *p = icalcomponent_get_first_property(ev, ICAL_STATUS_PROPERTY);
    return p && icalproperty_get_status(p) == ICAL_STATUS_CANCELLED;
}

namespace {

// A rule RFC 5545 does not allow: libical walks it its own way or not at all (keeping the first date
// only), so the dates listed are not what the sender meant.
bool forbiddenRule(const icalrecurrencetype &r) {
    const bool weekNo = r.by_week_no[0] != ICAL_RECURRENCE_ARRAY_MAX;
    const bool yearDay = r.by_year_day[0] != ICAL_RECURRENCE_ARRAY_MAX;
    const bool monthDay = r.by_month_day[0] != ICAL_RECURRENCE_ARRAY_MAX;
    const bool setPos = r.by_set_pos[0] != ICAL_RECURRENCE_ARRAY_MAX;
    bool orderedDay = false;
    for (int i = 0; i < ICAL_BY_DAY_SIZE && r.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
        if (icalrecurrencetype_day_position(r.by_day[i]) != 0) orderedDay = true;
    const bool otherBy = weekNo || yearDay || monthDay || r.by_day[0] != ICAL_RECURRENCE_ARRAY_MAX ||
                         r.by_month[0] != ICAL_RECURRENCE_ARRAY_MAX || r.by_hour[0] != ICAL_RECURRENCE_ARRAY_MAX ||
                         r.by_minute[0] != ICAL_RECURRENCE_ARRAY_MAX || r.by_second[0] != ICAL_RECURRENCE_ARRAY_MAX;
    const auto f = r.freq;
    const bool yearly = f == ICAL_YEARLY_RECURRENCE, monthly = f == ICAL_MONTHLY_RECURRENCE;
    return (weekNo && !yearly) ||
           (yearDay && (f == ICAL_DAILY_RECURRENCE || f == ICAL_WEEKLY_RECURRENCE || monthly)) ||
           (monthDay && f == ICAL_WEEKLY_RECURRENCE) || (orderedDay && !(monthly || (yearly && !weekNo))) ||
           (setPos && !otherBy);
}

} // namespace

bool hasUnreadRule(icalcomponent *ev) {
    for (icalproperty *p = icalcomponent_get_first_property(ev, ICAL_XLICERROR_PROPERTY); p;
         p = icalcomponent_get_next_property(ev, ICAL_XLICERROR_PROPERTY)) {
        const char *text = icalproperty_get_xlicerror(p);
        if (text && (std::strstr(text, " RRULE ") || std::strstr(text, " RDATE ") || std::strstr(text, " EXRULE ")))
            return true;
    }
    // Exclusion rules are not applied (RFC 5545 dropped them): the dates they take out are listed.
    if (icalcomponent_get_first_property(ev, ICAL_EXRULE_PROPERTY)) return true;
    for (icalproperty *p = icalcomponent_get_first_property(ev, ICAL_RRULE_PROPERTY); p;
         p = icalcomponent_get_next_property(ev, ICAL_RRULE_PROPERTY))
        if (forbiddenRule(icalproperty_get_rrule(p))) return true;
    return false;
}

QDateTime propInstant(icalcomponent *ev, icalproperty_kind kind, Zones &zones) {
    icalproperty *p = icalcomponent_get_first_property(ev, kind);
    if (!p) return {};
    return zones.instantOf(icalvalue_get_datetime(icalproperty_get_value(p)), tzidOf(p));
}

qint64 lengthSeconds(icalcomponent *ev, Zones &zones) {
    icalproperty *start = icalcomponent_get_first_property(ev, ICAL_DTSTART_PROPERTY);
    if (!start) return 0;
    const QDateTime s = propInstant(ev, ICAL_DTSTART_PROPERTY, zones);
    if (icalproperty *end = icalcomponent_get_first_property(ev, ICAL_DTEND_PROPERTY)) {
        // Dates count in days: a day the clock goes back has 25 hours and is still one day.
        const icaltimetype a = icalproperty_get_dtstart(start), b = icalproperty_get_dtend(end);
        if (a.is_date && b.is_date && QDate::isValid(a.year, a.month, a.day) && QDate::isValid(b.year, b.month, b.day))
            return std::max<qint64>(0, QDate(a.year, a.month, a.day).daysTo(QDate(b.year, b.month, b.day))) * 86400;
        const QDateTime e = propInstant(ev, ICAL_DTEND_PROPERTY, zones);
        if (e.isValid() && s.isValid()) return std::max<qint64>(0, s.secsTo(e));
    }
    if (icalproperty *d = icalcomponent_get_first_property(ev, ICAL_DURATION_PROPERTY))
        return std::max(0, icaldurationtype_as_int(icalproperty_get_duration(d)));
    return formOf(start).isDate ? 86400 : 0;
}

QString recurrenceKey(const QDateTime &instant, bool isDate) {
    return isDate ? instant.toLocalTime().date().toString(QStringLiteral("yyyyMMdd"))
                  : instant.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
}

std::optional<QString> textOf(icalcomponent *comp, icalproperty_kind kind) {
    icalproperty *p = icalcomponent_get_first_property(comp, kind);
    if (!p) return std::nullopt;
    return qstr(icalvalue_get_text(icalproperty_get_value(p)));
}


CalendarEvent eventFrom(const Texts &texts, const QString &id, const QDateTime &start, qint64 length, bool allDay,
                        const QString &calendar) {
    CalendarEvent e;
    e.id = id;
    e.title = texts.title;
    e.location = texts.location;
    e.notes = texts.notes;
    e.allDay = allDay;
    e.start = start;
    // An all-day event ends at local midnight, whatever the clock change in between.
    e.end = allDay ? wallClockInstant(start.toLocalTime().date().addDays(std::max<qint64>(1, (length + 86399) / 86400)),
                                      QTime(0, 0))
                   : start.addSecs(length);
    e.calendar = calendar;
    return e;
}

QStringList calendarFolders(const QString &root) {
    // Whatever the settings say, the home folder is no folder of calendars: its Downloads would be one.
    if (holdsHomeFolder(root)) return {};
    QDir dir(root);
    QStringList names = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Readable, QDir::Name);
    return names;
}

QStringList eventFiles(const QString &folder) {
    // Read straight from the folder: a listing asks nothing of each entry, since each file is looked at
    // once when it is read (a sync folder may hold tens of thousands). Links are listed too; a device
    // or FIFO under one is refused when read, and so is a folder named like an event file.
    QStringList names;
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir) return names;
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_type == DT_DIR) continue;
        const QString name = QFile::decodeName(entry->d_name);
        // Hidden names are other programs' files in the making.
        if (name.endsWith(QLatin1String(".ics"), Qt::CaseInsensitive) && !name.startsWith(u'.')) names << name;
    }
    ::closedir(dir);
    names.sort();
    for (QString &name : names) name = folder + u'/' + name;
    return names;
}

} // namespace wenlow::calendar::detail

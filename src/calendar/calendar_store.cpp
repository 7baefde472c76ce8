#include "calendar/calendar_store.h"

#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "platform/uuid.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

extern "C" {
#include <libical/ical.h>
}

#include <algorithm>
#include <map>
#include <memory>

namespace wenlow::calendar {
namespace {

// A recurrence rule without an end is walked at most this far, so one event cannot stall a call.
constexpr int kMaxRecurrenceSteps = 100000;
constexpr qint64 kMaxFileBytes = 4 * 1024 * 1024;

struct ComponentDeleter {
    void operator()(icalcomponent *c) const { icalcomponent_free(c); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentDeleter>;

QString qstr(const char *s) { return s ? QString::fromUtf8(s) : QString(); }

// How a time is written in its file: kept when the time changes.
struct TimeForm {
    bool isDate = false;
    bool utc = false;
    QByteArray tzid; // empty: floating or UTC
};

const char *tzidOf(icalproperty *prop) {
    if (!prop) return nullptr;
    icalparameter *p = icalproperty_get_first_parameter(prop, ICAL_TZID_PARAMETER);
    return p ? icalparameter_get_tzid(p) : nullptr;
}

// The instant a time in the file stands for: a TZID by the file's own VTIMEZONE or the system's
// zone data, UTC as it is, floating and dates in the current zone.
QDateTime instantOf(icaltimetype t, const char *tzid, icalcomponent *vcal) {
    if (icaltime_is_null_time(t)) return {};
    const QDate date(t.year, t.month, t.day);
    if (t.is_date) return QDateTime(date, QTime(0, 0), Qt::LocalTime);
    const QTime time(t.hour, t.minute, std::min(t.second, 59));
    if (icaltime_is_utc(t)) return QDateTime(date, time, Qt::UTC);
    if (tzid && *tzid) {
        if (icaltimezone *zone = vcal ? icalcomponent_get_timezone(vcal, tzid) : nullptr) {
            icaltimetype u = t;
            u.zone = nullptr;
            icaltimezone_convert_time(&u, zone, icaltimezone_get_utc_timezone());
            return QDateTime(QDate(u.year, u.month, u.day), QTime(u.hour, u.minute, std::min(u.second, 59)), Qt::UTC);
        }
        const QTimeZone qz{QByteArray(tzid)};
        if (qz.isValid()) return QDateTime(date, time, qz).toUTC();
    }
    return QDateTime(date, time, Qt::LocalTime);
}

icaltimetype timeInForm(const QDateTime &instant, const TimeForm &form, icalcomponent *vcal) {
    icaltimetype t = icaltime_null_time();
    auto fill = [&t](const QDateTime &dt) {
        t.year = dt.date().year();
        t.month = dt.date().month();
        t.day = dt.date().day();
        t.hour = dt.time().hour();
        t.minute = dt.time().minute();
        t.second = dt.time().second();
    };
    if (form.isDate) {
        const QDate d = instant.toLocalTime().date();
        t = icaltime_null_date();
        t.year = d.year();
        t.month = d.month();
        t.day = d.day();
        t.is_date = 1;
        return t;
    }
    if (form.utc) {
        fill(instant.toUTC());
        t.zone = icaltimezone_get_utc_timezone();
        return t;
    }
    if (!form.tzid.isEmpty()) {
        if (icaltimezone *zone = vcal ? icalcomponent_get_timezone(vcal, form.tzid.constData()) : nullptr) {
            fill(instant.toUTC());
            icaltimezone_convert_time(&t, icaltimezone_get_utc_timezone(), zone);
            t.zone = nullptr;
            return t;
        }
        const QTimeZone qz(form.tzid);
        if (qz.isValid()) {
            fill(instant.toTimeZone(qz));
            return t;
        }
    }
    fill(instant.toLocalTime());
    return t;
}

TimeForm formOf(icalproperty *prop) {
    TimeForm f;
    if (!prop) return f;
    const icaltimetype t = icalvalue_get_datetime(icalproperty_get_value(prop));
    f.isDate = t.is_date;
    f.utc = icaltime_is_utc(t);
    if (const char *tz = tzidOf(prop)) f.tzid = tz;
    return f;
}

// Sets DTSTART, DTEND, RECURRENCE-ID or EXDATE in the given form (with its TZID).
void setTimeProperty(icalcomponent *comp, icalproperty_kind kind, const QDateTime &instant, const TimeForm &form,
                     icalcomponent *vcal, bool replace = true) {
    if (replace) {
        while (icalproperty *old = icalcomponent_get_first_property(comp, kind)) {
            icalcomponent_remove_property(comp, old);
            icalproperty_free(old);
        }
    }
    const icaltimetype t = timeInForm(instant, form, vcal);
    icalproperty *prop = icalproperty_new(kind);
    icalvalue *value = form.isDate ? icalvalue_new_date(t) : icalvalue_new_datetime(t);
    icalproperty_set_value(prop, value);
    if (!form.isDate && !form.utc && !form.tzid.isEmpty())
        icalproperty_add_parameter(prop, icalparameter_new_tzid(form.tzid.constData()));
    icalcomponent_add_property(comp, prop);
}

void setTextProperty(icalcomponent *comp, icalproperty_kind kind, const std::optional<QString> &text) {
    while (icalproperty *old = icalcomponent_get_first_property(comp, kind)) {
        icalcomponent_remove_property(comp, old);
        icalproperty_free(old);
    }
    if (!text) return;
    icalproperty *prop = icalproperty_new(kind);
    icalproperty_set_value(prop, icalvalue_new_text(text->toUtf8().constData()));
    icalcomponent_add_property(comp, prop);
}

void touch(icalcomponent *comp) {
    const icaltimetype now = icaltime_current_time_with_zone(icaltimezone_get_utc_timezone());
    icalcomponent_set_dtstamp(comp, now);
    setTextProperty(comp, ICAL_LASTMODIFIED_PROPERTY, std::nullopt);
    icalcomponent_add_property(comp, icalproperty_new_lastmodified(now));
    icalproperty *seq = icalcomponent_get_first_property(comp, ICAL_SEQUENCE_PROPERTY);
    const int next = seq ? icalproperty_get_sequence(seq) + 1 : 1;
    if (seq) icalproperty_set_sequence(seq, next);
    else icalcomponent_add_property(comp, icalproperty_new_sequence(next));
}

std::optional<QString> textOf(icalcomponent *comp, icalproperty_kind kind) {
    icalproperty *p = icalcomponent_get_first_property(comp, kind);
    if (!p) return std::nullopt;
    return qstr(icalvalue_get_text(icalproperty_get_value(p)));
}

// One event file, parsed.
struct EventFile {
    QString path, calendar;
    ComponentPtr vcal;
    QByteArray raw; // the file as read: rewritten by editing its lines, so untouched text stays as it was
};

std::optional<EventFile> loadFile(const QString &path, const QString &calendar) {
    QFile f(path);
    if (f.size() > kMaxFileBytes || !f.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = f.readAll();
    icalcomponent *c = icalparser_parse_string(bytes.constData());
    if (!c) return std::nullopt;
    if (icalcomponent_isa(c) != ICAL_VCALENDAR_COMPONENT) {
        icalcomponent_free(c);
        return std::nullopt;
    }
    return EventFile{path, calendar, ComponentPtr(c), bytes};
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

QDateTime propInstant(icalcomponent *ev, icalproperty_kind kind, icalcomponent *vcal) {
    icalproperty *p = icalcomponent_get_first_property(ev, kind);
    if (!p) return {};
    return instantOf(icalvalue_get_datetime(icalproperty_get_value(p)), tzidOf(p), vcal);
}

// The event's length: DTEND - DTSTART, else DURATION, else a day for a date and nothing for a time.
qint64 lengthSeconds(icalcomponent *ev, icalcomponent *vcal) {
    icalproperty *start = icalcomponent_get_first_property(ev, ICAL_DTSTART_PROPERTY);
    if (!start) return 0;
    const QDateTime s = propInstant(ev, ICAL_DTSTART_PROPERTY, vcal);
    if (icalcomponent_get_first_property(ev, ICAL_DTEND_PROPERTY)) {
        const QDateTime e = propInstant(ev, ICAL_DTEND_PROPERTY, vcal);
        if (e.isValid() && s.isValid()) return std::max<qint64>(0, s.secsTo(e));
    }
    if (icalproperty *d = icalcomponent_get_first_property(ev, ICAL_DURATION_PROPERTY))
        return icaldurationtype_as_int(icalproperty_get_duration(d));
    return formOf(start).isDate ? 86400 : 0;
}

QString recurrenceKey(const QDateTime &instant, bool isDate) {
    return isDate ? instant.toLocalTime().date().toString(QStringLiteral("yyyyMMdd"))
                  : instant.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
}

CalendarEvent eventFrom(icalcomponent *ev, const QString &id, const QDateTime &start, qint64 length, bool allDay,
                        const QString &calendar) {
    CalendarEvent e;
    e.id = id;
    e.title = textOf(ev, ICAL_SUMMARY_PROPERTY);
    e.location = textOf(ev, ICAL_LOCATION_PROPERTY);
    e.notes = textOf(ev, ICAL_DESCRIPTION_PROPERTY);
    e.allDay = allDay;
    e.start = start;
    // An all-day event ends at local midnight, whatever the clock change in between.
    e.end = allDay ? QDateTime(start.toLocalTime().date().addDays(std::max<qint64>(1, (length + 86399) / 86400)),
                               QTime(0, 0), Qt::LocalTime)
                   : start.addSecs(length);
    e.calendar = calendar;
    return e;
}

// One occurrence in a file, with where it lives.
struct Found {
    CalendarEvent event;
    icalcomponent *master = nullptr;   // the series or the single event
    icalcomponent *override_ = nullptr; // the overriding instance, if any
    QDateTime recurrence;               // the original start of an occurrence of a series
};

bool overlaps(const QDateTime &s, const QDateTime &e, const QDateTime &from, const QDateTime &to) {
    if (s == e) return s >= from && s < to;
    return s < to && e > from;
}

// Every occurrence of the events in one file that overlaps [from, to); `onlyUid` narrows it.
void expandFile(const EventFile &file, const QDateTime &from, const QDateTime &to, std::vector<Found> &out,
                const QString &onlyUid = QString()) {
    icalcomponent *vcal = file.vcal.get();
    std::map<QString, icalcomponent *> masters;
    std::map<QString, std::vector<icalcomponent *>> overrides;
    for (icalcomponent *ev = icalcomponent_get_first_component(vcal, ICAL_VEVENT_COMPONENT); ev;
         ev = icalcomponent_get_next_component(vcal, ICAL_VEVENT_COMPONENT)) {
        const QString uid = uidOf(ev);
        if (uid.isEmpty() || (!onlyUid.isEmpty() && uid != onlyUid)) continue;
        if (hasRecurrenceId(ev)) overrides[uid].push_back(ev);
        else if (!masters.count(uid)) masters[uid] = ev;
    }
    for (const auto &[uid, master] : masters) {
        icalproperty *dtstart = icalcomponent_get_first_property(master, ICAL_DTSTART_PROPERTY);
        if (!dtstart) continue;
        const TimeForm form = formOf(dtstart);
        const QDateTime start = propInstant(master, ICAL_DTSTART_PROPERTY, vcal);
        if (!start.isValid()) continue;
        const qint64 length = lengthSeconds(master, vcal);
        if (!isRecurring(master)) {
            const CalendarEvent e = eventFrom(master, uid, start, length, form.isDate, file.calendar);
            if (overlaps(e.start, e.end, from, to)) out.push_back({e, master, nullptr, {}});
            continue;
        }
        // The series' starts: DTSTART, the rule's, the extra dates, less the excluded ones.
        std::vector<QDateTime> starts{start};
        const icaltimetype t0 = icalvalue_get_datetime(icalproperty_get_value(dtstart));
        const char *tz0 = tzidOf(dtstart);
        for (icalproperty *rr = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY); rr;
             rr = icalcomponent_get_next_property(master, ICAL_RRULE_PROPERTY)) {
            icaltimetype begin = t0;
            begin.zone = nullptr; // the rule steps in the event's own wall-clock time
            icalrecur_iterator *it = icalrecur_iterator_new(icalproperty_get_rrule(rr), begin);
            if (!it) continue;
            for (int step = 0; step < kMaxRecurrenceSteps; ++step) {
                const icaltimetype next = icalrecur_iterator_next(it);
                if (icaltime_is_null_time(next)) break;
                icaltimetype n = next;
                n.zone = t0.zone;
                const QDateTime s = instantOf(n, tz0, vcal);
                if (!s.isValid() || s >= to) break;
                if (s.addSecs(std::max<qint64>(length, 86400 * form.isDate)) >= from) starts.push_back(s);
            }
            icalrecur_iterator_free(it);
        }
        for (icalproperty *rd = icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY); rd;
             rd = icalcomponent_get_next_property(master, ICAL_RDATE_PROPERTY)) {
            const icaldatetimeperiodtype p = icalproperty_get_rdate(rd);
            const icaltimetype t = icaltime_is_null_time(p.time) ? p.period.start : p.time;
            const QDateTime s = instantOf(t, tzidOf(rd), vcal);
            if (s.isValid()) starts.push_back(s);
        }
        std::vector<QDateTime> excluded;
        for (icalproperty *ex = icalcomponent_get_first_property(master, ICAL_EXDATE_PROPERTY); ex;
             ex = icalcomponent_get_next_property(master, ICAL_EXDATE_PROPERTY)) {
            const QDateTime s = instantOf(icalproperty_get_exdate(ex), tzidOf(ex), vcal);
            if (s.isValid()) excluded.push_back(s);
        }
        std::sort(starts.begin(), starts.end());
        starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
        std::map<QDateTime, icalcomponent *> overridden;
        for (icalcomponent *ov : overrides[uid]) {
            const QDateTime r = propInstant(ov, ICAL_RECURRENCEID_PROPERTY, vcal);
            if (r.isValid()) overridden[r] = ov;
        }
        auto isExcluded = [&](const QDateTime &s) { return std::find(excluded.begin(), excluded.end(), s) != excluded.end(); };
        for (const QDateTime &s : starts) {
            if (isExcluded(s) || overridden.count(s)) continue;
            const CalendarEvent e =
                eventFrom(master, uid + u'|' + recurrenceKey(s, form.isDate), s, length, form.isDate, file.calendar);
            if (overlaps(e.start, e.end, from, to)) out.push_back({e, master, nullptr, s});
        }
        for (const auto &[r, ov] : overridden) {
            if (isExcluded(r) || isCancelled(ov)) continue;
            icalproperty *ovStart = icalcomponent_get_first_property(ov, ICAL_DTSTART_PROPERTY);
            const QDateTime s = ovStart ? propInstant(ov, ICAL_DTSTART_PROPERTY, vcal) : r;
            const bool allDay = ovStart ? formOf(ovStart).isDate : form.isDate;
            const qint64 len = ovStart ? lengthSeconds(ov, vcal) : length;
            const CalendarEvent e = eventFrom(ov, uid + u'|' + recurrenceKey(r, form.isDate), s, len, allDay, file.calendar);
            if (overlaps(e.start, e.end, from, to)) out.push_back({e, master, ov, r});
        }
    }
}

struct Located {
    EventFile file;
    Found found;
};

QStringList calendarFolders(const QString &root) {
    QDir dir(root);
    QStringList names = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Readable, QDir::Name);
    return names;
}

QStringList eventFiles(const QString &folder) {
    QDir dir(folder);
    QStringList out;
    for (const QString &name : dir.entryList({QStringLiteral("*.ics")}, QDir::Files | QDir::Readable, QDir::Name))
        out << dir.filePath(name);
    return out;
}

// The file holding `uid`, and the occurrence the id names.
std::optional<Located> locate(const QString &root, const QString &id) {
    if (id.isEmpty()) return std::nullopt;
    // "UID|key" names one occurrence; a UID may itself hold "|", so the whole id is tried as a UID too.
    struct Try {
        QString uid, key;
    };
    std::vector<Try> tries;
    const qsizetype bar = id.lastIndexOf(u'|');
    if (bar > 0) tries.push_back({id.left(bar), id.mid(bar + 1)});
    tries.push_back({id, QString()});
    for (const QString &cal : calendarFolders(root)) {
        for (const QString &path : eventFiles(QDir(root).filePath(cal))) {
            std::optional<EventFile> file = loadFile(path, cal);
            if (!file) continue;
            for (const Try &t : tries) {
                bool has = false;
                for (icalcomponent *ev = icalcomponent_get_first_component(file->vcal.get(), ICAL_VEVENT_COMPONENT); ev;
                     ev = icalcomponent_get_next_component(file->vcal.get(), ICAL_VEVENT_COMPONENT))
                    if (uidOf(ev) == t.uid) has = true;
                if (!has) continue;
                std::vector<Found> found;
                if (t.key.isEmpty()) {
                    expandFile(*file, QDateTime::fromSecsSinceEpoch(-62135596800LL, Qt::UTC),
                               QDateTime::fromSecsSinceEpoch(253402300799LL, Qt::UTC), found, t.uid);
                    for (Found &f : found)
                        if (f.event.id == id) return Located{std::move(*file), f};
                    continue;
                }
                // The occurrence's original start: look around it.
                QDateTime r = QDateTime::fromString(t.key, QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
                if (r.isValid()) r.setTimeSpec(Qt::UTC);
                else r = QDateTime(QDate::fromString(t.key, QStringLiteral("yyyyMMdd")), QTime(0, 0), Qt::LocalTime);
                if (!r.isValid()) continue;
                // Wide enough for an overriding instance moved far from its original time.
                expandFile(*file, r.addDays(-3660), r.addDays(3660), found, t.uid);
                for (Found &f : found)
                    if (f.event.id == id) return Located{std::move(*file), f};
            }
        }
    }
    return std::nullopt;
}

StoreResult writeBytes(const QString &path, const QByteArray &bytes) {
    const AtomicWriteResult w = replaceFileKeepingMode(path, bytes, 0644);
    if (!w) return {false, w.error.isEmpty() ? QStringLiteral("the calendar file could not be written") : w.error, {}};
    return {true, {}, {}};
}

int veventIndex(icalcomponent *vcal, icalcomponent *target) {
    int i = 0;
    for (icalcomponent *ev = icalcomponent_get_first_component(vcal, ICAL_VEVENT_COMPONENT); ev;
         ev = icalcomponent_get_next_component(vcal, ICAL_VEVENT_COMPONENT), ++i)
        if (ev == target) return i;
    return -1;
}

// An edit of one VEVENT of the file, by its position among the file's VEVENTs: its lines naming
// `names` are replaced by those properties as `comp` now has them, or the whole VEVENT goes.
struct TextEdit {
    int index = -1;
    bool removeWhole = false;
    QList<QByteArray> names;
    icalcomponent *comp = nullptr;
};

QByteArray propertyName(const QByteArray &logicalLine) {
    qsizetype end = 0;
    while (end < logicalLine.size() && logicalLine[end] != ';' && logicalLine[end] != ':') ++end;
    return logicalLine.left(end).trimmed().toUpper();
}

// Applies the edits to the file's text; `append` (whole components) goes before its last END:VCALENDAR.
QByteArray editText(const QByteArray &raw, const std::vector<TextEdit> &edits, QByteArray append) {
    const bool crlf = raw.contains("\r\n");
    auto lineEnds = [crlf](QByteArray generated) {
        if (!crlf) generated.replace("\r\n", "\n");
        return generated;
    };
    // Physical lines with their endings, grouped into logical (unfolded) lines.
    QList<QByteArray> physical;
    for (qsizetype pos = 0; pos < raw.size();) {
        qsizetype nl = raw.indexOf('\n', pos);
        if (nl < 0) nl = raw.size() - 1;
        physical << raw.mid(pos, nl - pos + 1);
        pos = nl + 1;
    }
    struct Logical {
        QByteArray text, name;
    };
    std::vector<Logical> lines;
    for (const QByteArray &p : physical) {
        const bool continuation = !lines.empty() && (p.startsWith(' ') || p.startsWith('\t'));
        if (continuation) lines.back().text += p;
        else lines.push_back({p, QByteArray()});
    }
    for (Logical &l : lines) l.name = propertyName(l.text);

    qsizetype lastEnd = -1;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].name == "END" && lines[i].text.mid(lines[i].text.indexOf(':') + 1).trimmed().toUpper() == "VCALENDAR")
            lastEnd = qsizetype(i);

    QByteArray out;
    int depth = 0, vevent = -1;
    const TextEdit *current = nullptr;
    bool inserted = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const Logical &l = lines[i];
        const QByteArray value = l.text.mid(l.text.indexOf(':') + 1).trimmed().toUpper();
        if (l.name == "BEGIN") {
            ++depth;
            if (depth == 2 && value == "VEVENT") {
                ++vevent;
                current = nullptr;
                inserted = false;
                for (const TextEdit &e : edits)
                    if (e.index == vevent) current = &e;
            }
        }
        const bool inTarget = current && depth >= 2;
        const bool ownLine = inTarget && depth == 2;
        if (inTarget && current->removeWhole) {
            if (l.name == "END") --depth;
            if (depth < 2) current = nullptr;
            continue;
        }
        if (l.name == "END") {
            if (ownLine && !inserted) {
                // The new property lines go at the end of the VEVENT's own lines.
                for (const QByteArray &name : current->names) {
                    const icalproperty_kind kind = icalproperty_string_to_kind(name.constData());
                    for (icalproperty *p = icalcomponent_get_first_property(current->comp, kind); p;
                         p = icalcomponent_get_next_property(current->comp, kind))
                        out += lineEnds(QByteArray(icalproperty_as_ical_string(p)));
                }
                inserted = true;
                current = nullptr;
            }
            if (qsizetype(i) == lastEnd) {
                out += lineEnds(append);
                append.clear();
            }
            --depth;
        }
        if (ownLine && l.name != "BEGIN" && current && current->names.contains(l.name)) continue;
        out += l.text;
    }
    if (!append.isEmpty()) out += lineEnds(append);
    return out;
}

StoreResult writeNew(const QString &path, icalcomponent *vcal) {
    const char *text = icalcomponent_as_ical_string(vcal);
    return writeBytes(path, QByteArray(text ? text : ""));
}

} // namespace

CalendarStore::CalendarStore(QString root, QString defaultCalendar)
    : m_root(std::move(root)), m_default(std::move(defaultCalendar)) {}

QString CalendarStore::configuredRoot() {
    const std::optional<QString> folder = Settings::shared().stringValue(QStringLiteral("calendarFolder"));
    QString root = folder && !folder->trimmed().isEmpty() ? folder->trimmed() : QStringLiteral("~/.calendars");
    if (root == u'~' || root.startsWith(QStringLiteral("~/"))) root = paths::homeDir() + root.mid(1);
    return root;
}

QString CalendarStore::configuredDefaultCalendar() {
    return Settings::shared().stringValue(QStringLiteral("calendarDefault")).value_or(QString());
}

QStringList CalendarStore::calendars() const { return calendarFolders(m_root); }

CalendarAccess CalendarStore::access() const {
    for (const QString &name : calendars()) {
        const QFileInfo info(QDir(m_root).filePath(name));
        if (info.isReadable() && info.isWritable() && info.isExecutable()) return CalendarAccess::Full;
    }
    return CalendarAccess::Restricted;
}

std::vector<CalendarEvent> CalendarStore::events(const QDateTime &from, const QDateTime &to) const {
    std::vector<CalendarEvent> out;
    if (!(from < to)) return out;
    for (const QString &cal : calendars()) {
        for (const QString &path : eventFiles(QDir(m_root).filePath(cal))) {
            const std::optional<EventFile> file = loadFile(path, cal);
            if (!file) continue; // unreadable or not iCalendar: skipped, never touched
            std::vector<Found> found;
            expandFile(*file, from, to, found);
            for (Found &f : found) out.push_back(std::move(f.event));
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const CalendarEvent &a, const CalendarEvent &b) { return a.start < b.start; });
    return out;
}

std::optional<CalendarEvent> CalendarStore::event(const QString &id) const {
    std::optional<Located> l = locate(m_root, id);
    if (!l) return std::nullopt;
    return l->found.event;
}

StoreResult CalendarStore::create(const EventDraft &draft) const {
    const QStringList cals = calendars();
    QString target;
    if (!m_default.isEmpty() && cals.contains(m_default)) target = m_default;
    for (const QString &c : cals) {
        if (!target.isEmpty()) break;
        if (QFileInfo(QDir(m_root).filePath(c)).isWritable()) target = c;
    }
    if (target.isEmpty()) return {false, QStringLiteral("there is no calendar to add events to in ") + m_root, {}};
    if (!draft.start.isValid() || !draft.end.isValid() || draft.end < draft.start)
        return {false, QStringLiteral("the event would end before it starts"), {}};

    const QString uid = QString::fromStdString(newUuidText());
    icalcomponent *vcal = icalcomponent_new(ICAL_VCALENDAR_COMPONENT);
    icalcomponent_add_property(vcal, icalproperty_new_version("2.0"));
    icalcomponent_add_property(vcal, icalproperty_new_prodid("-//Wenlow//Wenlow//EN"));
    icalcomponent *ev = icalcomponent_new(ICAL_VEVENT_COMPONENT);
    icalcomponent_add_component(vcal, ev);
    icalcomponent_set_uid(ev, uid.toUtf8().constData());
    icalcomponent_set_dtstamp(ev, icaltime_current_time_with_zone(icaltimezone_get_utc_timezone()));
    TimeForm utc;
    utc.utc = true;
    setTimeProperty(ev, ICAL_DTSTART_PROPERTY, draft.start, utc, vcal);
    setTimeProperty(ev, ICAL_DTEND_PROPERTY, draft.end, utc, vcal);
    setTextProperty(ev, ICAL_SUMMARY_PROPERTY, draft.title);
    if (draft.location) setTextProperty(ev, ICAL_LOCATION_PROPERTY, draft.location);
    if (draft.notes) setTextProperty(ev, ICAL_DESCRIPTION_PROPERTY, draft.notes);
    EventFile file{QDir(QDir(m_root).filePath(target)).filePath(uid + QStringLiteral(".ics")), target, ComponentPtr(vcal)};
    StoreResult r = writeNew(file.path, vcal);
    if (!r.ok) return r;
    r.event = eventFrom(ev, uid, draft.start, draft.start.secsTo(draft.end), false, target);
    return r;
}

StoreResult CalendarStore::update(const QString &id, const EventChange &change) const {
    std::optional<Located> l = locate(m_root, id);
    if (!l) return {false, QStringLiteral("no event has this id"), {}};
    icalcomponent *vcal = l->file.vcal.get();
    Found &f = l->found;
    icalcomponent *target = f.override_ ? f.override_ : f.master;
    const int targetIndex = veventIndex(vcal, target);
    bool created = false;
    if (!f.override_ && f.recurrence.isValid()) {
        // One occurrence of a series: an overriding instance carries the change.
        icalcomponent *ov = icalcomponent_new_clone(f.master);
        for (icalproperty_kind k : {ICAL_RRULE_PROPERTY, ICAL_RDATE_PROPERTY, ICAL_EXDATE_PROPERTY,
                                    ICAL_EXRULE_PROPERTY, ICAL_DTSTART_PROPERTY, ICAL_DTEND_PROPERTY,
                                    ICAL_DURATION_PROPERTY, ICAL_SEQUENCE_PROPERTY})
            while (icalproperty *p = icalcomponent_get_first_property(ov, k)) {
                icalcomponent_remove_property(ov, p);
                icalproperty_free(p);
            }
        const TimeForm form = formOf(icalcomponent_get_first_property(f.master, ICAL_DTSTART_PROPERTY));
        setTimeProperty(ov, ICAL_RECURRENCEID_PROPERTY, f.recurrence, form, vcal);
        setTimeProperty(ov, ICAL_DTSTART_PROPERTY, f.event.start, form, vcal);
        setTimeProperty(ov, ICAL_DTEND_PROPERTY, f.event.end, form, vcal);
        icalcomponent_add_component(vcal, ov);
        target = ov;
        created = true;
    }
    if (change.title) setTextProperty(target, ICAL_SUMMARY_PROPERTY, change.title);
    if (change.location) setTextProperty(target, ICAL_LOCATION_PROPERTY, change.location);
    if (change.start || change.end) {
        const QDateTime start = change.start.value_or(f.event.start);
        const QDateTime end = change.end.value_or(f.event.end);
        if (end < start) return {false, QStringLiteral("the event would end before it starts"), {}};
        const TimeForm form = formOf(icalcomponent_get_first_property(target, ICAL_DTSTART_PROPERTY));
        setTimeProperty(target, ICAL_DTSTART_PROPERTY, start, form, vcal);
        while (icalproperty *d = icalcomponent_get_first_property(target, ICAL_DURATION_PROPERTY)) {
            icalcomponent_remove_property(target, d);
            icalproperty_free(d);
        }
        TimeForm endForm = form;
        if (icalproperty *oldEnd = icalcomponent_get_first_property(target, ICAL_DTEND_PROPERTY)) endForm = formOf(oldEnd);
        setTimeProperty(target, ICAL_DTEND_PROPERTY, form.isDate && end == start ? end.addDays(1) : end, endForm, vcal);
    }
    touch(target);
    StoreResult r;
    if (created) {
        r = writeBytes(l->file.path, editText(l->file.raw, {}, QByteArray(icalcomponent_as_ical_string(target))));
    } else {
        TextEdit edit{targetIndex, false, {"DTSTAMP", "LAST-MODIFIED", "SEQUENCE"}, target};
        if (change.title) edit.names << "SUMMARY";
        if (change.location) edit.names << "LOCATION";
        if (change.start || change.end) edit.names << "DTSTART" << "DTEND" << "DURATION";
        r = writeBytes(l->file.path, editText(l->file.raw, {edit}, {}));
    }
    if (!r.ok) return r;
    std::optional<CalendarEvent> after = event(id);
    r.event = after.value_or(f.event);
    return r;
}

StoreResult CalendarStore::remove(const QString &id) const {
    std::optional<Located> l = locate(m_root, id);
    if (!l) return {false, QStringLiteral("no event has this id"), {}};
    icalcomponent *vcal = l->file.vcal.get();
    Found &f = l->found;
    if (f.recurrence.isValid()) {
        // This occurrence only: excluded from the series, its overriding instance dropped.
        const TimeForm form = formOf(icalcomponent_get_first_property(f.master, ICAL_DTSTART_PROPERTY));
        setTimeProperty(f.master, ICAL_EXDATE_PROPERTY, f.recurrence, form, vcal, /*replace=*/false);
        touch(f.master);
        std::vector<TextEdit> edits{{veventIndex(vcal, f.master), false, {"EXDATE", "DTSTAMP", "LAST-MODIFIED", "SEQUENCE"}, f.master}};
        if (f.override_) edits.push_back({veventIndex(vcal, f.override_), true, {}, nullptr});
        return writeBytes(l->file.path, editText(l->file.raw, edits, {}));
    }
    const int index = veventIndex(vcal, f.master);
    icalcomponent_remove_component(vcal, f.master);
    icalcomponent_free(f.master);
    const bool empty = !icalcomponent_get_first_component(vcal, ICAL_VEVENT_COMPONENT) &&
                       !icalcomponent_get_first_component(vcal, ICAL_VTODO_COMPONENT) &&
                       !icalcomponent_get_first_component(vcal, ICAL_VJOURNAL_COMPONENT);
    if (!empty) return writeBytes(l->file.path, editText(l->file.raw, {{index, true, {}, nullptr}}, {}));
    if (!QFile::remove(l->file.path)) return {false, QStringLiteral("the calendar file could not be removed"), {}};
    return {true, {}, {}};
}

} // namespace wenlow::calendar

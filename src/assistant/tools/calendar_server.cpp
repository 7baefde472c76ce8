#include "assistant/tools/calendar_server.h"

#include "calendar/vdir_folder.h"
#include "platform/paths.h"
#include "platform/time_util.h"

#include <QFileInfo>
#include <QJsonValue>
#include <QLocale>
#include <QRegularExpression>
#include <QStringList>

#include <cmath>

namespace wenlow::tools {
namespace {

using calendar::CalendarEvent;
using calendar::CalendarStore;
using calendar::shownText;

const QString kNotFound = QStringLiteral("Event not found. Use list_events to get a valid event_id.");
// A hundred years: longer is surely a mistake, and keeps the seconds well inside range.
constexpr double kMaxDurationMinutes = 100.0 * 365 * 24 * 60;
// One answer stays small enough for the model's context, whatever the folder holds.
constexpr qsizetype kMaxAnswerChars = 64 * 1024;
constexpr int kMaxSkippedNamed = 10;
// Series listed in part are named one a line up to this many; the rest are counted together.
constexpr int kMaxInPartNamed = 50;

std::optional<QString> stringArg(const QJsonObject &args, const char *key) {
    const QJsonValue v = args.value(QLatin1String(key));
    return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
}

QString formatLong(const QDateTime &t) {
    return QLocale::system().toString(t.toLocalTime(), QStringLiteral("ddd yyyy-MM-dd HH:mm"));
}
QString formatClock(const QDateTime &t) { return t.toLocalTime().toString(QStringLiteral("HH:mm")); }
QString formatDay(const QDate &d) { return QLocale::system().toString(d, QStringLiteral("ddd yyyy-MM-dd")); }

// One line whatever the text holds, so one event cannot pass for several in a list.
QString oneLine(const QString &text) {
    static const QRegularExpression controls(QStringLiteral("[\\x{0}-\\x{1f}\\x{7f}-\\x{9f}\\x{2028}\\x{2029}]+"));
    return QString(text).replace(controls, QStringLiteral(" "));
}

// A value the model sent, as an answer names it: short, on one line.
QString shownValue(const QJsonValue &v) {
    switch (v.type()) {
    case QJsonValue::String: return QStringLiteral("\"") + oneLine(shownText(v.toString())) + u'"';
    case QJsonValue::Double: return QString::number(v.toDouble());
    case QJsonValue::Bool: return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Array: return QStringLiteral("a list");
    default: return QStringLiteral("an object");
    }
}

// A length in minutes: missing is none; anything but a number with a whole value, null included, is
// an error, never a silent default (the model passes 30.5 and "30" through as it got them, and a
// client sends null for a value it could not read).
struct Minutes {
    std::optional<double> value;
    std::optional<QString> error;
};
Minutes minutesArg(const QJsonObject &args) {
    const QJsonValue v = args.value(QLatin1String("duration_minutes"));
    if (v.isUndefined()) return {};
    if (v.isDouble() && std::isfinite(v.toDouble()) && std::floor(v.toDouble()) == v.toDouble())
        return {v.toDouble(), {}};
    return {std::nullopt, QStringLiteral("duration_minutes must be a whole number of minutes given as a number, "
                                         "e.g. 30; ") +
                              shownValue(v) + QStringLiteral(" is not.")};
}

// A text argument: missing is none; anything but a string, null included, is an error naming it.
struct TextArg {
    std::optional<QString> value;
    std::optional<QString> error;
};
TextArg textArg(const QJsonObject &args, const char *key, const char *tool) {
    const QJsonValue v = args.value(QLatin1String(key));
    if (v.isUndefined()) return {};
    if (v.isString()) return {v.toString(), {}};
    return {std::nullopt, QLatin1String(tool) + QStringLiteral(": ") + QLatin1String(key) +
                              QStringLiteral(" must be text; ") + shownValue(v) + QStringLiteral(" is not.")};
}

// An argument the tool does not take is refused, not dropped: the model meant it to count.
std::optional<QString> unknownArgument(const QJsonObject &args, const char *tool, const QStringList &takes) {
    for (auto it = args.begin(); it != args.end(); ++it)
        if (!takes.contains(it.key()))
            return QLatin1String(tool) + QStringLiteral(" does not take \"") + oneLine(shownText(it.key())) +
                   QStringLiteral("\" (it takes ") + takes.join(QStringLiteral(", ")) + QStringLiteral(").");
    return std::nullopt;
}

// A date argument: missing is none; one that cannot be read (null included) is an error naming it.
struct DateArg {
    std::optional<QDateTime> value;
    std::optional<QString> error;
};
DateArg dateArg(const QJsonObject &args, const char *key, const char *tool) {
    const QJsonValue v = args.value(QLatin1String(key));
    if (v.isUndefined()) return {};
    if (v.isString())
        if (const std::optional<QDateTime> t = parseCalendarDate(v.toString())) return {*t, {}};
    const QString shown = shownValue(v);
    return {std::nullopt, QLatin1String(tool) + QStringLiteral(": the ") + QLatin1String(key) + u' ' + shown +
                              QStringLiteral(" is not a date I can read. Use ISO 8601, e.g. 2026-07-19T15:00 or "
                                             "2026-07-19.")};
}

QString titleOr(const CalendarEvent &e, const QString &fallback) {
    return e.title && !e.title->isEmpty() ? *e.title : fallback;
}

QString formatEventLine(const CalendarEvent &e) {
    // The end shows its date too when the event runs past the day it starts on (a week's holiday, a
    // night flight); an end at the next midnight still ends the same day.
    const QDateTime last = e.end > e.start ? e.end.addSecs(-1) : e.end;
    const bool sameDay = last.toLocalTime().date() == e.start.toLocalTime().date();
    QString line = QStringLiteral("- [") + (e.id.isEmpty() ? QStringLiteral("?") : e.id) + QStringLiteral("] ") +
                   oneLine(titleOr(e, QStringLiteral("(untitled)"))) + QStringLiteral(" | ");
    if (e.allDay) {
        // Days, first to last: an all-day event has no times ("00:00–00:00" would read as no length).
        line += formatDay(e.start.toLocalTime().date());
        if (!sameDay) line += QChar(0x2013) + formatDay(last.toLocalTime().date());
    } else {
        line += formatLong(e.start) + QChar(0x2013) + (sameDay ? formatClock(e.end) : formatLong(e.end));
    }
    if (e.location && !e.location->isEmpty()) line += QStringLiteral(" | ") + oneLine(*e.location);
    if (e.allDay) line += QStringLiteral(" | all-day");
    return line;
}

// The times an event file can hold: the iCalendar library writes years 1 to 3000 and nothing past
// them (a later one would be written as zeros, an event no tool could find again). A typo such as
// 3025 for 2025 is refused with the reason instead.
std::optional<QString> outsideWritableYears(const QDateTime &start, const QDateTime &end, const char *tool) {
    static const QDateTime first(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
    static const QDateTime past(QDate(3001, 1, 1), QTime(0, 0), Qt::UTC);
    for (const auto &[what, t] : {std::pair{"start", start}, std::pair{"end", end}})
        if (t < first || t >= past)
            return QLatin1String(tool) + QStringLiteral(": the ") + QLatin1String(what) + u' ' + formatLong(t) +
                   QStringLiteral(" is outside the years a calendar file can hold (0001-01-01 to 3000-12-31, in "
                                  "UTC). Check the year.");
    return std::nullopt;
}

// A write the store reports as failed. One it made, whose file another program changed right
// after, is no error: the change is in the file, and the flag would tell the model it is not.
ToolResult notDone(const QString &failed, const QString &why) {
    static const QString saved = QStringLiteral("the change was saved, but ");
    if (why.startsWith(saved)) return {QStringLiteral("Done: ") + why, false};
    return {failed + why, true};
}

// A duration the store can take: a positive whole number of minutes, not absurdly long.
std::optional<QString> durationProblem(double minutes) {
    if (minutes <= 0) return QStringLiteral("duration_minutes must be a positive number of minutes.");
    if (minutes > kMaxDurationMinutes) return QStringLiteral("duration_minutes is too long.");
    return std::nullopt;
}

// "N things" with the singular for one.
QString counted(qint64 n, const char *one, const char *many) {
    return QStringLiteral("%1 ").arg(n) + QLatin1String(n == 1 ? one : many);
}

QString megabytes(qint64 bytes) {
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) return QStringLiteral("%1 MB").arg(bytes / (1024 * 1024));
    if (bytes >= 1024 && bytes % 1024 == 0) return QStringLiteral("%1 KB").arg(bytes / 1024);
    return counted(bytes, "byte", "bytes");
}

// "A; B; …" with at most ten names, each on one line.
QString namedList(const QStringList &names) {
    QStringList named = names.mid(0, kMaxSkippedNamed);
    for (QString &n : named) n = oneLine(n);
    QString text = named.join(QStringLiteral("; "));
    if (names.size() > kMaxSkippedNamed) text += QStringLiteral("; …");
    return text;
}

// What the limits of one call left out, each with its count, so an answer is never taken as complete
// when it is not.
QStringList listNotes(const calendar::EventList &list, const calendar::ExpansionLimits &limits) {
    QStringList notes;
    if (list.filesTooLarge)
        notes << counted(qint64(list.filesTooLarge), "file", "files") +
                     QStringLiteral(" not read (larger than %1 each).").arg(megabytes(calendar::kMaxEventFileBytes));
    if (list.filesOverListed)
        notes << counted(qint64(list.filesOverListed), "file", "files") +
                     QStringLiteral(" not read (limit of %1 looked at per request).")
                         .arg(counted(qint64(limits.maxListedFiles), "file", "files"));
    if (list.filesOverCount)
        notes << counted(qint64(list.filesOverCount), "file", "files") +
                     QStringLiteral(" not read (limit of %1 per request).").arg(counted(qint64(limits.maxFiles), "file", "files"));
    if (list.filesOverBytes)
        notes << counted(qint64(list.filesOverBytes), "file", "files") +
                     QStringLiteral(" not read (limit of %1 per request).").arg(megabytes(limits.maxReadBytes));
    if (!list.unreadByCalendar.empty()) {
        QStringList where;
        for (const auto &[calendar, n] : list.unreadByCalendar) where << oneLine(calendar) + QStringLiteral(" (%1)").arg(n);
        notes << QStringLiteral("Files not read, by calendar: ") + namedList(where) + u'.';
    }
    // Files over a limit are read by a later request (what this one read costs it nothing then).
    if (const std::size_t later = list.filesOverListed + list.filesOverCount + list.filesOverBytes) {
        if (list.filesMayMatter == 0)
            notes << QStringLiteral("By their dates, the files left for a later request hold no events in this range.");
        else
            notes << QStringLiteral("%1 of the %2 left for a later request may hold events in this range; ask again "
                                    "to read on.")
                         .arg(qint64(list.filesMayMatter))
                         .arg(counted(qint64(later), "file", "files"));
    }
    if (!list.costly.isEmpty())
        notes << QStringLiteral("Skipped %1 recurring series too costly to expand: ").arg(list.costly.size()) +
                     namedList(list.costly) + u'.';
    if (!list.outOfTime.isEmpty())
        notes << QStringLiteral("Skipped %1 recurring series beyond this request's limit of work: ")
                         .arg(list.outOfTime.size()) +
                     namedList(list.outOfTime) + u'.';
    if (!list.refused.isEmpty())
        notes << QStringLiteral("Skipped %1 recurring series whose rules cannot be expanded: ").arg(list.refused.size()) +
                     namedList(list.refused) + u'.';
    QStringList unreadRules, seen;
    for (const CalendarEvent &e : list.events) {
        if (!e.ruleUnread || seen.contains(e.id.section(u'|', 0, 0))) continue;
        seen << e.id.section(u'|', 0, 0);
        unreadRules << shownText(titleOr(e, QStringLiteral("(untitled)"))) + QStringLiteral(" (") + e.calendar + u')';
    }
    if (!unreadRules.isEmpty())
        notes << QStringLiteral("Could not read or apply the repeat rule of %1, so it may occur on other dates than listed: ")
                         .arg(counted(unreadRules.size(), "event", "events")) +
                     namedList(unreadRules) + u'.';
    qint64 restSeries = 0, restCount = 0;
    bool restAtLeast = false;
    QStringList restNames;
    for (std::size_t i = 0; i < list.listedInPart.size(); ++i) {
        const calendar::SeriesCount &c = list.listedInPart[i];
        if (i >= std::size_t(kMaxInPartNamed)) {
            ++restSeries;
            restCount += c.count;
            restAtLeast = restAtLeast || c.atLeast;
            restNames << c.title + QStringLiteral(" (") + c.calendar + u')';
            continue;
        }
        notes << (c.atLeast ? QStringLiteral("At least ") : QString()) +
                     counted(c.count, "more occurrence", "more occurrences") + QStringLiteral(" of \"") +
                     oneLine(c.title) + QStringLiteral("\" (") + oneLine(c.calendar) + QStringLiteral(") not listed.");
    }
    if (restSeries > 0)
        notes << QStringLiteral("%1 more series listed in part, ").arg(restSeries) +
                     (restAtLeast ? QStringLiteral("at least ") : QString()) +
                     counted(restCount, "occurrence", "occurrences") + QStringLiteral(" not listed: ") +
                     namedList(restNames) + u'.';
    return notes;
}

ToolResult listEvents(const QJsonObject &args, const CalendarStore &store) {
    // A range that cannot be read is refused: a default range would answer a question not asked.
    const DateArg from = dateArg(args, "from", "list_events"), to = dateArg(args, "to", "list_events");
    if (from.error) return {*from.error, true};
    if (to.error) return {*to.error, true};
    const QDateTime start = from.value ? *from.value : wallClockInstant(QDate::currentDate(), QTime(0, 0));
    const QDateTime local = start.toLocalTime();
    const QDateTime end = to.value ? *to.value : wallClockInstant(local.date().addDays(7), local.time());
    // A reversed range holds nothing: "no events" would read as a free calendar.
    if (!(start < end))
        return {QStringLiteral("list_events: the end ") + formatLong(end) + QStringLiteral(" is not after the start ") +
                    formatLong(start) + QStringLiteral(". Give a to later than the from."),
                true};
    const QString range = QStringLiteral(" between ") + formatLong(start) + QStringLiteral(" and ") + formatLong(end);
    const calendar::EventList list = store.listEvents(start, end);
    QStringList notes = listNotes(list, store.limits());
    const auto moreThanOneAnswer = [](const QDateTime &cut) {
        return QStringLiteral("More events than one answer holds: the events from ") + formatLong(cut) +
               QStringLiteral(" on are not all listed. Ask for a shorter range to see the rest.");
    };
    if (list.events.empty()) {
        // Even an empty answer says what it left out: then no event is the whole truth.
        QStringList lines{(list.truncated ? QStringLiteral("No events listed") : QStringLiteral("No events")) + range +
                          u'.'};
        if (list.truncated) notes << moreThanOneAnswer(list.cutFrom);
        return {(lines + notes).join(u'\n'), false};
    }
    QStringList lines{QStringLiteral("Events (%1)").arg(list.events.size()) + range + u':'};
    qsizetype chars = 0;
    std::size_t shown = 0;
    for (const CalendarEvent &e : list.events) {
        QString line = formatEventLine(e);
        if (chars + line.size() > kMaxAnswerChars) break;
        chars += line.size() + 1;
        lines << std::move(line);
        ++shown;
    }
    if (shown < list.events.size() || list.truncated) {
        // Where the answer stops being complete: the first event left out, by the store or by length.
        QDateTime cut = list.truncated ? list.cutFrom : QDateTime();
        if (shown < list.events.size() && (!cut.isValid() || list.events[shown].start < cut)) cut = list.events[shown].start;
        lines[0] = QStringLiteral("Events (first %1)").arg(shown) + range + u':';
        notes << moreThanOneAnswer(cut);
    }
    return {(lines + notes).join(u'\n'), false};
}

ToolResult createEvent(const QJsonObject &args, const CalendarStore &store) {
    const QString nothing = QStringLiteral(" Nothing was created.");
    if (const auto unknown =
            unknownArgument(args, "create_event", {"title", "start", "duration_minutes", "location", "notes"}))
        return {*unknown + nothing, true};
    const std::optional<QString> title = stringArg(args, "title"), startText = stringArg(args, "start");
    const std::optional<QDateTime> start = startText ? parseCalendarDate(*startText) : std::nullopt;
    if (!title || !start) return {QStringLiteral("create_event needs title and a valid ISO start date."), true};
    const TextArg location = textArg(args, "location", "create_event"), notes = textArg(args, "notes", "create_event");
    for (const TextArg *t : {&location, &notes})
        if (t->error) return {*t->error + nothing, true};
    const Minutes given = minutesArg(args);
    if (given.error) return {*given.error + nothing, true};
    const double minutes = given.value.value_or(60);
    if (const auto problem = durationProblem(minutes)) return {*problem, true};
    calendar::EventDraft draft;
    draft.title = *title;
    draft.start = *start;
    draft.end = start->addSecs(qint64(minutes) * 60);
    draft.location = location.value;
    draft.notes = notes.value;
    if (const auto outside = outsideWritableYears(draft.start, draft.end, "create_event"))
        return {*outside + nothing, true};
    const calendar::StoreResult r = store.create(draft);
    if (!r.ok) return {QStringLiteral("Couldn't create the event: ") + r.error, true};
    // What was written is read back: an event whose times did not survive the writing is taken out
    // again rather than reported as made.
    const std::optional<CalendarEvent> written = store.event(r.event.id);
    if (!written || written->start.toSecsSinceEpoch() != draft.start.toSecsSinceEpoch() ||
        written->end.toSecsSinceEpoch() != draft.end.toSecsSinceEpoch()) {
        const bool removed = written && store.remove(r.event.id).ok;
        return {QStringLiteral("Couldn't create the event: the calendar file did not keep the times asked for (") +
                    formatLong(draft.start) + QChar(0x2013) + formatLong(draft.end) + QStringLiteral(")") +
                    (removed ? QStringLiteral("; nothing was created.")
                             : QStringLiteral("; the file ") + r.event.id + QStringLiteral(".ics may need removing.")),
                true};
    }
    return {QStringLiteral("Created \"") + oneLine(shownText(r.event.title.value_or(*title))) +
                QStringLiteral("\" at ") + formatLong(*start) +
                QStringLiteral(" (%1 min) in the calendar \"").arg(qint64(minutes)) + oneLine(r.event.calendar) +
                QStringLiteral("\". id: ") + (r.event.id.isEmpty() ? QStringLiteral("?") : r.event.id),
            false};
}

ToolResult updateEvent(const QJsonObject &args, const CalendarStore &store) {
    const std::optional<QString> id = stringArg(args, "event_id");
    if (!id) return {kNotFound, true};
    // Whatever cannot be done as asked is refused before anything is written: a rewrite carries a
    // new stamp and sequence that a sync sends on, so a change of nothing is no change to make.
    const QString nothing = QStringLiteral(" Nothing was changed.");
    if (const auto unknown =
            unknownArgument(args, "update_event", {"event_id", "title", "start", "duration_minutes", "location"}))
        return {*unknown + nothing, true};
    const TextArg title = textArg(args, "title", "update_event"), location = textArg(args, "location", "update_event"),
                  startText = textArg(args, "start", "update_event");
    for (const TextArg *t : {&title, &location, &startText})
        if (t->error) return {*t->error + nothing, true};
    const Minutes given = minutesArg(args);
    if (given.error) return {*given.error + nothing, true};
    const std::optional<double> minutes = given.value;
    if (minutes)
        if (const auto problem = durationProblem(*minutes)) return {*problem, true};
    std::optional<QDateTime> start;
    if (startText.value) {
        start = parseCalendarDate(*startText.value);
        // Never report a move that was not made.
        if (!start)
            return {QStringLiteral("update_event: the start \"") + oneLine(shownText(*startText.value)) +
                        QStringLiteral("\" is not a date I can read. Use ISO 8601, e.g. 2026-07-19T15:00.") + nothing,
                    true};
    }
    if (!title.value && !location.value && !start && !minutes)
        return {QStringLiteral("update_event needs something to change: title, start, duration_minutes or location.") +
                    nothing,
                true};
    const std::optional<CalendarEvent> event = store.event(*id);
    if (!event) return {kNotFound, true};
    calendar::EventChange change;
    change.title = title.value;
    change.location = location.value;
    if (event->allDay) {
        // An all-day event is kept in dates: a time or a part of a day would be lost in writing, and a
        // change that writes other than asked is refused instead.
        const QString named = u'"' + oneLine(shownText(titleOr(*event, QStringLiteral("(untitled)")))) +
                              QStringLiteral("\" is an all-day event");
        if (start && start->toLocalTime().time() != QTime(0, 0))
            return {QStringLiteral("update_event: ") + named + QStringLiteral(": its start is a day, and the time ") +
                        formatClock(*start) + QStringLiteral(" cannot be kept. Give the start as a date, e.g. ") +
                        start->toLocalTime().date().toString(Qt::ISODate) + u'.' + nothing,
                    true};
        if (minutes && std::fmod(*minutes, 24.0 * 60) != 0)
            return {QStringLiteral("update_event: ") + named +
                        QStringLiteral(": its length is whole days, so duration_minutes must be a multiple of 1440 "
                                       "(one day); %1 is not.")
                            .arg(qint64(*minutes)) +
                        nothing,
                    true};
        // Its number of days, not of seconds, is kept or set (a day may have 23 or 25 hours).
        const QDate first = (start ? *start : event->start).toLocalTime().date();
        const qint64 days = minutes ? qint64(*minutes) / (24 * 60)
                                    : event->start.toLocalTime().date().daysTo(event->end.toLocalTime().date());
        if (start) change.start = *start;
        if (start || minutes) change.end = wallClockInstant(first.addDays(days), QTime(0, 0));
    } else if (start) {
        change.start = *start;
        change.end = start->addSecs(minutes ? qint64(*minutes) * 60 : event->start.secsTo(event->end));
    } else if (minutes) {
        change.end = event->start.addSecs(qint64(*minutes) * 60);
    }
    if (change.start || change.end)
        if (const auto outside = outsideWritableYears(change.start.value_or(event->start),
                                                      change.end.value_or(event->end), "update_event"))
            return {*outside + nothing, true};
    const calendar::StoreResult r = store.update(*id, change);
    if (!r.ok) return notDone(QStringLiteral("Couldn't update the event: "), r.error);
    return {QStringLiteral("Updated \"") + oneLine(shownText(titleOr(r.event, QStringLiteral("?")))) +
                QStringLiteral("\" → ") + formatLong(r.event.start) + QStringLiteral("."),
            false};
}

ToolResult deleteEvent(const QJsonObject &args, const CalendarStore &store) {
    const std::optional<QString> id = stringArg(args, "event_id");
    const std::optional<CalendarEvent> event = id ? store.event(*id) : std::nullopt;
    if (!event) return {kNotFound, true};
    const QString title = oneLine(shownText(titleOr(*event, QStringLiteral("(untitled)"))));
    const calendar::StoreResult r = store.remove(*id);
    if (!r.ok) return notDone(QStringLiteral("Couldn't delete the event: "), r.error);
    return {QStringLiteral("Deleted \"") + title + QStringLiteral("\"."), false};
}

QJsonObject prop(const char *type, const QString &description = QString()) {
    QJsonObject o{{QStringLiteral("type"), QLatin1String(type)}};
    if (!description.isEmpty()) o.insert(QStringLiteral("description"), description);
    return o;
}

QJsonObject tool(const char *name, const QString &description, const QJsonObject &properties,
                 const QStringList &required) {
    QJsonObject schema{{QStringLiteral("type"), QStringLiteral("object")}, {QStringLiteral("properties"), properties}};
    if (!required.isEmpty()) schema.insert(QStringLiteral("required"), QJsonArray::fromStringList(required));
    return QJsonObject{{QStringLiteral("name"), QLatin1String(name)},
                       {QStringLiteral("description"), description},
                       {QStringLiteral("inputSchema"), schema}};
}

} // namespace

std::optional<QDateTime> parseCalendarDate(const QString &input) {
    const QString text = input.trimmed();
    if (const std::optional<TimePoint> t = parseIso8601(text.toStdString()))
        return QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count(), Qt::UTC);
    // ISO 8601 in its extended ("2027-03-15T14:30") and basic ("20270315T1430") forms, seconds and
    // zone optional; a fraction of a second is read and dropped. Without a zone the time is local.
    static const QRegularExpression extended(
        QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})(?:([T "
                       "])(\\d{2}):(\\d{2})(?::(\\d{2})(?:[.,]\\d+)?)?(Z|[+-]\\d{2}(?::?\\d{2})?)?)?$"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression basic(
        QStringLiteral(
            "^(\\d{4})(\\d{2})(\\d{2})(?:(T)(\\d{2})(\\d{2})(?:(\\d{2})(?:[.,]\\d+)?)?(Z|[+-]\\d{2}(?:\\d{2})?)?)?$"),
        QRegularExpression::CaseInsensitiveOption);
    QRegularExpressionMatch m = extended.match(text);
    if (!m.hasMatch()) m = basic.match(text);
    if (!m.hasMatch()) return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    if (!date.isValid()) return std::nullopt;
    QTime time(0, 0);
    if (m.hasCaptured(4)) {
        // With a space, "yyyy-MM-dd HH:mm" only: the form people type.
        if (m.captured(4) == u' ' && m.hasCaptured(7)) return std::nullopt;
        time = QTime(m.captured(5).toInt(), m.captured(6).toInt(), m.hasCaptured(7) ? m.captured(7).toInt() : 0);
        if (!time.isValid()) return std::nullopt;
    }
    if (m.hasCaptured(8)) {
        const QString zone = m.captured(8);
        int offset = 0;
        if (zone.compare(QLatin1String("Z"), Qt::CaseInsensitive) != 0) {
            const QString digits = QString(zone.mid(1)).remove(u':');
            const int hours = digits.left(2).toInt(), minutes = digits.size() > 2 ? digits.mid(2).toInt() : 0;
            if (hours > 23 || minutes > 59) return std::nullopt;
            offset = (hours * 60 + minutes) * 60 * (zone[0] == u'-' ? -1 : 1);
        }
        return QDateTime(date, time, Qt::UTC).addSecs(-offset);
    }
    // A time the clock change skips or shows twice is placed as iCalendar says (Qt would make it invalid).
    return wallClockInstant(date, time);
}

QString calendarAccessText(const QString &root) {
    return QStringLiteral("Calendar access is not granted. Ask the user to create a calendar folder at ") + root +
           QStringLiteral(" (one subfolder per calendar, the layout khal and vdirsyncer use) or to point Wenlow's "
                          "calendar folder setting at the folder their calendar sync writes.");
}

QJsonArray calendarToolDefinitions() {
    const QString when = QStringLiteral("ISO 8601 in the user's local timezone, e.g. 2026-07-19T15:00 or 2026-07-19.");
    return QJsonArray{
        tool("list_events",
             QStringLiteral("List the user's calendar events in a date range. Defaults to today through the next 7 days."),
             {{QStringLiteral("from"), prop("string", QStringLiteral("Range start. ") + when)},
              {QStringLiteral("to"), prop("string", QStringLiteral("Range end (exclusive). ") + when)}},
             {}),
        tool("create_event", QStringLiteral("Create a calendar event in the user's default calendar."),
             {{QStringLiteral("title"), prop("string")},
              {QStringLiteral("start"), prop("string", QStringLiteral("Event start. ") + when)},
              {QStringLiteral("duration_minutes"), prop("integer", QStringLiteral("Length in minutes (default 60)."))},
              {QStringLiteral("location"), prop("string")},
              {QStringLiteral("notes"), prop("string")}},
             {QStringLiteral("title"), QStringLiteral("start")}),
        tool("update_event", QStringLiteral("Reschedule or edit an existing event by its id (from list_events)."),
             {{QStringLiteral("event_id"), prop("string")},
              {QStringLiteral("title"), prop("string")},
              {QStringLiteral("start"), prop("string", QStringLiteral("New start. ") + when)},
              {QStringLiteral("duration_minutes"), prop("integer")},
              {QStringLiteral("location"), prop("string")}},
             {QStringLiteral("event_id")}),
        tool("delete_event",
             QStringLiteral("Delete an event by its id (from list_events). Ask the user before deleting unless they "
                            "explicitly asked."),
             {{QStringLiteral("event_id"), prop("string")}}, {QStringLiteral("event_id")}),
    };
}

ToolResult calendarCallTool(const QString &name, const QJsonObject &arguments, const CalendarStore &store) {
    // The folder is checked as the welcome window checks it, however it was set: one holding anything
    // but calendars (a home's Documents and Downloads) is no folder of calendars to read or write.
    // A folder inside a calendar (a sync's or a hand's leftover) takes nothing away: the events are
    // read, the folder is named, and only writes into that calendar are refused (by the store).
    const calendar::ReadableCollection readable = calendar::readableCollection(store.root());
    if (QFileInfo(store.root()).isDir() && !readable.readable) {
        const QString stray = readable.holdsHome ? QString() : readable.strayFile;
        return {QStringLiteral("Calendar access is not granted: ") + store.root() +
                    QStringLiteral(" is not a folder of calendars") +
                    (stray.isEmpty() ? QStringLiteral(" (it holds the home folder)")
                                     : QStringLiteral(" (") + stray + QStringLiteral(" is not an event file)")) +
                    QStringLiteral(". Ask the user to point Wenlow's calendar folder setting at the folder their "
                                   "calendar sync writes, one subfolder per calendar."),
                true};
    }
    if (store.access() != calendar::CalendarAccess::Full) return {calendarAccessText(store.root()), true};
    if (name == QLatin1String("list_events")) {
        ToolResult r = listEvents(arguments, store);
        if (!r.isError && !readable.skippedFolders.isEmpty())
            r.text += QStringLiteral("\nSkipped what is not an event file (new events cannot go into its calendar): ") +
                      readable.skippedFolders.join(QStringLiteral(", ")) + u'.';
        return r;
    }
    if (name == QLatin1String("create_event")) return createEvent(arguments, store);
    if (name == QLatin1String("update_event")) return updateEvent(arguments, store);
    if (name == QLatin1String("delete_event")) return deleteEvent(arguments, store);
    return {QStringLiteral("Unknown tool: ") + name, true};
}

ToolServer calendarToolServer() {
    auto store = std::make_shared<CalendarStore>(CalendarStore::configuredRoot(), CalendarStore::configuredDefaultCalendar());
    // This process lives for one assistant request: what it parses is kept for the next one. The
    // folder it is kept in is made on the first call, not by a server that is only started.
    auto indexChosen = std::make_shared<bool>(false);
    return ToolServer{QStringLiteral("wenlow-calendar"), calendarToolDefinitions(),
                      [store, indexChosen](const QString &name, const QJsonObject &args) {
                          if (!*indexChosen) {
                              *indexChosen = true;
                              if (paths::ensureAppFolder())
                                  store->setIndexFile(paths::appFile(QStringLiteral("calendar-index")));
                          }
                          return calendarCallTool(name, args, *store);
                      }};
}

} // namespace wenlow::tools

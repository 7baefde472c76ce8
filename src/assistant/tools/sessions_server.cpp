/*
 * Answers three tools for the language model (listing live coding sessions, showing one session's
 * full status, and typing a prompt into one) from a JSON snapshot file that the application
 * writes. Each tool call reloads the snapshot through loadSessionsSnapshot, judges its age against
 * the context's clock, and builds plain text in which every outside string is flattened to one
 * line and quoted where it could pass for a separator. A scope id, read from --scope-session-id,
 * pins status requests without a project and every prompt to one session; otherwise a session_id,
 * then a project substring, picks the target. Prompts go out through the context's sendPrompt
 * callback, and the answer is worded by delivery state. processSessionsContext wires the real file
 * paths, the lock check and the bridge, and sessionsToolServer captures that context in the
 * handler the protocol engine calls.
 */
#include "assistant/tools/sessions_server.h"
#include "platform/regular_file.h"

#include "assistant/tools/bridge_client.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/time_util.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace wenlow::tools {
namespace {

// Returned, as an error, whenever loadSessionsSnapshot gives nothing: no readable file, no JSON
// object, or a sessions member that is not an array of objects.
const QString kNoData = QStringLiteral("No session data — the Wenlow app doesn't seem to be running.");
// Used when the scope id names a session the snapshot no longer holds; the tool then answers about
// no other session.
const QString kNoLongerLive = QStringLiteral("This session is no longer live.");
// Appended as the last line of an answer whenever the snapshot's stale flag is set.
const QString kStaleWarning = QStringLiteral("(warning: data may be outdated)");
const QString kQ = QStringLiteral("\"");

// Leaves the string unchanged and gives empty for an absent or non-string member; arguments are
// read this way so trimming and sanitizing see the text the caller sent, not its one-line form.
QString rawText(const QJsonObject &o, const char *key) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

// An outside text as the model reads it: on one line.
QString text(const QJsonObject &o, const char *key, const QString &fallback = QString()) {
    const QJsonValue v = o.value(QLatin1String(key));
    // Absent, null or non-string members give the fallback and are never converted, so the number
    // 3 is not shown as "3".
    return v.isString() ? oneLine(v.toString()) : fallback;
}

// The "?" marks a missing or non-string field, so a column or a label is never silently empty.
QString textOrQ(const QJsonObject &o, const char *key) { return text(o, key, QStringLiteral("?")); }

// An outside text inside a line of separated columns or a list: quoted (as a JSON string) when it
// holds a separator or a quote, so a name such as "x | WAITING" cannot pass for columns of its own.
QString inColumns(const QString &oneLineText, QStringView separators) {
    // Quoting is chosen when a quote or any of the given separators appears: inColumns("x |
    // WAITING", u"|") gives "\"x | WAITING\"", while "my-app" comes back as is.
    const bool plain = std::none_of(oneLineText.begin(), oneLineText.end(),
                                    [&](QChar c) { return c == u'"' || separators.contains(c); });
    if (plain) return oneLineText;
    QString quoted = QStringLiteral("\"");
    for (QChar c : oneLineText) {
        // Once quoted, quotes and backslashes are escaped as in a JSON string, so say "hi" becomes
        // "say \"hi\"" and the closing quote stays unambiguous.
        if (c == u'"' || c == u'\\') quoted += u'\\';
        quoted += c;
    }
    return quoted + u'"';
}

// Separator between the columns of a session summary line; column() quotes a value only when it
// holds '|'.
const QString kColumn = QStringLiteral(" | ");

// A missing field shows as ? and a value holding '|' is quoted, so each column stays one column.
QString column(const QJsonObject &o, const char *key) { return inColumns(textOrQ(o, key), u"|"); }

// Only the JSON value true counts; the string "true" or the number 1 does not.
bool isTrue(const QJsonObject &o, const char *key) { return o.value(QLatin1String(key)) == QJsonValue(true); }

// Spaces (Unicode space separators) and tabs at both ends; line breaks stay.
QString trimSpacesAndTabs(const QString &s) {
    // Separator_Space covers the ordinary space and the no-break and other Unicode spaces; line
    // feeds are not in that category, so they survive, as the comment above says.
    auto blank = [](QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; };
    // Narrows a half-open range [b, e) from both ends: "\t my-app  " gives "my-app"; an all-blank
    // string gives an empty one.
    qsizetype b = 0, e = s.size();
    while (b < e && blank(s[b]))
        ++b;
    while (e > b && blank(s[e - 1]))
        --e;
    return s.mid(b, e - b);
}

// An empty string counts as blank; unlike trimSpacesAndTabs, QChar::isSpace also treats line
// breaks as blank, so a prompt of only newlines is blank too.
bool isBlank(const QString &s) {
    for (QChar c : s)
        if (!c.isSpace()) return false;
    return true;
}

// Lowercases through the shared UTF-8 helper, so both the query and project names are folded the
// same way before comparing.
QString lower(const QString &s) { return QString::fromStdString(lowercasedUtf8(s.toStdString())); }

// Case-insensitive substring match on the one-line project name, kept in snapshot order; the
// returned pointers point into `sessions` and live only as long as it does. An empty query matches
// nothing rather than everything, and a session without a string project never matches.
std::vector<const QJsonObject *> matchSessions(const std::vector<QJsonObject> &sessions, const QString &query) {
    std::vector<const QJsonObject *> out;
    const QString q = lower(query);
    if (q.isEmpty()) return out;
    for (const QJsonObject &s : sessions)
        if (lower(text(s, "project")).contains(q)) out.push_back(&s);
    return out;
}

// The first session whose id is a string exactly equal to `id` (no trimming or case folding); with
// duplicate ids the later ones are never reached.
const QJsonObject *sessionWithId(const std::vector<QJsonObject> &sessions, const QString &id) {
    for (const QJsonObject &s : sessions) {
        const QJsonValue v = s.value(QLatin1String("id"));
        if (v.isString() && v.toString() == id) return &s;
    }
    return nullptr;
}

// Sessions without a string project are left out; a name holding a comma or '|' is quoted, since
// the names are joined with ", ".
QString projectNames(const std::vector<const QJsonObject *> &sessions) {
    QStringList names;
    for (const QJsonObject *s : sessions)
        if (s->value(QLatin1String("project")).isString())
            names << inColumns(oneLine(s->value(QLatin1String("project")).toString()), u",|");
    return names.join(QStringLiteral(", "));
}

// A non-number, null included, shows as "0". Whole values under 1e15 in magnitude print without a
// decimal point (42.0 gives "42"), and the bound keeps the qint64 cast in range; anything else
// gets 15 significant digits (37.5 gives "37.5").
QString numberText(const QJsonValue &v) {
    if (!v.isDouble()) return QStringLiteral("0");
    const double d = v.toDouble();
    if (std::floor(d) == d && std::fabs(d) < 1e15) return QString::number(qint64(d));
    return QString::number(d, 'g', 15);
}

// " | terminal pts/3 | title "fix the login"" (with `separator` between), or the parts there are.
QString distinction(const QJsonObject &s, const QString &separator) {
    // A part appears only when its member is a string that is still non-empty on one line; the
    // terminal is quoted when it holds '|' or ',', the title is always quoted.
    QString out;
    if (s.value(QLatin1String("terminal")).isString() && !text(s, "terminal").isEmpty())
        out += separator + QStringLiteral("terminal ") + inColumns(text(s, "terminal"), u"|,");
    if (s.value(QLatin1String("title")).isString() && !text(s, "title").isEmpty()) {
        QString title = text(s, "title");
        // The i++ after insert steps past the character just escaped, so it is not visited again:
        // a"b becomes a\"b.
        for (qsizetype i = 0; i < title.size(); ++i)
            if (title[i] == u'"' || title[i] == u'\\') title.insert(i++, u'\\');
        out += separator + QStringLiteral("title \"") + title + u'"';
    }
    return out;
}

// The matches of an ambiguous project name, each with what tells it apart and its id.
QString matchesWithIds(const std::vector<const QJsonObject *> &sessions) {
    // Each entry reads like app (claude, terminal pts/3, session_id abc), and entries are joined
    // with "; ", which is why the project name is quoted on ',', '|' and ';'.
    QStringList out;
    for (const QJsonObject *s : sessions) {
        QString line = inColumns(text(*s, "project", QStringLiteral("?")), u",|;") + QStringLiteral(" (") +
                       textOrQ(*s, "cli") + distinction(*s, QStringLiteral(", "));
        if (s->value(QLatin1String("id")).isString()) line += QStringLiteral(", session_id ") + text(*s, "id");
        out << line + u')';
    }
    return out.join(QStringLiteral("; "));
}

// " | THE SAME CONVERSATION IS OPEN IN ANOTHER TERMINAL TOO (pts/4): …", or nothing.
QString sharedNote(const QJsonObject &s) {
    // Nothing when shared_with is absent, not an array, or empty; non-string entries are dropped
    // from the parentheses.
    const QJsonValue shared = s.value(QLatin1String("shared_with"));
    if (!shared.isArray() || shared.toArray().isEmpty()) return {};
    QStringList others;
    for (const QJsonValue &v : shared.toArray())
        if (v.isString()) others << inColumns(oneLine(v.toString()), u"|,");
    return QStringLiteral("THE SAME CONVERSATION IS OPEN IN ANOTHER TERMINAL TOO (") + others.join(QStringLiteral(", ")) +
           QStringLiteral("): no prompt is sent until the user picks one");
}

// One line per session in a fixed column order: project, CLI and status, then activity when
// present, model, tokens, cost, the approval flag, what tells the session apart, the shared note
// and the id.
QString sessionSummaryLine(const QJsonObject &s) {
    QString line =
        QStringLiteral("- ") + column(s, "project") + kColumn + column(s, "cli") + kColumn + column(s, "status");
    if (s.value(QLatin1String("current_activity")).isString())
        line += kColumn + inColumns(text(s, "current_activity"), u"|");
    // Tokens and cost have no "?" fallback: an absent value leaves an empty column, such as "
    // tokens".
    line += kColumn + column(s, "model") + kColumn + inColumns(text(s, "tokens"), u"|") + QStringLiteral(" tokens") +
            kColumn + inColumns(text(s, "cost_usd"), u"|");
    // Added only for the literal JSON true, in capitals so the model does not miss it.
    if (isTrue(s, "needs_approval")) line += QStringLiteral(" | WAITING FOR USER APPROVAL");
    // What tells sessions of one folder apart, and the id that names this one exactly.
    line += distinction(s, kColumn);
    // The shared note takes a column of its own, after the terminal and title.
    if (const QString shared = sharedNote(s); !shared.isEmpty()) line += kColumn + shared;
    if (s.value(QLatin1String("id")).isString())
        line += kColumn + QStringLiteral("session_id ") + inColumns(text(s, "id"), u"|");
    return line;
}

// No snapshot is an error; an empty list is a plain, non-error answer. Otherwise a header with the
// count, one summary line per session, and the stale warning last when it applies.
ToolResult listSessionsText(const std::optional<LoadedSnapshot> &snap) {
    if (!snap) return {kNoData, true};
    if (snap->sessions.empty()) return {QStringLiteral("No live coding sessions right now."), false};
    QStringList lines{QStringLiteral("Live sessions (%1):").arg(snap->sessions.size())};
    for (const QJsonObject &s : snap->sessions)
        lines << sessionSummaryLine(s);
    if (snap->stale) lines << kStaleWarning;
    return {lines.join(u'\n'), false};
}

// A duration past, as the model can say it: "40 seconds", "3 minutes", "5 hours", "2 days".
QString durationText(std::chrono::seconds age) {
    // Each step rounds to the nearest unit: 89 s gives "89 seconds"; 150 s gives (150+30)/60 = 3
    // minutes; 5400 s gives 90 minutes, hence (90+30)/60 = 2 hours; 36 hours gives (36+12)/24 = 2
    // days.
    const qint64 seconds = age.count();
    if (seconds < 90) return QStringLiteral("%1 seconds").arg(seconds);
    const qint64 minutes = (seconds + 30) / 60;
    if (minutes < 90) return QStringLiteral("%1 minutes").arg(minutes);
    const qint64 hours = (minutes + 30) / 60;
    if (hours < 36) return QStringLiteral("%1 hours").arg(hours);
    return QStringLiteral("%1 days").arg((hours + 12) / 24);
}

// The list when the application has quit: said first, with the age of what it saw last, so the
// model never passes old sessions off as live ones.
ToolResult listSessionsOfAQuitApp(const LoadedSnapshot &snap, SessionsClock::time_point now) {
    // The age is stated only when the snapshot carries a time not ahead of `now`, so durationText
    // never gets a negative duration.
    const bool ageKnown = snap.updatedAt && *snap.updatedAt <= now;
    const QString when = ageKnown
                             ? durationText(std::chrono::duration_cast<std::chrono::seconds>(now - *snap.updatedAt)) +
                                   QStringLiteral(" ago")
                             : QString();
    if (snap.sessions.empty())
        return {ageKnown ? QStringLiteral("The Wenlow app is not running. When it last ran, %1, no coding session "
                                          "was live.")
                               .arg(when)
                         : QStringLiteral("The Wenlow app is not running. When it last ran (when is not known), no "
                                          "coding session was live."),
                false};
    const QString first =
        ageKnown ? QStringLiteral("The Wenlow app is not running: these are the sessions from when it last ran, %1, "
                                  "and they may have ended or changed since.")
                       .arg(when)
                 : QStringLiteral("The Wenlow app is not running: these are the sessions from when it last ran (when "
                                  "is not known), and they may have ended or changed since.");
    // The copy has stale cleared so listSessionsText adds no warning of its own; the first line
    // already says the list may be outdated. The sessions are non-empty here, so the result is the
    // header list.
    LoadedSnapshot unmarked = snap;
    unmarked.stale = false; // the first line says it
    ToolResult list = listSessionsText(unmarked);
    list.text = first + u'\n' + list.text;
    return list;
}

// Put ahead of a running demo's list so the model never offers sample sessions as the user's own.
const QString kDemoFirst = QStringLiteral("The Wenlow app runs as a demo: these are its sample sessions, not the "
                                          "user's, and they take no prompts.");

// A running demo writes its sample sessions, fresh, without holding the instance lock.
bool isRunningDemo(const LoadedSnapshot &snap) { return snap.demo && !snap.stale; }

// A running demo comes first, because a demo holds no instance lock and would otherwise read as a
// quit application. The lock is consulted only when an appRunning callback is set; without one the
// list is shown as live. No snapshot falls through to kNoData.
ToolResult listSessionsTool(const SessionsContext &ctx) {
    const SessionsClock::time_point now = ctx.now();
    const std::optional<LoadedSnapshot> snap = loadSessionsSnapshot(ctx.snapshotPath, now);
    if (snap && isRunningDemo(*snap)) {
        ToolResult list = listSessionsText(*snap);
        list.text = kDemoFirst + u'\n' + list.text;
        return list;
    }
    // The lock says at once whether the application runs: a list written a moment before it quit is
    // no list of live sessions.
    if (snap && ctx.appRunning && !ctx.appRunning()) return listSessionsOfAQuitApp(*snap, now);
    return listSessionsText(snap);
}

// `others`: the other sessions the query matched, named with what tells them apart and their ids,
// so two processes on one conversation (or of one folder) can be told apart and addressed.
QString sessionStatusText(const QJsonObject &s, qsizetype matchCount, const std::optional<QString> &query, bool stale,
                          const std::vector<const QJsonObject *> &others = {}) {
    // The sections follow in a fixed order. Plan, subagents and recent conversation are each shown
    // only when every item has the expected shape; otherwise that section is left out whole, not
    // partly.
    QString out = QStringLiteral("Session ") + textOrQ(s, "project") + QStringLiteral(" (") + textOrQ(s, "cli") +
                  distinction(s, QStringLiteral(", ")) + QStringLiteral(")");
    if (const QString shared = sharedNote(s); !shared.isEmpty()) out += u'\n' + shared;
    out += QStringLiteral("\nStatus: ") + textOrQ(s, "status");
    if (s.value(QLatin1String("current_activity")).isString())
        out += QStringLiteral(" — ") + text(s, "current_activity");
    if (isTrue(s, "needs_approval")) out += QStringLiteral(" — an action is WAITING FOR THE USER'S APPROVAL");
    // context_pct goes through numberText, so a missing value reads "context 0%".
    out += QStringLiteral("\nModel: ") + textOrQ(s, "model") + QStringLiteral(" · ") + text(s, "tokens") +
           QStringLiteral(" tokens · ") + text(s, "cost_usd") + QStringLiteral(" · context ") +
           numberText(s.value(QLatin1String("context_pct"))) + QStringLiteral("%");
    if (s.value(QLatin1String("code_changes")).isString())
        out += QStringLiteral("\nCode changes: ") + text(s, "code_changes");

    const QJsonValue plan = s.value(QLatin1String("plan"));
    if (plan.isArray() && !plan.toArray().isEmpty()) {
        const QJsonArray items = plan.toArray();
        // Done items are counted while the items are checked: three objects, two with done true,
        // give "Plan (2/3 done):".
        bool allObjects = true;
        int done = 0;
        for (const QJsonValue &item : items) {
            if (!item.isObject())
                allObjects = false;
            else if (isTrue(item.toObject(), "done"))
                ++done;
        }
        if (allObjects) {
            out += QStringLiteral("\nPlan (%1/%2 done):").arg(done).arg(items.size());
            for (const QJsonValue &item : items) {
                const QJsonObject o = item.toObject();
                out += (isTrue(o, "done") ? QStringLiteral("\n  [x] ") : QStringLiteral("\n  [ ] ")) + text(o, "text");
            }
        }
    }

    const QJsonValue subs = s.value(QLatin1String("subagents"));
    if (subs.isArray() && !subs.toArray().isEmpty()) {
        QStringList names;
        // Names are collected while checking, but a single non-string entry drops the whole
        // Subagents line.
        bool allStrings = true;
        for (const QJsonValue &v : subs.toArray()) {
            if (!v.isString()) allStrings = false;
            names << oneLine(v.toString());
        }
        if (allStrings) out += QStringLiteral("\nSubagents: ") + names.join(QStringLiteral("; "));
    }

    const QJsonValue recent = s.value(QLatin1String("recent_messages"));
    if (recent.isArray() && !recent.toArray().isEmpty()) {
        // Every message must be an object whose members are all strings; the loop stops at the
        // first non-object, and a message with any non-string member also rules the section out.
        bool wellFormed = true;
        for (const QJsonValue &v : recent.toArray()) {
            if (!v.isObject()) {
                wellFormed = false;
                break;
            }
            const QJsonObject m = v.toObject();
            for (auto it = m.begin(); it != m.end(); ++it)
                if (!it.value().isString()) wellFormed = false;
        }
        if (wellFormed) {
            out += QStringLiteral("\nRecent conversation:");
            for (const QJsonValue &v : recent.toArray()) {
                const QJsonObject m = v.toObject();
                out += QStringLiteral("\n  ") + textOrQ(m, "role") + QStringLiteral(": ") + text(m, "text");
            }
        }
    }

    // Shown only when the session was found by a project query that matched more than one; naming
    // the first one's id and the others' ids lets the model address each exactly next time.
    if (query && matchCount > 1) {
        out += QStringLiteral("\n(note: %1 sessions matched \"").arg(matchCount) + oneLine(*query) +
               QStringLiteral("\"; showing the first");
        if (!others.empty()) {
            if (s.value(QLatin1String("id")).isString()) out += QStringLiteral(", session_id ") + text(s, "id");
            out += QStringLiteral("; the others: ") + matchesWithIds(others);
        }
        out += u')';
    }
    if (stale) out += u'\n' + kStaleWarning;
    return out;
}

// Reported as an error and pointing to list_sessions, since ids come only from its output.
ToolResult noSessionWithId(const QString &id) {
    return {QStringLiteral("No live session has the session_id \"") + oneLine(id) +
                QStringLiteral("\". Call list_sessions for the current ids."),
            true};
}

// The target is chosen in this order: an explicit session_id (only when not scoped), then the
// scoped session when no project is given, then the project match. When neither a project nor a
// scope is given, the empty query matches nothing and the answer lists every open project name.
ToolResult sessionStatusTool(const QJsonObject &args, const SessionsContext &ctx) {
    const std::optional<LoadedSnapshot> snap = loadSessionsSnapshot(ctx.snapshotPath, ctx.now());
    if (!snap) return {kNoData, true};
    // Both arguments are trimmed of spaces and tabs, so a pasted " abc " still finds id abc.
    const QString project = trimSpacesAndTabs(rawText(args, "project"));
    const QString wantedId = trimSpacesAndTabs(rawText(args, "session_id"));
    if (!wantedId.isEmpty() && !ctx.scopeId) {
        const QJsonObject *s = sessionWithId(snap->sessions, wantedId);
        if (!s) return noSessionWithId(wantedId);
        return {sessionStatusText(*s, 1, std::nullopt, snap->stale), false};
    }
    if (project.isEmpty() && ctx.scopeId) {
        const QJsonObject *s = sessionWithId(snap->sessions, *ctx.scopeId);
        if (!s) return {kNoLongerLive, true};
        return {sessionStatusText(*s, 1, std::nullopt, snap->stale), false};
    }
    const auto matches = matchSessions(snap->sessions, project);
    if (!matches.empty()) {
        // The first match is shown in full; the rest go only into the note, with their ids.
        const std::vector<const QJsonObject *> others(std::next(matches.begin()), matches.end());
        return {sessionStatusText(*matches.front(), qsizetype(matches.size()), project, snap->stale, others), false};
    }
    // No match: every project name is listed so the model can pick a real one, or "none" when no
    // session has a string project.
    std::vector<const QJsonObject *> all;
    for (const QJsonObject &s : snap->sessions)
        all.push_back(&s);
    QString names = projectNames(all);
    if (names.isEmpty()) names = QStringLiteral("none");
    return {QStringLiteral("No live session matches \"") + oneLine(project) + QStringLiteral("\". Open sessions: ") +
                names + QStringLiteral("."),
            true};
}

// The prompt is checked before the snapshot is read. The target is chosen in this order: the scope
// id, which leaves no choice, then session_id, then a project match that must be unique.
ToolResult sendPromptTool(const QJsonObject &args, const SessionsContext &ctx) {
    // What reaches a terminal is typed: control characters would act as key presses there.
    const QString prompt = sanitizedPrompt(rawText(args, "prompt"));
    // Blankness is judged on the sanitized text, so what is left after control characters are
    // dealt with decides it.
    if (isBlank(prompt)) return {QStringLiteral("send_prompt needs a non-empty prompt."), true};
    const std::optional<LoadedSnapshot> snap = loadSessionsSnapshot(ctx.snapshotPath, ctx.now());
    if (!snap) return {kNoData, true};

    const QJsonObject *target = nullptr;
    QString targetId;
    if (ctx.scopeId) {
        target = sessionWithId(snap->sessions, *ctx.scopeId);
        if (!target) return {kNoLongerLive, true};
        targetId = *ctx.scopeId;
    } else if (const QString wantedId = trimSpacesAndTabs(rawText(args, "session_id")); !wantedId.isEmpty()) {
        target = sessionWithId(snap->sessions, wantedId);
        if (!target) return noSessionWithId(wantedId);
        targetId = wantedId;
    } else {
        const QString project = rawText(args, "project");
        const auto matches = matchSessions(snap->sessions, project);
        // Delivery addresses a session by id, so a match without a string id cannot be sent to and
        // is reported as no match.
        if (matches.empty() || !matches.front()->value(QLatin1String("id")).isString())
            return {QStringLiteral("No live session matches \"") + oneLine(project) + QStringLiteral("\"."), true};
        // More than one match is refused rather than guessed; all of them are listed with their
        // ids so the user can choose.
        if (matches.size() > 1)
            return {QString::number(matches.size()) + QStringLiteral(" sessions match \"") + oneLine(project) +
                        QStringLiteral("\": ") + matchesWithIds(matches) +
                        QStringLiteral(". Ask the user which one, then send again with its session_id."),
                    true};
        target = matches.front();
        // The raw id, not its one-line form, so the bridge gets exactly the id in the snapshot.
        targetId = rawText(*target, "id");
    }

    // A demo's sample sessions have no terminal, and the demo serves no bridge: "not running" would
    // be untrue.
    if (isRunningDemo(*snap) && !(ctx.appRunning && ctx.appRunning()))
        return {QStringLiteral("Couldn't deliver the prompt: the Wenlow app runs as a demo, and its sample sessions "
                               "take no prompts. Nothing was sent."),
                true};
    // Without a sendPrompt callback nothing is attempted and the answer is notSent, with the
    // reason given here.
    const BridgeAnswer answer = ctx.sendPrompt ? ctx.sendPrompt(targetId.toStdString(), prompt.toStdString())
                                               : BridgeAnswer{DeliveryState::notSent, "the Wenlow app is not running"};
    const QString why = QString::fromStdString(answer.why);
    // unconfirmed and stillDelivering are not errors: the prompt may already have reached the
    // session, so only notSent sets the error flag.
    switch (answer.state) {
    case DeliveryState::unconfirmed:
        // Typed and entered, but not seen to arrive yet: sending it again could make it arrive twice.
        return {QStringLiteral("The prompt was typed into ") + textOrQ(*target, "project") +
                    QStringLiteral("'s terminal and entered, but its arrival is not confirmed yet (") + why +
                    QStringLiteral("). Do not send it again; tell the user to check the session. Later, session_status "
                                   "shows whether it arrived in its recent conversation."),
                false};
    case DeliveryState::stillDelivering:
        return {QStringLiteral("The prompt to ") + textOrQ(*target, "project") +
                    QStringLiteral(" was not confirmed within the wait (") + why +
                    QStringLiteral("). Do not send it again; session_status shows whether it arrived in its recent "
                                   "conversation."),
                false};
    case DeliveryState::notSent: return {QStringLiteral("Couldn't deliver the prompt: ") + why, true};
    case DeliveryState::delivered: break;
    }
    return {QStringLiteral("Prompt delivered to ") + textOrQ(*target, "project") +
                QStringLiteral(" — the agent's answer will appear in the user's terminal session, not here. Tell "
                               "the user to check the session."),
            false};
}

// A schema property of the given JSON type; the description member is left out when it is empty.
QJsonObject prop(const QString &type, const QString &description = QString()) {
    QJsonObject o{{QStringLiteral("type"), type}};
    if (!description.isEmpty()) o.insert(QStringLiteral("description"), description);
    return o;
}

} // namespace

// Any failure gives nothing: the file is unreadable as a regular file within 16 MiB, it is not a
// JSON object, sessions is not an array, or any one entry is not an object, which rejects the
// whole snapshot rather than skipping that entry.
std::optional<LoadedSnapshot> loadSessionsSnapshot(const QString &path, SessionsClock::time_point now) {
    // The application writes it, but anyone could put a FIFO or a huge file under the name.
    const std::optional<QByteArray> bytes = readRegularFile(path, 16 * 1024 * 1024).bytes;
    if (!bytes) return std::nullopt;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(*bytes, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject root = doc.object();
    const QJsonValue sessions = root.value(QLatin1String("sessions"));
    if (!sessions.isArray()) return std::nullopt;
    LoadedSnapshot snap;
    for (const QJsonValue &v : sessions.toArray()) {
        if (!v.isObject()) return std::nullopt;
        snap.sessions.push_back(v.toObject());
    }
    const QJsonValue updated = root.value(QLatin1String("updated_at"));
    const std::optional<TimePoint> at =
        updated.isString() ? parseIso8601(updated.toString().toStdString()) : std::nullopt;
    // A time far ahead of the clock is as untrustworthy as an old one.
    snap.stale = !at || now - *at > kSnapshotMaxAge || *at - now > kSnapshotMaxAhead;
    // Only the literal JSON true marks a demo.
    snap.demo = root.value(QLatin1String("demo")) == QJsonValue(true);
    snap.updatedAt = at;
    return snap;
}

// The first --scope-session-id wins and its value is the next argument; the flag as the last
// argument gives no scope. argv[0] is scanned too.
std::optional<QString> scopeSessionIdArgument(int argc, char **argv) {
    for (int i = 0; i < argc; ++i) {
        if (argv[i] && std::string_view(argv[i]) == "--scope-session-id") {
            if (i + 1 < argc && argv[i + 1]) return QString::fromLocal8Bit(argv[i + 1]);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Round-trips through UTF-8 to the shared helper that removes terminal control sequences.
QString sanitizedPrompt(const QString &prompt) {
    return QString::fromStdString(withoutTerminalControls(prompt.toStdString()));
}

namespace {
// Shared by the status and send schemas so both describe session_id in the same words.
QJsonObject sessionIdProp() {
    return prop(QStringLiteral("string"),
                QStringLiteral("The exact session_id list_sessions shows for a session. Optional — names one session "
                               "when several share a project name; takes precedence over `project`. Ignored when this "
                               "Pill is running inside a session."));
}
} // namespace

// Three tools, sent in this order: list_sessions, session_status and send_prompt. Only send_prompt
// has a required argument. The properties listed here are what argumentProblem checks arguments
// against, so an argument missing from these schemas counts as a problem.
QJsonArray sessionsToolDefinitions() {
    const QJsonObject emptySchema{{QStringLiteral("type"), QStringLiteral("object")},
                                  {QStringLiteral("properties"), QJsonObject{}}};
    const QJsonObject statusSchema{
        {QStringLiteral("type"), QStringLiteral("object")},
        {QStringLiteral("properties"),
         QJsonObject{{QStringLiteral("project"),
                      prop(QStringLiteral("string"), QStringLiteral("Project name or part of it. Optional — omit to "
                                                                    "target the session this Pill is running in."))},
                     {QStringLiteral("session_id"), sessionIdProp()}}}};
    const QJsonObject sendSchema{
        {QStringLiteral("type"), QStringLiteral("object")},
        {QStringLiteral("properties"),
         QJsonObject{
             {QStringLiteral("project"),
              prop(QStringLiteral("string"), QStringLiteral("Project name or part of it. Ignored when this Pill is "
                                                            "running inside a session — it always targets that "
                                                            "session."))},
             {QStringLiteral("session_id"), sessionIdProp()},
             {QStringLiteral("prompt"),
              prop(QStringLiteral("string"), QStringLiteral("What to type into the session."))}}},
        {QStringLiteral("required"), QJsonArray{QStringLiteral("prompt")}}};
    // Builds one tool definition with the name, description and inputSchema members the protocol
    // reports.
    auto tool = [](const char *name, const QString &description, const QJsonObject &schema) {
        return QJsonObject{{QStringLiteral("name"), QLatin1String(name)},
                           {QStringLiteral("description"), description},
                           {QStringLiteral("inputSchema"), schema}};
    };
    return QJsonArray{
        tool("list_sessions",
             QStringLiteral("List the user's live coding sessions (project, CLI, status, model, cost, the terminal "
                            "each runs in and its title, and its session_id). Use it to find which projects are open "
                            "and to tell sessions of one project apart."),
             emptySchema),
        tool("session_status",
             QStringLiteral("Full status of one session: current activity, plan/todo progress, recent conversation, "
                            "cost. Match by project name (fuzzy). Omit `project` to get the status of the session "
                            "this Pill is currently running in (if any) — don't ask the user which project when they "
                            "say \"this session\"/\"current session\"."),
             statusSchema),
        tool("send_prompt",
             QStringLiteral("Type a prompt into a live session's terminal so its coding agent acts on it. The user "
                            "SEES it in their terminal and the agent's answer appears there (not here). Only use when "
                            "the user explicitly asks to tell/ask the session something. `project` is optional: if "
                            "this Pill is running inside a session, it can only send to that same session anyway "
                            "(project is ignored in that case). When several sessions share a project, name one with "
                            "its `session_id` from list_sessions."),
             sendSchema),
    };
}

// Dispatches on the exact tool name; an unknown name becomes an error text, never an exception, as
// the handler contract requires.
ToolResult sessionsCallTool(const QString &name, const QJsonObject &arguments, const SessionsContext &context) {
    if (name == QLatin1String("list_sessions")) return listSessionsTool(context);
    if (name == QLatin1String("session_status")) return sessionStatusTool(arguments, context);
    if (name == QLatin1String("send_prompt")) return sendPromptTool(arguments, context);
    return {QStringLiteral("Unknown tool: ") + name, true};
}

// Both lambdas resolve their paths at each call. The app counts as running when another process
// holds wenlow.lock.
SessionsContext processSessionsContext(int argc, char **argv) {
    SessionsContext ctx;
    ctx.snapshotPath = paths::appFile(QStringLiteral("sessions-snapshot.json"));
    ctx.scopeId = scopeSessionIdArgument(argc, argv);
    ctx.sendPrompt = [](const std::string &id, const std::string &text) {
        return bridgeRelayPrompt(bridgeSocketPath(), id, text);
    };
    ctx.appRunning = [] { return instanceLockHeldElsewhere(paths::appFile(QStringLiteral("wenlow.lock"))); };
    return ctx;
}

// The context is moved into the handler's capture, so every call served by this ToolServer uses
// the same snapshot path, scope and callbacks.
ToolServer sessionsToolServer(SessionsContext context) {
    return ToolServer{QStringLiteral("wenlow-sessions"), sessionsToolDefinitions(),
                      [ctx = std::move(context)](const QString &name, const QJsonObject &args) {
                          return sessionsCallTool(name, args, ctx);
                      }};
}

} // namespace wenlow::tools

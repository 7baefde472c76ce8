#include "monitoring/snapshot.h"

#include "platform/atomic_file.h"
#include "platform/json_writer.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/time_util.h"

#include <QJsonArray>
#include <QTextBoundaryFinder>

#include <cmath>

namespace wenlow {
namespace {

constexpr std::size_t kRecentWindow = 8;   // messages looked at
constexpr std::size_t kRecentKept = 6;     // messages written at most
constexpr qsizetype kMessageCharacters = 400;

// Texts longer than this are cut by looking at their beginning only.
constexpr std::size_t kMessagePrefixBytes = 16 * 1024;

// What one session may put into the file at most: its texts come from other programs' files.
constexpr std::size_t kFieldBytes = 1024;
constexpr std::size_t kPlanItems = 100;
constexpr std::size_t kSubagents = 20;

// At most kFieldBytes of the text, not cutting a UTF-8 sequence, "…" when cut.
QJsonValue text(const std::string &s) {
    if (s.size() <= kFieldBytes) return QJsonValue(QString::fromStdString(s));
    std::size_t cut = kFieldBytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80)
        --cut;
    return QJsonValue(QString::fromUtf8(s.data(), qsizetype(cut)) + QChar(0x2026));
}

// A message text cut to kMessageCharacters characters and "…". Answers are often long and this runs
// every pass for every session, so long texts are judged from their first bytes: a grapheme boundary
// depends on what precedes it and on one character after it, so the boundaries found before the end
// of a prefix are those of the whole text.
QString cutMessage(const std::string &body) {
    // A text of at most 400 bytes has at most 400 characters: no need to find its graphemes.
    if (body.size() <= std::size_t(kMessageCharacters))
        return QString::fromStdString(body);
    if (body.size() > kMessagePrefixBytes) {
        std::size_t cut = kMessagePrefixBytes;
        while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80)
            --cut; // not inside a UTF-8 sequence
        const QString prefix = QString::fromUtf8(body.data(), qsizetype(cut));
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, prefix);
        qsizetype end = 0;
        qsizetype found = 0;
        while (found < kMessageCharacters) {
            const qsizetype next = finder.toNextBoundary();
            if (next == -1)
                break;
            end = next;
            ++found;
        }
        if (found == kMessageCharacters && end < prefix.size())
            return prefix.left(end) + QChar(0x2026);
        // Fewer characters than that in the prefix (very long clusters): judge the whole text.
    }
    return truncateWithEllipsis(QString::fromStdString(body), kMessageCharacters);
}

QJsonArray recentMessages(const std::vector<ChatMessage> &thread) {
    const std::size_t first = thread.size() > kRecentWindow ? thread.size() - kRecentWindow : 0;
    std::vector<QJsonObject> kept;
    for (std::size_t i = first; i < thread.size(); ++i) {
        const ChatMessage &m = thread[i];
        if (m.isAction())
            continue;
        const std::string body = m.text();
        if (body.empty())
            continue;
        QJsonObject o;
        o.insert(QStringLiteral("role"), m.isUser() ? QStringLiteral("user") : QStringLiteral("assistant"));
        o.insert(QStringLiteral("text"), cutMessage(body));
        kept.push_back(std::move(o));
    }
    QJsonArray out;
    const std::size_t skip = kept.size() > kRecentKept ? kept.size() - kRecentKept : 0;
    for (std::size_t i = skip; i < kept.size(); ++i)
        out.append(kept[i]);
    return out;
}

} // namespace

QString sessionsSnapshotPath() {
    // Not cached: tests move the home folder between cases.
    return paths::appFile(QStringLiteral("sessions-snapshot.json"));
}

QJsonObject snapshotDictionary(const Session &s) {
    QJsonObject o;
    o.insert(QStringLiteral("id"), text(s.id));
    o.insert(QStringLiteral("project"), text(s.project));
    o.insert(QStringLiteral("cli"), text(s.name));
    o.insert(QStringLiteral("status"), text(label(s.status)));
    o.insert(QStringLiteral("model"), text(s.model));
    o.insert(QStringLiteral("tokens"), text(s.tokens));
    o.insert(QStringLiteral("cost_usd"), text(s.costUsd));
    const qint64 pct = s.ctxWindow == 0
                           ? 0
                           : static_cast<qint64>(std::llround(static_cast<double>(s.ctxUsed) /
                                                              static_cast<double>(s.ctxWindow) * 100.0));
    o.insert(QStringLiteral("context_pct"), QJsonValue(pct));
    o.insert(QStringLiteral("needs_approval"), s.needsApproval);
    if (s.conversationUnknown) o.insert(QStringLiteral("conversation_unknown"), true);
    if (!s.terminal.empty()) o.insert(QStringLiteral("terminal"), text(s.terminal));
    if (!s.title.empty()) o.insert(QStringLiteral("title"), text(s.title));
    if (!s.sharedWith.empty()) {
        QJsonArray others;
        for (const std::string &other : s.sharedWith) {
            if (others.size() >= 8) break;
            others.append(text(other));
        }
        o.insert(QStringLiteral("shared_with"), others);
    }

    if (!s.sub.empty())
        o.insert(QStringLiteral("current_activity"), text(s.sub));
    if (!s.progress.todos.empty()) {
        QJsonArray plan;
        for (const TodoItem &t : s.progress.todos) {
            if (std::size_t(plan.size()) >= kPlanItems) break;
            plan.append(QJsonObject{{QStringLiteral("done"), t.done}, {QStringLiteral("text"), text(t.text)}});
        }
        o.insert(QStringLiteral("plan"), plan);
    }
    if (!s.progress.subs.empty()) {
        QJsonArray subs;
        for (const Subagent &sub : s.progress.subs) {
            if (std::size_t(subs.size()) >= kSubagents) break;
            subs.append(text(oneLine(sub.desc + " (" + sub.verb + ")")));
        }
        o.insert(QStringLiteral("subagents"), subs);
    }
    if (const QJsonArray recent = recentMessages(s.thread); !recent.isEmpty())
        o.insert(QStringLiteral("recent_messages"), recent);
    if (s.linesAdded && s.linesRemoved) {
        o.insert(QStringLiteral("code_changes"),
                 text("+" + std::to_string(*s.linesAdded) + " \u2212" + std::to_string(*s.linesRemoved) + " in " +
                      std::to_string(s.filesChanged.value_or(0)) + " files"));
    }
    return o;
}

QByteArray sessionsSnapshotBytes(const std::vector<Session> &sessions, TimePoint now, bool demo) {
    QJsonArray list;
    for (const Session &s : sessions)
        list.append(snapshotDictionary(s));
    QJsonObject top;
    if (demo) top.insert(QStringLiteral("demo"), true);
    top.insert(QStringLiteral("updated_at"), QString::fromStdString(formatIso8601(now)));
    top.insert(QStringLiteral("sessions"), list);
    return writeJson(top, JsonWriteOptions{.pretty = false, .escapeSlash = true});
}

void writeSessionsSnapshot(const std::vector<Session> &sessions, const Clock &clock, bool demo) {
    const QByteArray bytes = sessionsSnapshotBytes(sessions, clock.now(), demo);
    // A folder that cannot be made or checked (a symlinked ~/.wenlow, say) does not stop the write;
    // a write that fails leaves the previous file.
    paths::ensureAppFolder();
    // Rewritten every pass: the rename keeps readers from half a file; no need to wait for the disk.
    writeFileAtomically(sessionsSnapshotPath(), bytes, 0600, /*syncToDisk=*/false);
}

} // namespace wenlow

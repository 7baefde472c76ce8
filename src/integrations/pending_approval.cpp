/*
 * Turns a tool's JSON input into the action card's one-line summary and a tool name into an action
 * kind. approvalDetail takes the first line of the first non-empty text among its keys, else the
 * joined "patterns" texts, else the tool name, and passes the text through limitDetail, which
 * counts graphemes, not bytes. actionKindForTool lower-cases the name and matches it against fixed
 * sets.
 */
#include "integrations/pending_approval.h"

#include "platform/text.h"

#include <QJsonArray>
#include <QJsonValue>

namespace wenlow {
namespace {

constexpr qsizetype kDetailMax = 120;
const QChar kEllipsis(0x2026);

// `text` cut to the summary's limit; `more` says that lines were left out, which the "…" must show.
QString limitDetail(const QString &text, bool more) {
    const qsizetype count = graphemeCount(text);
    // The "…" that marks a cut takes one of the 120 places.
    if (count <= kDetailMax - 1) return more ? text + kEllipsis : text;
    if (count == kDetailMax && !more) return text;
    return firstGraphemes(text, kDetailMax - 1) + kEllipsis;
}

} // namespace

std::string approvalDetail(const std::string &tool, const QJsonObject &toolInput) {
    // Order matters: the first non-empty string wins, so a "command" hides a "description" given
    // beside it.
    static const char *const keys[] = {"command", "file_path", "filePath", "description", "pattern", "url"};
    for (const char *key : keys) {
        const QJsonValue v = toolInput.value(QLatin1String(key));
        if (!v.isString()) continue;
        const QString text = v.toString();
        if (text.isEmpty()) continue;
        const qsizetype nl = text.indexOf(QLatin1Char('\n'));
        if (nl < 0) return limitDetail(text, false).toStdString();
        // A trailing line break hides nothing; only real further lines earn the "…".
        const bool more = !text.mid(nl + 1).trimmed().isEmpty();
        return limitDetail(text.left(nl), more).toStdString();
    }
    const QJsonValue patterns = toolInput.value(QLatin1String("patterns"));
    if (patterns.isArray()) {
        const QJsonArray list = patterns.toArray();
        // An empty array, or one holding any non-string, falls through to the tool name.
        bool allText = !list.isEmpty();
        QStringList parts;
        for (const QJsonValue &p : list) {
            if (!p.isString()) {
                allText = false;
                break;
            }
            parts << p.toString();
        }
        if (allText) return limitDetail(parts.join(QStringLiteral(" \u00B7 ")), false).toStdString();
    }
    return tool;
}

ActionKind actionKindForTool(std::string_view toolName) {
    const QString name = QString::fromUtf8(toolName.data(), qsizetype(toolName.size())).toLower();
    if (name == u"edit" || name == u"multiedit" || name == u"write" || name == u"notebookedit")
        return ActionKind::edit;
    if (name == u"read" || name == u"grep" || name == u"glob" || name == u"webfetch" || name == u"websearch")
        return ActionKind::read;
    if (name == u"exitplanmode" || name == u"enterplanmode") return ActionKind::plan;
    // Any name outside the sets, the empty one too, counts as a command.
    return ActionKind::command;
}

} // namespace wenlow

/*
 * Turns an agent's tool name and optional detail into a short, translated activity label. The
 * detail is trimmed, cut at its first line break, reduced to its last path component when it looks
 * like a bare path, and shortened to at most 42 graphemes ending in an ellipsis. The tool name,
 * matched case-insensitively, picks the verb.
 */
#include "monitoring/session_source.h"

#include "platform/text.h"

#include <QCoreApplication>
#include <QString>

namespace wenlow {
namespace {

bool isLineBreak(QChar c) {
    const char16_t u = c.unicode();
    // Counts line feed through carriage return (vertical tab and form feed included), next line,
    // and the Unicode line and paragraph separators.
    return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

// White space other than line breaks.
bool isBlank(QChar c) { return c.isSpace() && !isLineBreak(c); }

QString trimmedBlanks(const QString &text) {
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isBlank(text.at(start))) ++start;
    while (end > start && isBlank(text.at(end - 1))) --end;
    return text.mid(start, end - start);
}

QString lastPathComponent(QString path) {
    while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
    // A path made only of slashes reduces to "/" and is kept whole. Otherwise "a/b/" gives "b",
    // and a name without a slash comes back unchanged because lastIndexOf returns -1.
    if (path == QLatin1String("/")) return path;
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

std::string tr(const char *english) { return QCoreApplication::translate("Wenlow", english).toStdString(); }

std::string tr(const char *english, const std::string &detail) {
    return QCoreApplication::translate("Wenlow", english).arg(QString::fromStdString(detail)).toStdString();
}

} // namespace

std::optional<std::string> shortenActivityDetail(const std::optional<std::string> &detail) {
    if (!detail) return std::nullopt;
    QString text = QString::fromStdString(*detail).trimmed();
    if (text.isEmpty()) return std::nullopt;
    // A slash with no space reads as a path, so "src/app/main.cpp" becomes "main.cpp", while a
    // command such as "ls src/" stays whole.
    if (text.contains(QLatin1Char('/')) && !text.contains(QLatin1Char(' '))) text = lastPathComponent(text);
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (isLineBreak(text.at(i))) {
            text.truncate(i);
            break;
        }
    }
    if (graphemeCount(text) < 43) return text.toStdString();
    // Trimming blanks after the cut keeps the ellipsis from following a space.
    return (trimmedBlanks(firstGraphemes(text, 41)) + QChar(0x2026)).toStdString();
}

std::string activityLabel(std::string_view tool, const std::optional<std::string> &detail) {
    const QString name = QString::fromUtf8(tool.data(), qsizetype(tool.size()));
    const QString lower = name.toLower();
    const auto d = shortenActivityDetail(detail);
    auto is = [&](std::initializer_list<const char *> names) {
        for (const char *n : names) {
            if (lower == QLatin1String(n)) return true;
        }
        return false;
    };
    if (is({"edit", "multiedit", "write"})) return d ? tr("Editing %1", *d) : tr("Editing");
    if (is({"read"})) return d ? tr("Reading %1", *d) : tr("Reading");
    if (is({"bash", "shell"})) return d ? tr("Running %1", *d) : tr("Running command");
    if (is({"grep", "glob", "search", "webfetch", "websearch"})) return d ? tr("Searching %1", *d) : tr("Searching");
    if (is({"task", "agent"})) return d ? tr("Delegating: %1", *d) : tr("Delegating to subagent");
    if (is({"todowrite"})) return tr("Updating plan");
    // An unknown tool shows its name as given, with the detail after a colon, as in "Foo: bar".
    std::string label(tool);
    if (d) {
        label += ": ";
        label += *d;
    }
    return label;
}

} // namespace wenlow

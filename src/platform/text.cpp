#include "platform/text.h"

#include <QTextBoundaryFinder>

namespace wenlow {

qsizetype graphemeCount(const QString &text) {
    QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (f.toNextBoundary() != -1) ++count;
    return count;
}

QString firstGraphemes(const QString &text, qsizetype n) {
    if (n <= 0) return {};
    QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, text);
    qsizetype pos = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const qsizetype next = f.toNextBoundary();
        if (next == -1) return text;
        pos = next;
    }
    return text.left(pos);
}

QString truncateWithEllipsis(const QString &text, qsizetype max) {
    if (graphemeCount(text) <= max) return text;
    return firstGraphemes(text, max) + QChar(0x2026);
}

std::string truncateWithEllipsis(const std::string &utf8, qsizetype max) {
    return truncateWithEllipsis(QString::fromStdString(utf8), max).toStdString();
}

} // namespace wenlow

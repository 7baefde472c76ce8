#include "platform/text.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace wenlow {

qsizetype graphemeCount(const QString &text) {
    QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (f.toNextBoundary() != -1)
        ++count;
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

bool isValidUtf8(std::string_view bytes) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = p + bytes.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int len;
        unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0)
                lo = 0xA0; // overlong
            else if (c == 0xED)
                hi = 0x9F; // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90; // overlong
            else if (c == 0xF4)
                hi = 0x8F; // beyond U+10FFFF
        } else {
            return false;
        }
        if (end - p < len || p[1] < lo || p[1] > hi) return false;
        for (int i = 2; i < len; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += len;
    }
    return true;
}

std::string truncateWithEllipsis(const std::string &utf8, qsizetype max) {
    return truncateWithEllipsis(QString::fromStdString(utf8), max).toStdString();
}

std::string lowercasedUtf8(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return QString::fromUtf8(text.data(), qsizetype(text.size())).toLower().toStdString();
    }
    std::string out(text);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

QString oneLine(const QString &text) {
    static const QRegularExpression breaks(QStringLiteral("[\\x{0}-\\x{1f}\\x{7f}-\\x{9f}\\x{2028}\\x{2029}]+"));
    return QString(text).replace(breaks, QStringLiteral(" "));
}

std::string oneLine(const std::string &utf8) {
    const bool plain = std::all_of(utf8.begin(), utf8.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u != 0x7F && u != 0xC2 && u != 0xE2;
    });
    if (plain) return utf8; // no control or separator can be in it
    return oneLine(QString::fromStdString(utf8)).toStdString();
}

} // namespace wenlow

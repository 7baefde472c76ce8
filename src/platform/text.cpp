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

namespace {

// The byte that introduces an escape sequence at text[i], as ESC's second byte would: '[' for CSI
// (ESC [ or U+009B), ']' 'P' '_' '^' 'X' for the string sequences (or their C1 forms); 0 for
// anything else.
char c1Kind(unsigned char second) {
    switch (second) {
    case 0x9B: return '[';
    case 0x9D: return ']';
    case 0x90: return 'P';
    case 0x9F: return '_';
    case 0x9E: return '^';
    case 0x98: return 'X';
    default: return 0;
    }
}

// The index after the escape sequence of kind `kind` whose body starts at text[j].
size_t endOfSequence(std::string_view text, char kind, size_t j) {
    const size_t n = text.size();
    if (kind == '[') {
        // Parameter and intermediate bytes, then one final byte in 0x40-0x7E.
        for (; j < n; ++j) {
            const unsigned char c = static_cast<unsigned char>(text[j]);
            if (c >= 0x40 && c <= 0x7E) return j + 1;
            if (c < 0x20 || c > 0x3F) return j; // malformed: stop before the stray byte
        }
        return n;
    }
    // A string ended by BEL, ESC backslash or ST (U+009C).
    for (; j < n; ++j) {
        if (text[j] == '\a') return j + 1;
        if (text[j] == '\x1b') return (j + 1 < n && text[j + 1] == '\\') ? j + 2 : j;
        if (static_cast<unsigned char>(text[j]) == 0xC2 && j + 1 < n && static_cast<unsigned char>(text[j + 1]) == 0x9C)
            return j + 2;
    }
    return n;
}

// Skips the ESC sequence that starts at text[i] and answers the index after it.
size_t skipEscape(std::string_view text, size_t i) {
    const size_t n = text.size();
    if (i + 1 >= n) return n;
    const unsigned char kind = static_cast<unsigned char>(text[i + 1]);
    if (kind == '[' || kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X')
        return endOfSequence(text, char(kind), i + 2);
    // Two-byte sequences (ESC O, ESC 7, Alt+key ...); the byte after ESC goes with it unless it is
    // itself a control or the start of a multi-byte character.
    if (kind >= 0x20 && kind < 0x7F) {
        if ((kind == 'O' || kind <= 0x2F) && i + 2 < n) {
            const unsigned char next = static_cast<unsigned char>(text[i + 2]);
            if (next >= 0x20 && next < 0x7F) return i + 3; // SS3 key (ESC O A) or charset (ESC ( B)
        }
        return i + 2;
    }
    return i + 1;
}

} // namespace

std::string withoutTerminalControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            out.push_back('\n');
            i += (i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
        } else if (c == '\n' || c == '\t') {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if (c == 0x1b) {
            i = skipEscape(text, i);
        } else if (c < 0x20 || c == 0x7F) {
            ++i;
        } else if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // A C1 control in UTF-8 (U+0080-U+009F); the ones that open a sequence take it along.
            const char kind = c1Kind(static_cast<unsigned char>(text[i + 1]));
            i = kind ? endOfSequence(text, kind, i + 2) : i + 2;
        } else {
            out.push_back(static_cast<char>(c));
            ++i;
        }
    }
    return out;
}

} // namespace wenlow

#pragma once
// Text helpers that count what a person sees as one character (grapheme clusters).

#include <QString>
#include <string>
#include <string_view>

namespace wenlow {

qsizetype graphemeCount(const QString &text);
// The first `n` user-perceived characters.
QString firstGraphemes(const QString &text, qsizetype n);
// `text` unchanged when it has at most `max` characters, else its first `max` followed by "…" (U+2026).
QString truncateWithEllipsis(const QString &text, qsizetype max);
std::string truncateWithEllipsis(const std::string &utf8, qsizetype max);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or cut sequences).
bool isValidUtf8(std::string_view bytes);

// Lower case without the process locale: ASCII by plain rules (a Turkish locale has its own "I"),
// anything else by Unicode's default rules.
std::string lowercasedUtf8(std::string_view text);

inline QString qs(const std::string &s) { return QString::fromStdString(s); }

} // namespace wenlow

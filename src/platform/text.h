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

// The text on one line: every run of control characters (C0, DEL, C1) and line or paragraph
// separators becomes one space, so an outside text can never pass for several lines.
QString oneLine(const QString &text);
std::string oneLine(const std::string &utf8);

// The text as it may be typed into a terminal, where a control character would act as a key press:
// escape sequences (introduced by ESC or by a C1 control) are removed whole, CR LF and a lone CR
// become LF, tabs and line feeds stay, and every other C0 or C1 control and DEL is removed.
std::string withoutTerminalControls(std::string_view utf8);

inline QString qs(const std::string &s) { return QString::fromStdString(s); }

} // namespace wenlow

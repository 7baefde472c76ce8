#pragma once

// An optional text in the calendar's own binary files (the index, the kept answers): a flag, then
// the text when there is one.

#include <QDataStream>
#include <QString>

#include <optional>

namespace wenlow::calendar::detail {

inline void writeText(QDataStream &out, const std::optional<QString> &text) {
    out << bool(text);
    if (text) out << *text;
}

inline std::optional<QString> readText(QDataStream &in) {
    bool has = false;
    in >> has;
    if (!has) return std::nullopt;
    QString text;
    in >> text;
    return text;
}

} // namespace wenlow::calendar::detail

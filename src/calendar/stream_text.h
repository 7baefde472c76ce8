#pragma once

// The calendar's own binary files (the index, the kept answers and their parts): an optional text (a
// flag, then the text when there is one), one event, and a reader straight from the bytes.

#include "calendar/calendar_store.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDataStream>
#include <QDateTime>
#include <QString>
#include <QtEndian>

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

// Reads what QDataStream (Qt 6.4, big-endian) wrote, straight from the bytes: the index holds a
// hundred thousand entries, the kept walks tens of thousands, and a stream over each costs more
// than the reading itself.
struct Reader {
    const char *at, *end;
    bool ok = true;
    explicit Reader(QByteArrayView bytes) : at(bytes.data()), end(bytes.data() + bytes.size()) {}
    bool need(quint64 n) {
        ok = ok && quint64(end - at) >= n;
        return ok;
    }
    template <typename T> T number() {
        if (!need(sizeof(T))) return T(0);
        const T v = qFromBigEndian<T>(at);
        at += sizeof(T);
        return v;
    }
    bool flag() { return number<quint8>() != 0; }
    QString text() {
        const quint32 n = number<quint32>();
        if (!ok || n == 0xffffffffu) return {};
        if ((n & 1) || !need(n)) {
            ok = false;
            return {};
        }
        if (n == 0) return QString(QLatin1StringView(""));
        QString t(qsizetype(n / 2), Qt::Uninitialized);
        qFromBigEndian<char16_t>(at, qsizetype(n / 2), t.data());
        at += n;
        return t;
    }
    std::optional<QString> optionalText() {
        if (!flag()) return std::nullopt;
        return text();
    }
    QByteArray bytes() {
        const quint32 n = number<quint32>();
        if (!ok || n == 0xffffffffu || !need(n)) return {};
        QByteArray b(at, qsizetype(n));
        at += n;
        return b;
    }
};

// One event as the kept answers and their parts store it.
inline void writeEvent(QDataStream &out, const CalendarEvent &e) {
    out << e.id;
    writeText(out, e.title);
    writeText(out, e.location);
    writeText(out, e.notes);
    out << e.start.toMSecsSinceEpoch() << e.end.toMSecsSinceEpoch() << e.allDay << e.calendar << e.ruleUnread;
}

inline void readEvent(Reader &in, CalendarEvent &e) {
    e.id = in.text();
    e.title = in.optionalText();
    e.location = in.optionalText();
    e.notes = in.optionalText();
    e.start = QDateTime::fromMSecsSinceEpoch(in.number<qint64>(), Qt::UTC);
    e.end = QDateTime::fromMSecsSinceEpoch(in.number<qint64>(), Qt::UTC);
    e.allDay = in.flag();
    e.calendar = in.text();
    e.ruleUnread = in.flag();
}

} // namespace wenlow::calendar::detail

#include "shell/key_repeat.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPointer>

#include <optional>

namespace wenlow {
namespace {

class RepeatMarker : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (m_resending || (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease))
            return QObject::eventFilter(watched, event);
        auto *key = static_cast<QKeyEvent *>(event);
        // Only the window system's own keys carry a keycode (synthetic test events have none).
        if (key->nativeScanCode() == 0) return QObject::eventFilter(watched, event);
        const Stamp stamp{key->nativeScanCode(), key->timestamp()};
        if (event->type() == QEvent::KeyRelease) {
            m_lastRelease = stamp;
            return QObject::eventFilter(watched, event);
        }
        if (key->isAutoRepeat() || !m_lastRelease || m_lastRelease->code != stamp.code ||
            m_lastRelease->time != stamp.time)
            return QObject::eventFilter(watched, event);
        QKeyEvent repeat(key->type(), key->key(), key->modifiers(), key->nativeScanCode(), key->nativeVirtualKey(),
                         key->nativeModifiers(), key->text(), /*autorep=*/true, key->count(), key->device());
        repeat.setTimestamp(key->timestamp());
        m_resending = true;
        QCoreApplication::sendEvent(watched, &repeat);
        m_resending = false;
        event->setAccepted(repeat.isAccepted());
        return true;
    }

private:
    struct Stamp {
        quint32 code;
        quint64 time;
    };
    std::optional<Stamp> m_lastRelease;
    bool m_resending = false;
};

} // namespace

void markMissedKeyRepeats() {
    static QPointer<RepeatMarker> marker;
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) return;
    if (!marker) marker = new RepeatMarker(app);
    app->removeEventFilter(marker);
    app->installEventFilter(marker);
}

} // namespace wenlow

/*
 * Marks key events as auto-repeats from what the server reports. A single RepeatMarker, installed
 * as an application event filter, looks at window-level key events. When its view of the repeat
 * flag differs from Qt's, it sends a corrected copy to the same window and swallows the original.
 */
#include "shell/key_repeat.h"

#include "shell/x11_overlay.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPointer>

#include <optional>
#include <set>

namespace wenlow {
namespace {

class RepeatMarker : public QObject {
public:
    explicit RepeatMarker(QObject *parent) : QObject(parent), m_exact(x11::enableDetectableAutoRepeat()) {}
    bool exact() const { return m_exact; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        // A key held while the keyboard came to us was pressed elsewhere: its state here starts afresh.
        if (event->type() == QEvent::FocusIn && watched->isWindowType()) m_down.clear();
        // m_resending lets the corrected copy pass through unchanged instead of being examined
        // again.
        if (m_resending || (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease))
            return QObject::eventFilter(watched, event);
        auto *key = static_cast<QKeyEvent *>(event);
        // Only the window system's own keys carry a keycode (synthetic test events have none). The
        // window receives each key first; its items get the same event, already marked.
        if (key->nativeScanCode() == 0 || !watched->isWindowType()) return QObject::eventFilter(watched, event);
        const quint32 code = key->nativeScanCode();
        bool repeat = key->isAutoRepeat();
        if (m_exact) {
            if (event->type() == QEvent::KeyRelease) {
                repeat = false;
                m_down.erase(code);
            } else {
                repeat = m_down.count(code) > 0;
                m_down.insert(code);
            }
        } else if (event->type() == QEvent::KeyRelease) {
            m_lastRelease = Stamp{code, key->timestamp()};
        } else if (!repeat && m_lastRelease && m_lastRelease->code == code && m_lastRelease->time == key->timestamp()) {
            repeat = true;
        }
        // When Qt's flag already matches, the event goes on untouched.
        if (repeat == key->isAutoRepeat()) return QObject::eventFilter(watched, event);
        QKeyEvent marked(key->type(), key->key(), key->modifiers(), key->nativeScanCode(), key->nativeVirtualKey(),
                         key->nativeModifiers(), key->text(), repeat, key->count(), key->device());
        marked.setTimestamp(key->timestamp());
        m_resending = true;
        QCoreApplication::sendEvent(watched, &marked);
        m_resending = false;
        // The original reports whatever acceptance the handlers gave the copy, so callers still
        // see whether the key was used.
        event->setAccepted(marked.isAccepted());
        return true;
    }

private:
    struct Stamp {
        quint32 code;
        quint64 time;
    };
    const bool m_exact;
    std::set<quint32> m_down;
    std::optional<Stamp> m_lastRelease;
    bool m_resending = false;
};

// The QPointer goes null if the application deletes the marker, and a later call then makes a new
// one.
QPointer<RepeatMarker> &marker() {
    static QPointer<RepeatMarker> m;
    return m;
}

} // namespace

void markMissedKeyRepeats() {
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) return;
    if (!marker()) marker() = new RepeatMarker(app);
    app->removeEventFilter(marker());
    app->installEventFilter(marker());
}

// This is false until markMissedKeyRepeats has installed a marker.
bool keyRepeatsExact() { return marker() && marker()->exact(); }

} // namespace wenlow

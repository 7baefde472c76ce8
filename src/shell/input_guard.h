#pragma once
// The open island's Escape keys and outside clicks, handled on an X connection and a thread of their
// own, so that another program's keyboard never waits for the application's main thread:
// - Escape: while the island is open, every key that types Escape in the current layout (followed
//   through layout changes) is taken first here. When its press closes the island, the keyboard goes
//   to the user's window before any later key is delivered: the key's own repeats stay here, and any
//   other key pressed meanwhile (still holding Escape) goes on to that window, in order. Other presses
//   go on to the island unchanged. The keyboard waits only for this thread's answer to one press.
// - Clicks: while watching, every button press anywhere on the desktop is reported with the window
//   under the pointer, without taking it from the window clicked.
// Does nothing (running() is false) without an X display.

#include <QObject>
#include <QPoint>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace wenlow {

class InputGuard : public QObject {
    Q_OBJECT

public:
    explicit InputGuard(QObject *parent = nullptr);
    ~InputGuard() override;

    bool running() const;
    // Watches the island's window (0: stops). With `handBackTo` set, an Escape pressed while the
    // window has the keyboard gives the keyboard to that window at once (and escapeHandedBack()
    // follows); with `withdraw` instead (the keyboard came from no X11 window: a Wayland one), such
    // an Escape unmaps the window at once, for the compositor to give the keyboard back, and
    // escapeHandedBack(0) follows; without either the Escape goes on to the island.
    void watch(uint32_t window, uint32_t handBackTo, bool withdraw = false);
    // Keeps `window` (an unmanaged one; 0: stops) above every window the window manager maps or
    // restacks: XWayland's window managers raise the window they focus in the X stacking order,
    // which decides where a click goes, even where the compositor still draws ours on top. With
    // `belowFullscreen`, a fullscreen window on top of the others stays above it: a compositor that
    // draws such a window above ours (Weston) must get the clicks on it, not the hidden island.
    void keepAbove(uint32_t window, bool belowFullscreen = false);
    // The key codes taken as Escape now.
    std::vector<uint8_t> escapeKeycodes() const;

Q_SIGNALS:
    // Emitted from the guard's thread (so delivered queued): the keyboard went to `window` (0: the
    // window was unmapped for the compositor to give it back; it is to be shown again).
    void escapeHandedBack(quint32 window);
    // A button press at `position` (root coordinates, pixels) on the top-level `window` (the client
    // window when a window manager frames it; 0 for the bare desktop); `takesKeyboard` when that
    // window accepts the keyboard focus; `time` is the press's server time.
    void clicked(QPoint position, quint32 window, bool takesKeyboard, quint32 time);
    // The Escape keys were worked out anew after a keyboard mapping change (and taken, while watching).
    void escapeKeysChanged();

private:
    struct Worker;
    std::unique_ptr<Worker> m_worker;
};

} // namespace wenlow

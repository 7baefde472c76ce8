#pragma once
// The X11 pieces the overlay window needs: the input shape that lets clicks outside the island reach
// the windows below, "sticky on every workspace", compositor detection and focus hand-back.
// Every function does nothing (or answers "no") when the application does not run on xcb.

#include <QList>
#include <QRect>
#include <QWindow>

#include <cstdint>
#include <optional>
#include <string>

namespace wenlow::x11 {

bool available();
// Before the application object exists: whether the X display named by DISPLAY can be opened.
bool displayOpens();
// Sets the window's input region; an empty list lets every click through.
void setInputShape(WId window, const QList<QRect> &rects);
// The input region as the server holds it (for checks and tests).
QList<QRect> inputShape(WId window);
// Puts the window on every workspace (before and after it is mapped).
void makeSticky(WId window);
// Replaces the window's _NET_WM_WINDOW_TYPE with these types, most specific first.
void setWindowType(WId window, const QList<QByteArray> &types);
QList<QByteArray> windowType(WId window);
// Asks the window manager to take the window's "above" state off and on again: window managers
// that sort windows into layers place it anew by its current type.
void renewAbove(WId window);
// Stacks `window` (one the window manager does not manage) directly below the top-level window that
// holds `other` (its frame, where a window manager framed it).
void stackBelow(WId window, WId other);
// The running EWMH window manager's name (_NET_WM_NAME of its check window); empty without one.
QString windowManagerName();
// Whether the X server is XWayland (X11 programs in a Wayland session): its extension, or before
// XWayland 23.1 the names of its outputs.
bool isXWayland();
// Whether a compositing manager owns _NET_WM_CM_S<screen>.
bool compositorRunning();
// The window holding the keyboard focus, and handing it back.
std::optional<uint32_t> focusedWindow();
// The window holding the keyboard focus when it is one the window manager lists as its client (not
// one of its own, nor an unmanaged one).
std::optional<uint32_t> focusedClient();
// Whether the keyboard is with no window that takes keys: none, the root window, or the window
// manager's own check window (where Openbox parks it after a click on the bare desktop).
bool keyboardWithNoWindow();
// Whether the window still exists.
bool windowExists(uint32_t window);
// The topmost window the window manager lists that takes the keyboard and belongs to another program.
std::optional<uint32_t> topmostWindowTakingKeys();
// Sets the keyboard focus at the server time `time` (0: now); a focus change made later than that
// time stands.
void focusWindow(uint32_t window, uint32_t time = 0);
// The innermost window at `position` (root coordinates) inside `top`, itself when no child of it is there.
uint32_t innermostWindowAt(uint32_t top, QPoint position);
// Whether an EWMH window manager runs (_NET_SUPPORTING_WM_CHECK names a live window).
bool windowManagerRunning();
// The window the user works in: the window manager's _NET_ACTIVE_WINDOW, else the focus holder.
std::optional<uint32_t> activeWindow();
// Gives the keyboard back to `window`: asked of the window manager when one runs (as a pager
// would, so focus-stealing prevention lets it through), set directly otherwise. `time` is the server
// time of the user's action that asks for it (0: none known, now): a window manager that reads the
// request late, after the user chose another window or opened the panel again, and sets the focus at
// that time (Metacity does), loses to their choice: the server refuses a focus older than its own.
void activateWindow(uint32_t window, uint32_t time = 0);
// The window's visible outline (X SHAPE bounding region); an empty list restores the full window.
void setBoundingShape(WId window, const QList<QRect> &rects);
QList<QRect> boundingShape(WId window);
// KWin's blur behind a region of the window: whether the running compositor offers it, and asking
// for it (an empty list withdraws the request).
bool blurBehindAvailable();
void setBlurBehind(WId window, const QList<QRect> &rects);

// Asks the X server to report a held key as presses without releases in between (XKB's detectable
// auto-repeat, for the application's own connection); true when the server does so.
bool enableDetectableAutoRepeat();

} // namespace wenlow::x11

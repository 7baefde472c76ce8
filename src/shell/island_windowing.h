#pragma once
// How the island's window meets the running window manager. A managed window is placed, stacked and
// given the keyboard by the window manager's own rules: most put a focused fullscreen window above
// every "always on top" one, and tiling ones centre or frame a floating window. Where the window
// manager offers no window type that keeps it above a fullscreen window at the place we ask for, the
// island is left unmanaged (override-redirect): placed and stacked by us alone, on every workspace.

#include <QByteArray>
#include <QList>
#include <QString>

namespace wenlow {

struct IslandWindowing {
    bool unmanaged = false;
    // The window type announced instead of Qt's, most specific first; empty keeps Qt's.
    QList<QByteArray> windowType;
    // Unmanaged under a compositor that draws a fullscreen window above it: kept below such a window in
    // the X stacking order too, so that a click there reaches the window seen.
    bool belowFullscreen = false;
};

// By the name the window manager gives itself (_NET_WM_NAME of its check window); empty when none runs.
IslandWindowing islandWindowingFor(const QString &windowManager);

} // namespace wenlow

#include "shell/island_windowing.h"

namespace wenlow {

IslandWindowing islandWindowingFor(const QString &windowManager) {
    // Without a window manager nothing is placed or stacked for us anyway.
    if (windowManager.isEmpty()) return {};
    // KWin keeps a critical notification above an active fullscreen window, where we place it, and
    // lets it take the keyboard (a plain notification stays under the fullscreen window).
    if (windowManager == QLatin1String("KWin"))
        return {false,
                {"_KDE_NET_WM_WINDOW_TYPE_CRITICAL_NOTIFICATION", "_KDE_NET_WM_WINDOW_TYPE_OVERRIDE",
                 "_NET_WM_WINDOW_TYPE_UTILITY"}};
    // mutter keeps an "above" window above a fullscreen one, but takes a utility window that maps
    // above the focused window without the keyboard for one denied it, and marks it as demanding
    // attention; a notification is expected to map so (and stays above every window).
    if (windowManager == QLatin1String("GNOME Shell") || windowManager == QLatin1String("Mutter"))
        return {
            false,
            {"_NET_WM_WINDOW_TYPE_NOTIFICATION", "_KDE_NET_WM_WINDOW_TYPE_OVERRIDE", "_NET_WM_WINDOW_TYPE_UTILITY"}};
    // Xfwm4 keeps an "above" window above a fullscreen one and places it where it asks.
    if (windowManager == QLatin1String("Xfwm4")) return {};
    // Openbox, Fluxbox, Metacity and i3 stack a focused fullscreen window above it; i3 and the
    // XWayland of sway and other wlroots compositors ("wlroots wm") frame, tile or centre it, and
    // Weston places it at the top left.
    // Weston draws an active fullscreen window above every unmanaged one (and offers an X11 window no
    // layer above it).
    if (windowManager == QLatin1String("Weston WM")) return {true, {}, true};
    return {true, {}};
}

} // namespace wenlow

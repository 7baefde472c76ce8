#pragma once

// What the X11 tools say of the windows on a display, for the desktop sessions' tests.

#include "support/agents.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

namespace wenlow::test {

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// An X11 tool's output, trimmed, run with `env` (its DISPLAY names the display).
inline QString x11Tool(const QProcessEnvironment &env, const QString &program, const QStringList &args) {
    RunOptions options;
    options.env = env;
    return QString::fromLocal8Bit(runProcess(program, args, options).out).trimmed();
}

// The island's window: the first visible window of class "wenlow" titled "Wenlow" (the tray icon docked in
// a panel, Fluxbox's toolbar too, is of that class, and xdotool matches names without regard to case);
// empty when none is mapped.
inline QString islandWindow(const QProcessEnvironment &env) {
    for (const QString &w :
         x11Tool(env, "xdotool", {"search", "--onlyvisible", "--class", "^wenlow$"}).split('\n', Qt::SkipEmptyParts))
        if (x11Tool(env, "xdotool", {"getwindowname", w}) == QLatin1String("Wenlow")) return w;
    return {};
}

// The first visible window titled exactly `title`; empty when none is mapped.
inline QString windowNamed(const QProcessEnvironment &env, const QString &title) {
    return x11Tool(env, "xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"}).section('\n', 0, 0);
}

inline std::optional<Geometry> windowGeometry(const QProcessEnvironment &env, const QString &window) {
    if (window.isEmpty()) return std::nullopt;
    Geometry g;
    for (const QString &line : x11Tool(env, "xdotool", {"getwindowgeometry", "--shell", window}).split('\n')) {
        const QString key = line.section('=', 0, 0);
        const int value = line.section('=', 1).toInt();
        if (key == "X") g.x = value;
        if (key == "Y") g.y = value;
        if (key == "WIDTH") g.width = value;
        if (key == "HEIGHT") g.height = value;
    }
    if (g.width == 0) return std::nullopt;
    return g;
}

} // namespace wenlow::test

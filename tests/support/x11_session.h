#pragma once

// What the desktop sessions' tests share in setting up and reading their session: a home past
// onboarding, an Xvfb, a window manager's command, a compositor's XWayland environment and its ending,
// and what an xev window reports.

#include "support/agents.h"
#include "support/x11_windows.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/types.h>

namespace wenlow::test {

// Onboarding done, so the island shows as soon as the application starts.
inline void writeOnboardedSettings(const QString &home) {
    QDir(home).mkpath(".config/wenlow");
    QFile settings(home + "/.config/wenlow/settings.json");
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(R"({"wenlow.onboardingCompleted": true})");
    settings.close();
}

// Starts a 1920x1080 Xvfb on a display number of its own choosing (-displayfd, so parallel tests never
// collide) and sets `display` to its name, ":N".
inline void startXvfb(QProcess &xvfb, QString &display, std::chrono::milliseconds deadline) {
    xvfb.start("Xvfb", {"-displayfd", "1", "-noreset", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
    ASSERT_TRUE(xvfb.waitForStarted());
    QByteArray number;
    ASSERT_TRUE(waitFor(
        [&] {
            number += xvfb.readAllStandardOutput();
            return number.contains('\n') || xvfb.state() == QProcess::NotRunning;
        },
        deadline));
    display = ":" + QString::fromLatin1(number.trimmed());
    ASSERT_NE(display, ":");
}

// A window manager's command line, `%CONFIG%` in it made a minimal i3 configuration in `home` (i3
// wants a font; everything else is its default).
inline void windowManagerCommand(const QStringList &command, const QString &home, QStringList &args) {
    QFile config(home + "/wm.conf");
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write("# i3 config file (v4)\nfont pango:DejaVu Sans 8\n");
    config.close();
    args = command;
    for (QString &a : args)
        a.replace("%CONFIG%", config.fileName());
}

// For X11 clients of a compositor's XWayland: mutter lets in only the holders of its cookie.
inline QProcessEnvironment xwaylandEnvironment(const QString &display, const QString &socket, const QString &runtime,
                                               const QString &xauthority) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    env.insert("WAYLAND_DISPLAY", socket);
    env.insert("XDG_RUNTIME_DIR", runtime);
    if (xauthority.isEmpty())
        env.remove("XAUTHORITY");
    else
        env.insert("XAUTHORITY", xauthority);
    return env;
}

// Ends a process started in a session of its own (setsid) with all its group: a compositor takes its
// XWayland, its session program and its bus along. SIGKILL when SIGTERM is not enough by `deadline`.
inline void stopProcessGroup(QProcess &p, std::chrono::milliseconds deadline) {
    if (p.state() == QProcess::NotRunning) return;
    ::kill(-pid_t(p.processId()), SIGTERM);
    if (!p.waitForFinished(int(deadline.count()))) {
        ::kill(-pid_t(p.processId()), SIGKILL);
        p.waitForFinished();
    }
}

// The keys an xev window got pressed, in order (a letter as itself, others by name in <>), from all
// it printed so far; `log` keeps what was read before.
inline QString typedKeys(QProcess &xev, QByteArray &log) {
    xev.waitForReadyRead(10);
    log += xev.readAll();
    QString out;
    static const QRegularExpression press(R"(KeyPress event[^\n]*\n[^\n]*\n[^\n]*\(keysym 0x[0-9a-f]+, (\w+)\))");
    for (auto it = press.globalMatch(QString::fromLocal8Bit(log)); it.hasNext();) {
        const QString name = it.next().captured(1);
        out += name.size() == 1 ? name : "<" + name + ">";
    }
    return out;
}

// Whether `p` has printed `text` by now; `log` keeps all it printed.
inline bool printed(QProcess &p, QByteArray &log, const QByteArray &text) {
    p.waitForReadyRead(10);
    log += p.readAll();
    return log.contains(text);
}

} // namespace wenlow::test

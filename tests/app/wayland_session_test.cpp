// The real `wenlow` in a Wayland session (Weston, headless, with XWayland) where Qt's Wayland platform
// is installed: with nothing chosen it runs through XWayland (its island is an X11 window there),
// while the agents and shells it starts keep the environment unchanged; a platform chosen by the user
// is kept, with one line saying what the island loses there. Skipped when Weston, XWayland or Qt's
// Wayland platform is missing.
#include "support/agents.h"

#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>

namespace {

const QString kBinary = QStringLiteral(WENLOW_BINARY_DIR "/src/wenlow");
constexpr int kDeadlineMs = 60000;

bool waitFor(const std::function<bool()> &done, int ms = kDeadlineMs) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QThread::msleep(50);
    }
    return true;
}

class WaylandSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (QStandardPaths::findExecutable(QStringLiteral("weston")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("Xwayland")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("xwininfo")).isEmpty())
            GTEST_SKIP() << "weston, Xwayland or xwininfo missing";
        if (!QFile::exists(QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms/libqwayland-generic.so"))
            GTEST_SKIP() << "Qt's Wayland platform is not installed (qt6-wayland): nothing to choose against";
        ASSERT_TRUE(runtime.isValid() && home.isValid());
        QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *var : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(var);
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        weston.setProcessEnvironment(env);
        weston.setProcessChannelMode(QProcess::MergedChannels);
        weston.start(QStringLiteral("weston"), {"--backend=headless-backend.so", "--xwayland", "--socket=wenlow-test",
                                                "--width=1920", "--height=1080", "--idle-time=0"});
        if (!weston.waitForStarted(kDeadlineMs)) GTEST_SKIP() << "weston did not start";
        // "xserver listening on display :N" once XWayland's socket is ready.
        if (!waitFor([&] {
                weston.waitForReadyRead(100);
                log += QString::fromLocal8Bit(weston.readAll());
                const int at = log.indexOf(QLatin1String("xserver listening on display "));
                if (at < 0) return weston.state() == QProcess::NotRunning;
                display = log.mid(at + 29).section(QLatin1Char('\n'), 0, 0).trimmed();
                return true;
            }) ||
            display.isEmpty())
            GTEST_SKIP() << "weston started no XWayland: " << log.toStdString();

        QDir(home.path()).mkpath(".config/wenlow");
        QFile settings(home.path() + "/.config/wenlow/settings.json");
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write(R"({"wenlow.onboardingCompleted": true})");
    }
    void TearDown() override {
        if (app.state() != QProcess::NotRunning) {
            app.terminate();
            app.waitForFinished(kDeadlineMs);
        }
        if (weston.state() != QProcess::NotRunning) {
            weston.terminate();
            weston.waitForFinished(kDeadlineMs);
        }
    }

    // Started as the desktop starts a program in a Wayland session with XWayland.
    void startApp(const QStringList &extraEnv) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("QT_QPA_PLATFORM");
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
        env.insert("XDG_DATA_HOME", home.path() + "/.local/share");
        env.insert("XDG_CACHE_HOME", home.path() + "/.cache");
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        env.insert("XDG_SESSION_TYPE", "wayland");
        env.insert("WAYLAND_DISPLAY", "wenlow-test");
        env.insert("DISPLAY", display);
        env.insert("LANG", "C");
        env.insert("WENLOW_MOCK", "1");
        for (const QString &kv : extraEnv)
            env.insert(kv.section('=', 0, 0), kv.section('=', 1));
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::SeparateChannels);
        app.start(kBinary, {});
        ASSERT_TRUE(app.waitForStarted(kDeadlineMs));
    }
    // The X11 windows on XWayland named "Wenlow".
    bool islandOnX11() {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("xwininfo"), {"-root", "-tree"});
        p.waitForFinished(kDeadlineMs);
        return p.readAllStandardOutput().contains("\"Wenlow\"");
    }

    QTemporaryDir runtime, home;
    QProcess weston, app;
    QString log, display;
};

TEST_F(WaylandSession, WithNothingChosenTheIslandRunsThroughXWayland) {
    startApp({});
    EXPECT_TRUE(waitFor([&] { return islandOnX11() || app.state() == QProcess::NotRunning; }) && islandOnX11())
        << app.readAllStandardError().toStdString();
    // Where it belongs, at the top centre: Weston places a window it manages at the top left.
    QString geometry;
    EXPECT_TRUE(waitFor([&] {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("xwininfo"), {"-name", "Wenlow"});
        p.waitForFinished(kDeadlineMs);
        const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
        geometry = out.section("-geometry ", 1).section('\n', 0, 0).trimmed();
        return geometry == QLatin1String("214x42+853+44");
    })) << geometry.toStdString();
    // Told to Qt on the command line, not through the environment the agents and shells inherit.
    QFile environ(QStringLiteral("/proc/%1/environ").arg(app.processId()));
    ASSERT_TRUE(environ.open(QIODevice::ReadOnly));
    EXPECT_FALSE(environ.readAll().contains("QT_QPA_PLATFORM="));
    EXPECT_EQ(app.readAllStandardError(), QByteArray());
}

// There the compositor would give the island the keyboard as it appears: X11 runs instead.
TEST_F(WaylandSession, AChosenWaylandPlatformGivesWayToXcbWithOneLine) {
    startApp({QStringLiteral("QT_QPA_PLATFORM=wayland")});
    QByteArray err;
    EXPECT_TRUE(waitFor([&] {
        app.waitForReadyRead(100);
        err += app.readAllStandardError();
        return err.contains('\n') || app.state() == QProcess::NotRunning;
    }));
    EXPECT_TRUE(err.startsWith("Wenlow does not use the chosen platform \"wayland\": there the island would take the "
                               "keyboard from your window as it appears. It runs on X11 (xcb), through XWayland.\n"))
        << err.toStdString();
    EXPECT_EQ(app.state(), QProcess::Running) << err.toStdString();
    EXPECT_TRUE(waitFor([&] { return islandOnX11(); }));
}

} // namespace

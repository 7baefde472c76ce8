// Runs the real executable: the tool-server switches must work without a display, and anything
// that merely resembles a switch starts the application.
#include "support/agents.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace {

const QString kBinary = QStringLiteral(WENLOW_BINARY_DIR "/src/wenlow");

QProcessEnvironment headlessEnvironment(const QString &home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *var : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS"})
        env.remove(var);
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/.config");
    env.insert("XDG_DATA_HOME", home + "/.local/share");
    env.insert("XDG_CACHE_HOME", home + "/.cache");
    env.insert("XDG_RUNTIME_DIR", home);
    return env;
}

// Waits (generously) until the process catches `sig`, read from its SigCgt mask in /proc.
QProcessEnvironment demoEnvironment(const QString &home) {
    QProcessEnvironment env = headlessEnvironment(home);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("WENLOW_MOCK", "1"); // no agents scanned, nothing installed
    return env;
}

} // namespace

TEST(RunModes, ToolServerSwitchesNeedNoDisplayAndWriteNothing) {
    ASSERT_TRUE(QFile::exists(kBinary)) << kBinary.toStdString();
    QTemporaryDir home;
    const QStringList cases[] = {
        {"--pill-sessions-mcp"},
        {"--pill-calendar-mcp"},
        {"x", "--pill-calendar-mcp", "--pill-sessions-mcp"},
        {"--pill-sessions-mcp", "--pill-calendar-mcp"},
        {"--pill-sessions-mcp", "--scope-session-id", "claude:abc"},
        {"--scope-session-id", "-s1", "--pill-sessions-mcp"}, // the value is the scope's, whatever it looks like
    };
    for (const QStringList &args : cases) {
        SCOPED_TRACE(args.join(' ').toStdString());
        QProcess p;
        p.setProcessEnvironment(headlessEnvironment(home.path()));
        p.setStandardInputFile(QProcess::nullDevice());
        p.start(kBinary, args);
        ASSERT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0);
        EXPECT_EQ(p.readAllStandardOutput(), "");
        EXPECT_EQ(p.readAllStandardError(), "");
    }
    // No application ran: nothing was made in the home folder.
    EXPECT_TRUE(QDir(home.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

// A tool server starts for every assistant request: it maps Qt Core and its own libraries, never the
// GUI stack, and runs from the executable alone.
TEST(RunModes, ToolServersLoadNoGuiLibraries) {
    QTemporaryDir home;
    QTemporaryDir alone;
    const QString copy = alone.filePath("wenlow");
    ASSERT_TRUE(QFile::copy(kBinary, copy));
    for (const QString &binary : {kBinary, copy}) {
        for (const char *mode : {"--pill-sessions-mcp", "--pill-calendar-mcp"}) {
            SCOPED_TRACE((binary + " " + mode).toStdString());
            QProcess p;
            p.setProcessEnvironment(headlessEnvironment(home.path()));
            p.start(binary, {mode});
            ASSERT_TRUE(p.waitForStarted(60000));
            p.write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
            // Answering, it has loaded all it links.
            while (!p.canReadLine() && p.waitForReadyRead(60000)) {
            }
            EXPECT_EQ(p.readLine(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
            QFile maps(QStringLiteral("/proc/%1/maps").arg(p.processId()));
            ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
            const QByteArray mapped = maps.readAll();
            EXPECT_TRUE(mapped.contains("libQt6Core.so"));
            for (const char *library :
                 {"libwenlow-desktop", "libQt6Gui", "libQt6Widgets", "libQt6Quick", "libQt6Qml", "libQt6DBus",
                  "libQt6Network", "libGL", "libEGL", "libxcb.so", "libpulse", "libpocketsphinx", "libsqlite3"})
                EXPECT_FALSE(mapped.contains(library)) << library;
            p.closeWriteChannel();
            ASSERT_TRUE(p.waitForFinished(60000));
            EXPECT_EQ(p.exitCode(), 0);
        }
    }
    // Without its library beside it, the application says what is missing.
    QProcess p;
    p.setProcessEnvironment(headlessEnvironment(home.path()));
    p.start(copy, {});
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_EQ(p.readAllStandardError().toStdString(),
              ("wenlow: libwenlow-desktop.so is missing from beside " + alone.path() + "; install Wenlow again\n")
                  .toStdString());
}

TEST(RunModes, ToolServerLivesAsLongAsItsInput) {
    QTemporaryDir home;
    QProcess p;
    p.setProcessEnvironment(headlessEnvironment(home.path()));
    p.start(kBinary, {"--pill-calendar-mcp"});
    ASSERT_TRUE(p.waitForStarted(60000));
    EXPECT_FALSE(p.waitForFinished(500));
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
}

// As a Linux program: --help and --version answer without a display and exit 0; anything the
// application does not take (a switch that merely resembles a tool-server one included) is a usage
// error on standard error with status 2, in the user's language. Nothing starts, nothing is written.
TEST(RunModes, CommandLineAnswersWithoutADisplay) {
    const QByteArray usage =
        "Usage: wenlow [--help] [--version] [--pill-sessions-mcp [--scope-session-id ID] | --pill-calendar-mcp]\n";
    struct Case {
        QStringList args;
        const char *lang;
        int exitCode;
        QByteArray out; // exact, unless `outHas` is set
        QByteArray err;
        QStringList outHas = {};
    };
    const QStringList helpNames{
        "--pill-sessions-mcp", "--pill-calendar-mcp", "--scope-session-id", "--version", "--help", "-platform"};
    const Case cases[] = {
        {{"--help"}, "C", 0, "", "", helpNames},
        {{"-h"}, "C", 0, "", "", helpNames},
        {{"--help"}, "pt_BR.UTF-8", 0, "", "", {"Uso: wenlow", "--pill-sessions-mcp"}},
        {{"--version"}, "C", 0, "wenlow " WENLOW_VERSION "\n", ""},
        {{"-platform", "offscreen", "--version"}, "C", 0, "wenlow " WENLOW_VERSION "\n", ""},
        {{"--bogus"}, "C", 2, "", "wenlow: unknown option '--bogus'\n" + usage},
        {{"--bogus", "--help"}, "C", 2, "", "wenlow: unknown option '--bogus'\n" + usage},
        {{"--PILL-CALENDAR-MCP"}, "C", 2, "", "wenlow: unknown option '--PILL-CALENDAR-MCP'\n" + usage},
        {{"--pill-calendar-mcpx"}, "C", 2, "", "wenlow: unknown option '--pill-calendar-mcpx'\n" + usage},
        {{"--pill-sessions-mcp=1"}, "C", 2, "", "wenlow: unknown option '--pill-sessions-mcp=1'\n" + usage},
        {{"-pill-sessions-mcp"}, "C", 2, "", "wenlow: unknown option '-pill-sessions-mcp'\n" + usage},
        {{"x"}, "C", 2, "", "wenlow: unexpected argument 'x'\n" + usage},
        {{"-platform"}, "C", 2, "", "wenlow: option '-platform' needs a value\n" + usage},
        {{"--scope-session-id", "s1"},
         "C",
         2,
         "",
         "wenlow: --scope-session-id works only with --pill-sessions-mcp\n" + usage},
        // A tool server takes its switches and the scope with its value; nothing else goes unsaid.
        {{"--pill-sessions-mcp", "--scope-session-id"},
         "C",
         2,
         "",
         "wenlow: --scope-session-id needs a session id (leave the option out for no scope)\n" + usage},
        {{"--pill-sessions-mcp", "--bogus"}, "C", 2, "", "wenlow: unknown option '--bogus'\n" + usage},
        {{"--verbose", "--pill-calendar-mcp"}, "C", 2, "", "wenlow: unknown option '--verbose'\n" + usage},
        {{"--pill-calendar-mcp", "-platform", "offscreen"}, "C", 2, "", "wenlow: unknown option '-platform'\n" + usage},
        {{"--bogus"},
         "pt_BR.UTF-8",
         2,
         "",
         "wenlow: opção desconhecida '--bogus'\nUso: wenlow [--help] [--version] [--pill-sessions-mcp "
         "[--scope-session-id ID] | --pill-calendar-mcp]\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.args.join(' ') + " " + c.lang).toStdString());
        QTemporaryDir home;
        QProcessEnvironment env = headlessEnvironment(home.path());
        for (const char *var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"})
            env.remove(var);
        env.insert("LANG", c.lang);
        QProcess p;
        p.setProcessEnvironment(env);
        p.setStandardInputFile(QProcess::nullDevice());
        p.start(kBinary, c.args);
        ASSERT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), c.exitCode);
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        if (c.outHas.isEmpty()) {
            EXPECT_EQ(out.toStdString(), c.out.toStdString());
        } else {
            for (const QString &part : c.outHas)
                EXPECT_TRUE(out.contains(part)) << part.toStdString() << "\n" << out.toStdString();
        }
        EXPECT_EQ(QString::fromUtf8(p.readAllStandardError()).toStdString(), QString::fromUtf8(c.err).toStdString());
        EXPECT_TRUE(QDir(home.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    }
}

// Qt's own options are the application's: they start it.
TEST(RunModes, QtOptionsStartTheApplication) {
    const QStringList cases[] = {
        {"-platform", "offscreen"},
        {"--reverse"},
    };
    for (const QStringList &args : cases) {
        SCOPED_TRACE(args.join(' ').toStdString());
        QTemporaryDir home;
        QProcess p;
        p.setProcessEnvironment(demoEnvironment(home.path()));
        p.setStandardInputFile(QProcess::nullDevice());
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(kBinary, args);
        ASSERT_TRUE(p.waitForStarted(60000));
        // The application runs until it is told to quit: it catches SIGTERM once it is up.
        ASSERT_TRUE(wenlow::test::catchesSignal(p.processId(), SIGTERM)) << p.readAll().toStdString();
        ASSERT_EQ(p.state(), QProcess::Running) << p.readAll().toStdString();
        ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
        ASSERT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << p.readAll().toStdString();
        EXPECT_EQ(p.exitCode(), 0) << p.readAll().toStdString();
    }
}

// A quit signal that arrives while the application is still starting (its handlers in place, the
// application object perhaps not yet built) ends it cleanly, leaving nothing running.
TEST(RunModes, QuitSignalDuringStartEndsCleanly) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        QTemporaryDir home;
        QProcess p;
        p.setProcessEnvironment(demoEnvironment(home.path()));
        p.setStandardInputFile(QProcess::nullDevice());
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(kBinary, {});
        ASSERT_TRUE(p.waitForStarted(60000));
        ASSERT_TRUE(wenlow::test::catchesSignal(p.processId(), sig));
        ::kill(static_cast<pid_t>(p.processId()), sig);
        ASSERT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << p.readAll().toStdString();
        EXPECT_EQ(p.exitCode(), 0) << p.readAll().toStdString();
    }
}

// Started with no X11 display to open: one line that says so, in the user's language, and an error
// status; never Qt's abort with a core dump. Nothing is written in the home folder.
TEST(RunModes, WithoutADisplayItSaysSoInOneLineAndFails) {
    struct Case {
        const char *display; // none: unset
        const char *platform;
        const char *lang;
        const char *expected;
        bool waylandSession = false;
    };
    const Case cases[] = {
        {nullptr, nullptr, "C", "Wenlow needs an X11 display: DISPLAY is not set.\n"},
        {"", "xcb", "en_US.UTF-8", "Wenlow needs an X11 display: DISPLAY is not set.\n"},
        {":987", nullptr, "C", "Wenlow needs an X11 display: cannot open DISPLAY=:987.\n"},
        {"\x1b[31m:9", nullptr, "C", "Wenlow needs an X11 display: cannot open DISPLAY=?[31m:9.\n"},
        {nullptr, nullptr, "pt_BR.UTF-8",
         "O Wenlow precisa de um display X11: a variável DISPLAY não está definida.\n"},
        {nullptr, nullptr, "C",
         "Wenlow needs XWayland in this Wayland session, and DISPLAY is not set: install XWayland (Debian and Ubuntu: "
         "sudo apt install xwayland; Fedora: sudo dnf install xorg-x11-server-Xwayland) and log in again.\n",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.display ? c.display : "(unset)") + " " + c.lang);
        QTemporaryDir home;
        QProcessEnvironment env = headlessEnvironment(home.path());
        for (const char *var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"})
            env.remove(var);
        env.insert("LANG", c.lang);
        if (c.display) env.insert("DISPLAY", c.display);
        if (c.platform) env.insert("QT_QPA_PLATFORM", c.platform);
        if (c.waylandSession) {
            env.insert("WAYLAND_DISPLAY", "wayland-0");
            env.insert("XDG_SESSION_TYPE", "wayland");
        }
        QProcess p;
        p.setProcessEnvironment(env);
        p.setStandardInputFile(QProcess::nullDevice());
        p.start(kBinary, {});
        ASSERT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 1);
        EXPECT_EQ(QString::fromUtf8(p.readAllStandardError()).toStdString(), c.expected);
        EXPECT_EQ(p.readAllStandardOutput(), "");
        EXPECT_TRUE(QDir(home.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    }
}

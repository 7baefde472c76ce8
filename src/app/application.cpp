#include "app/application.h"

#include "app/app_delegate.h"
#include "app/platform_choice.h"
#include "shell/overlay_renderer.h"
#include "shell/x11_overlay.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace wenlow {
namespace {
int gSignalFds[2] = {-1, -1};

void onSignal(int) {
    // Async-signal-safe: one byte into a non-blocking socket, with the interrupted code's errno kept.
    const int savedErrno = errno;
    const char c = 1;
    [[maybe_unused]] auto n = ::write(gSignalFds[1], &c, 1);
    errno = savedErrno;
}

// SIGINT, SIGTERM and SIGHUP quit through the event loop, so the termination steps run. The handlers
// go in first thing: a signal that arrives while the application is still starting is kept in the
// socket and ends it cleanly as soon as the event loop runs.
bool installQuitSignalHandlers() {
    // Non-blocking both ways: a burst of signals must never block the handler, nor the reader.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, gSignalFds) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
    return true;
}

void watchQuitSignals(QApplication &app) {
    auto *notifier = new QSocketNotifier(gSignalFds[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char drain[64];
        while (::read(gSignalFds[0], drain, sizeof drain) > 0) {
        }
        QCoreApplication::quit();
    });
}
} // namespace

int runApplication(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const bool quitSignalsHandled = installQuitSignalHandlers();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("wenlow"));
    QApplication::setApplicationVersion(QStringLiteral(WENLOW_VERSION));
    QApplication::setQuitOnLastWindowClosed(false);
    if (quitSignalsHandled) watchQuitSignals(app);

    AppDelegate delegate;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate,
                     [&delegate] { delegate.applicationWillTerminate(); });
    // Launching once the event loop runs, as the platform's launch callback would.
    QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
    return app.exec();
}

int runDesktop(int argc, char **argv) {
    // Without a display Qt would abort with a core dump and a page about platform plugins.
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto choice = choosePlatform(
        arguments,
        [](const char *name) -> std::optional<std::string> {
            const char *v = std::getenv(name);
            return v ? std::optional<std::string>(v) : std::nullopt;
        },
        [] { return x11::displayOpens(); });
    if (choice.problem) {
        std::fprintf(stderr, "%s\n", choice.problem->c_str());
        return 1;
    }
    if (choice.notice) std::fprintf(stderr, "%s\n", choice.notice->c_str());
    // The application's own arguments plus the platform: the application object keeps the list.
    static std::vector<std::string> extra = choice.extraArguments;
    static std::vector<char *> args(argv, argv + argc);
    for (std::string &a : extra)
        args.push_back(a.data());
    int count = int(args.size());
    args.push_back(nullptr);
    chooseQuickRenderer(); // before the application object: Qt reads it when the first window is made
    return runApplication(count, args.data());
}
} // namespace wenlow

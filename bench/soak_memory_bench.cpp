// Resident memory over a long stretch of ordinary use: the application in demo mode (the real overlay,
// tray item, preferences and demo monitor, in a throw-away home) on a private Xvfb, driven the way a
// user drives it: expand, open a session, look at each tab, get a permission request and approve it,
// go back, collapse; every few minutes a burst of requests. It prints the resident memory once a
// minute and a summary at the end. Flat after the first minutes means nothing grows with use; the
// summary also gives the memory just before the first burst beside the memory once the user has
// closed the island and left it alone for a minute (idle_over_before_burst_mb), which should come
// back within 15 MB of it.
//
//   soak_memory_bench [--minutes N] [--step-ms M] [--burst N] [--burst-every MINUTES] [--approvals 0|1]
//                     [--no-teardown]
//
// Defaults: 30 minutes, one step every 250 ms, a burst of 300 requests every 5 minutes, one request
// per round (--approvals 0 leaves requests out, to tell their cost from the rest).
// WENLOW_SOAK_MINUTES overrides the default length.
#include "overlay_bench_support.h"

#include "app/app_delegate.h"
#include "model/demo_data.h"
#include "platform/memory.h"
#include "platform/uuid.h"

#include <QDir>

#include <cstdio>
#include <cstring>

using namespace wenlow;
using namespace wenlow::bench;

namespace {

struct Options {
    int minutes = 30;
    int stepMs = 250;
    int burst = 300;
    bool approvals = true;
    int burstEvery = 5;     // minutes
    bool teardown = true;   // --no-teardown: end without freeing, so a heap profiler sees what was held
};

Options parse(int argc, char **argv) {
    Options o;
    if (const int env = qEnvironmentVariableIntValue("WENLOW_SOAK_MINUTES"); env > 0) o.minutes = env;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--no-teardown") == 0) o.teardown = false;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--minutes") == 0) o.minutes = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--step-ms") == 0) o.stepMs = std::max(10, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--burst") == 0) o.burst = std::max(0, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--approvals") == 0) o.approvals = std::atoi(argv[++i]) != 0;
        else if (std::strcmp(argv[i], "--burst-every") == 0) o.burstEvery = std::max(1, std::atoi(argv[++i]));
    }
    return o;
}

PendingApproval request(const Session &session, int n) {
    PendingApproval r;
    r.id = newUuidText();
    r.source = session.agent;
    r.sessionKey = session.id;
    r.tool = "Bash";
    r.detail = "make test -j" + std::to_string(n % 8 + 1);
    r.cwd = session.cwd;
    return r;
}

// Approves every card of the selected session that still waits.
void approveWaiting(AppStore &store) {
    if (!store.selected()) return;
    std::vector<std::string> ids;
    for (const ChatMessage &m : store.messages(*store.selected()))
        if (m.action() && m.action()->status == ActionStatus::pending && m.requestId) ids.push_back(m.id);
    for (const std::string &id : ids) store.decide(id, ActionStatus::approved);
}

// One user's round through a session; `step` counts from 0 up without end.
void drive(AppStore &store, long step, bool approvals) {
    const std::vector<Session> sessions = store.sessions();
    if (sessions.empty()) return;
    const Session &session = sessions[static_cast<size_t>(step / 10) % sessions.size()];
    switch (step % 10) {
    case 0: store.setExpanded(true); break;
    case 1: store.select(QString::fromStdString(session.id)); break;
    case 2: store.setTab(DetailTab::progress); break;
    case 3: store.setTab(DetailTab::chat); break;
    case 4:
        if (approvals) store.receiveApproval(request(session, int(step)));
        break;
    case 5: approveWaiting(store); break;
    case 6: store.setTab(DetailTab::pill); break;
    case 7: store.setTab(DetailTab::metrics); break;
    case 8: store.back(); break;
    case 9: store.back(); break;
    }
}

// Many requests at once for the selected session, all approved.
void burstOfRequests(AppStore &store, int count) {
    const std::vector<Session> sessions = store.sessions();
    if (sessions.empty() || count <= 0) return;
    store.setExpanded(true);
    store.select(QString::fromStdString(sessions.front().id));
    store.setTab(DetailTab::chat);
    for (int i = 0; i < count; ++i) store.receiveApproval(request(sessions.front(), i));
    runEvents(200);
    approveWaiting(store);
    store.back();
    store.back();
}

} // namespace

int main(int argc, char **argv) {
    configureAllocator(); // as the application's main does
    std::signal(SIGPIPE, SIG_IGN);
    const Options options = parse(argc, argv);
    startPrivateDisplay();
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("WENLOW_MOCK", "1", 1);
    chooseQuickRenderer();
    // A throw-away home: the demo run writes nothing of the user's.
    QTemporaryDir home;
    setenv("HOME", home.path().toUtf8().constData(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toUtf8().constData(), 1);
    setenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/.local/share")).toUtf8().constData(), 1);
    setenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/.cache")).toUtf8().constData(), 1);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("wenlow"));
    QApplication::setQuitOnLastWindowClosed(false);
    Settings settings(home.path() + QStringLiteral("/settings.json"));
    Settings::setShared(&settings);
    {
        AppDelegate delegate;
        delegate.startServices();
        AppStore &store = delegate.store();
        runEvents(2000);

        std::printf("minute,rss_mb,threads\n");
        std::printf("0,%.1f,%.0f\n", procStatus("VmRSS") / 1024.0, procStatus("Threads"));
        std::fflush(stdout);
        long step = 0;
        std::vector<double> perMinute;
        double beforeFirstBurst = 0;
        QTimer driver;
        QObject::connect(&driver, &QTimer::timeout, [&] { drive(store, step++, options.approvals); });
        driver.start(options.stepMs);
        for (int minute = 1; minute <= options.minutes; ++minute) {
            if (minute % options.burstEvery == 0) {
                if (beforeFirstBurst == 0) beforeFirstBurst = procStatus("VmRSS") / 1024.0;
                burstOfRequests(store, options.burst);
            }
            runEvents(60 * 1000);
            const double rss = procStatus("VmRSS") / 1024.0;
            perMinute.push_back(rss);
            std::printf("%d,%.1f,%.0f\n", minute, rss, procStatus("Threads"));
            std::fflush(stdout);
        }
        driver.stop();
        // The user closes the island and leaves it for a minute: what comes back.
        store.setExpanded(false);
        store.setRoute(DetailRoute::list);
        runEvents(60 * 1000);
        const double idle = procStatus("VmRSS") / 1024.0;
        const double peak = *std::max_element(perMinute.begin(), perMinute.end());
        const size_t warm = std::min<size_t>(5, perMinute.size() - 1);
        std::printf("# steps=%ld peak_mb=%.1f after_warmup_mb=%.1f last_mb=%.1f idle_mb=%.1f "
                    "before_first_burst_mb=%.1f idle_over_before_burst_mb=%.1f "
                    "growth_after_warmup_mb_per_min=%.2f\n",
                    step, peak, perMinute[warm], perMinute.back(), idle, beforeFirstBurst,
                    beforeFirstBurst > 0 ? idle - beforeFirstBurst : 0.0,
                    perMinute.size() > warm + 1
                        ? (perMinute.back() - perMinute[warm]) / double(perMinute.size() - 1 - warm)
                        : 0.0);
        std::fflush(stdout);
        if (!options.teardown) std::_Exit(0);
    }
    Settings::setShared(nullptr);
    stopPrivateDisplay();
    return 0;
}

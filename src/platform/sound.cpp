#include "platform/sound.h"

#include "platform/child_process.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <atomic>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace wenlow {
namespace {

std::atomic<SoundPlayer *> g_override{nullptr};

// The product's sound names mapped onto the freedesktop sound theme's event ids.
QString eventId(const QString &name) {
    if (name == QLatin1String("Glass")) return QStringLiteral("message-new-instant");
    return QStringLiteral("dialog-information");
}

std::string native(const QString &s) { return QFile::encodeName(s).toStdString(); }

} // namespace

struct DesktopSoundPlayer::State {
    Resolver resolver;
    std::mutex lock;
    std::condition_variable wake;
    std::optional<QString> request; // the one chime waiting for the worker
    bool quit = false;
    bool workerStarted = false;
    // Set while a chime is asked for or playing; a play() meanwhile is dropped without locking.
    std::atomic<bool> busy{false};
    // When the last chime was taken, as steady-clock ticks.
    std::atomic<std::chrono::steady_clock::rep> lastStart{std::numeric_limits<std::chrono::steady_clock::rep>::min()};
};

SoundPlayer &SoundPlayer::shared() {
    if (SoundPlayer *p = g_override.load()) return *p;
    static DesktopSoundPlayer player;
    return player;
}

void SoundPlayer::setShared(SoundPlayer *player) { g_override.store(player); }

DesktopSoundPlayer::Command DesktopSoundPlayer::desktopCommand(const QString &name) {
    const QString id = eventId(name);
    const QString canberra = QStandardPaths::findExecutable(QStringLiteral("canberra-gtk-play"));
    if (!canberra.isEmpty()) return {native(canberra), "-i", native(id)};
    // PulseAudio's player, else PipeWire's (desktops without the PulseAudio tools have only this one).
    QString player = QStandardPaths::findExecutable(QStringLiteral("paplay"));
    if (player.isEmpty()) player = QStandardPaths::findExecutable(QStringLiteral("pw-play"));
    if (player.isEmpty()) return {};
    for (const char *ext : {".oga", ".ogg", ".wav"}) {
        const QString file = QStringLiteral("/usr/share/sounds/freedesktop/stereo/") + id + QLatin1String(ext);
        if (QFileInfo::exists(file)) return {native(player), native(file)};
    }
    return {};
}

DesktopSoundPlayer::DesktopSoundPlayer() : DesktopSoundPlayer(Resolver(&DesktopSoundPlayer::desktopCommand)) {}

DesktopSoundPlayer::DesktopSoundPlayer(Resolver resolver) : m_state(std::make_shared<State>()) {
    m_state->resolver = std::move(resolver);
}

DesktopSoundPlayer::~DesktopSoundPlayer() {
    // The worker holds the state itself and ends after the chime it may be playing.
    std::lock_guard guard(m_state->lock);
    m_state->quit = true;
    m_state->wake.notify_all();
}

void DesktopSoundPlayer::play(const QString &name) {
    using Steady = std::chrono::steady_clock;
    State &s = *m_state;
    const auto now = Steady::now().time_since_epoch().count();
    const auto gap = std::chrono::duration_cast<Steady::duration>(kQuietGap).count();
    const auto last = s.lastStart.load();
    if (last != std::numeric_limits<Steady::rep>::min() && now - last < gap) return;
    bool expected = false;
    if (!s.busy.compare_exchange_strong(expected, true)) return; // one is asked for or playing
    s.lastStart.store(now);

    std::lock_guard guard(s.lock);
    s.request = name;
    if (!s.workerStarted) {
        s.workerStarted = true;
        // Detached, holding the state: the process-wide player is destroyed at exit, and nothing may
        // wait there for a chime to end.
        std::thread([state = m_state] {
            std::unique_lock lock(state->lock);
            for (;;) {
                state->wake.wait(lock, [&] { return state->quit || state->request.has_value(); });
                if (state->quit) return;
                const QString next = *state->request;
                state->request.reset();
                lock.unlock();
                const Command command = state->resolver(next);
                if (!command.empty()) {
                    ChildProcessOptions options;
                    options.maxOutput = 0;
                    options.timeLimit = kPlayerTimeLimit;
                    runChildProcess(command.front(), Command(command.begin() + 1, command.end()), options);
                }
                state->busy.store(false);
                lock.lock();
            }
        }).detach();
    }
    s.wake.notify_one();
}

} // namespace wenlow

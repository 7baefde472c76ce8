#include "platform/sound.h"

#include "platform/child_process.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include <atomic>
#include <string>
#include <vector>

namespace wenlow {
namespace {

std::atomic<SoundPlayer *> g_override{nullptr};

// The product's sound names mapped onto the freedesktop sound theme's event ids.
QString eventId(const QString &name) {
    if (name == QLatin1String("Glass")) return QStringLiteral("message-new-instant");
    return QStringLiteral("dialog-information");
}

// Through our own spawner rather than QProcess: the player must not inherit the application's
// ignored SIGPIPE nor its descriptors.
void startPlayer(const QString &program, const QStringList &arguments) {
    std::vector<std::string> args;
    for (const QString &a : arguments) args.push_back(QFile::encodeName(a).toStdString());
    startDetachedChildProcess(QFile::encodeName(program).toStdString(), args);
}

} // namespace

SoundPlayer &SoundPlayer::shared() {
    if (SoundPlayer *p = g_override.load()) return *p;
    static DesktopSoundPlayer player;
    return player;
}

void SoundPlayer::setShared(SoundPlayer *player) { g_override.store(player); }

void DesktopSoundPlayer::play(const QString &name) {
    const QString id = eventId(name);
    // Detached: the chime must never hold up the caller (the store runs on the main thread).
    const QString canberra = QStandardPaths::findExecutable(QStringLiteral("canberra-gtk-play"));
    if (!canberra.isEmpty()) {
        startPlayer(canberra, {QStringLiteral("-i"), id});
        return;
    }
    // PulseAudio's player, else PipeWire's (desktops without the PulseAudio tools have only this one).
    QString player = QStandardPaths::findExecutable(QStringLiteral("paplay"));
    if (player.isEmpty()) player = QStandardPaths::findExecutable(QStringLiteral("pw-play"));
    if (player.isEmpty()) return;
    for (const char *ext : {".oga", ".ogg", ".wav"}) {
        const QString file = QStringLiteral("/usr/share/sounds/freedesktop/stereo/") + id + QLatin1String(ext);
        if (QFileInfo::exists(file)) {
            startPlayer(player, {file});
            return;
        }
    }
}

} // namespace wenlow

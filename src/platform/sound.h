#pragma once
// Short system sounds ("Glass" when a permission request arrives). The player is replaceable so tests
// can count what would be played; the real one hands the sound to the desktop's event-sound player
// without waiting for it.

#include <QString>

namespace wenlow {

class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;
    // Plays the named sound asynchronously; a missing player or sound is silently skipped.
    virtual void play(const QString &name) = 0;

    // The process-wide player (the desktop one unless replaced).
    static SoundPlayer &shared();
    // Tests hand in their own player; nullptr restores the default.
    static void setShared(SoundPlayer *player);
};

// Plays through canberra-gtk-play (freedesktop sound theme), else paplay or pw-play of the theme's file.
class DesktopSoundPlayer final : public SoundPlayer {
public:
    void play(const QString &name) override;
};

} // namespace wenlow

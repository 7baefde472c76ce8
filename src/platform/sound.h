#pragma once
// Short system sounds ("Glass" when a permission request arrives). The player is replaceable so tests
// can count what would be played; the real one hands the sound to the desktop's event-sound player
// without waiting for it.

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
//
// A burst of requests must not become a burst of players: at most one chime plays at a time and none
// starts within kQuietGap of the previous one; the rest are dropped. The player is looked up and
// started on one worker thread of the player's own, so play() costs the caller a few atomic steps.
class DesktopSoundPlayer final : public SoundPlayer {
public:
    // The program and arguments that play a sound name; empty when nothing can play it.
    using Command = std::vector<std::string>;
    using Resolver = std::function<Command(const QString &name)>;

    static constexpr std::chrono::milliseconds kQuietGap{1000};
    // A player still running after this is ended: a hung sound server must not silence every later chime.
    static constexpr std::chrono::milliseconds kPlayerTimeLimit{5000};

    DesktopSoundPlayer();
    // Tests pass their own resolver (a recording script in place of the desktop player).
    explicit DesktopSoundPlayer(Resolver resolver);
    ~DesktopSoundPlayer() override;

    void play(const QString &name) override;

    // The desktop's command for a sound name (what the default resolver answers).
    static Command desktopCommand(const QString &name);

private:
    struct State;
    std::shared_ptr<State> m_state; // shared with the worker thread, which may outlive this object
};

} // namespace wenlow

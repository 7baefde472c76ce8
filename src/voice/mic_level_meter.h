#pragma once
// Shows that the microphone hears the user: a live loudness level 0..1 for a level bar.
// Records nothing and recognizes nothing.

#include "voice/audio_input.h"

#include <QObject>
#include <QTimer>

#include <memory>

namespace wenlow {

class MicLevelMeter final : public QObject {
    Q_OBJECT
    Q_PROPERTY(float level READ level NOTIFY levelChanged)
    Q_PROPERTY(bool running READ isRunning NOTIFY runningChanged)
    // Why the last start failed: "noSoundServer", "noPulseLayer" (PipeWire without pipewire-pulse),
    // "noSoundServerAccess" (its socket refuses this user), "soundServerNotAnswering" (it took the
    // connection and has not answered), "soundServerRestarted" (it ended under the meter and runs
    // again), "noMicrophone", "openFailed", or "" (none). After the server ended under the meter, the
    // problem follows it while the meter is stopped, so it never says the server is missing once it
    // runs again.
    Q_PROPERTY(QString problem READ problem NOTIFY runningChanged)
    // While a start waits for the sound server's answer (neither running nor failed yet).
    Q_PROPERTY(bool starting READ isStarting NOTIFY runningChanged)
public:
    explicit MicLevelMeter(QObject *parent = nullptr);  // the system's default input
    explicit MicLevelMeter(std::unique_ptr<AudioInput> input, QObject *parent = nullptr);
    ~MicLevelMeter() override;  // stops the input

    float level() const { return m_level; }
    bool isRunning() const { return m_running; }
    bool isStarting() const { return m_opening; }
    QString problem() const { return m_problem; }

    // Opens the input (float samples asked for; 16-bit and others are converted). Does nothing while
    // running; when there is no device or it fails to open, stays stopped with level 0 and says why
    // in `problem` (the devices are looked up afresh at every start).
    Q_INVOKABLE void start();
    // When running: closes the input and sets the level to 0; otherwise nothing.
    Q_INVOKABLE void stop();

Q_SIGNALS:
    void levelChanged();
    void runningChanged();

private:
    void setLevel(float level);
    void setProblem(const QString &problem);
    std::unique_ptr<AudioInput> m_input;
    QTimer m_serverWatch;  // after the server ended under the meter: until it is back
    float m_level = 0;
    bool m_running = false;
    bool m_opening = false; // an open waits for the sound server's answer
    QString m_problem;
};

} // namespace wenlow

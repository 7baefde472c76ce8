#pragma once
// How the overlay draws: the Qt Quick renderer chosen for the machine, and the frame rate of its
// ambient motion (pulse, blink, shimmer), which needs far fewer frames than a spring does.

#include <QAnimationDriver>
#include <QElapsedTimer>
#include <QTimer>

namespace wenlow {

// What the renderer choice looks at; probeRenderer() reads it from the environment and the X server.
struct RendererProbe {
    bool userChose = false;        // QT_QUICK_BACKEND or QSG_RHI_BACKEND is set: leave it alone
    bool x11 = false;              // the application will run on xcb
    bool forcedSoftwareGL = false; // LIBGL_ALWAYS_SOFTWARE=1 or a software Gallium driver
    bool directRendering = false;  // the X server offers DRI3 or DRI2
    bool renderNode = false;       // a /dev/dri device this user may open
};

RendererProbe probeRenderer();
// True when Qt Quick should use its software scene graph: OpenGL would be Mesa's software
// rasteriser, which repaints the whole window on every frame where the software scene graph
// repaints only what changed.
bool preferSoftwareSceneGraph(const RendererProbe &probe);
// Makes the choice; call before the application object exists.
void chooseQuickRenderer();

// Drives the main thread's animations at a reduced rate (the ambient interval), or at the full
// rate for a while after fullRateFor(): springs and fades keep their smoothness, while a pulse that
// runs for hours costs a third of the frames or less. Installed by the application's overlay; tests
// install their own.
class FrameLimitedAnimationDriver : public QAnimationDriver {
public:
    static constexpr int kAmbientIntervalMs = 50; // 20 frames a second: the shimmer still glides
    static constexpr int kFullIntervalMs = 16;

    explicit FrameLimitedAnimationDriver(QObject *parent = nullptr);
    ~FrameLimitedAnimationDriver() override;
    void fullRateFor(int ms);
    void setAmbientInterval(int ms);
    int interval() const { return m_timer.interval(); }

protected:
    void start() override;
    void stop() override;

private:
    void tick();
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_fullUntil = 0;
    int m_ambientMs = kAmbientIntervalMs;
};

} // namespace wenlow

/*
 * Picks the Qt Quick renderer from environment variables, the /dev/dri device nodes and the X
 * server's DRI extensions, and paces animations with a timer. probeRenderer gathers the facts,
 * preferSoftwareSceneGraph weighs them, and chooseQuickRenderer applies the result. The animation
 * driver installs itself when constructed. Each timer tick advances the animations and then the
 * pulse clock, dropping back to the ambient interval once the last full-rate deadline has passed.
 */
#include "shell/overlay_renderer.h"

#include "shell/pulse_clock.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace wenlow {

namespace {
bool serverHasExtension(xcb_connection_t *c, const char *name) {
    auto cookie = xcb_query_extension(c, uint16_t(std::strlen(name)), name);
    xcb_query_extension_reply_t *reply = xcb_query_extension_reply(c, cookie, nullptr);
    // A failed query gives a null reply, which counts as absent; free on null does nothing.
    const bool present = reply && reply->present;
    free(reply);
    return present;
}
} // namespace

RendererProbe probeRenderer() {
    RendererProbe p;
    p.userChose = qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND");
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    // A Wayland platform chosen by the user is replaced by xcb at start.
    p.x11 = !qEnvironmentVariableIsEmpty("DISPLAY") &&
            (platform.isEmpty() || platform.startsWith("xcb") || platform.startsWith("wayland"));
    const QByteArray gallium = qgetenv("GALLIUM_DRIVER");
    p.forcedSoftwareGL =
        qgetenv("LIBGL_ALWAYS_SOFTWARE") == "1" || gallium == "llvmpipe" || gallium == "softpipe" || gallium == "swr";
    const QDir dri(QStringLiteral("/dev/dri"));
    for (const QString &name : dri.entryList({QStringLiteral("renderD*"), QStringLiteral("card*")}, QDir::System)) {
        // The first node this user can both read and write is enough.
        if (::access(QFile::encodeName(dri.filePath(name)).constData(), R_OK | W_OK) == 0) {
            p.renderNode = true;
            break;
        }
    }
    if (p.x11 && !p.userChose) {
        // A short-lived connection of our own: the application's does not exist yet.
        if (xcb_connection_t *c = xcb_connect(nullptr, nullptr); c && !xcb_connection_has_error(c)) {
            // When the user chose a backend this stays false unprobed, which is harmless because
            // preferSoftwareSceneGraph returns early on userChose.
            p.directRendering = serverHasExtension(c, "DRI3") || serverHasExtension(c, "DRI2");
            xcb_disconnect(c);
        } else if (c) {
            // A connection in an error state must still be released.
            xcb_disconnect(c);
        }
    }
    return p;
}

bool preferSoftwareSceneGraph(const RendererProbe &p) {
    if (p.userChose || !p.x11) return false;
    // Xvfb, Xvnc and remote desktops offer no direct rendering: GL there is the software rasteriser.
    return p.forcedSoftwareGL || !p.directRendering || !p.renderNode;
}

void chooseQuickRenderer() {
    if (preferSoftwareSceneGraph(probeRenderer())) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

FrameLimitedAnimationDriver::FrameLimitedAnimationDriver(QObject *parent) : QAnimationDriver(parent) {
    m_clock.start();
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(kAmbientIntervalMs);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
    install();
}

FrameLimitedAnimationDriver::~FrameLimitedAnimationDriver() { uninstall(); }

void FrameLimitedAnimationDriver::fullRateFor(int ms) {
    // Overlapping requests keep the later deadline: fullRateFor(500) at 1000 ms, then
    // fullRateFor(100) at 1200 ms, still runs full rate until 1500 ms.
    m_fullUntil = std::max(m_fullUntil, m_clock.elapsed() + ms);
    if (m_timer.interval() != kFullIntervalMs) m_timer.setInterval(kFullIntervalMs);
}

void FrameLimitedAnimationDriver::setAmbientInterval(int ms) {
    // Never faster than full rate. While at full rate, the new value waits until tick drops back.
    m_ambientMs = std::max(ms, kFullIntervalMs);
    if (m_timer.interval() != kFullIntervalMs) m_timer.setInterval(m_ambientMs);
}

void FrameLimitedAnimationDriver::start() {
    QAnimationDriver::start();
    m_timer.start();
}

void FrameLimitedAnimationDriver::stop() {
    m_timer.stop();
    QAnimationDriver::stop();
}

void FrameLimitedAnimationDriver::tick() {
    // With a deadline of 1500 ms, a tick at 1504 ms switches the timer to m_ambientMs before this
    // frame is advanced.
    if (m_timer.interval() == kFullIntervalMs && m_clock.elapsed() >= m_fullUntil) m_timer.setInterval(m_ambientMs);
    advance();
    PulseClock::instance().frame(); // a pulse step due soon shares this frame
}

} // namespace wenlow

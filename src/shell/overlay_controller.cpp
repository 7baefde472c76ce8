#include "shell/overlay_controller.h"

#include "platform/memory.h"
#include "platform/settings.h"
#include "shell/input_guard.h"
#include "shell/keyboard_return.h"
#include "shell/key_repeat.h"
#include "shell/overlay_renderer.h"
#include "shell/pulse_clock.h"
#include "shell/pill_drag.h"
#include "shell/session_list_model.h"
#include "shell/shadow_image.h"
#include "shell/theme.h"
#include "shell/window_cover.h"
#include "shell/x11_overlay.h"
#include "store/app_store.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPauseAnimation>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QSurfaceFormat>
#include <QTimer>

#include <algorithm>

#include <xcb/xcb.h>

namespace wenlow {

void registerShellQmlTypes() {
    static bool done = false;
    if (done) return;
    done = true;
    qmlRegisterSingletonType<ThemeObject>("Wenlow.Shell", 1, 0, "Theme",
                                          [](QQmlEngine *, QJSEngine *) -> QObject * { return new ThemeObject; });
    qmlRegisterUncreatableType<SessionListModel>("Wenlow.Shell", 1, 0, "SessionListModel", "made by the overlay");
    qmlRegisterType<PulseRing>("Wenlow.Shell", 1, 0, "PulseRing");
}

namespace {
// Room around the island for its shadows (the wide one reaches 30 points around it, 24 lower).
constexpr double kShadowSide = 60, kShadowTop = 16, kShadowBottom = 84;
// Collapsed, little moves on Qt's animation timer (the pulse has its own, slower clock): 15 frames a
// second are plenty for the fades that remain.
constexpr int kCollapsedAmbientIntervalMs = 66;
// How long after the user's last pointer or key event animations keep the full rate.
constexpr int kInteractionFullRateMs = 500;

SurfaceMode modeFromWord(const QString &w) {
    return w == QLatin1String("notch") ? SurfaceMode::notch : SurfaceMode::pill;
}
DetailRoute routeFromWord(const QString &w) {
    return w == QLatin1String("detail") ? DetailRoute::detail : DetailRoute::list;
}
} // namespace

OverlayController::OverlayController(AppStore *store, QObject *pillAgents, QObject *parent)
    : OverlayController(store, pillAgents, Options{.limitAmbientFrameRate = true, .keyboardReturn = true}, parent) {}

OverlayController::OverlayController(AppStore *store, QObject *pillAgents, Options options, QObject *parent)
    : QObject(parent), m_store(store), m_pillAgents(pillAgents), m_displays(std::move(options.displays)),
      m_compositedOverride(options.composited), m_blurOverride(options.blurBehind),
      m_inputShapeHonoured(options.inputShapeHonoured.value_or(!x11::isXWayland())), m_xwayland(x11::isXWayland()) {
    if (!m_displays) m_displays = std::make_shared<QtDisplaySource>();
    if (options.limitAmbientFrameRate) {
        m_frameDriver = new FrameLimitedAnimationDriver(this);
        m_frameDriver->setAmbientInterval(kCollapsedAmbientIntervalMs);
    }
    m_idleRelease.setSingleShot(true);
    m_idleRelease.setInterval(std::max(options.idleReleaseMs, 0));
    connect(&m_idleRelease, &QTimer::timeout, this, &OverlayController::releaseIdleMemory);
    m_cover = new WindowCoverWatcher(this);
    connect(m_cover, &WindowCoverWatcher::coveredChanged, this, &OverlayController::coveredChanged);
    setUp(options.showWindow);
    // Where the window manager does not manage the island it never sees the island take the keyboard,
    // and may leave it on no window should we die while the panel is open (Fluxbox does). Under
    // XWayland the compositor moves the keyboard, not the X focus; a managed island's end is the window
    // manager's to answer.
    if (options.keyboardReturn && x11::available() && m_windowing.unmanaged && !m_xwayland &&
        x11::windowManagerRunning())
        m_keyboardReturn = KeyboardReturn::start();
}

OverlayController::~OverlayController() {
    if (qApp) qApp->removeEventFilter(this);
    if (qApp) qApp->removeNativeEventFilter(this);
    if (m_store) m_store->onPillDropped = nullptr;
    // Quitting with the panel open: the keyboard goes back to the user's window, not to the root
    // window the server leaves it with once ours is gone.
    if (m_view && m_focusBefore && x11::available() && x11::focusedWindow() == uint32_t(m_view->winId()))
        returnKeyboard(0);
    if (m_keyboardReturn) m_keyboardReturn->islandFree();
    delete m_view;
}

QQuickWindow *OverlayController::window() const { return m_view; }

void OverlayController::releaseIdleMemory() {
    if (!m_view || !m_store || m_store->expanded()) return;
    // The compiled components stay: there is one per view file however many cards came, and
    // dropping them would make the next open compile the detail page again.
    m_view->engine()->collectGarbage();
    releaseFreedMemoryInBackground();
    ++m_idleReleases;
}

void OverlayController::setUp(bool showWindow) {
    registerShellQmlTypes();
    // Subpixel antialiasing blends colour fringes against whatever lies behind a translucent
    // window; the overlay's text is drawn in grayscale (the default font of every Text item).
    QFont font = QGuiApplication::font();
    if (!(font.styleStrategy() & QFont::NoSubpixelAntialias)) {
        font.setStyleStrategy(QFont::StyleStrategy(font.styleStrategy() | QFont::NoSubpixelAntialias));
        QGuiApplication::setFont(font);
    }
    m_model = new SessionListModel(m_store, this);
    m_settleTimer.setSingleShot(true);
    connect(&m_settleTimer, &QTimer::timeout, this, [this] {
        m_settling = false;
        updateWindowGeometry();
        applyInputShape();
    });
    m_drag = new PillDrag(m_store, this);
    m_headerGuard = new QPauseAnimation(kHeaderTapGuardMs, this);

    m_view = new QQuickView;
    m_view->setTitle(QStringLiteral("Wenlow"));
    // Collapsed, the overlay never takes the keyboard (WM_HINTS input false): a click or a drag on
    // the pill leaves the user's terminal focused. Expanding lifts this for as long as it lasts.
    m_view->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint |
                     Qt::WindowDoesNotAcceptFocus);
    if (x11::available()) m_windowing = islandWindowingFor(x11::windowManagerName());
    if (m_windowing.unmanaged) m_view->setFlag(Qt::BypassWindowManagerHint, true);
    QSurfaceFormat format = m_view->format();
    format.setAlphaBufferSize(8);
    m_view->setFormat(format);
    m_view->setColor(Qt::transparent);
    m_view->setResizeMode(QQuickView::SizeRootObjectToView);
    m_view->resize(100, 100);
    m_drag->watch(m_view);
    connect(m_view, &QWindow::visibleChanged, this, &OverlayController::windowVisibleChanged);
    connect(m_view, &QWindow::activeChanged, this, [this] {
        // The user went to another program's window: the open panel closes (also where no click of
        // theirs was seen: the window manager's switcher, a Wayland window beside XWayland).
        // A window of ours taking the keyboard (the preferences, a modal dialog) leaves it as it is.
        // Unmanaged under XWayland the compositor alone gives the keyboard; the X focus says nothing.
        // Qt reports a lost focus only a moment later, unless it reads the focus coming back first: the
        // loss from handing the keyboard back may arrive after the next opening took it again, so the
        // X server says whether the island has it now. Nor is it a loss when the island has not had
        // the keyboard since it opened: after our tray icon's menu closes Qt takes the island for
        // focused again, though the keyboard went back to the user's window, and says otherwise only
        // as the next opening waits for the window manager to hand the island the keyboard.
        const bool holds = x11::available() && x11::focusedWindow() == uint32_t(m_view->winId());
        if (holds && m_store && m_store->expanded()) m_heldSinceOpening = true;
        if (x11::available() && !(m_windowing.unmanaged && m_xwayland) && m_store && m_store->expanded() &&
            !m_view->isActive() && !QGuiApplication::focusWindow() && !holds && m_heldSinceOpening) {
            m_store->setExpanded(false);
            m_store->setRoute(DetailRoute::list);
        }
    });

    QQmlContext *ctx = m_view->rootContext();
    ctx->setContextProperty(QStringLiteral("store"), m_store.data());
    ctx->setContextProperty(QStringLiteral("sessionModel"), m_model);
    ctx->setContextProperty(QStringLiteral("pillDrag"), m_drag);
    ctx->setContextProperty(QStringLiteral("overlay"), this);
    ctx->setContextProperty(QStringLiteral("pillAgents"), m_pillAgents.data());
    m_view->engine()->addImageProvider(QStringLiteral("wenlowshadow"), new ShadowImageProvider);
    m_view->setSource(QUrl(QStringLiteral("qrc:/wenlow/shell/RootOverlay.qml")));
    for (const auto &e : m_view->errors())
        qWarning("Overlay: %s", qPrintable(e.toString()));
    if (QQuickItem *root = m_view->rootObject()) m_island = root->findChild<QQuickItem *>(QStringLiteral("island"));
    if (m_island) {
        // The outline the X server clips the window to follows the island through its springs.
        for (const char *name : {"x", "y", "width", "height", "topRadius", "bottomRadius"})
            QQmlProperty(m_island, QString::fromLatin1(name)).connectNotifySignal(this, SLOT(updateOutline()));
    }

    place(homeDisplay());
    // An offset saved on a larger display (or at a smaller scale) would leave the pill across two
    // displays, or off this one, from the start.
    clampPillOffset();

    if (showWindow) show();

    if (m_store) {
        m_store->onPillDropped = [self = QPointer<OverlayController>(this)] {
            if (self) self->pillDropped();
        };
    }
    qApp->installEventFilter(this);
    if (x11::available()) qApp->installNativeEventFilter(this);
    markMissedKeyRepeats(); // ahead of this filter: a held Escape goes back once
    if (x11::available()) {
        m_guard = new InputGuard(this);
        if (!m_guard->running()) {
            delete m_guard;
            m_guard = nullptr;
        }
    }
    if (m_guard) {
        connect(m_guard, &InputGuard::escapeHandedBack, this, [this](quint32 window) {
            // The keyboard is with the user's window already (or on its way back, the island's
            // window unmapped for it); the island follows.
            m_keyboardReturned = true;
            if (m_store && m_store->expanded()) {
                m_islandWithdrawn = !window;
                m_store->setExpanded(false);
                m_store->setRoute(DetailRoute::list);
            } else if (!window && m_view->isVisible()) {
                // Closed meanwhile by other means: the window comes back all the same.
                m_view->hide();
                show();
            }
        });
        connect(m_guard, &InputGuard::clicked, this, &OverlayController::clickedAt);
        // Under XWayland a window the compositor focuses is raised in the X stacking order, where it
        // would take the clicks meant for the pill the compositor still draws above it.
        if (m_windowing.unmanaged && m_xwayland)
            m_guard->keepAbove(uint32_t(m_view->winId()), m_windowing.belowFullscreen);
    }

    if (m_store) {
        connect(m_store, &AppStore::expandedChanged, this, &OverlayController::expandedChanged);
        connect(m_store, &AppStore::modeChanged, this, &OverlayController::modeChanged);
        auto refresh = [this] {
            updateWindowGeometry();
            applyInputShape();
        };
        connect(m_store, &AppStore::pillOffsetChanged, this, refresh);
        connect(m_store, &AppStore::pillDragTranslationChanged, this, refresh);
        connect(m_store, &AppStore::tabChanged, this, &OverlayController::motionStarted);
        connect(m_store, &AppStore::routeChanged, this, [this, refresh] {
            motionStarted();
            refresh();
            updateGuard();
        });
        connect(m_store, &AppStore::sessionsChanged, this, refresh);
        m_lastExpanded = m_store->expanded();
        if (m_lastExpanded) {
            // Made expanded: the grab and the keyboard wait until the window is on screen.
            m_takeInputPending = true;
            expandedChanged();
            takeExpandedInput();
        }
        modeChanged(); // the current mode counts as a change: a notch overlay goes to the primary display
    }

    auto later = [this] { QTimer::singleShot(0, this, &OverlayController::screenParametersChanged); };
    auto watchScreen = [this, later](QScreen *s) { connect(s, &QScreen::geometryChanged, this, later); };
    for (QScreen *s : QGuiApplication::screens())
        watchScreen(s);
    connect(qApp, &QGuiApplication::screenAdded, this, [later, watchScreen](QScreen *s) {
        watchScreen(s);
        later();
    });
    connect(qApp, &QGuiApplication::screenRemoved, this, later);
    connect(qApp, &QGuiApplication::primaryScreenChanged, this, later);
}

void OverlayController::show() {
    if (!m_view) return;
    // Unmanaged, the window is on every workspace anyway. Before mapping for window managers that
    // read the desktop at map time, after for the others.
    if (!m_windowing.unmanaged) x11::makeSticky(m_view->winId());
    announceWindowType();
    m_view->show();
    m_cover->watch(m_view->winId());
    if (!m_windowing.unmanaged) x11::makeSticky(m_view->winId());
    m_appliedShape.reset(); // a new platform window starts without our input region
    m_outlineApplied = false;
    m_appliedBlur.clear();
    applyInputShape();
    updateOutline();
    if (x11::available()) m_view->raise();
}

void OverlayController::announceWindowType() {
    if (!m_view || !x11::available()) return;
    if (m_windowing.unmanaged) {
        // wlroots compositors give an unmanaged window the keyboard when it maps unless its type
        // says it takes none (a utility window); the pointer moving in it lifts this (eventFilter),
        // so that a click gives the expanded island the keyboard.
        if (m_xwayland) {
            x11::setWindowType(m_view->winId(), {"_NET_WM_WINDOW_TYPE_UTILITY", "_KDE_NET_WM_WINDOW_TYPE_OVERRIDE",
                                                 "_NET_WM_WINDOW_TYPE_NORMAL"});
            m_clickTakesKeyboard = false;
        }
        return;
    }
    if (m_windowing.windowType.isEmpty()) return;
    x11::setWindowType(m_view->winId(), m_windowing.windowType);
    // Qt wrote its own type meanwhile (it does on every change of the window's flags), and the window
    // manager may have sorted the window by it.
    if (m_view->isVisible()) x11::renewAbove(m_view->winId());
}

void OverlayController::setTakesFocus(bool on) {
    m_view->setFlag(Qt::WindowDoesNotAcceptFocus, !on);
    announceWindowType();
}

bool OverlayController::windowVisible() const { return m_view && m_view->isVisible(); }

bool OverlayController::covered() const { return m_cover && m_cover->covered(); }

IslandLayout OverlayController::layout() const {
    if (!m_store) return {};
    return IslandLayout{m_store->mode(), m_store->expanded(), m_store->route()};
}

int OverlayController::visibleCount() const { return m_store ? int(m_store->sessions().size()) : 0; }

QSizeF OverlayController::containerSize() const {
    return m_current ? QSizeF(m_current->frame.size()) : QSizeF(100, 100);
}

double OverlayController::islandHeight(const QString &mode, bool expanded, const QString &route, int count) const {
    return wenlow::islandHeight(IslandLayout{modeFromWord(mode), expanded, routeFromWord(route)}, count, count == 0);
}

double OverlayController::islandWidth(const QString &mode, bool expanded) const {
    return wenlow::islandWidth(IslandLayout{modeFromWord(mode), expanded, DetailRoute::list});
}

std::optional<DisplayInfo> OverlayController::savedScreen() const {
    return savedDisplay(m_displays->displays(), Settings::shared().intValue(QStringLiteral("pillDisplayID")));
}

std::optional<DisplayInfo> OverlayController::homeDisplay() const {
    const auto list = m_displays->displays();
    std::optional<DisplayInfo> home;
    // The notch belongs to the display with the desktop's panel; the pill to the one the user
    // dragged it to while that one is attached, else the same as the notch.
    if (m_store && m_store->mode() == SurfaceMode::notch) {
        if (!list.empty()) home = list.front();
    } else {
        home = savedScreen();
    }
    if (!home) home = m_displays->mainDisplay();
    if (!home && !list.empty()) home = list.front();
    return home;
}

void OverlayController::place(const std::optional<DisplayInfo> &display) {
    if (!display) return;
    m_current = display;
    m_composited = m_compositedOverride ? *m_compositedOverride : (!x11::available() || x11::compositorRunning());
    m_blur = m_blurOverride ? *m_blurOverride : (m_composited && x11::blurBehindAvailable());
    Q_EMIT placed();
    updateWindowGeometry();
    applyInputShape();
}

double OverlayController::islandTint() const {
    // Unblurred, the windows behind would show through the usual tint as sharp ghost text.
    return m_blur ? Theme::islandFill().alphaF() : 0.985;
}

bool OverlayController::acceptsHeaderTap() const { return m_headerGuard->state() != QAbstractAnimation::Running; }

void OverlayController::updateDrawShift() {
    QSizeF shift(0, 0);
    if (m_store && m_current) {
        const QSizeF o = m_store->pillOffset(), d = m_store->pillDragTranslation();
        shift = islandDrawShift(layout(), visibleCount(), QSizeF(m_current->frame.size()),
                                QSizeF(o.width() + d.width(), o.height() + d.height()));
    }
    if (shift == m_drawShift) return;
    m_drawShift = shift;
    Q_EMIT drawShiftChanged();
}

void OverlayController::motionStarted() {
    if (m_frameDriver) m_frameDriver->fullRateFor(Theme::springDurationMs() + 300);
}

void OverlayController::updateOutline() {
    if (!m_view || !m_island) return;
    QList<QRect> outline;
    if (m_island->isVisible()) {
        const qreal dpr = m_view->devicePixelRatio();
        const QRectF r = m_island->mapRectToScene(QRectF(0, 0, m_island->width(), m_island->height()));
        outline = roundedOutline(QRectF(r.x() * dpr, r.y() * dpr, r.width() * dpr, r.height() * dpr),
                                 m_island->property("topRadius").toDouble() * dpr,
                                 m_island->property("bottomRadius").toDouble() * dpr);
    }
    const bool live = m_view->handle() && x11::available();
    if (!m_composited) {
        // No compositor: transparent pixels would show black, so the window is cut to the island.
        if (!m_outlineApplied || outline != m_appliedOutline) {
            m_appliedOutline = outline;
            m_outlineApplied = true;
            if (live) x11::setBoundingShape(m_view->winId(), outline.isEmpty() ? QList<QRect>{QRect()} : outline);
        }
    } else if (m_outlineApplied) {
        m_outlineApplied = false;
        m_appliedOutline.clear();
        if (live) x11::setBoundingShape(m_view->winId(), {});
    }
    const QList<QRect> blur = m_blur && m_composited ? outline : QList<QRect>{};
    if (blur != m_appliedBlur) {
        m_appliedBlur = blur;
        if (live) x11::setBlurBehind(m_view->winId(), blur);
    }
}

QRectF OverlayController::interactiveRect() const {
    if (!m_current || !m_store) return {};
    return wenlow::interactiveRect(layout(), visibleCount(), QSizeF(m_current->frame.size()), m_store->pillOffset());
}

void OverlayController::updateWindowGeometry() {
    if (!m_current || !m_view) return;
    updateDrawShift();
    const QRect displayRect(QPoint(0, 0), m_current->frame.size());
    QRect local = displayRect;
    if (m_store) {
        QRectF island = islandFrame(layout(), visibleCount(), visibleCount() == 0, m_current->frame.width());
        if (m_store->mode() == SurfaceMode::pill) {
            const QSizeF o = m_store->pillOffset(), d = m_store->pillDragTranslation();
            island.translate(o.width() + d.width() + m_drawShift.width(),
                             o.height() + d.height() + m_drawShift.height());
        }
        if (!m_composited && !m_store->expanded() && !m_settling) {
            // At rest without a compositor the window is only the island (cut to its outline).
            local = island.toAlignedRect();
        } else if (!m_store->expanded() && !m_settling && !m_inputShapeHonoured) {
            // Where the input region is ignored (XWayland under KWin and GNOME Shell), a margin for
            // the shadows would catch the clicks meant for the windows around the pill: the
            // collapsed window is the island alone.
            local = island.toAlignedRect() & displayRect;
        } else if (!m_store->expanded() && !m_settling) {
            // Collapsed, the window holds just the island and its shadows: a running pulse redraws
            // the whole window on every frame, and a small one costs a fraction of the display.
            local =
                island.adjusted(-kShadowSide, -kShadowTop, kShadowSide, kShadowBottom).toAlignedRect() & displayRect;
        } else if (x11::available() || !m_store->expanded() || m_settling) {
            // Expanded (or springing back), the window holds the tallest expanded island from the
            // top of the display down, so the spring never leaves it.
            QRectF box = islandFrame(IslandLayout{m_store->mode(), true, DetailRoute::list}, int(kMaxRowsShown), false,
                                     m_current->frame.width());
            if (m_store->mode() == SurfaceMode::pill) {
                const QSizeF o = m_store->pillOffset(), d = m_store->pillDragTranslation();
                box.translate(o.width() + d.width() + m_drawShift.width(),
                              o.height() + d.height() + m_drawShift.height());
            }
            box = box.adjusted(-kShadowSide, -kShadowTop, kShadowSide, kShadowBottom);
            box.setTop(std::min(box.top(), 0.0));
            local = box.toAlignedRect() & displayRect;
        }
    }
    const QPointF origin = local.topLeft();
    if (origin != m_viewOrigin) {
        m_viewOrigin = origin;
        Q_EMIT viewOriginChanged();
    }
    const QRect target = local.translated(m_current->frame.topLeft());
    if (m_view->geometry() != target) m_view->setGeometry(target);
    updateOutline();
}

void OverlayController::settleThenShrink() {
    // Keep the large window while the island springs to its new shape, then shrink it.
    m_settling = true;
    m_settleTimer.start(Theme::springDurationMs() + 100);
}

void OverlayController::applyInputShape() {
    if (!m_view || !m_view->handle() || !x11::available()) return;
    const QRect window(m_viewOrigin.toPoint(), m_view->size());
    const QRectF r = interactiveRect() & QRectF(window);
    const qreal dpr = m_view->devicePixelRatio();
    const QRect rect =
        r.isEmpty() ? QRect()
                    : QRectF((r.x() - window.x()) * dpr, (r.y() - window.y()) * dpr, r.width() * dpr, r.height() * dpr)
                          .toAlignedRect();
    if (m_appliedShape && *m_appliedShape == rect) return;
    m_appliedShape = rect;
    x11::setInputShape(m_view->winId(), rect.isEmpty() ? QList<QRect>{} : QList<QRect>{rect});
}

void OverlayController::expandedChanged() {
    if (!m_store) return;
    const bool expanded = m_store->expanded();
    const bool changed = expanded != m_lastExpanded;
    m_lastExpanded = expanded;
    if (changed) motionStarted();
    if (m_frameDriver)
        m_frameDriver->setAmbientInterval(expanded ? FrameLimitedAnimationDriver::kAmbientIntervalMs
                                                   : kCollapsedAmbientIntervalMs);
    if (changed && !expanded) settleThenShrink();
    if (changed && !expanded) m_idleRelease.start();
    if (expanded) m_idleRelease.stop();
    updateWindowGeometry();
    applyInputShape();
    if (!changed || !m_view) return;
    if (expanded) {
        m_headerGuard->stop();
        m_headerGuard->start();
        m_keyboardReturned = false;
        // Qt may take the island for focused while the keyboard is elsewhere (see activeChanged):
        // its loss is then no loss until the island has had the keyboard.
        m_heldSinceOpening = !(x11::available() && m_view->isActive() &&
                               x11::focusedWindow() != uint32_t(m_view->winId()));
        m_clickTarget.reset();
        m_iconMenuReturn.reset();
        m_openTime = m_actionTime;
        m_takeInputPending = true;
        takeExpandedInput();
    } else {
        m_headerGuard->stop();
        m_takeInputPending = false;
        giveBackInput();
    }
}

void OverlayController::giveBackInput() {
    if (m_guard) m_guard->watch(0, 0);
    bool returned = std::exchange(m_keyboardReturned, false);
    const bool withdrawn = std::exchange(m_islandWithdrawn, false);
    const auto clicked = std::exchange(m_clickTarget, std::nullopt);
    // The requests below carry the time of what the user did to close the panel: read late by a busy
    // window manager, after the user has chosen another window or opened the panel again, they then
    // lose to that choice instead of taking the keyboard from it.
    const quint32 time = requestTime(clicked ? clicked->time : m_actionTime);
    // The window the user was in closed while the panel was open: Escape had nowhere to give the
    // keyboard, so another of the user's windows gets it.
    if (m_focusBefore && x11::available() && !x11::windowExists(*m_focusBefore)) {
        returned = false;
        m_focusBefore = x11::activeWindow();
        if (!m_focusBefore || *m_focusBefore == uint32_t(m_view->winId()) || !x11::windowExists(*m_focusBefore))
            m_focusBefore = x11::topmostWindowTakingKeys();
    }
    // The overlay itself, not a window of ours above it: the keyboard stays with the preferences when
    // they are in front. Asked of the X server, which knows it now (the main thread may have been
    // busy while the user moved on).
    const bool hadKeyboard =
        x11::available() ? x11::focusedWindow() == uint32_t(m_view->winId()) : QGuiApplication::focusWindow() == m_view;
    // Where it went meanwhile may be no window at all (a click on the bare desktop): then it is
    // given back as if the island still held it. Not under XWayland: there the X focus on no window
    // means a Wayland window has the keyboard (the one the user clicked, the desktop of a Wayland
    // session), which must keep it.
    const bool lost = !hadKeyboard && !returned && !m_xwayland && x11::keyboardWithNoWindow();
    setTakesFocus(false);
    const bool unmanagedOnXWayland = m_windowing.unmanaged && m_xwayland;
    // Our tray icon's menu holds the keyboard while open, and closes when it moves to another
    // program's window meanwhile (or to the pointer): it goes back to the user's window once the
    // menu closes (the panel holding the icon may have taken it with the click), or to the pointer
    // when nobody had it.
    const bool ourIcon = clicked && clicked->ours && !returned;
    if (ourIcon) m_iconMenuReturn = IconMenuReturn{m_focusBefore.value_or(0), clicked->window};
    // Only when the overlay still holds the keyboard: a window the user chose meanwhile keeps it.
    if (returned || ourIcon || (!hadKeyboard && !lost)) {
        // Already where it belongs, or handed on when the menu closes.
    } else if (clicked && clicked->window && clicked->takesKeyboard) {
        // A click on another window: the keyboard goes there (its window manager may not have
        // given it yet), never back to the window that had it before.
        x11::focusWindow(clicked->window);
        x11::activateWindow(clicked->window, time);
    } else if (m_focusBefore && m_windowing.unmanaged) {
        // The window manager never saw the island take the keyboard: it is set back by us.
        returnKeyboard(time);
    } else if (m_focusBefore) {
        x11::activateWindow(*m_focusBefore, time);
    } else if (givesBackByHiding() && m_view->isVisible()) {
        // Under XWayland a Wayland window that had the keyboard is no X11 window to hand it back
        // to; the compositor gives it back when the window holding it goes away, and the island
        // comes back at once without taking it.
        m_view->hide();
        show();
    } else if (x11::available()) {
        // Nobody had it (a click on the desktop left no window focused): the collapsed island must
        // not keep it, so it follows the pointer, where the window manager may choose a window.
        x11::focusWindow(XCB_INPUT_FOCUS_POINTER_ROOT);
    }
    if (withdrawn && m_view->isVisible()) {
        // Unmapped by the Escape already: back at once, now that it takes no keyboard.
        m_view->hide();
        show();
    }
    if (unmanagedOnXWayland) {
        // The compositor's own keyboard focus goes back to the window that had it only when the
        // island's window goes away (and comes back at once): the X focus alone does not move it.
        m_view->setKeyboardGrabEnabled(false);
        if (m_view->isVisible()) {
            m_view->hide();
            show();
        }
    }
    // Only where a window manager gives a managed island the keyboard: elsewhere only we move it.
    m_returnedTo.reset();
    if (!m_windowing.unmanaged && !m_xwayland)
        m_returnedTo =
            clicked && clicked->window && clicked->takesKeyboard ? std::optional(clicked->window) : m_focusBefore;
    m_focusBefore.reset();
    // Our tray icon's menu, a window the window manager does not manage either, holds it until it closes.
    if (m_keyboardReturn && !m_iconMenuReturn) m_keyboardReturn->islandFree();
}

quint32 OverlayController::requestTime(quint32 time) const {
    // Under XWayland the compositor weighs a request's time against the user's last input on its
    // own clock, which an event's X time can trail (the opening's request was refused under load):
    // there the request is stamped with the time it is read, as every request was before.
    return m_xwayland ? 0 : time;
}

void OverlayController::returnKeyboard(quint32 time) {
    if (!m_focusBefore) return;
    // Set by us first, so the server sends the next key there whatever the window manager is doing;
    // then asked of the window manager, so it knows which window is active.
    x11::focusWindow(*m_focusBefore);
    x11::activateWindow(*m_focusBefore, time);
}

void OverlayController::collapsedIslandFocused() {
    // The collapsed island takes no keys, yet a busy window manager may read the opening's
    // activation request only after the keyboard went back, and act on it with the input hint it
    // read then: the keyboard goes back again, to the window it went to.
    if (!m_view || !m_store || m_store->expanded() || m_takeInputPending || m_iconMenuReturn || !m_returnedTo) return;
    if (x11::focusedWindow() != uint32_t(m_view->winId()) || !x11::windowExists(*m_returnedTo)) return;
    x11::focusWindow(*m_returnedTo);
    x11::activateWindow(*m_returnedTo);
}

bool OverlayController::nativeEventFilter(const QByteArray &type, void *message, qintptr *) {
    // Qt reports no focus it already believed the island had (a loss still pending when the panel
    // opened again), nor one given to a window that takes none: the server's event is read here.
    if (!m_view || type != "xcb_generic_event_t") return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    if ((event->response_type & 0x7f) != XCB_FOCUS_IN) return false;
    const auto *focus = reinterpret_cast<const xcb_focus_in_event_t *>(event);
    if (focus->event != uint32_t(m_view->winId()) || focus->detail == XCB_NOTIFY_DETAIL_POINTER ||
        focus->detail == XCB_NOTIFY_DETAIL_INFERIOR)
        return false;
    if (m_store && m_store->expanded()) {
        // So a window taking the keyboard from it later closes the panel; only once the server says
        // the island still has it (a window manager may take a focus set by Qt straight back). Under
        // XWayland the compositor decides, and Qt's own report is followed.
        if (!m_xwayland)
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (m_view && m_store && m_store->expanded() &&
                        x11::focusedWindow() == uint32_t(m_view->winId()))
                        m_heldSinceOpening = true;
                },
                Qt::QueuedConnection);
    } else if (m_returnedTo)
        QMetaObject::invokeMethod(this, &OverlayController::collapsedIslandFocused, Qt::QueuedConnection);
    return false;
}

void OverlayController::iconMenuClosed(quint32 time) {
    const auto back = std::exchange(m_iconMenuReturn, std::nullopt);
    if (back && m_keyboardReturn && !(m_store && m_store->expanded())) m_keyboardReturn->islandFree();
    if (!back || !m_view || (m_store && m_store->expanded()) || (back->window && !x11::windowExists(back->window)))
        return;
    // A window the user chose meanwhile (a click that closed the menu) keeps the keyboard.
    const auto focus = x11::focusedWindow();
    if (focus && *focus != back->panel && *focus != uint32_t(m_view->winId()) && !x11::keyboardWithNoWindow()) return;
    if (!back->window) {
        x11::focusWindow(XCB_INPUT_FOCUS_POINTER_ROOT);
        return;
    }
    x11::focusWindow(back->window);
    x11::activateWindow(back->window, requestTime(time));
}

void OverlayController::updateGuard() {
    if (!m_guard || !m_view) return;
    if (!m_store || !m_store->expanded() || m_takeInputPending) {
        m_guard->watch(0, 0);
        return;
    }
    // From the list an Escape closes the island and gives the keyboard back; on a session's page
    // it only goes back to the list, in the island.
    const bool closes = m_store->route() == DetailRoute::list;
    m_guard->watch(uint32_t(m_view->winId()), closes && m_focusBefore ? *m_focusBefore : 0,
                   closes && !m_focusBefore && givesBackByHiding());
}

bool OverlayController::givesBackByHiding() const {
    // A managed island under XWayland, opened from a window XWayland does not know (a Wayland one).
    return !m_inputShapeHonoured && !(m_windowing.unmanaged && m_xwayland) && x11::windowManagerRunning();
}

void OverlayController::clickedAt(QPoint position, quint32 window, bool takesKeyboard, quint32 time) {
    if (!m_store || !m_store->expanded() || !m_view) return;
    // A click on the island itself, on a window of ours above it (the preferences), on a menu or on
    // a dialog of ours is theirs to handle; the island stays open.
    const auto windows = QGuiApplication::allWindows();
    for (QWindow *w : windows) {
        if (!w->handle() || uint32_t(w->winId()) != window) continue;
        if (w == m_view || w->transientParent() == m_view || w->type() == Qt::Popup || w->isModal()) return;
    }
    // Our tray icon, docked in another program's panel: its menu opens, and the panel gets no keyboard.
    const uint32_t inner = window ? x11::innermostWindowAt(window, position) : 0;
    const bool ours = inner != window && std::any_of(windows.begin(), windows.end(), [inner](QWindow *w) {
                          return w->handle() && uint32_t(w->winId()) == inner;
                      });
    // Anywhere else the click reaches what it was aimed at, and the island closes.
    m_clickTarget = ClickTarget{window, takesKeyboard && !ours, ours, time};
    m_store->setExpanded(false);
    m_store->setRoute(DetailRoute::list);
}

void OverlayController::takeExpandedInput() {
    // A window that is not on screen yet can neither grab the pointer nor take the focus: the
    // expose event brings us back here.
    if (!m_takeInputPending || !m_view || !m_view->isExposed() || !m_store || !m_store->expanded()) return;
    if (QGuiApplication::modalWindow() && QGuiApplication::modalWindow() != m_view) return; // blocked
    m_takeInputPending = false;
    // Becomes the key window so Escape and the composer get the keyboard; remember who had it
    // (the overlay never holds it while collapsed, so this is the user's window).
    // The overlay itself: isActive() also counts its transient children, and the preferences
    // above it must get the keyboard back like any other window. Asked of the X server: Qt learns
    // that the keyboard left only a moment later (a panel opened again at once would miss it).
    const bool hasKeyboard =
        x11::available() ? x11::focusedWindow() == uint32_t(m_view->winId()) : QGuiApplication::focusWindow() == m_view;
    if (!hasKeyboard) {
        auto active = x11::activeWindow();
        // The window manager may not name it yet: Openbox names no window while the island holds
        // the keyboard, and names the user's again only once it has read our hand-back (after our
        // tray icon's menu), on a busy machine after the next opening. The X server knows.
        if ((!active || *active == uint32_t(m_view->winId())) && x11::available()) active = x11::focusedClient();
        if (active && *active != uint32_t(m_view->winId())) m_focusBefore = active;
    }
    setTakesFocus(true);
    // Told before the island asks for the keyboard: a death from here on may leave it with the island.
    if (m_keyboardReturn) m_keyboardReturn->islandHolds(uint32_t(m_view->winId()));
    updateGuard();
    m_view->requestActivate();
    if (m_windowing.unmanaged) {
        // No window manager hands it the keyboard: it takes it, and stays the topmost window.
        m_view->raise();
        x11::focusWindow(uint32_t(m_view->winId()));
        // Under XWayland the X focus goes back to the compositor's choice: the keys that reach
        // XWayland come here while the island is open.
        if (m_xwayland) m_view->setKeyboardGrabEnabled(true);
    } else if (x11::available()) {
        // Window managers weigh an application's own request against focus-stealing rules; this one
        // follows the user's click, so it is asked for as the user's own.
        x11::activateWindow(uint32_t(m_view->winId()), requestTime(m_openTime));
        // And taken at once, at the time of that click: a busy window manager (xfwm4) may get to the
        // request only after the panel has waited for the keyboard (Qt reads its own request as the
        // island's activation, and a loss reported a moment later closed the panel), or not at all
        // once the panel closed. A window the user chose after the click keeps the keyboard: the
        // server refuses a focus stamped earlier than its own. Under XWayland the compositor decides.
        if (!m_xwayland) x11::focusWindow(uint32_t(m_view->winId()), m_pressTime);
    }
}

bool OverlayController::escapeClosesPopup(QWindow *window, const QKeyEvent &key) {
    // Qt Quick Controls keep a window's open popups in an overlay item named by this property.
    auto *quick = qobject_cast<QQuickWindow *>(window);
    auto *overlay = quick ? quick->property("_q_QQuickOverlay").value<QQuickItem *>() : nullptr;
    if (!overlay) return false;
    const auto items = overlay->childItems();
    if (std::none_of(items.begin(), items.end(), [](QQuickItem *i) { return i->isVisible(); })) return false;
    // Offered to the window as it would have arrived: a popup (or a picker's list) that takes it
    // closes; one that does not leaves the press to go back as usual.
    QKeyEvent offer(key.type(), key.key(), key.modifiers(), key.nativeScanCode(), key.nativeVirtualKey(),
                    key.nativeModifiers(), key.text(), key.isAutoRepeat(), key.count(), key.device());
    offer.setAccepted(false);
    m_offeringEscape = true;
    QCoreApplication::sendEvent(window, &offer);
    m_offeringEscape = false;
    return offer.isAccepted();
}

bool OverlayController::isCompanion(QWindow *window) const {
    return window && window != m_view && window->transientParent() == m_view;
}

void OverlayController::companionsChanged() {
    if (!m_view) return;
    if (m_windowing.unmanaged && x11::available()) {
        // Stacked by us: a window of ours meant to stand above the island (the preferences) does so
        // while the user works in it. Once another window is chosen the island goes back on top: the
        // window manager may raise that one (a fullscreen one too) above the preferences, and the
        // island directly under them would be covered with them.
        const auto windows = QGuiApplication::topLevelWindows();
        const auto above = std::find_if(windows.begin(), windows.end(),
                                        [this](QWindow *w) { return isCompanion(w) && w->isVisible(); });
        const bool companionAbove = above != windows.end() && (*above)->isActive();
        if (m_guard && m_xwayland)
            m_guard->keepAbove(companionAbove ? 0 : uint32_t(m_view->winId()), m_windowing.belowFullscreen);
        if (m_companionShown && m_companionShown->isExposed() && !m_xwayland) {
            // The island took the keyboard itself, at the server's current time: a window manager
            // that focuses the new window with the time of an event it saw before (i3) is refused by
            // the server, and would leave the keys with the island while it shows the window focused.
            if (x11::focusedWindow() == uint32_t(m_view->winId()))
                x11::focusWindow(uint32_t(m_companionShown->winId()));
            m_companionShown.clear();
        }
        if (companionAbove)
            x11::stackBelow(m_view->winId(), (*above)->winId());
        else
            m_view->raise();
    }
}

void OverlayController::modeChanged() {
    if (!m_store) return;
    const SurfaceMode mode = m_store->mode();
    const bool changed = !m_lastMode || *m_lastMode != mode;
    if (changed && m_lastMode) {
        motionStarted();
        settleThenShrink();
    }
    m_lastMode = mode;
    if (changed) place(homeDisplay());
    updateWindowGeometry();
    applyInputShape();
}

void OverlayController::screenParametersChanged() {
    place(homeDisplay());
    clampPillOffset();
}

void OverlayController::pillDropped() {
    if (!m_store || m_store->mode() == SurfaceMode::notch || !m_current) return;
    const auto list = m_displays->displays();
    const auto target = displayAt(list, m_displays->pointerPosition());
    if (target && target->number != m_current->number) {
        m_store->setPillOffset(
            pillOffsetOnDisplay(QRectF(m_current->frame), QRectF(target->frame), m_store->pillOffset()));
        // The user's own choice: the pill goes back there whenever that display is attached.
        Settings::shared().setValue(QStringLiteral("pillDisplayID"), qint64(target->number));
        place(target);
    }
    clampPillOffset();
    if (m_windowing.unmanaged && m_xwayland && m_view && m_view->isVisible() && !m_store->expanded()) {
        // The press that began the drag gave the island the compositor's keyboard focus (see
        // announceWindowType): going away and coming back hands it to the window that had it.
        m_view->hide();
        show();
    }
}

void OverlayController::clampPillOffset() {
    if (!m_store || m_store->mode() == SurfaceMode::notch || !m_current) return;
    // The collapsed pill: the expanded island is drawn inside the display by its draw shift, and
    // clamping for it would move the pill inward for good.
    const IslandLayout l{SurfaceMode::pill, false, DetailRoute::list};
    const QSizeF clamped = clampedPillOffset(l, visibleCount(), QSizeF(m_current->frame.size()), m_store->pillOffset());
    if (clamped != m_store->pillOffset()) m_store->setPillOffset(clamped);
}

bool OverlayController::eventFilter(QObject *watched, QEvent *event) {
    if (m_frameDriver) {
        // While the user points, clicks or types in any of the application's windows, hover fades
        // and transitions run at the full rate; the reduced rate is for motion nobody is steering.
        switch (event->type()) {
        case QEvent::MouseMove:
        case QEvent::HoverMove:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::Enter:
        case QEvent::Leave: m_frameDriver->fullRateFor(kInteractionFullRateMs); break;
        default: break;
        }
    }
    // Only a motion the compositor sent says it has mapped the window: the X server's own Enter
    // for a window mapped under the pointer comes before that, and a type lifted then would give
    // the island the keyboard as it comes back after Escape.
    if (watched == m_view && event->type() == QEvent::MouseMove && m_windowing.unmanaged && m_xwayland &&
        !m_clickTakesKeyboard) {
        m_clickTakesKeyboard = true;
        x11::setWindowType(m_view->winId(), {"_NET_WM_WINDOW_TYPE_NORMAL"}); // a click may give it the keyboard
    }
    // (Exposed too: only then has the window manager framed the window the island goes below.)
    if ((event->type() == QEvent::Show || event->type() == QEvent::Hide || event->type() == QEvent::Expose ||
         event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) &&
        watched != m_view && watched->isWindowType() && isCompanion(static_cast<QWindow *>(watched))) {
        if (event->type() == QEvent::Show) m_companionShown = static_cast<QWindow *>(watched);
        QMetaObject::invokeMethod(this, &OverlayController::companionsChanged, Qt::QueuedConnection);
    }
    if (m_iconMenuReturn && event->type() == QEvent::Hide && watched->isWindowType() &&
        static_cast<QWindow *>(watched)->type() == Qt::Popup)
        QMetaObject::invokeMethod(
            this, [this, time = m_actionTime] { iconMenuClosed(time); }, Qt::QueuedConnection);
    // Mouse and key events carry the X server's time of the event; what they set off now (the panel
    // opening or closing) is stamped with it, and nothing after them.
    if (watched->isWindowType() &&
        (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease ||
         event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)) {
        const auto time = quint32(static_cast<QInputEvent *>(event)->timestamp());
        if (time && !std::exchange(m_actionTime, time))
            QTimer::singleShot(0, this, [this] { m_actionTime = 0; });
    }
    if (watched == m_view && event->type() == QEvent::MouseButtonPress)
        m_pressTime = quint32(static_cast<QMouseEvent *>(event)->timestamp());
    if (watched == m_view && event->type() == QEvent::WindowUnblocked && m_takeInputPending)
        QMetaObject::invokeMethod(this, &OverlayController::takeExpandedInput, Qt::QueuedConnection);
    if (watched == m_view && event->type() == QEvent::Expose && m_takeInputPending)
        QMetaObject::invokeMethod(this, &OverlayController::takeExpandedInput, Qt::QueuedConnection);
    // Escape goes back (detail → list → collapsed) from any of the application's windows and never
    // reaches a text field. Only window-level deliveries count, so one key press acts once.
    // A menu of ours (the tray icon's) closes on it itself.
    const bool widgetMenu = watched->isWindowType() && static_cast<QWindow *>(watched)->type() == Qt::Popup &&
                            !qobject_cast<QQuickWindow *>(watched);
    if (event->type() == QEvent::KeyPress && watched->isWindowType() && !m_offeringEscape && !widgetMenu) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Escape) {
            // One step back per press: a held Escape must not run on through the list to a collapse.
            if (key->isAutoRepeat()) return true;
            // In another window of ours (the preferences), Escape first closes what is open there.
            if (watched != m_view && escapeClosesPopup(static_cast<QWindow *>(watched), *key)) return true;
            if (m_store) m_store->back();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace wenlow

#pragma once
// The always-on-top overlay: one frameless, transparent tool window over a whole display that hosts
// the island views. It chooses and remembers the display, follows display changes, handles the drop
// of a dragged pill (onto another display too), keeps the pill inside its display, routes Escape to
// the store, and lets clicks outside the island fall through to the windows below.

#include "shell/displays.h"
#include "shell/island_geometry.h"
#include "shell/island_windowing.h"

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPoint>
#include <QPointF>
#include <QPointer>
#include <QRect>
#include <QSizeF>
#include <QTimer>

#include <memory>
#include <optional>

class QKeyEvent;
class QPauseAnimation;
class QQuickItem;
class QQuickView;
class QQuickWindow;
class QWindow;
class QQmlEngine;

namespace wenlow {

class AppStore;
class FrameLimitedAnimationDriver;
class WindowCoverWatcher;
class InputGuard;
class KeyboardReturn;
class PillDrag;
class SessionListModel;

// Makes the overlay's types known to QML (the "Theme" singleton and the shell's view types).
// Safe to call more than once.
void registerShellQmlTypes();

class OverlayController : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
    Q_PROPERTY(QSizeF containerSize READ containerSize NOTIFY placed)
    Q_PROPERTY(QPointF viewOrigin READ viewOrigin NOTIFY viewOriginChanged)
    Q_PROPERTY(bool composited READ composited NOTIFY placed)
    Q_PROPERTY(bool windowVisible READ windowVisible NOTIFY windowVisibleChanged)
    // Wholly covered by other windows (reported by the X server without a compositor).
    Q_PROPERTY(bool covered READ covered NOTIFY coveredChanged)
    // How far the island is drawn from where the pill offset puts it (keeps an expanded island on screen).
    Q_PROPERTY(QSizeF drawShift READ drawShift NOTIFY drawShiftChanged)
    // Opacity of the island's tint: raised where nothing blurs the windows behind it.
    Q_PROPERTY(double islandTint READ islandTint NOTIFY placed)

public:
    struct Options {
        // The displays to stand on; the real screens when none is given.
        std::shared_ptr<DisplaySource> displays;
        // Whether the window is shown at once (tests of the placement logic may leave it hidden).
        bool showWindow = true;
        // Overrides compositor detection (none: ask the X server).
        std::optional<bool> composited;
        // Overrides the detection of the compositor's blur behind windows (none: ask the X server).
        std::optional<bool> blurBehind;
        // Overrides the detection of an X server that ignores the input region (none: XWayland does).
        std::optional<bool> inputShapeHonoured;
        // Runs the process's animations at about 30 frames a second outside springs (the
        // application does; tests drive animations with their own clock).
        bool limitAmbientFrameRate = false;
        // How long the island stays closed before what the open panel left is handed back (see
        // idleReleases()).
        int idleReleaseMs = 20000;
        // Starts the helper that gives the keyboard back should the application die while an island
        // the window manager does not manage holds it (the application does).
        bool keyboardReturn = false;
    };

    // Builds the window and shows it on the saved display (else the primary one). `pillAgents` is
    // handed to the detail page as "pillAgents"; it may be null. This form is the application's:
    // it limits the ambient frame rate.
    explicit OverlayController(AppStore *store, QObject *pillAgents = nullptr, QObject *parent = nullptr);
    OverlayController(AppStore *store, QObject *pillAgents, Options options, QObject *parent = nullptr);
    ~OverlayController() override;

    // Brings the window to the front (it is shown at construction unless the options said not to).
    void show();
    // Stands the overlay on `display`; none does nothing. Only a drop onto another display is
    // remembered (under "pillDisplayID").
    void place(const std::optional<DisplayInfo> &display);
    // The part of the window that takes clicks, in display coordinates; empty with no display.
    QRectF interactiveRect() const;
    // The end of a pill drag: moves to the display under the pointer when it is another one, then clamps.
    void pillDropped();
    void clampPillOffset();
    // Displays were added, removed or changed.
    void screenParametersChanged();
    std::optional<DisplayInfo> savedScreen() const;
    // Where the overlay belongs now: see the definition.
    std::optional<DisplayInfo> homeDisplay() const;
    const std::optional<DisplayInfo> &currentDisplay() const { return m_current; }

    QQuickWindow *window() const;
    SessionListModel *sessionModel() const { return m_model; }
    PillDrag *pillDrag() const { return m_drag; }
    // Takes the open island's Escape keys and sees clicks elsewhere; none without X11.
    InputGuard *inputGuard() const { return m_guard; }
    // The input region last sent to the X server, in window pixels (none before the first one).
    // Collapsed on a compositor the window holds only the island and its shadows; viewOrigin() says
    // where the window's top-left corner lies on the display.
    std::optional<QRect> appliedInputRect() const { return m_appliedShape; }

    QSizeF containerSize() const;
    QPointF viewOrigin() const { return m_viewOrigin; }
    bool composited() const { return m_composited; }
    // Times the closed island handed back what the open panel left: the QML engine's garbage, then
    // the allocator's free pages (a burst of approval cards makes and drops hundreds of views and
    // their script objects; the heap would keep them until some later collection and trim).
    int idleReleases() const { return m_idleReleases; }
    bool windowVisible() const;
    bool covered() const;
    WindowCoverWatcher *coverWatcher() const { return m_cover; }
    QSizeF drawShift() const { return m_drawShift; }
    double islandTint() const;
    bool blurBehind() const { return m_blur; }
    // The island's visible outline last sent to the X server (without a compositor), in window pixels.
    const QList<QRect> &appliedOutline() const { return m_appliedOutline; }
    // How the window meets the running window manager (decided once, before the window is made).
    const IslandWindowing &windowing() const { return m_windowing; }

    // A tap on the list header collapses the island, except right after it expanded: the second
    // click of a double click on the pill lands there.
    Q_INVOKABLE bool acceptsHeaderTap() const;
    static constexpr int kHeaderTapGuardMs = 300;

    // Island geometry for the views, with the store's words for mode and route.
    Q_INVOKABLE double islandHeight(const QString &mode, bool expanded, const QString &route, int count) const;
    Q_INVOKABLE double islandWidth(const QString &mode, bool expanded) const;

Q_SIGNALS:
    void placed();
    void viewOriginChanged();
    void drawShiftChanged();
    void windowVisibleChanged();
    void coveredChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *result) override;

private:
    void setUp(bool showWindow);
    void expandedChanged();
    void modeChanged();
    void updateWindowGeometry();
    void applyInputShape();
    void settleThenShrink();
    void releaseIdleMemory();
    void takeExpandedInput();
    void giveBackInput();
    // Tells the input guard what the open island's Escape does now.
    void updateGuard();
    // A button press anywhere on the desktop while expanded (from the input guard).
    void clickedAt(QPoint position, quint32 window, bool takesKeyboard, quint32 time);
    // The keyboard goes straight back to the window that had it (before any key that follows); `time`
    // is the user's action that asked for it (0: none known).
    void returnKeyboard(quint32 time);
    // Whether giving the keyboard back takes hiding the island for a moment (see giveBackInput).
    bool givesBackByHiding() const;
    // Whether the window takes the keyboard (WM_HINTS input), keeping the window type we announce.
    void setTakesFocus(bool on);
    void announceWindowType();
    // The windows that stand above the overlay (the preferences: the overlay is their transient parent).
    bool isCompanion(QWindow *window) const;
    void companionsChanged();
    void iconMenuClosed(quint32 time);
    void collapsedIslandFocused();
    quint32 requestTime(quint32 time) const;
    void updateDrawShift();
    bool escapeClosesPopup(QWindow *window, const QKeyEvent &key);
    Q_SLOT void updateOutline();
    void motionStarted();
    IslandLayout layout() const;
    int visibleCount() const;

    QPointer<AppStore> m_store;
    QPointer<QObject> m_pillAgents;
    std::shared_ptr<DisplaySource> m_displays;
    QQuickView *m_view = nullptr;
    SessionListModel *m_model = nullptr;
    PillDrag *m_drag = nullptr;
    std::optional<DisplayInfo> m_current;
    std::optional<QRect> m_appliedShape;
    std::optional<uint32_t> m_focusBefore;
    // Where the keyboard went back when the panel last closed (a window manager's, not XWayland's).
    std::optional<uint32_t> m_returnedTo;
    InputGuard *m_guard = nullptr;
    std::unique_ptr<KeyboardReturn> m_keyboardReturn;
    bool m_keyboardReturned = false; // an Escape gave the keyboard back (off the main thread)
    bool m_heldSinceOpening = false; // the island has had the keyboard since the panel opened
    bool m_islandWithdrawn = false;  // ... by unmapping the window, to be shown again
    struct ClickTarget {
        uint32_t window = 0;
        bool takesKeyboard = false;
        // On a window of ours inside another program's (the tray icon in a panel): what it opens is
        // ours, and the keyboard goes back to the user's window, not to that program.
        bool ours = false;
        quint32 time = 0; // the press's server time
    };
    std::optional<ClickTarget> m_clickTarget; // the click outside that closed the island
    QPointF m_viewOrigin;
    bool m_composited = true;
    std::optional<bool> m_compositedOverride;
    bool m_lastExpanded = false;
    bool m_takeInputPending = false; // expanded, waiting to take the focus
    quint32 m_pressTime = 0;         // the X server's time of the last press on the island
    // The X server's time of the key or button event of ours being handled now (0 between events):
    // what the user did to open or close the panel, for the window manager to weigh our requests by.
    quint32 m_actionTime = 0;
    quint32 m_openTime = 0; // ... that opened the panel
    bool m_settling = false;
    bool m_offeringEscape = false; // an Escape handed to a window's popups, not to go back
    QTimer m_settleTimer;
    QTimer m_idleRelease;
    WindowCoverWatcher *m_cover = nullptr;
    int m_idleReleases = 0;
    std::optional<SurfaceMode> m_lastMode;
    std::optional<bool> m_blurOverride;
    bool m_inputShapeHonoured = true;
    bool m_xwayland = false;
    bool m_clickTakesKeyboard = false; // unmanaged under XWayland: the window's type lets a click focus it
    IslandWindowing m_windowing;
    bool m_blur = false;
    QSizeF m_drawShift{0, 0};
    QPointer<QQuickItem> m_island;
    // Where the keyboard goes once our tray icon's menu, opened by a click that closed the island,
    // closes again (with the panel holding the icon: `panel`).
    struct IconMenuReturn {
        uint32_t window = 0, panel = 0;
    };
    std::optional<IconMenuReturn> m_iconMenuReturn;
    // A window of ours just shown above the island (the preferences), to be given the keyboard.
    QPointer<QWindow> m_companionShown;
    QList<QRect> m_appliedOutline;
    QList<QRect> m_appliedBlur;
    bool m_outlineApplied = false;
    QPauseAnimation *m_headerGuard = nullptr;
    FrameLimitedAnimationDriver *m_frameDriver = nullptr;
};

} // namespace wenlow

#include "shell/preferences_controller.h"

#include "shell/overlay_controller.h"
#include "store/app_store.h"

#include <QCursor>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <QScreen>

namespace wenlow {

namespace {
constexpr int kSide = 480;
}

PreferencesController::PreferencesController(AppStore *store, PreferencesModel::Options options, QObject *parent)
    : QObject(parent), m_store(store), m_options(std::move(options)) {}

PreferencesController::~PreferencesController() { delete m_view; }

void PreferencesController::setStayAbove(QWindow *window) {
    m_above = window;
    if (m_view) m_view->setTransientParent(window);
}

QScreen *PreferencesController::openingScreen() const {
    // Where the user asked for them: the display under the pointer (the gear, the tray icon), else
    // the overlay's, else the primary one.
    if (QScreen *s = QGuiApplication::screenAt(QCursor::pos())) return s;
    if (m_above && m_above->screen()) return m_above->screen();
    return QGuiApplication::primaryScreen();
}

void PreferencesController::centreOn(QScreen *screen) {
    if (!screen || !m_view) return;
    const QRect area = screen->availableGeometry();
    m_view->setScreen(screen);
    m_view->setPosition(area.center() - QPoint(kSide / 2, kSide / 2));
}

void PreferencesController::show() {
    if (!m_view) {
        registerShellQmlTypes();
        m_model = new PreferencesModel(m_store, m_options, this);
        m_view = new QQuickView;
        m_view->setTitle(tr("Preferences"));
        // Titled and closable only; above the overlay, which stays on top of ordinary windows (a dialog
        // type, so X11 window managers honour the transient parent set by setStayAbove).
        m_view->setFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
        m_view->setResizeMode(QQuickView::SizeRootObjectToView);
        m_view->setMinimumSize(QSize(kSide, kSide));
        m_view->setMaximumSize(QSize(kSide, kSide));
        m_view->resize(kSide, kSide);
        if (m_above) m_view->setTransientParent(m_above);
        m_view->rootContext()->setContextProperty(QStringLiteral("prefs"), m_model);
        m_view->setSource(QUrl(QStringLiteral("qrc:/wenlow/shell/PreferencesWindow.qml")));
        centreOn(openingScreen());
    } else if (!m_view->isVisible()) {
        // Later openings leave it where the user moved it, unless it is asked for on another display.
        if (QScreen *screen = openingScreen(); screen && m_view->screen() != screen) centreOn(screen);
        // The General page stays loaded while the window is hidden: ask for the languages again, a
        // speech model may have been installed meanwhile.
        if (m_model->tab() == QLatin1String("general")) m_model->loadDictationLocales();
    }
    m_view->show();
    m_view->raise();
    m_view->requestActivate();
}

} // namespace wenlow

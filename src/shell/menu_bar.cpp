#include "shell/menu_bar.h"

#include "shell/tray_host.h"
#include "shell/updater.h"
#include "store/app_store.h"

#include <QAction>
#include <QActionGroup>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QSystemTrayIcon>

namespace wenlow {

StatusItemController::StatusItemController(AppStore *store, UpdaterController *updater,
                                           std::function<void()> onOpenPreferences, std::function<void()> quit,
                                           QObject *parent)
    : QObject(parent), m_store(store), m_updater(updater), m_onOpenPreferences(std::move(onOpenPreferences)),
      m_quit(std::move(quit)) {
    if (m_updater)
        connect(m_updater, &UpdaterController::canCheckForUpdatesChanged, this, &StatusItemController::refreshMenu);
    // The menu's shortcuts work wherever the user is in the application: the island, the
    // preferences and the menu itself are Qt Quick windows or a popup, where a widget action's
    // shortcut never fires.
    if (qApp) qApp->installEventFilter(this);
}

StatusItemController::~StatusItemController() {
    if (qApp) qApp->removeEventFilter(this);
    // The tray icon refers to the menu: it goes first.
    m_tray.reset();
}

void StatusItemController::install() {
    menu();
    if (m_tray || m_trayHost) return;
    // At login the panel often starts after the programs it starts: the icon waits for it.
    m_trayHost = std::make_unique<TrayHostWatcher>();
    connect(m_trayHost.get(), &TrayHostWatcher::trayAppeared, this, &StatusItemController::makeTrayIcon);
    m_trayHost->start();
}

void StatusItemController::makeTrayIcon() {
    if (m_tray) return;
    QMenu *m = menu();
    m_tray = std::make_unique<QSystemTrayIcon>();
    const QIcon icon(QStringLiteral(":/wenlow/shell/images/MenuBarIcon.svg"));
    if (!icon.isNull()) {
        m_tray->setIcon(icon);
        m_tray->setToolTip(QStringLiteral("Wenlow"));
    }
    m_tray->setContextMenu(m);
    // A plain click opens the menu too, as the status item does.
    connect(m_tray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger && m_menu) m_menu->popup(QCursor::pos());
    });
    m_tray->show();
}

QMenu *StatusItemController::menu() {
    if (!m_menu) m_menu = buildMenu();
    return m_menu.get();
}

std::unique_ptr<QMenu> StatusItemController::buildMenu() {
    auto menu = std::make_unique<QMenu>();
    QAction *heading = menu->addAction(tr("Surface"));
    heading->setEnabled(false);

    auto *shapes = new QActionGroup(menu.get());
    shapes->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
    m_pill = menu->addAction(tr("Pill"), this, [this] { setSurface(SurfaceMode::pill); });
    m_notch = menu->addAction(tr("Notch"), this, [this] { setSurface(SurfaceMode::notch); });
    for (QAction *a : {m_pill, m_notch}) {
        a->setCheckable(true);
        shapes->addAction(a);
    }
    menu->addSeparator();
    QAction *prefs = m_preferences = menu->addAction(tr("Preferences…"), this, [this] {
        if (m_onOpenPreferences) m_onOpenPreferences();
    });
    prefs->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    m_checkForUpdates = menu->addAction(tr("Check for Updates…"), this, [this] {
        if (m_updater) m_updater->checkForUpdates();
    });
    menu->addSeparator();
    QAction *quit = m_quitItem = menu->addAction(tr("Quit Wenlow"), this, [this] {
        if (m_quit)
            m_quit();
        else
            QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    });
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Marks and states are set each time the menu opens, whatever changed them meanwhile.
    connect(menu.get(), &QMenu::aboutToShow, this, &StatusItemController::refreshMenu);
    if (m_store) connect(m_store, &AppStore::modeChanged, this, &StatusItemController::refreshMenu);
    refreshMenu();
    return menu;
}

bool StatusItemController::eventFilter(QObject *watched, QEvent *event) {
    // Window-level deliveries only, so one key press acts once.
    if (event->type() != QEvent::KeyPress || !watched->isWindowType()) return false;
    const auto *key = static_cast<QKeyEvent *>(event);
    if (key->isAutoRepeat()) return false;
    const QKeySequence pressed(key->keyCombination());
    for (QAction *a : {m_preferences.data(), m_quitItem.data()}) {
        if (!a || !a->isEnabled() || a->shortcut().isEmpty() || a->shortcut() != pressed) continue;
        if (m_menu && m_menu->isVisible()) m_menu->hide();
        a->trigger();
        return true;
    }
    return false;
}

void StatusItemController::refreshMenu() {
    const SurfaceMode mode = m_store ? m_store->mode() : SurfaceMode::pill;
    if (m_pill) m_pill->setChecked(mode == SurfaceMode::pill);
    if (m_notch) m_notch->setChecked(mode == SurfaceMode::notch);
    if (m_checkForUpdates) m_checkForUpdates->setEnabled(m_updater && m_updater->canCheckForUpdates());
}

void StatusItemController::setSurface(SurfaceMode mode) {
    if (m_store) m_store->setMode(mode);
    refreshMenu();
}

} // namespace wenlow

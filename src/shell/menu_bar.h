#pragma once
// The tray item and its menu: the overlay's shape (Pill or Notch), the preferences, a software-update
// check and Quit. The menu works without a tray host (tests drive it directly); while the desktop has
// no tray, the preferences still open from the sessions list's gear. The icon is made once a tray is
// there to take it (see tray_host.h). Main thread only.

#include "model/model.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace wenlow {

class AppStore;
class TrayHostWatcher;
class UpdaterController;

class StatusItemController : public QObject {
    Q_OBJECT
public:
    // `quit` asks the application to end (QCoreApplication::quit when empty).
    StatusItemController(AppStore *store, UpdaterController *updater, std::function<void()> onOpenPreferences,
                         std::function<void()> quit = {}, QObject *parent = nullptr);
    ~StatusItemController() override;

    // Builds the menu and shows the tray icon with it: now when a tray runs (or only XEmbed is
    // possible, which docks whenever a tray appears), else as soon as one appears.
    void install();
    // The menu (built by install(), or on first use).
    QMenu *menu();
    // None until the icon is made.
    QSystemTrayIcon *trayIcon() const { return m_tray.get(); }

    // Check marks and the update entry's enabled state from the current values.
    void refreshMenu();
    void setSurface(SurfaceMode mode);

    QAction *pillItem() const { return m_pill; }
    QAction *notchItem() const { return m_notch; }
    QAction *checkForUpdatesItem() const { return m_checkForUpdates; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::unique_ptr<QMenu> buildMenu();
    void makeTrayIcon();

    QPointer<AppStore> m_store;
    QPointer<UpdaterController> m_updater;
    std::function<void()> m_onOpenPreferences;
    std::function<void()> m_quit;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<TrayHostWatcher> m_trayHost;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    QAction *m_pill = nullptr;
    QAction *m_notch = nullptr;
    QAction *m_checkForUpdates = nullptr;
    QPointer<QAction> m_preferences;
    QPointer<QAction> m_quitItem;
};

} // namespace wenlow

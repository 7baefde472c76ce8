#pragma once
// The preferences window: made on first use and kept (closing only hides it), 480 x 480, titled and
// closable only, kept above the overlay. Its content is QML over a PreferencesModel. Main thread.

#include "shell/preferences_model.h"

#include <QObject>
#include <QPointer>

class QQuickView;
class QScreen;
class QWindow;

namespace wenlow {

class AppStore;

class PreferencesController : public QObject {
    Q_OBJECT
public:
    PreferencesController(AppStore *store, PreferencesModel::Options options, QObject *parent = nullptr);
    ~PreferencesController() override;

    // Makes the window the first time (centred on the display where it is asked for), then brings it
    // to the front where the user left it (centred again when asked for on another display).
    void show();
    // The window the preferences must stay above (the overlay): it becomes their transient parent, so
    // the window manager keeps them above it whichever of the two was raised last.
    void setStayAbove(QWindow *window);

    QQuickView *window() const { return m_view; }
    PreferencesModel *model() const { return m_model; }

private:
    QScreen *openingScreen() const;
    void centreOn(QScreen *screen);

    QPointer<AppStore> m_store;
    PreferencesModel::Options m_options;
    PreferencesModel *m_model = nullptr;
    QQuickView *m_view = nullptr;
    QPointer<QWindow> m_above;
};

} // namespace wenlow

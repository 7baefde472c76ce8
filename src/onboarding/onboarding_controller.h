#pragma once
// The first-run wizard window: 880 x 560 (smaller where the screen is), fixed, centred, titled
// "Welcome to Wenlow" in the wizard's language, as are Qt's own words in it. Its content
// is the QML root view over the store. Finishing stores the completion, closes the window and
// calls back once with the user's choice; closing the window before finishing quits.

#include "onboarding/onboarding_store.h"

#include <QLocale>
#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QRect>

#include <functional>

class QQuickView;
class QTranslator;

namespace wenlow {

class AppStore;

class OnboardingController : public QObject {
    Q_OBJECT
public:
    using FinishCallback = std::function<void(bool openPreferences)>;

    // Builds the window without showing it. Main thread.
    OnboardingController(OnboardingStore *store, AppStore *appStore, FinishCallback onFinish,
                         QObject *parent = nullptr);
    ~OnboardingController() override;

    // Brings the wizard to the front on the next turn of the main loop.
    void show();
    // The last step's buttons: applies the switches, stores the completion, closes the window and
    // calls back once. Later calls do nothing.
    Q_INVOKABLE void finish(bool openPreferences);

    QQuickView *window() const { return m_window; }
    OnboardingStore *store() const { return m_store; }
    bool finishedNormally() const { return m_finished; }

    // Called by the window when it is closing.
    void windowWillClose();

private:
    void complete(bool openPreferences);
    void languageChanged();

    QPointer<OnboardingStore> m_store;
    QPointer<AppStore> m_appStore;
    FinishCallback m_onFinish;
    QQuickView *m_window = nullptr;
    QTranslator *m_qtTranslator = nullptr;
    QLocale m_localeBefore; // the process default while the wizard is not showing
    bool m_finished = false;
    bool m_finishing = false;
};

// The wizard window's place on a screen whose free area is `available`, given the window manager's
// frame around it (the title bar above): 880 x 560, less where the area is smaller, so that the
// frame and all of the content fit; centred, never above or left of the area.
QRect wizardGeometry(const QRect &available, const QMargins &frame);

// The wizard's QML types (the shell's palette included); safe to call more than once.
void registerOnboardingQmlTypes();

} // namespace wenlow

#pragma once
// The first-run wizard window. Finishing stores the completion and then calls back with the user's
// choice; closing the window before finishing quits the application.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QCheckBox;
class QPushButton;

namespace wenlow {

class AppStore;
class OnboardingStore;

class OnboardingController : public QObject {
    Q_OBJECT
public:
    using FinishCallback = std::function<void(bool openPreferences)>;

    // Builds the window without showing it. Main thread.
    OnboardingController(OnboardingStore *store, AppStore *appStore, FinishCallback onFinish,
                         QObject *parent = nullptr);
    ~OnboardingController() override;

    // Brings the wizard to the front, asynchronously on the main thread.
    void show();
    // What the finish button does: record completion, close the window, call back once.
    void finish();

    QWidget *window() const { return m_window.data(); }
    bool finishedNormally() const { return m_finished; }

private:
    void windowWillClose();

    OnboardingStore *m_store;
    AppStore *m_appStore;
    FinishCallback m_onFinish;
    QPointer<QWidget> m_window;
    QCheckBox *m_openPreferences = nullptr;
    QPushButton *m_finishButton = nullptr;
    bool m_finished = false;
};

} // namespace wenlow

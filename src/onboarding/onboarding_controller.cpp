#include "onboarding/onboarding_controller.h"

#include "onboarding/onboarding_store.h"
#include "onboarding/step_models.h"
#include "platform/settings.h"
#include "shell/key_repeat.h"
#include "shell/overlay_controller.h"
#include "store/app_store.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <QScreen>
#include <QTimer>
#include <QTranslator>

#include <algorithm>

namespace wenlow {

namespace {
constexpr int kWidth = 880;
constexpr int kHeight = 560;
// The window manager's frame before the window has one to measure: a title bar and thin borders.
constexpr QMargins kAssumedFrame(4, 40, 4, 4);

// A view that tells its controller when it is about to close.
class WizardView : public QQuickView {
public:
    explicit WizardView(QPointer<OnboardingController> controller) : m_controller(std::move(controller)) {}

protected:
    bool event(QEvent *e) override {
        if (e->type() == QEvent::Close && m_controller) m_controller->windowWillClose();
        return QQuickView::event(e);
    }

private:
    QPointer<OnboardingController> m_controller;
};
} // namespace

QRect wizardGeometry(const QRect &available, const QMargins &frame) {
    const int width = std::max(1, std::min(kWidth, available.width() - frame.left() - frame.right()));
    const int height = std::max(1, std::min(kHeight, available.height() - frame.top() - frame.bottom()));
    const int x = available.left() + frame.left() + (available.width() - frame.left() - frame.right() - width) / 2;
    const int y = available.top() + frame.top() + (available.height() - frame.top() - frame.bottom() - height) / 2;
    return QRect(std::max(x, available.left() + frame.left()), std::max(y, available.top() + frame.top()), width,
                 height);
}

void registerOnboardingQmlTypes() {
    registerShellQmlTypes();
    static bool done = false;
    if (done) return;
    done = true;
    qmlRegisterUncreatableType<OnboardingStore>("Wenlow.Onboarding", 1, 0, "OnboardingStore", "made in C++");
    registerOnboardingStepTypes();
}

OnboardingController::OnboardingController(OnboardingStore *store, AppStore *appStore, FinishCallback onFinish,
                                           QObject *parent)
    : QObject(parent), m_store(store), m_appStore(appStore), m_onFinish(std::move(onFinish)) {
    registerOnboardingQmlTypes();
    markMissedKeyRepeats(); // a held Return presses Continue once
    auto *view = new WizardView(QPointer<OnboardingController>(this));
    // Titled and closable only: no resizing, minimising or zooming.
    view->setFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->setColor(Qt::black);
    view->rootContext()->setContextProperty(QStringLiteral("wizard"), store);
    view->rootContext()->setContextProperty(QStringLiteral("appStore"), appStore);
    view->rootContext()->setContextProperty(QStringLiteral("controller"), this);
    // The screen it opens on: the one the user works on (under the pointer), else the primary one.
    QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    QRect frame(0, 0, kWidth, kHeight);
    if (screen) {
        view->setScreen(screen);
        frame = wizardGeometry(screen->availableGeometry(), kAssumedFrame);
    }
    view->setMinimumSize(frame.size());
    view->setMaximumSize(frame.size());
    view->resize(frame.size());
    view->setPosition(frame.topLeft());
    m_window = view;
    if (m_store) connect(m_store, &OnboardingStore::langChanged, this, &OnboardingController::languageChanged);
    languageChanged();
    view->setSource(QUrl(QStringLiteral("qrc:/wenlow/onboarding/OnboardingRootView.qml")));
}

void OnboardingController::languageChanged() {
    if (!m_window || !m_store) return;
    m_window->setTitle(m_store->strings().windowTitle);
    // Dates that Qt's own views format (the folder dialog's) follow the wizard's language as well.
    QLocale::setDefault(QLocale(wizardNamesLocale(
        m_store->lang() == OnboardingLanguage::pt ? QStringLiteral("pt") : QStringLiteral("en"), userUiLocaleName())));
    // Qt's own words (a folder dialog's buttons) in the wizard's language too.
    delete m_qtTranslator;
    m_qtTranslator = nullptr;
    if (m_store->lang() == OnboardingLanguage::pt) {
        auto *translator = new QTranslator(this);
        if (translator->load(QLocale(QLocale::Portuguese, QLocale::Brazil), QStringLiteral("qt"), QStringLiteral("_"),
                             QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
            QCoreApplication::installTranslator(translator);
            m_qtTranslator = translator;
        } else {
            delete translator;
        }
    }
    m_window->engine()->retranslate();
}

OnboardingController::~OnboardingController() {
    QLocale::setDefault(m_localeBefore);
    // Going away with the controller is not the user closing the wizard.
    m_finished = true;
    delete m_window;
}

void OnboardingController::show() {
    QPointer<OnboardingController> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self || !self->m_window) return;
        self->m_window->show();
        self->m_window->raise();
        self->m_window->requestActivate();
    });
}

void OnboardingController::finish(bool openPreferences) {
    if (m_finished || m_finishing) return;
    // Finishing from the last step applies the switches as they are shown when nothing has yet.
    if (m_store && m_store->step() == OnboardingStore::Step::done) m_store->ensureSwitchesApplied();
    // On the last step the switches have been applied (or are being applied): wait for that.
    if (m_store && m_store->applyingSwitches()) {
        m_finishing = true;
        QPointer<OnboardingController> self(this);
        connect(m_store, &OnboardingStore::switchesApplied, this, [self, openPreferences] {
            if (self && self->m_finishing && (!self->m_store || !self->m_store->applyingSwitches()))
                self->complete(openPreferences);
        });
        return;
    }
    complete(openPreferences);
}

void OnboardingController::complete(bool openPreferences) {
    m_finishing = false;
    if (m_finished) return;
    // The completion is recorded before anyone hears of it.
    Settings &settings = m_store ? m_store->settings() : Settings::shared();
    settings.setValue(QString::fromLatin1(kOnboardingCompletedKey), true);
    m_finished = true;
    if (m_window) m_window->close();
    QLocale::setDefault(m_localeBefore); // the rest of the app formats as it did before the wizard
    // The callback may drop this controller, so nothing of it is touched afterwards.
    auto callback = m_onFinish;
    if (callback) callback(openPreferences);
}

void OnboardingController::windowWillClose() {
    if (m_finished) return;
    // The user closed the wizard without finishing it.
    QCoreApplication::quit();
}

} // namespace wenlow

#include "onboarding/onboarding_controller.h"

#include "onboarding/onboarding_store.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace wenlow {
namespace {
// A top-level window that tells its controller when it is about to close.
class WizardWindow : public QWidget {
public:
    explicit WizardWindow(std::function<void()> willClose) : m_willClose(std::move(willClose)) {}

protected:
    void closeEvent(QCloseEvent *event) override {
        if (m_willClose) m_willClose();
        event->accept();
    }

private:
    std::function<void()> m_willClose;
};
} // namespace

OnboardingController::OnboardingController(OnboardingStore *store, AppStore *appStore, FinishCallback onFinish,
                                           QObject *parent)
    : QObject(parent), m_store(store), m_appStore(appStore), m_onFinish(std::move(onFinish)) {
    auto *window = new WizardWindow([this] { windowWillClose(); });
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->setWindowTitle(tr("Welcome to Wenlow"));
    auto *layout = new QVBoxLayout(window);
    auto *title = new QLabel(tr("Welcome to Wenlow"), window);
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.6);
    font.setBold(true);
    title->setFont(font);
    layout->addWidget(title);
    auto *body = new QLabel(tr("Wenlow watches your Claude Code, Codex and OpenCode sessions and shows them in a "
                               "small overlay at the top of your screen."),
                            window);
    body->setWordWrap(true);
    layout->addWidget(body);
    m_openPreferences = new QCheckBox(tr("Open Preferences when done"), window);
    m_openPreferences->setChecked(m_store && m_store->openPreferences());
    if (m_store) {
        connect(m_openPreferences, &QCheckBox::toggled, m_store, &OnboardingStore::setOpenPreferences);
    }
    layout->addWidget(m_openPreferences);
    m_finishButton = new QPushButton(tr("Finish"), window);
    m_finishButton->setDefault(true);
    connect(m_finishButton, &QPushButton::clicked, this, &OnboardingController::finish);
    layout->addWidget(m_finishButton, 0, Qt::AlignRight);
    window->resize(460, 220);
    m_window = window;
}

OnboardingController::~OnboardingController() {
    // Going away with the controller is not the user closing the wizard.
    m_finished = true;
    delete m_window.data();
}

void OnboardingController::show() {
    QTimer::singleShot(0, this, [this] {
        if (!m_window) return;
        m_window->show();
        m_window->raise();
        m_window->activateWindow();
    });
}

void OnboardingController::finish() {
    if (m_finished) return;
    m_finished = true;
    OnboardingStore::markCompleted();
    const bool openPreferences = m_openPreferences->isChecked();
    if (m_window) m_window->close();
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

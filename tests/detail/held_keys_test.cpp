// A key held down over the overlay on a real X server (Xvfb repeats it, as a keyboard does) under
// openbox: an info button opens or shuts its popup once per press, a card's Approve decides one
// card, whichever of Return and Space is held, and a held Escape goes back one step.
#include "voice/speech_recorder.h"
#include "shell/x11_overlay.h"
#include "voice/voice_fakes.h"
#include "detail/composer_model.h"
#include "shell/view_support.h"
#include "shell/x11_support.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <gtest/gtest.h>

using namespace wenlow;
using wenlow::test::OverlayFixture;
using wenlow::test::waitUntil;

namespace {

// Runs before main(): the application is made on this private X server.
const test::XServer g_xserver;

constexpr int kDeadlineMs = 60000;

// Counts the auto-repeated presses of a held key that reach a window.
class RepeatCounter : public QObject {
public:
    int repeats = 0;
    bool eventFilter(QObject *, QEvent *e) override {
        if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(e)->isAutoRepeat()) ++repeats;
        return false;
    }
};

class HeldKeys : public ::testing::Test {
protected:
    void SetUp() override {
        if (g_xserver.pid <= 0) GTEST_SKIP() << "no X server (Xvfb missing?)";
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty())
            GTEST_SKIP() << "xdotool or openbox missing";
        m_openbox = test::spawn({"openbox"});
        if (!waitUntil([] { return x11::windowManagerRunning(); }, kDeadlineMs)) GTEST_SKIP() << "openbox did not start";
        test::settle(1000); // it announces itself before it manages windows
        setSpeechRecorderMaker([this] { return rig.make(/*mock=*/true); });
    }
    void TearDown() override {
        setSpeechRecorderMaker(nullptr);
        test::stop(m_openbox);
    }

    // Held for a second and a half through the X server; the repeats the application saw.
    int hold(const char *name) {
        RepeatCounter counter;
        qApp->installEventFilter(&counter);
        QProcess keys;
        keys.start(QStringLiteral("xdotool"), {QStringLiteral("keydown"), QString::fromLatin1(name), QStringLiteral("sleep"),
                                              QStringLiteral("1.5"), QStringLiteral("keyup"), QString::fromLatin1(name)});
        waitUntil([&] { return keys.state() == QProcess::NotRunning; }, kDeadlineMs);
        test::settle(200);
        qApp->removeEventFilter(&counter);
        return counter.repeats;
    }

    fakes::FakeRecorderRig rig;

private:
    pid_t m_openbox = 0;
};

TEST_F(HeldKeys, AnInfoButtonTogglesOncePerPress) {
    OverlayFixture f(QRect(0, 0, 1512, 982), std::nullopt);
    f.store->setLiveSessions(test::demoSessions(3));
    f.store->setExpanded(true);
    f.store->select(QString::fromStdString(f.store->sessions().front().id));
    f.start();
    QQuickWindow *window = f.controller->window();
    ASSERT_TRUE(waitUntil([&] { return !f.items(QStringLiteral("infoDot")).isEmpty(); }, kDeadlineMs));
    ASSERT_TRUE(waitUntil([&] { return window->isActive(); }, kDeadlineMs));
    test::settle(600);

    QQuickItem *dot = f.items(QStringLiteral("infoDot")).front();
    dot->forceActiveFocus(Qt::TabFocusReason);
    for (const auto &[name, open] : {std::pair{"Return", true}, std::pair{"space", false}}) {
        SCOPED_TRACE(name);
        QSignalSpy toggles(dot, SIGNAL(openChanged()));
        EXPECT_GT(hold(name), 3) << "the X server did not repeat the held key";
        EXPECT_EQ(dot->property("open").toBool(), open);
        EXPECT_EQ(toggles.count(), 1);
    }
}

TEST_F(HeldKeys, AHeldEscapeLeavesTheDetailPageOnly) {
    OverlayFixture f(QRect(0, 0, 1512, 982), std::nullopt);
    f.store->setLiveSessions(test::demoSessions(3));
    f.store->setExpanded(true);
    f.store->select(QString::fromStdString(f.store->sessions().front().id));
    f.start();
    QQuickWindow *window = f.controller->window();
    ASSERT_TRUE(waitUntil([&] { return window->isActive(); }, kDeadlineMs));
    test::settle(600);
    EXPECT_GT(hold("Escape"), 3) << "the X server did not repeat the held key";
    EXPECT_EQ(f.store->route(), DetailRoute::list);
    EXPECT_TRUE(f.store->expanded());
}

TEST_F(HeldKeys, ApproveActsOncePerPressWithTwoCardsWaiting) {
    for (const char *name : {"Return", "space"}) {
        SCOPED_TRACE(name);
        OverlayFixture f(QRect(0, 0, 1512, 982), std::nullopt);
        std::vector<std::pair<std::string, bool>> answers;
        f.store->onApprovalDecision = [&](const std::string &id, bool allow) { answers.emplace_back(id, allow); };
        Session s = sampleSessions()[0];
        s.id = "claude:x";
        s.thread = {{"t1", ChatMessage::User{"Fix the build"}, std::nullopt}};
        for (const char *id : {"r1", "r2"}) {
            PendingApproval r;
            r.id = id;
            r.source = AgentKind::claude;
            r.sessionKey = "claude:x";
            r.tool = "Bash";
            r.detail = "make";
            f.store->receiveApproval(r);
        }
        f.store->setLiveSessions({s});
        f.store->setExpanded(true);
        f.store->select(QStringLiteral("claude:x"));
        f.store->setTab(DetailTab::chat);
        f.start();
        QQuickWindow *window = f.controller->window();
        ASSERT_TRUE(waitUntil([&] { return f.items(QStringLiteral("approveButton")).size() == 2; }, kDeadlineMs));
        ASSERT_TRUE(waitUntil([&] { return window->isActive(); }, kDeadlineMs));
        test::settle(600);

        f.items(QStringLiteral("approveButton")).front()->forceActiveFocus(Qt::TabFocusReason);
        EXPECT_GT(hold(name), 3) << "the X server did not repeat the held key";
        EXPECT_EQ(answers, (std::vector<std::pair<std::string, bool>>{{"r1", true}}));
        EXPECT_EQ(f.store->pendingApprovals().at("claude:x"), 1);
    }
}

// Two presses of Escape in the same millisecond (xdotool, a password manager's auto-type, a remote
// desktop) are two presses: the detail page goes back to the list, and the list collapses.
TEST_F(HeldKeys, TwoPressesInOneMillisecondActTwice) {
    OverlayFixture f(QRect(0, 0, 1512, 982), std::nullopt);
    f.store->setLiveSessions(test::demoSessions(3));
    f.start();
    QQuickWindow *window = f.controller->window();
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        f.store->setExpanded(true);
        f.store->select(QString::fromStdString(f.store->sessions().front().id));
        ASSERT_TRUE(waitUntil([&] { return QGuiApplication::focusWindow() == window; }, kDeadlineMs));
        test::settle(300);
        QProcess keys;
        keys.start(QStringLiteral("xdotool"), {"key", "--delay", "0", "Escape", "Escape"});
        ASSERT_TRUE(waitUntil([&] { return keys.state() == QProcess::NotRunning; }, kDeadlineMs));
        EXPECT_TRUE(waitUntil([&] { return !f.store->expanded(); }, kDeadlineMs))
            << (f.store->route() == DetailRoute::list ? "the second press was lost" : "no press arrived");
        EXPECT_EQ(f.store->route(), DetailRoute::list);
        test::settle(600);
    }
}

} // namespace

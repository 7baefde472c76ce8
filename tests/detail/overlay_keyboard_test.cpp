// The expanded overlay with the keyboard, on the offscreen platform: Tab reaches the session rows,
// the gear, the detail's back button, tabs, composer buttons and the assistant's microphone; Return
// presses them; each tells assistive technology its role and name.
#include "voice/speech_recorder.h"
#include "voice/voice_fakes.h"
#include "detail/composer_model.h"
#include "shell/view_support.h"

#include <QAccessible>
#include <QTest>
#include <gtest/gtest.h>

using namespace wenlow;
using wenlow::test::OverlayFixture;
using wenlow::test::waitUntil;

namespace {

class OverlayKeyboard : public ::testing::Test {
protected:
    OverlayKeyboard() {
        QAccessible::setActive(true);
        setSpeechRecorderMaker([this] { return rig.make(/*mock=*/true); });
    }
    ~OverlayKeyboard() override { setSpeechRecorderMaker(nullptr); }

    QQuickWindow *window() { return f.controller->window(); }
    QString focusedName() {
        for (QQuickItem *i = window()->activeFocusItem(); i; i = i->parentItem())
            if (!i->objectName().isEmpty()) return i->objectName();
        return {};
    }
    bool tabTo(const std::function<bool(const QString &)> &wanted) {
        for (int i = 0; i < 40; ++i) {
            QTest::keyClick(window(), Qt::Key_Tab);
            QCoreApplication::processEvents();
            if (wanted(focusedName())) return true;
        }
        return false;
    }
    bool tabTo(const QString &name) {
        return tabTo([&](const QString &n) { return n == name; });
    }
    // Every visible pointer target is a keyboard stop (itself or its parent) with a role and a name,
    // apart from the overlay's own surfaces: the drag handles and the click-catching layers.
    void expectEveryTargetIsAStop() {
        static const QStringList surfaces{"islandBlocker", "tapOutside", "islandInteraction", "dragHandle"};
        for (QQuickItem *item : f.all()) {
            if (!item->isVisible()) continue;
            if (QByteArray(item->metaObject()->className()).startsWith("QQuickMouseArea") &&
                item->property("enabled").toBool() && !surfaces.contains(item->objectName()) &&
                !item->property("preventStealing").toBool()) {
                QQuickItem *owner = item->parentItem();
                EXPECT_TRUE(owner && owner->activeFocusOnTab())
                    << "pointer-only control in " << (owner ? owner->objectName().toStdString() : "?");
            }
            if (!item->activeFocusOnTab()) continue;
            QAccessibleInterface *a = QAccessible::queryAccessibleInterface(item);
            ASSERT_TRUE(a) << item->objectName().toStdString();
            EXPECT_NE(a->role(), QAccessible::Client) << item->objectName().toStdString();
            EXPECT_FALSE(a->text(QAccessible::Name).isEmpty()) << item->objectName().toStdString();
        }
    }

    fakes::FakeRecorderRig rig;
    OverlayFixture f;
};

TEST_F(OverlayKeyboard, ListDetailAndAssistantAreWalkedWithTabAndReturn) {
    f.store->setLiveSessions(test::demoSessions(3));
    f.store->setExpanded(true);
    f.start();
    ASSERT_TRUE(waitUntil([&] { return !f.items(QStringLiteral("sessionRow_")).isEmpty(); }));
    test::settle(600);
    expectEveryTargetIsAStop();

    // A session row opens with Return.
    ASSERT_TRUE(tabTo([](const QString &n) { return n.startsWith("sessionRow_"); }));
    EXPECT_TRUE(window()->activeFocusItem()->findChild<QQuickItem *>("focusRing")->isVisible());
    QTest::keyClick(window(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return f.store->routeName() != "list"; }));
    test::settle(600);
    // The metrics tab's info buttons and the compact button.
    ASSERT_TRUE(tabTo("tab_metrics"));
    QTest::keyClick(window(), Qt::Key_Return);
    test::settle(600);
    expectEveryTargetIsAStop();
    ASSERT_TRUE(tabTo("infoDot"));

    // The chat tab's tab button, then its composer: Tab leaves the text field for the send button.
    ASSERT_TRUE(tabTo("tab_chat"));
    QTest::keyClick(window(), Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return f.item(QStringLiteral("chatTab")) && f.item(QStringLiteral("chatTab"))->isVisible(); }));
    test::settle(600);
    expectEveryTargetIsAStop();
    ASSERT_TRUE(tabTo("composerField"));
    ASSERT_TRUE(tabTo("sendButton"));

    // The assistant's tab: its microphone is a stop too.
    ASSERT_TRUE(tabTo("tab_pill"));
    QTest::keyClick(window(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return f.item(QStringLiteral("pillMic")) && f.item(QStringLiteral("pillMic"))->isVisible(); }));
    test::settle(600);
    expectEveryTargetIsAStop();
    ASSERT_TRUE(tabTo("pillMic"));

    // Back to the list with the back button.
    ASSERT_TRUE(tabTo("detailBack"));
    QTest::keyClick(window(), Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return f.store->routeName() == "list"; }));
}

} // namespace

// The preferences window itself: made once and kept, its fixed frame, and its three pages loading
// without QML errors. With WENLOW_SCREENSHOT_DIR set (a run under Xvfb), each page is saved there
// as a PNG.

#include "shell/preferences_controller.h"
#include "store/app_store.h"
#include "support/fake_keychain.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QQuickItem>
#include <QQuickView>

#include <gtest/gtest.h>

using namespace wenlow;
using wenlow::test::ScopedFakeKeychain;
using wenlow::test::TempHome;

namespace {

void settle(int ms = 300) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Every text shown by the window's items.
QStringList texts(QQuickItem *item) {
    QStringList out;
    if (!item || !item->isVisible()) return out;
    const QVariant t = item->property("text");
    if (t.isValid() && !t.toString().isEmpty() && item->inherits("QQuickText")) out << t.toString();
    for (QQuickItem *child : item->childItems()) out << texts(child);
    return out;
}

class PreferencesWindowTest : public ::testing::Test {
protected:
    TempHome home;
    ScopedFakeKeychain keychain;
    AppStore store;
};

} // namespace

TEST_F(PreferencesWindowTest, OneKeptWindowWithThreePages) {
    home.settings().setValue("pillGithubEnabled", true);
    PreferencesModel::Options options;
    options.dictationLocales = [](std::function<void(std::vector<QString>)> done) { done({"pt_BR", "en_US"}); };
    options.version = "0.1.0";
    PreferencesController controller(&store, options);
    controller.show();
    QQuickView *window = controller.window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->status(), QQuickView::Ready);
    for (const QQmlError &e : window->errors()) ADD_FAILURE() << e.toString().toStdString();
    EXPECT_EQ(window->title(), "Preferences");
    EXPECT_EQ(window->size(), QSize(480, 480));
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_TRUE(window->flags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(window->flags() & Qt::WindowMinimizeButtonHint);
    settle();

    // Shown again: the same window, left where it was.
    window->setPosition(window->position() + QPoint(17, 9));
    const QPoint moved = window->position();
    controller.show();
    EXPECT_EQ(controller.window(), window);
    EXPECT_EQ(window->position(), moved);

    const QString shots = qEnvironmentVariable("WENLOW_SCREENSHOT_DIR");
    struct Page {
        const char *tab;
        QStringList mustShow;
    };
    const Page pages[] = {
        {"general", {"Surface", "Floating capsule below the menu bar.", "Voice", "Dictation language"}},
        {"integrations", {"CLI integrations", "Claude usage (status line)", "Approvals from the pill", "Pill integrations",
                          "Coding sessions", "GitHub", "Gmail · Google Calendar — coming soon"}},
        {"about", {"All local · no telemetry", "Wenlow v0.1.0"}},
    };
    for (const Page &p : pages) {
        SCOPED_TRACE(p.tab);
        controller.model()->setTab(p.tab);
        settle();
        const QStringList shown = texts(window->rootObject());
        for (const QString &t : p.mustShow) EXPECT_TRUE(shown.contains(t)) << t.toStdString();
        for (const QQmlError &e : window->errors()) ADD_FAILURE() << e.toString().toStdString();
        if (!shots.isEmpty()) {
            QDir().mkpath(shots);
            const QImage image = window->grabWindow();
            EXPECT_FALSE(image.isNull());
            EXPECT_TRUE(image.save(shots + "/preferences-" + p.tab + ".png"));
        }
    }
    // Reopening shows the page chosen last.
    window->hide();
    controller.show();
    EXPECT_EQ(controller.model()->tab(), "about");
}

TEST_F(PreferencesWindowTest, StaysAboveTheOverlayAsItsTransientDialog) {
    QWindow overlay;
    overlay.setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    PreferencesController controller(&store, {});
    controller.setStayAbove(&overlay);
    controller.show();
    ASSERT_TRUE(controller.window());
    // X11 window managers keep a dialog above the window it is transient for.
    EXPECT_EQ(controller.window()->transientParent(), &overlay);
    EXPECT_EQ(controller.window()->type(), Qt::Dialog);
    controller.window()->hide();
}

// The dictation picker shows a long language name whole, and is tall enough for its font (no cut
// descenders); a name longer than the row is cut with an ellipsis, never mid-letter.
TEST_F(PreferencesWindowTest, DictationPickerFitsItsTextAndFont) {
    PreferencesModel::Options options;
    options.dictationLocales = [](std::function<void(std::vector<QString>)> done) { done({"en_US", "pt_BR"}); };
    PreferencesController controller(&store, options);
    controller.show();
    settle();
    QQuickView *window = controller.window();
    auto *text = window->rootObject()->findChild<QQuickItem *>(QStringLiteral("dictationPickerText"));
    ASSERT_TRUE(text);
    const QVariantList rows = controller.model()->localeRows();
    int longest = 0;
    for (int i = 0; i < rows.size(); ++i)
        if (rows[i].toMap()["label"].toString().size() > rows[longest].toMap()["label"].toString().size()) longest = i;
    controller.model()->selectLocaleRow(longest);
    settle();
    SCOPED_TRACE(text->property("text").toString().toStdString());
    EXPECT_EQ(text->property("text").toString(), rows[longest].toMap()["label"].toString());
    EXPECT_FALSE(text->property("truncated").toBool());
    EXPECT_LE(text->property("contentHeight").toReal(), text->height());
    EXPECT_EQ(text->property("elide").toInt(), int(Qt::ElideRight));
}

// The real `wenlow` in demo mode on an Xvfb display, opened on the first session's assistant tab:
// a dictation (the demo recorder) is started with the microphone and sent with the strip's send
// button, and the user's bubble and then the demo reply appear. Watched on screenshots (ImageMagick's
// import) at the overlay's fixed places on a 1920-wide screen (the expanded island stands 384 wide,
// centred, 44 below the top). Skipped when Xvfb, xdotool or import are missing.

#include "support/agents.h"
#include "support/temp_home.h"

#include <QFileInfo>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <csignal>

using namespace wenlow;
using wenlow::test::TempHome;
using wenlow::test::waitFor;
using Child = wenlow::test::ChildProcess;
using namespace std::chrono_literals;

namespace {

constexpr int kLeft = (1920 - 384) / 2, kTop = 44;
const QPoint kMic(kLeft + 348, kTop + 435);
const QPoint kSend(kLeft + 339, kTop + 432);

bool isLime(QRgb c, int tolerance = 14) {
    return std::abs(qRed(c) - 0xDA) < tolerance && std::abs(qGreen(c) - 0xFF) < tolerance &&
           std::abs(qBlue(c) - 0xAA) < tolerance;
}

// Lime pixels in a band of the tab's conversation area, island coordinates.
int limePixels(const QImage &screen, int x0, int x1) {
    int n = 0;
    for (int y = kTop + 300; y < kTop + 420 && y < screen.height(); ++y)
        for (int x = kLeft + x0; x < kLeft + x1 && x < screen.width(); ++x) n += isLime(screen.pixel(x, y));
    return n;
}

// The reply's avatar: a square of faint lime (lime at 0.14 over the dark island) at the left edge.
int avatarPixels(const QImage &screen) {
    int n = 0;
    for (int y = kTop + 150; y < kTop + 420 && y < screen.height(); ++y) {
        for (int x = kLeft + 20; x < kLeft + 40 && x < screen.width(); ++x) {
            const QRgb c = screen.pixel(x, y);
            n += qGreen(c) > qRed(c) + 3 && qGreen(c) > qBlue(c) + 6 && qGreen(c) >= 0x20 && qGreen(c) <= 0x40;
        }
    }
    return n;
}

} // namespace

TEST(PillTabE2E, DictateStopAndTheDemoReplyFollows) {
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (xdotool.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("import")).isEmpty() ||
        !test::Xvfb::available())
        GTEST_SKIP() << "needs xdotool, ImageMagick's import and Xvfb";
    const QString app = QStringLiteral(WENLOW_BINARY_DIR "/src/wenlow");
    ASSERT_TRUE(QFileInfo(app).isExecutable()) << app.toStdString();

    TempHome home;
    home.settings().setValue(QStringLiteral("wenlow.onboardingCompleted"), true);
    test::Xvfb x;
    ASSERT_TRUE(x.running());

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"WENLOW_FORCE_ONBOARDING", "WENLOW_EMPTY", "WENLOW_MODE", "WENLOW_PREFS"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("DISPLAY"), x.display());
    QProcessEnvironment appEnv = env;
    appEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    appEnv.insert(QStringLiteral("WENLOW_MOCK"), QStringLiteral("1"));
    appEnv.insert(QStringLiteral("WENLOW_EXPANDED"), QStringLiteral("1"));
    appEnv.insert(QStringLiteral("WENLOW_SELECT"), QStringLiteral("0"));
    appEnv.insert(QStringLiteral("WENLOW_TAB"), QStringLiteral("pill"));
    Child wenlow(app, {}, appEnv);

    auto screen = [&] {
        const QString file = home.file(QStringLiteral("screen.png"));
        test::runProcess(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), file}, {.env = env});
        return QImage(file);
    };
    auto clickAt = [&](QPoint p) {
        test::runProcess(xdotool,
                         {QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y()),
                          QStringLiteral("click"), QStringLiteral("1")},
                         {.env = env, .timeout = 60s});
    };

    // The tab is up when its lime microphone is.
    ASSERT_TRUE(waitFor([&] { return isLime(screen().pixel(kMic.x() + 8, kMic.y() - 8)); }, 120s))
        << wenlow.output().toStdString();
    // The island may still be settling by a pixel when the microphone first shows (its edge then
    // reaches into the band), and a busy machine draws it late: no bubble and no reply may stay there.
    QImage before;
    EXPECT_TRUE(waitFor(
        [&] {
            before = screen();
            return !before.isNull() && limePixels(before, 60, 364) == 0 && avatarPixels(before) == 0;
        },
        60s))
        << "before any request: " << limePixels(before, 60, 364) << " lime pixels of a bubble, "
        << avatarPixels(before) << " of a reply";

    clickAt(kMic);
    // The recording strip's send button is lime where the microphone was.
    ASSERT_TRUE(waitFor([&] { return isLime(screen().pixel(kSend.x(), kSend.y() + 10)); }, 120s));
    clickAt(kSend);

    // The user's bubble (lime, at the right) and then the reply with its check-mark avatar at the left.
    EXPECT_TRUE(waitFor([&] { return limePixels(screen(), 200, 364) > 200; }, 120s)) << "no user bubble";
    EXPECT_TRUE(waitFor([&] { return avatarPixels(screen()) > 100; }, 120s)) << "no reply";

    ::kill(static_cast<pid_t>(wenlow.process().processId()), SIGTERM);
    EXPECT_TRUE(wenlow.process().waitForFinished(60000));
}

// The real `wenlow` on an Xvfb display with a real Claude Code session in a private tmux server
// talking to a scripted model: the session's permission request is approved from its card in the
// Chat tab (the tool then runs), and a prompt typed into the composer reaches the session's
// transcript. The pointer and keyboard are driven with xdotool at the overlay's fixed places (a
// 1920-wide screen: the expanded island stands 384 wide, centred, 44 below the top); the card's
// button is found on a screenshot (ImageMagick's import). Skipped when the agents, Xvfb, tmux,
// xdotool or import are missing.

#include "integrations/installers.h"
#include "support/agents.h"
#include "support/temp_home.h"
#include "support/x11_windows.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPoint>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <unistd.h>

using namespace wenlow;
using wenlow::test::TempHome;
using wenlow::test::waitFor;
using Child = wenlow::test::ChildProcess;
using namespace std::chrono_literals;

namespace {

std::optional<QJsonObject> claudeSession(const TempHome &home) {
    const QByteArray data = TempHome::read(home.file(QStringLiteral(".wenlow/sessions-snapshot.json")));
    for (const QJsonValue &v : QJsonDocument::fromJson(data).object().value(QLatin1String("sessions")).toArray())
        // Agents of other homes on the machine (other tests') are listed too, with no conversation known.
        if (v.toObject().value(QLatin1String("cli")).toString() == QLatin1String("Claude Code") &&
            !v.toObject().value(QLatin1String("conversation_unknown")).toBool())
            return v.toObject();
    return std::nullopt;
}

// The island lists every agent of this user, other tests' too, in the order of the snapshot: the row
// of this test's Claude Code, or -1 while it is not listed.
int claudeRow(const TempHome &home) {
    const QByteArray data = TempHome::read(home.file(QStringLiteral(".wenlow/sessions-snapshot.json")));
    const QJsonArray sessions = QJsonDocument::fromJson(data).object().value(QLatin1String("sessions")).toArray();
    for (int i = 0; i < sessions.size(); ++i)
        if (sessions[i].toObject().value(QLatin1String("cli")).toString() == QLatin1String("Claude Code") &&
            !sessions[i].toObject().value(QLatin1String("conversation_unknown")).toBool())
            return i;
    return -1;
}

QString transcriptOf(const TempHome &home, const QString &sessionId) {
    QDirIterator it(home.file(QStringLiteral(".claude/projects")), {sessionId + QStringLiteral(".jsonl")}, QDir::Files,
                    QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}

// Where things are on the 1920 × 1080 screen with the island expanded at the top middle.
constexpr int kIslandLeft = (1920 - 384) / 2, kIslandTop = 44;
const QPoint kFirstRow(kIslandLeft + 192, kIslandTop + 80);
const QPoint kChatTab(kIslandLeft + 237, kIslandTop + 74);
const QPoint kBack(kIslandLeft + 25, kIslandTop + 31);
constexpr int kRowStep = 52, kRowsShown = 7;
// Approve is the lime button at the left of the card; nothing else lime reaches that far left
// (the user's bubbles keep 40 points from it). Found on a screenshot, as the thread's length moves it.
constexpr int kApproveProbeX = kIslandLeft + 14 + 12 + 20;

bool isLime(QRgb c) { return std::abs(qRed(c) - 0xDA) < 12 && std::abs(qGreen(c) - 0xFF) < 12 && std::abs(qBlue(c) - 0xAA) < 12; }

std::optional<QPoint> findApprove(const QImage &screen) {
    int first = -1, last = -1;
    for (int y = kIslandTop + 100; y < kIslandTop + 468 && y < screen.height(); ++y) {
        if (!isLime(screen.pixel(kApproveProbeX, y)) || !isLime(screen.pixel(kApproveProbeX + 120, y))) {
            if (first >= 0) break;
            continue;
        }
        if (first < 0) first = y;
        last = y;
    }
    if (first < 0) return std::nullopt;
    return QPoint(kApproveProbeX + 60, (first + last) / 2);
}
const QPoint kComposerField(kIslandLeft + 192, kIslandTop + 468 - 27);

} // namespace

TEST(DetailChatE2E, ApproveFromTheCardAndPromptFromTheComposer) {
    const QString claude = test::agentExecutable(QStringLiteral("claude"));
    if (claude.isEmpty()) GTEST_SKIP() << "Claude Code is not installed (scripts/install-agents.sh)";
    const QString tmux = QStandardPaths::findExecutable(QStringLiteral("tmux"));
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (tmux.isEmpty() || xdotool.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("import")).isEmpty() ||
        !test::Xvfb::available())
        GTEST_SKIP() << "needs tmux, xdotool, ImageMagick's import and Xvfb";
    const QString app = QStringLiteral(WENLOW_BINARY_DIR "/src/wenlow");
    ASSERT_TRUE(QFileInfo(app).isExecutable()) << app.toStdString();

    TempHome home;
    home.settings().setValue(QStringLiteral("wenlow.onboardingCompleted"), true);
    const QString proj = home.file(QStringLiteral("proj"));
    QDir().mkpath(proj);
    installClaudeApprovals();
    home.write(QStringLiteral(".claude.json"), test::claudeState(proj));

    // Everything runs in the temporary home; tmux's default server lives in a folder of this test.
    QProcessEnvironment env = test::appEnvironment(home.path());

    test::FakeModelServer model(home.path());
    ASSERT_GT(model.port(), 0);
    test::Xvfb x;
    ASSERT_TRUE(x.running());

    QProcessEnvironment appEnv = env;
    appEnv.insert(QStringLiteral("DISPLAY"), x.display());
    appEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    appEnv.insert(QStringLiteral("WENLOW_EXPANDED"), QStringLiteral("1"));
    Child wenlow(app, {}, appEnv);
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(home.file(QStringLiteral(".wenlow/ci.sock"))); }, 60s))
        << wenlow.output().toStdString();

    QProcessEnvironment xEnv = env;
    xEnv.insert(QStringLiteral("DISPLAY"), x.display());
    auto xdo = [&](const QStringList &args) {
        return test::runProcess(xdotool, args, {.env = xEnv, .timeout = 60s}).exitCode;
    };
    auto screen = [&] {
        const QString file = home.file(QStringLiteral("screen.png"));
        test::runProcess(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), file}, {.env = xEnv});
        return QImage(file);
    };
    auto clickAt = [&](QPoint p) {
        xdo({QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y()), QStringLiteral("click"),
             QStringLiteral("1")});
    };

    QProcessEnvironment agentEnv = env;
    test::addClaudeModelEnvironment(agentEnv, model.url());
    agentEnv.insert(QStringLiteral("TERM"), QStringLiteral("xterm-256color"));
    auto tmuxRun = [&](const QStringList &args) {
        return test::runProcess(tmux, QStringList{QStringLiteral("-f"), QStringLiteral("/dev/null")} + args,
                                {.env = agentEnv, .timeout = 60s, .mergeChannels = true});
    };
    struct KillServer {
        std::function<void()> f;
        ~KillServer() { f(); }
    } killServer{[&] {
        const QString panePid = QString::fromUtf8(tmuxRun({QStringLiteral("display-message"), QStringLiteral("-p"),
                                                           QStringLiteral("-t"), QStringLiteral("agent"),
                                                           QStringLiteral("#{pane_pid}")})
                                                      .out)
                                    .trimmed();
        tmuxRun({QStringLiteral("kill-server")});
        if (!panePid.isEmpty()) waitFor([&] { return !QFileInfo::exists(QStringLiteral("/proc/") + panePid); }, 120s);
    }};
    ASSERT_EQ(tmuxRun({QStringLiteral("new-session"), QStringLiteral("-d"), QStringLiteral("-s"), QStringLiteral("agent"),
                       QStringLiteral("-x"), QStringLiteral("200"), QStringLiteral("-y"), QStringLiteral("50"),
                       QStringLiteral("-c"), proj, QStringLiteral("--"), claude, QStringLiteral("--permission-mode"),
                       QStringLiteral("default")})
                  .exitCode,
              0);
    auto pane = [&] {
        return QString::fromUtf8(
            tmuxRun({QStringLiteral("capture-pane"), QStringLiteral("-p"), QStringLiteral("-t"), QStringLiteral("agent")}).out);
    };
    ASSERT_TRUE(waitFor([&] { return pane().contains(QStringLiteral("for shortcuts")); }, 120s)) << pane().toStdString();

    // The model asks for a shell command that needs permission; the hook holds it for the app.
    tmuxRun({QStringLiteral("send-keys"), QStringLiteral("-t"), QStringLiteral("agent"), QStringLiteral("-l"),
             QStringLiteral("write the marker file")});
    tmuxRun({QStringLiteral("send-keys"), QStringLiteral("-t"), QStringLiteral("agent"), QStringLiteral("Enter")});
    std::optional<QJsonObject> session;
    ASSERT_TRUE(waitFor(
        [&] {
            session = claudeSession(home);
            return session && session->value(QLatin1String("needs_approval")).toBool();
        },
        60s))
        << pane().toStdString() << "\n" << wenlow.output().toStdString();
    const QString marker = proj + QStringLiteral("/wenlow_e2e_marker.txt");
    EXPECT_FALSE(QFileInfo::exists(marker));

    // Open the session, then its Chat tab, and approve the request on its card: the tool runs.
    // Other tests' agents may be listed above this one, and come and go: the row is looked up again
    // each time it is clicked, and a page that shows no card is left with Back and the row opened anew.
    auto openOurRow = [&] {
        const int row = claudeRow(home);
        if (row < 0 || row >= kRowsShown) return false;
        clickAt(kFirstRow + QPoint(0, row * kRowStep));
        return true;
    };
    QThread::msleep(800); // the list settles its rows
    openOurRow();
    QThread::msleep(1200); // the island springs to the detail page
    clickAt(kChatTab);
    // On a busy machine the island may still be springing when the tab is clicked, and that click
    // opens a row instead: the tab is clicked again until the card shows; a page still without it after
    // that is left for the list, and the row opened again.
    std::optional<QPoint> approve;
    int reopened = 0, tabClicks = 1;
    bool listShown = false;
    std::optional<test::Geometry> island;
    ASSERT_TRUE(waitFor(
        [&] {
            if ((approve = findApprove(screen())))
                return true;
            // An island found closed is opened as the user would, with a click, and a failure says how
            // often that happened, so it tells a closed island from one that shows the wrong thing.
            island = test::windowGeometry(xEnv, test::islandWindow(xEnv));
            if (island && island->height < 100) {
                ++reopened;
                clickAt(QPoint(island->x + island->width / 2, island->y + island->height / 2));
                listShown = true; // the island opens on the list: the row comes next
                return false;
            }
            if (listShown || tabClicks >= 3) {
                // Back only from a page: a tap on the list's header closes the island.
                if (!listShown) {
                    clickAt(kBack);
                    QThread::msleep(1200);
                }
                listShown = !openOurRow();
                if (!listShown) tabClicks = 0;
                return false;
            }
            clickAt(kChatTab);
            ++tabClicks;
            return false;
        },
        120s, 2s))
        << "no Approve button on the screen; the island was reopened " << reopened << " times, last seen at "
        << (island ? QStringLiteral("%1,%2 %3x%4").arg(island->x).arg(island->y).arg(island->width).arg(island->height)
                   : QStringLiteral("nowhere"))
               .toStdString()
        << "; the session still waits for approval: "
        << [&] {
               const auto now = claudeSession(home);
               return now ? (now->value(QLatin1String("needs_approval")).toBool() ? "yes" : "no") : "not listed";
           }()
        << "; the screen is kept as " << [&] {
               const QString kept = QDir::temp().filePath(QStringLiteral("wenlow-detail-chat-failure.png"));
               QFile::remove(kept);
               QFile::copy(home.file(QStringLiteral("screen.png")), kept);
               return kept.toStdString();
           }()
        << "\n" << pane().toStdString() << "\n"
        << wenlow.output().right(3000).toStdString();
    clickAt(*approve);
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(marker); }, 120s))
        << "the tool did not run after Approve\n" << pane().toStdString() << "\n" << wenlow.output().toStdString();
    EXPECT_TRUE(waitFor([&] { return !claudeSession(home)->value(QLatin1String("needs_approval")).toBool(); }, 120s));

    // A prompt typed into the composer and sent with Return reaches the session's transcript.
    ASSERT_TRUE(waitFor([&] { return pane().contains(QStringLiteral("for shortcuts")); }, 120s)) << pane().toStdString();
    const QString text = QStringLiteral("composer prompt %1").arg(::getpid());
    clickAt(kComposerField);
    QThread::msleep(300);
    xdo({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), text});
    xdo({QStringLiteral("key"), QStringLiteral("Return")});
    const QString sessionId = session->value(QLatin1String("id")).toString().section(QLatin1Char(':'), -1);
    const QString transcript = transcriptOf(home, sessionId);
    ASSERT_FALSE(transcript.isEmpty()) << sessionId.toStdString();
    EXPECT_TRUE(waitFor([&] { return TempHome::read(transcript).contains(text.toUtf8()); }, 120s))
        << pane().toStdString() << "\n" << wenlow.output().toStdString();

    ::kill(static_cast<pid_t>(wenlow.process().processId()), SIGTERM);
    EXPECT_TRUE(wenlow.process().waitForFinished(60000));
}

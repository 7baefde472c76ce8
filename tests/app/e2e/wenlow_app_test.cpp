// The real `wenlow` on an Xvfb display, in a temporary home, with a real Claude Code session in a
// private tmux server talking to a scripted model on loopback: the session shows up in the snapshot,
// a permission request from it is held and marks it as waiting (in the snapshot, and in its row on the
// screen, read with OCR), a prompt sent over the bridge is typed into it, and quitting removes the
// sockets. Skipped when the agents are not installed (scripts/install-agents.sh; WENLOW_AGENTS_DIR,
// default build/agents) or Xvfb or tmux is missing; only the screen check is left out without tesseract.

#include "integrations/installers.h"
#include "support/agents.h"
#include "support/temp_home.h"
#include "support/x11_windows.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace wenlow;
using wenlow::test::TempHome;
using wenlow::test::waitFor;
using Child = wenlow::test::ChildProcess;
using namespace std::chrono_literals;

namespace {

// The lines of an application's output that are Qt or QML complaints about the application itself
// (the desktop's own noise, such as a sound server that is not there, is not ours to judge).
QStringList qtWarnings(const QByteArray &output) {
    static const char *const kMarks[] = {".qml:", "qrc:/", "QML ", "Binding loop", "TypeError", "ReferenceError",
                                         "QObject::", "QQmlApplicationEngine", "QSocketNotifier", "QThread:"};
    QStringList found;
    for (const QByteArray &line : output.split('\n'))
        for (const char *mark : kMarks)
            if (line.contains(mark)) {
                found << QString::fromUtf8(line);
                break;
            }
    return found;
}

test::ProcessResult run(const QString &program, const QStringList &args, const QProcessEnvironment &env) {
    return test::runProcess(program, args, {.env = env, .timeout = 60s, .mergeChannels = true});
}

QJsonArray snapshotSessions(const TempHome &home) {
    const QByteArray data = TempHome::read(home.file(QStringLiteral(".wenlow/sessions-snapshot.json")));
    return QJsonDocument::fromJson(data).object().value(QLatin1String("sessions")).toArray();
}

std::optional<QJsonObject> sessionIn(const QJsonArray &sessions, const QString &id = {}) {
    for (const QJsonValue &v : sessions) {
        const QJsonObject o = v.toObject();
        if (o.value(QLatin1String("cli")).toString() != QLatin1String("Claude Code") && id.isEmpty()) continue;
        // Agents of other homes on the machine (other tests') are listed too, with no conversation known.
        if (id.isEmpty() && o.value(QLatin1String("conversation_unknown")).toBool()) continue;
        if (!id.isEmpty() && o.value(QLatin1String("id")).toString() != id) continue;
        return o;
    }
    return std::nullopt;
}

// One request over the bridge socket, as the sessions tool server sends it.
QByteArray bridgeRequest(const QString &socketPath, const QJsonObject &request) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(socketPath);
    std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()) + 1);
    QByteArray reply;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        const QByteArray body = QJsonDocument(request).toJson(QJsonDocument::Compact);
        ::send(fd, body.constData(), static_cast<size_t>(body.size()), MSG_NOSIGNAL);
        char buf[512];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, n);
    }
    ::close(fd);
    return reply;
}

// Whether a process whose command line mentions `needle` is running.
bool processRunning(const QByteArray &needle) {
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        if (!pid.at(0).isDigit()) continue;
        if (TempHome::read(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline")).contains(needle)) return true;
    }
    return false;
}

// What the display shows, as OCR reads it: lower case, every run of white space one space. The
// overlay sits at the top middle of the screen with light text on a dark island, so that part is
// enlarged and inverted for tesseract, once as grey levels and once as black on white: one convert
// writes both pages and one tesseract reads them. Tesseract runs on one thread: its OpenMP threads
// spin while they wait for each other, and beside busy cores one read took longer than a minute.
QString screenText(const QString &display, const QString &folder) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    const QString shot = folder + QStringLiteral("/screen.png");
    if (test::runProcess(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), shot}, {.env = env})
            .exitCode != 0)
        return {};
    const QString grey = folder + QStringLiteral("/ocr-grey.png"), blackOnWhite = folder + QStringLiteral("/ocr-bw.png");
    if (test::runProcess(QStringLiteral("convert"),
                         {shot, QStringLiteral("-gravity"), QStringLiteral("North"), QStringLiteral("-crop"),
                          QStringLiteral("50%x70%+0+0"), QStringLiteral("+repage"), QStringLiteral("-colorspace"),
                          QStringLiteral("Gray"), QStringLiteral("-resize"), QStringLiteral("300%"), QStringLiteral("-negate"),
                          QStringLiteral("-write"), grey, QStringLiteral("-threshold"), QStringLiteral("60%"), blackOnWhite})
            .exitCode != 0)
        return {};
    const QString pages = folder + QStringLiteral("/ocr-pages.txt");
    QFile list(pages);
    if (!list.open(QIODevice::WriteOnly | QIODevice::Truncate)) return {};
    list.write(QFile::encodeName(grey + QLatin1Char('\n') + blackOnWhite + QLatin1Char('\n')));
    list.close();
    QProcessEnvironment ocrEnv = QProcessEnvironment::systemEnvironment();
    ocrEnv.insert(QStringLiteral("OMP_THREAD_LIMIT"), QStringLiteral("1"));
    return QString::fromUtf8(test::runProcess(QStringLiteral("tesseract"), {pages, QStringLiteral("stdout")}, {.env = ocrEnv}).out)
        .toLower()
        .simplified();
}

QString transcriptContaining(const TempHome &home, const QString &sessionId) {
    QDirIterator it(home.file(QStringLiteral(".claude/projects")), {sessionId + QStringLiteral(".jsonl")}, QDir::Files,
                    QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}

} // namespace

TEST(WenlowAppE2E, LiveClaudeSessionWaitsForApprovalTakesBridgePromptsAndQuitCleansUp) {
    const QString claude = test::agentExecutable(QStringLiteral("claude"));
    if (claude.isEmpty()) GTEST_SKIP() << "Claude Code is not installed (scripts/install-agents.sh)";
    const QString tmux = QStandardPaths::findExecutable(QStringLiteral("tmux"));
    if (tmux.isEmpty() || !test::Xvfb::available())
        GTEST_SKIP() << "needs tmux and Xvfb";
    const QString app = QStringLiteral(WENLOW_BINARY_DIR "/src/wenlow");
    ASSERT_TRUE(QFileInfo(app).isExecutable()) << app.toStdString();
    // The row's text is read off the screen when OCR is at hand; the rest of the run goes on without.
    const bool ocr = !QStandardPaths::findExecutable(QStringLiteral("tesseract")).isEmpty() &&
                     !QStandardPaths::findExecutable(QStringLiteral("import")).isEmpty() &&
                     !QStandardPaths::findExecutable(QStringLiteral("convert")).isEmpty();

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
    // The overlay starts expanded on the session list, as after a click on the pill.
    appEnv.insert(QStringLiteral("WENLOW_EXPANDED"), QStringLiteral("1"));
    Child wenlow(app, {}, appEnv);
    const QString approvalsSocket = home.file(QStringLiteral(".wenlow/ci.sock"));
    const QString bridgeSocket = home.file(QStringLiteral(".wenlow/pill-bridge.sock"));
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(approvalsSocket) && QFileInfo::exists(bridgeSocket); }, 60s))
        << wenlow.output().toStdString();

    QProcessEnvironment agentEnv = env;
    test::addClaudeModelEnvironment(agentEnv, model.url());
    agentEnv.insert(QStringLiteral("TERM"), QStringLiteral("xterm-256color"));
    auto tmuxRun = [&](const QStringList &args) { return run(tmux, QStringList{QStringLiteral("-f"), QStringLiteral("/dev/null")} + args, agentEnv); };
    struct KillServer {
        std::function<void()> f;
        ~KillServer() { f(); }
    } killServer{[&] {
        // The agent goes with its server; wait for it so it writes nothing into the home being removed.
        const QString panePid = QString::fromUtf8(tmuxRun({QStringLiteral("display-message"), QStringLiteral("-p"),
                                                           QStringLiteral("-t"), QStringLiteral("agent"),
                                                           QStringLiteral("#{pane_pid}")})
                                                      .out)
                                    .trimmed();
        tmuxRun({QStringLiteral("kill-server")});
        if (!panePid.isEmpty())
            waitFor([&] { return !QFileInfo::exists(QStringLiteral("/proc/") + panePid); }, 120s);
    }};
    ASSERT_EQ(tmuxRun({QStringLiteral("new-session"), QStringLiteral("-d"), QStringLiteral("-s"), QStringLiteral("agent"),
                       QStringLiteral("-x"), QStringLiteral("200"), QStringLiteral("-y"), QStringLiteral("50"),
                       QStringLiteral("-c"), proj, QStringLiteral("--"), claude, QStringLiteral("--permission-mode"),
                       QStringLiteral("default")})
                  .exitCode,
              0);
    auto pane = [&] { return QString::fromUtf8(tmuxRun({QStringLiteral("capture-pane"), QStringLiteral("-p"), QStringLiteral("-t"), QStringLiteral("agent")}).out); };
    // Claude Code's prompt is up once its input box is drawn.
    ASSERT_TRUE(waitFor([&] { return pane().contains(QStringLiteral("for shortcuts")); }, 120s)) << pane().toStdString();

    // The first prompt makes the model ask for a shell command that needs permission.
    tmuxRun({QStringLiteral("send-keys"), QStringLiteral("-t"), QStringLiteral("agent"), QStringLiteral("-l"),
             QStringLiteral("write the marker file")});
    tmuxRun({QStringLiteral("send-keys"), QStringLiteral("-t"), QStringLiteral("agent"), QStringLiteral("Enter")});

    std::optional<QJsonObject> session;
    ASSERT_TRUE(waitFor([&] { return (session = sessionIn(snapshotSessions(home))).has_value(); }, 120s))
        << pane().toStdString() << "\n" << wenlow.output().toStdString();
    const QString sessionId = session->value(QLatin1String("id")).toString();
    ASSERT_FALSE(sessionId.isEmpty());

    // The hook waits on the approval socket; the session shows as waiting for the user.
    ASSERT_TRUE(waitFor(
        [&] {
            const auto s = sessionIn(snapshotSessions(home), sessionId);
            return s && s->value(QLatin1String("needs_approval")).toBool();
        },
        60s))
        << pane().toStdString() << "\n" << TempHome::read(home.file(QStringLiteral(".wenlow/sessions-snapshot.json"))).toStdString();
    EXPECT_TRUE(processRunning(QFile::encodeName(home.file(QStringLiteral(".claude/hooks/wenlow-hook.py")))))
        << "the hook is no longer waiting";
    EXPECT_FALSE(QFileInfo::exists(proj + QStringLiteral("/wenlow_e2e_marker.txt"))) << "the tool ran without a decision";

    // The user sees it in the session's row of the expanded overlay.
    if (ocr) {
        QString seen;
        QProcessEnvironment xEnv = QProcessEnvironment::systemEnvironment();
        xEnv.insert(QStringLiteral("DISPLAY"), x.display());
        int reopened = 0, looks = 0;
        // A look (a screenshot and its OCR) may take many seconds on a busy machine: the minute is for
        // the row to show, and at least three looks are taken (one may find the island closed and
        // reopen it) however long each one lasts.
        const QDeadlineTimer deadline(60s);
        bool read = false;
        while (!read && (looks < 3 || !deadline.hasExpired())) {
            ++looks;
            if ((read = (seen = screenText(x.display(), home.path())).contains(QLatin1String("needs your approval"))))
                break;
            // An island found closed is opened as the user would, with a click, and a failure says how
            // often that happened, so it tells a closed island from one that shows the wrong thing.
            const std::optional<test::Geometry> g = test::windowGeometry(xEnv, test::islandWindow(xEnv));
            if (g && g->height < 100) {
                ++reopened;
                test::x11Tool(xEnv, QStringLiteral("xdotool"),
                              {QStringLiteral("mousemove"), QString::number(g->x + g->width / 2),
                               QString::number(g->y + g->height / 2), QStringLiteral("click"), QStringLiteral("1")});
            }
            // The app's output is read meanwhile, so it never waits on a full pipe.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
            QThread::msleep(100);
        }
        EXPECT_TRUE(read)
            << "the screen reads: " << seen.toStdString() << "; " << looks << " looks; the island was reopened " << reopened
            << " times";
    }


    // The user turns the request down in the terminal; the session is free for the next prompt.
    tmuxRun({QStringLiteral("send-keys"), QStringLiteral("-t"), QStringLiteral("agent"), QStringLiteral("Escape")});
    ASSERT_TRUE(waitFor([&] { return !pane().contains(QStringLiteral("Do you want to proceed?")); }, 120s))
        << pane().toStdString();

    // "/exit" behind a no-break space is still Claude Code's command (it trims every white space):
    // refused, so the session lives on to take the next prompt.
    const QByteArray refused = bridgeRequest(
        bridgeSocket, {{"action", "send_prompt"}, {"session_id", sessionId}, {"text", QStringLiteral("\u00a0/exit")}});
    EXPECT_TRUE(refused.startsWith(R"({"error":"refused: Claude Code would take a text that begins with)") &&
                refused.endsWith(R"("ok":false})"))
        << refused.toStdString() << "\n" << pane().toStdString();

    // A prompt over the bridge is typed into the session's terminal and reaches its transcript.
    const QString text = QStringLiteral("bridge prompt %1").arg(::getpid());
    const QByteArray reply = bridgeRequest(
        bridgeSocket, {{"action", "send_prompt"}, {"session_id", sessionId}, {"text", text}});
    EXPECT_EQ(reply, QByteArray(R"({"ok":true})"))
        << pane().toStdString() << "\n" << wenlow.output().toStdString() << "\n"
        << TempHome::read(home.file(QStringLiteral(".wenlow/sessions-snapshot.json"))).toStdString();
    const QString transcript = transcriptContaining(home, sessionId.section(QLatin1Char(':'), -1));
    ASSERT_FALSE(transcript.isEmpty()) << sessionId.toStdString();
    EXPECT_TRUE(waitFor([&] { return TempHome::read(transcript).contains(text.toUtf8()); }, 120s))
        << pane().toStdString();
    EXPECT_EQ(bridgeRequest(bridgeSocket, {{"action", "send_prompt"}, {"session_id", "no-such-session"}, {"text", "x"}}),
              QByteArray(R"({"error":"session is no longer live","ok":false})"));

    // Quitting stops both servers and removes their sockets.
    ::kill(static_cast<pid_t>(wenlow.process().processId()), SIGTERM);
    ASSERT_TRUE(wenlow.process().waitForFinished(60000)) << wenlow.output().toStdString();
    EXPECT_EQ(wenlow.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(wenlow.process().exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(approvalsSocket));
    EXPECT_FALSE(QFileInfo::exists(bridgeSocket));
    EXPECT_EQ(qtWarnings(wenlow.output()), QStringList()) << wenlow.output().toStdString();
    if (!ocr) GTEST_SKIP() << "tesseract or imagemagick is missing: the row's \"Needs your approval\" was not read off the screen";
}

// Without any agent: each quit signal runs the termination steps, and only the instance holding the lock
// touches the sockets.
TEST(WenlowAppE2E, QuitSignalsRemoveTheSocketsOfTheOwnerOnly) {
    if (!test::Xvfb::available()) GTEST_SKIP() << "needs Xvfb";
    const QString app = QStringLiteral(WENLOW_BINARY_DIR "/src/wenlow");
    TempHome home;
    home.settings().setValue(QStringLiteral("wenlow.onboardingCompleted"), true);
    test::Xvfb x;
    ASSERT_TRUE(x.running());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), x.display());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("WENLOW_RATE_URL"), QStringLiteral("http://127.0.0.1:9/rate"));
    env.insert(QStringLiteral("WENLOW_PRICES_URL"), QStringLiteral("http://127.0.0.1:9/prices"));
    for (const char *name : {"WENLOW_MOCK", "WENLOW_FORCE_ONBOARDING"}) env.remove(QLatin1String(name));
    const QString approvalsSocket = home.file(QStringLiteral(".wenlow/ci.sock"));
    const QString bridgeSocket = home.file(QStringLiteral(".wenlow/pill-bridge.sock"));
    auto socketsThere = [&] { return QFileInfo::exists(approvalsSocket) && QFileInfo::exists(bridgeSocket); };

    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        Child owner(app, {}, env);
        ASSERT_TRUE(waitFor(socketsThere, 60s)) << owner.output().toStdString();

        // A second instance and a demo run come and go without taking the sockets away.
        Child second(app, {}, env);
        EXPECT_TRUE(second.process().waitForFinished(60000));
        EXPECT_EQ(second.process().exitCode(), 0);
        QProcessEnvironment demoEnv = env;
        demoEnv.insert(QStringLiteral("WENLOW_MOCK"), QStringLiteral("1"));
        // Expanded on a selected session's detail page, so the whole overlay is built.
        demoEnv.insert(QStringLiteral("WENLOW_EXPANDED"), QStringLiteral("1"));
        demoEnv.insert(QStringLiteral("WENLOW_SELECT"), QStringLiteral("2"));
        Child demo(app, {}, demoEnv);
        ASSERT_TRUE(test::catchesSignal(demo.process().processId(), sig)) << demo.output().toStdString();
        QThread::msleep(1500);
        ::kill(static_cast<pid_t>(demo.process().processId()), sig);
        EXPECT_TRUE(demo.process().waitForFinished(60000));
        EXPECT_EQ(demo.process().exitCode(), 0);
        EXPECT_EQ(qtWarnings(demo.output()), QStringList()) << demo.output().toStdString();
        EXPECT_TRUE(socketsThere());

        ::kill(static_cast<pid_t>(owner.process().processId()), sig);
        ASSERT_TRUE(owner.process().waitForFinished(60000));
        EXPECT_EQ(owner.process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(owner.process().exitCode(), 0);
        EXPECT_FALSE(QFileInfo::exists(approvalsSocket));
        EXPECT_FALSE(QFileInfo::exists(bridgeSocket));
        EXPECT_EQ(qtWarnings(owner.output()), QStringList()) << owner.output().toStdString();
    }
}

#include "platform/keychain/keychain.h"
#include "support/fake_keychain.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

using namespace wenlow;

namespace {

// The real Secret Service runs in a private session bus with its own gnome-keyring, so the
// user's keyring is never touched. The test program re-runs itself inside that session.
constexpr const char *kInSessionVar = "WENLOW_TEST_IN_KEYRING_SESSION";

bool inSession() { return qEnvironmentVariable(kInSessionVar) == QLatin1String("1"); }

QString secretTool(const QStringList &args, const QByteArray &input = {}) {
    QProcess p;
    p.start("secret-tool", args);
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(60000);
    return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
}

void restartKeyringDaemon() {
    QProcess p;
    p.start("gnome-keyring-daemon", {"--unlock", "--replace", "--daemonize", "--components=secrets"});
    p.write("wenlow-test");
    p.closeWriteChannel();
    p.waitForFinished(60000);
}

} // namespace

TEST(Keychain, RealSecretService) {
    if (!inSession()) {
        for (const char *tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"})
            if (QStandardPaths::findExecutable(tool).isEmpty()) GTEST_SKIP() << tool << " is not installed";
        QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_DATA_HOME", home.path() + "/data");
        env.insert("XDG_CONFIG_HOME", home.path() + "/config");
        env.insert("XDG_RUNTIME_DIR", home.path());
        env.insert(kInSessionVar, "1");
        for (const char *var : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                                "KDE_FULL_SESSION", "DBUS_SESSION_BUS_ADDRESS"})
            env.remove(var);
        const QString script = QStringLiteral(
            "printf wenlow-test | gnome-keyring-daemon --unlock --replace --daemonize --components=secrets "
            ">/dev/null || exit 3; exec \"$0\" --gtest_filter=Keychain.RealSecretService");
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start("dbus-run-session", {"--", "/bin/sh", "-c", script, QCoreApplication::applicationFilePath()});
        ASSERT_TRUE(child.waitForFinished(120000));
        const QString output = QString::fromUtf8(child.readAll());
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
        return;
    }

    Keychain::setBackend(nullptr);
    const std::string account = "wenlow.test.account";

    // Never written, deleted, deleted again.
    EXPECT_EQ(Keychain::read(account), std::nullopt);
    EXPECT_TRUE(Keychain::remove(account));

    // A second write replaces the first and leaves exactly one item.
    ASSERT_TRUE(Keychain::write("ghp_first", account));
    ASSERT_TRUE(Keychain::write("ghp_second \xC3\xA9\xE2\x80\xA6", account));
    EXPECT_EQ(Keychain::read(account), "ghp_second \xC3\xA9\xE2\x80\xA6");
    const QString found = secretTool({"search", "--all", "user", QString::fromStdString(account)});
    EXPECT_EQ(found.count("secret = "), 1) << found.toStdString();
    EXPECT_TRUE(found.contains("attribute.server = wenlow")) << found.toStdString();

    // Other accounts are separate items.
    ASSERT_TRUE(Keychain::write("other", kGithubTokenAccount));
    EXPECT_EQ(Keychain::read(kGithubTokenAccount), "other");
    EXPECT_EQ(Keychain::read(account), "ghp_second \xC3\xA9\xE2\x80\xA6");

    // An empty text is an empty item, not a missing one.
    ASSERT_TRUE(Keychain::write("", kGithubTokenAccount));
    EXPECT_EQ(Keychain::read(kGithubTokenAccount), "");

    // Bytes that are not UTF-8 read as none; they replace the text item, not sit beside it.
    SecretServiceKeychain raw;
    ASSERT_TRUE(raw.writeBytes(kGithubTokenAccount, std::string("\xFF\xFE\x80", 3)));
    EXPECT_EQ(raw.readBytes(kGithubTokenAccount), std::string("\xFF\xFE\x80", 3));
    EXPECT_EQ(Keychain::read(kGithubTokenAccount), std::nullopt);
    EXPECT_EQ(secretTool({"search", "--all", "user", kGithubTokenAccount}).count("secret = "), 1);

    EXPECT_TRUE(Keychain::remove(kGithubTokenAccount));
    EXPECT_EQ(Keychain::read(kGithubTokenAccount), std::nullopt);
    EXPECT_TRUE(Keychain::remove(kGithubTokenAccount));

    // Callers on several threads at once, each with its own account.
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &good] {
            const std::string acct = "wenlow.test.thread" + std::to_string(t);
            const std::string secret = "secret-" + std::to_string(t);
            if (Keychain::write(secret, acct) && Keychain::read(acct) == secret && Keychain::remove(acct)) ++good;
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(good.load(), 4);

    QProcess ask; // the keyring daemon of this session
    ask.start("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets"});
    ASSERT_TRUE(ask.waitForFinished(60000));
    const QString reply = QString::fromUtf8(ask.readAllStandardOutput());
    const qint64 daemonPid = reply.section("uint32", 1).trimmed().toLongLong();
    ASSERT_GT(daemonPid, 1) << reply.toStdString();

    // A keyring that does not answer: the caller gets none after its time limit, and once the
    // keyring answers again the next caller is served.
    ASSERT_EQ(::kill(static_cast<pid_t>(daemonPid), SIGSTOP), 0);
    SecretServiceKeychain impatient(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(impatient.readBytes(account), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_EQ(::kill(static_cast<pid_t>(daemonPid), SIGCONT), 0);
    EXPECT_EQ(Keychain::read(account), "ghp_second \xC3\xA9\xE2\x80\xA6");

    // A write the keyring cannot take (its daemon went away under us) is answered with false,
    // leaves the earlier secret in place and is not kept anywhere in plain text instead.
    ASSERT_EQ(::kill(static_cast<pid_t>(daemonPid), SIGTERM), 0);
    for (int i = 0; i < 500 && ::kill(static_cast<pid_t>(daemonPid), 0) == 0; ++i)
        QThread::msleep(10);
    EXPECT_FALSE(Keychain::write("ghp_third", account));
    restartKeyringDaemon();
    const QString stored = secretTool({"lookup", "user", QString::fromStdString(account)}); // base64
    EXPECT_EQ(QByteArray::fromBase64(stored.toLatin1()).toStdString(), "ghp_second \xC3\xA9\xE2\x80\xA6")
        << stored.toStdString();
    QDirIterator files(QDir::homePath(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile f(files.next());
        if (f.open(QIODevice::ReadOnly)) {
            EXPECT_FALSE(f.readAll().contains("ghp_third")) << f.fileName().toStdString();
        }
    }

    // A locked keyring whose unlock prompt cannot be shown (no display here): the Secret Service
    // answers the read at once as if there were no item. A bounded read says the keyring is
    // unavailable, and an item that is not there at all still reads as missing.
    QProcess lock;
    lock.start("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                             "org.freedesktop.Secret.Service.Lock",
                             "array:objpath:/org/freedesktop/secrets/collection/login"});
    ASSERT_TRUE(lock.waitForFinished(60000));
    ASSERT_EQ(lock.exitCode(), 0) << lock.readAllStandardError().toStdString();
    EXPECT_EQ(Keychain::readWithin(account, std::chrono::seconds(3)).status, KeychainRead::Status::unavailable);
    EXPECT_EQ(Keychain::readWithin("wenlow.test.never-stored", std::chrono::seconds(3)).status,
              KeychainRead::Status::missing);
}

TEST(Keychain, NoKeyringMeansNothingIsStored) {
    constexpr const char *kNoKeyringVar = "WENLOW_TEST_NO_KEYRING";
    if (qEnvironmentVariable(kNoKeyringVar) != QLatin1String("1")) {
        // Runs in a child whose session bus does not exist, so no keyring of the user's is reached.
        QTemporaryDir home;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_DATA_HOME", home.path() + "/data");
        env.insert("XDG_CONFIG_HOME", home.path() + "/config");
        env.insert("XDG_RUNTIME_DIR", home.path());
        env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.path() + "/no-bus");
        env.insert(kNoKeyringVar, "1");
        for (const char *var : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                                "KDE_FULL_SESSION", kInSessionVar})
            env.remove(var);
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=Keychain.NoKeyringMeansNothingIsStored"});
        ASSERT_TRUE(child.waitForFinished(120000));
        const QString output = QString::fromUtf8(child.readAll());
        EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
        return;
    }
    Keychain::setBackend(nullptr);
    EXPECT_FALSE(Keychain::write("ghp_nowhere", kGithubTokenAccount));
    EXPECT_EQ(Keychain::read(kGithubTokenAccount), std::nullopt);
    QDirIterator files(QDir::homePath(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile f(files.next());
        if (f.open(QIODevice::ReadOnly)) {
            EXPECT_FALSE(f.readAll().contains("ghp_nowhere")) << f.fileName().toStdString();
        }
    }
}

TEST(Keychain, TextsAreCheckedForUtf8AndFailuresAnswered) {
    test::ScopedFakeKeychain fake;
    EXPECT_EQ(Keychain::read("a"), std::nullopt);
    EXPECT_TRUE(Keychain::write("token", "a"));
    EXPECT_EQ(Keychain::read("a"), "token");
    fake->items["bad"] = std::string("\xC3", 1); // a cut two-byte sequence
    EXPECT_EQ(Keychain::read("bad"), std::nullopt);
    fake->failWrites = true;
    EXPECT_FALSE(Keychain::write("new", "a"));
    EXPECT_EQ(Keychain::read("a"), "token");
    EXPECT_TRUE(Keychain::remove("a"));
    EXPECT_EQ(Keychain::read("a"), std::nullopt);
}

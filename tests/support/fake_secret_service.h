#pragma once
// A Secret Service on a private session bus whose keyring is locked and whose unlock prompt is shown
// but never answered, as when the user ignores "Unlock Login Keyring": a read of any item waits for
// as long as the prompt stays open. The test program points its session bus here before anything in
// it has used the session bus (libsecret keeps its first connection), so it is one program per use.
// Everything here lives until the program ends.
// Link Qt6::DBus.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <chrono>
#include <thread>

namespace wenlow::test {

class FakeSecretService {
public:
    // The program's one fake, started at the first call; null when it could not start. It and its
    // bus live until the program has ended: GLib ends a program (SIGTERM) whose session bus closes.
    static FakeSecretService *instance() {
        static FakeSecretService *fake = [] {
            auto *f = new FakeSecretService;  // never destroyed, on purpose
            return f->start() ? f : nullptr;
        }();
        return fake;
    }

    static bool available() { return !QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty(); }

    // Answers the open prompts as a user who types the password does; the item's secret then cannot
    // be had (GetSecrets is refused), so the waiting read ends with an error.
    void answerPrompts() {
        QDBusMessage completed = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/secrets/prompt/u1"),
                                                            QStringLiteral("org.freedesktop.Secret.Prompt"),
                                                            QStringLiteral("Completed"));
        completed << false
                  << QVariant::fromValue(QDBusVariant(QVariant::fromValue(QList<QDBusObjectPath>{
                         QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/collection/login/1"))})));
        QDBusConnection(kConnection).send(completed);
    }

    // Unlock prompts shown so far (each one is left open).
    int promptsShown() const { return m_prompts.load(); }
    // Item searches asked for so far.
    int searches() const { return m_searches.load(); }

private:
    static constexpr const char *kConnection = "wenlow-fake-secret-service";

    FakeSecretService() = default;

    // Starts the bus, points DBUS_SESSION_BUS_ADDRESS at it and takes the Secret Service's name.
    bool start() {
        if (!available())
            return false;
        QTemporaryDir made(QDir::tempPath() + QStringLiteral("/wenlow-bus-XXXXXX"));
        if (!made.isValid())
            return false;
        made.setAutoRemove(false);  // the shell below removes it
        const QString dir = made.path();
        const QString socket = dir + QStringLiteral("/bus");
        QFile file(dir + QStringLiteral("/bus.conf"));
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(QStringLiteral(
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:path=%1</listen><auth>EXTERNAL</auth>\n"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                       .arg(socket)
                       .toUtf8());
        file.close();
        // The bus ends, and its folder goes, once this program has fully exited (which closes the
        // shell's input).
        auto *bus = new QProcess;  // never closed, on purpose
        bus->setStandardOutputFile(QProcess::nullDevice());
        bus->setStandardErrorFile(QProcess::nullDevice());
        bus->start(QStringLiteral("/bin/sh"),
                   {QStringLiteral("-c"),
                    QStringLiteral("\"$1\" --config-file=\"$2/bus.conf\" --nofork & bus=$!\n"
                                   "cat >/dev/null\nkill $bus\nwait $bus\nrm -rf \"$2\""),
                    QStringLiteral("sh"), QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")), dir});
        if (!bus->waitForStarted(60'000))
            return false;
        const QString address = QStringLiteral("unix:path=") + socket;
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
        // The socket comes a moment before the bus takes connections on it.
        QDBusConnection connection = QDBusConnection::connectToBus(address, kConnection);
        for (int i = 0; i < 6000 && !connection.isConnected(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            QDBusConnection::disconnectFromBus(kConnection);
            connection = QDBusConnection::connectToBus(address, kConnection);
        }
        if (!connection.isConnected())
            return false;
        auto *service = new Service(this);
        if (!connection.registerVirtualObject(QStringLiteral("/org/freedesktop/secrets"), service,
                                              QDBusConnection::SubPath) ||
            !connection.registerService(QStringLiteral("org.freedesktop.secrets")))
            return false;
        // Answered on a thread of its own, so a test that blocks its main thread is still answered.
        m_thread.setObjectName(QStringLiteral("fake-secret-service"));
        m_thread.start();
        service->moveToThread(&m_thread);
        return true;
    }

    class Service final : public QDBusVirtualObject {
    public:
        explicit Service(FakeSecretService *owner) : m_owner(owner) {}
        QString introspect(const QString &) const override { return {}; }
        bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
            const QString member = message.member();
            const QString interface = message.interface();
            QDBusMessage reply;
            if (interface == QLatin1String("org.freedesktop.DBus.Properties") && member == QLatin1String("GetAll")) {
                reply = message.createReply(QVariant::fromValue(QVariantMap()));
            } else if (member == QLatin1String("OpenSession")) {
                if (message.arguments().value(0).toString() != QLatin1String("plain"))
                    reply = message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.NotSupported"),
                                                     QStringLiteral("plain only"));
                else
                    reply = message.createReply(
                        {QVariant::fromValue(QDBusVariant(QString())),
                         QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/session/1")))});
            } else if (member == QLatin1String("SearchItems")) {
                ++m_owner->m_searches;
                // Every item is in the locked login keyring.
                reply = message.createReply(
                    {QVariant::fromValue(QList<QDBusObjectPath>()),
                     QVariant::fromValue(QList<QDBusObjectPath>{
                         QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/collection/login/1"))})});
            } else if (member == QLatin1String("Unlock")) {
                reply = message.createReply(
                    {QVariant::fromValue(QList<QDBusObjectPath>()),
                     QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/prompt/u1")))});
            } else if (interface == QLatin1String("org.freedesktop.Secret.Prompt") && member == QLatin1String("Prompt")) {
                ++m_owner->m_prompts;
                reply = message.createReply();  // shown; its Completed signal never comes
            } else {
                reply = message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), member);
            }
            connection.send(reply);
            return true;
        }

    private:
        FakeSecretService *m_owner;
    };

    QThread m_thread;
    std::atomic<int> m_prompts{0};
    std::atomic<int> m_searches{0};
};

} // namespace wenlow::test
